/*
 * Presents a hub to the guest and manages the devices behind its ports. Each port pairs a device
 * pointer with status and change bits: connecting, resetting and disconnecting set them, the
 * status-change endpoint announces them, and the guest clears the change bits through control
 * requests. Tokens for other addresses pass through process_packet to enabled ports only, so a
 * device hears nothing until the guest has reset its port. Menu edits arrive in hub_param_handler,
 * which disconnects at once but merely marks a connection in connect_pending; apply_runtime_config
 * or apply_option creates the device afterwards.
 */
#include "devices/usb/usb_hub.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/bus/device_model.h"
#include "devices/bus/device_registry.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/siminterface.h"

namespace {

const u8 kDevice[18] = {0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x00, 0x40, 0x09,
                        0x04, 0x5a, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
// handle_control overwrites byte 22 of the copy it sends, because that value depends on the number
// of ports.
const u8 kConfig[25] = {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xe0, 0x32, 0x09, 0x04, 0x00, 0x00,
                        0x01, 0x09, 0x00, 0x00, 0x00, 0x07, 0x05, 0x81, 0x03, 0x00, 0x00, 0xff};

// These bits go to the guest unchanged in the port status reply, so their positions are fixed by
// the USB hub class.
const u16 kPortConnection = 0x0001, kPortEnable = 0x0002, kPortSuspend = 0x0004, kPortLowSpeed = 0x0200;
// Each change bit sits at the number of its clearing feature less 16, which handle_control relies
// on: feature 20 clears 1 << 4, that is kChangeReset.
const u16 kChangeConnection = 0x0001, kChangeEnable = 0x0002, kChangeReset = 0x0010;

// The hub descriptor's characteristics (0x00A9) offer port indicators, so a host sets
// and clears them (Linux does on every connect); there is no light to show, and the
// request is taken rather than refused.
const int kPortIndicator = 22;

// Hub numbers and serial numbers are never reused within a run.
int hub_counter = 0;
int serial_counter = 1234;

bool no_device(const char* text) { return !text || !*text || !strcmp(text, "none"); }

}  // namespace

// The number of ports must not exceed KV_HUB_MAX_PORTS, since the loops index the fixed ports
// array without a further check.
kv_usb_hub_c::kv_usb_hub_c(u8 ports_wanted) : port_count(ports_wanted), number(++hub_counter) {
  log.set_log_name_and_tag("usb_hub", "USBHB");
  type = KV_USB_DEV_TYPE_HUB;
  max_speed = speed = KV_USB_SPEED_FULL;
  connected = 1;
  snprintf(devname, sizeof(devname), "Kelvo USB HUB");
  snprintf(serial_text, sizeof(serial_text), "%d", serial_counter++);
  for (int i = 0; i < port_count; i++) ports[i] = {nullptr, 0x0100, 0};

  char name[16], title[48];
  snprintf(name, sizeof(name), "exthub%d", number);
  snprintf(title, sizeof(title), "External Hub #%d Configuration", number);
  kv_list_c* usb = static_cast<kv_list_c*>(kv_siminterface->lookup_param(KV_PARAM_MENU_RUNTIME_USB));
  menu_list = new kv_list_c(usb, name, title);
  // Without a run-time USB menu the list has no parent to own it, and the destructor has to delete
  // it itself.
  own_menu = !usb;
  menu_list->set_options(KV_LIST_MENU_RETURN);
  menu_list->set_runtime_changeable(1);
  // hub_param_handler is static and finds its hub through this pointer.
  menu_list->device_ptr = this;
  for (int i = 0; i < port_count; i++) {
    // The names count from 1 while the ports array counts from 0. port_menu builds the same name
    // again and hub_param_handler parses the number out of it, so the three must agree.
    snprintf(name, sizeof(name), "port%d", i + 1);
    snprintf(title, sizeof(title), "Port #%d Configuration", i + 1);
    kv_list_c* port = new kv_list_c(menu_list, name, title);
    port->set_options(KV_LIST_SERIES | KV_LIST_BOX_TITLE);
    port->set_runtime_changeable(1);
    kv_string_param_c* device = new kv_string_param_c(port, "device", "Device", "", "", 512);
    device->set_runtime_changeable(1);
    device->set_text_hook(hub_param_handler);
    kv_string_param_c* options = new kv_string_param_c(port, "options", "Options", "", "", 512);
    options->set_runtime_changeable(1);
  }
}

kv_usb_hub_c::~kv_usb_hub_c() {
  // The saved-state tree may be gone already (the shutdown clears it before the devices
  // go), and with it the hub's list: the devices behind the hub go without a look at
  // their lists, which their owner removes with the hub's own.
  for (int i = 0; i < port_count; i++)
    if (ports[i].device) usb_delete_port_device(&ports[i].device, nullptr);
  if (own_menu) {
    delete menu_list;  // made without a menu tree to hang in
    return;
  }
  // The menu tree owns the list; once the tree is gone, so is the list.
  char name[16];
  snprintf(name, sizeof(name), "exthub%d", number);
  kv_list_c* usb = static_cast<kv_list_c*>(kv_siminterface->lookup_param(KV_PARAM_MENU_RUNTIME_USB));
  // The stored pointer is compared but not followed, as the list may already have been freed along
  // with the tree.
  if (usb && usb->child_named(name) == menu_list) usb->remove_child(name);
}

// Takes the zero-based port index and looks up the one-based name, so index 0 finds "port1".
kv_list_c* kv_usb_hub_c::port_menu(int p) {
  char name[16];
  snprintf(name, sizeof(name), "port%d", p + 1);
  return static_cast<kv_list_c*>(menu_list->child_named(name));
}

// Gives null until register_device_state has run, so a device can be created or removed before any
// state tree exists.
kv_list_c* kv_usb_hub_c::port_state(int p) {
  if (!state_list) return nullptr;
  char path[24];
  snprintf(path, sizeof(path), "port%d.device", p + 1);
  kv_parameter_c* list = kv_siminterface->lookup_param(path, state_list);
  return list && list->get_type() == KVT_LIST ? static_cast<kv_list_c*>(list) : nullptr;
}

// An empty port gets its device list too, so that port_state finds a place for whatever is plugged
// in later.
void kv_usb_hub_c::register_device_state(kv_list_c* parent) {
  state_list = new kv_list_c(parent, "hub", "USB HUB Device State");
  for (int i = 0; i < port_count; i++) {
    char name[16];
    snprintf(name, sizeof(name), "port%d", i + 1);
    kv_list_c* port = new kv_list_c(state_list, name);
    new kv_shadow_num_c(port, "PortStatus", &ports[i].PortStatus, 16);
    new kv_shadow_num_c(port, "PortChange", &ports[i].PortChange, 16);
    kv_list_c* device = new kv_list_c(port, "device");
    // Devices plugged before the state tree was declared join it now.
    if (ports[i].device) ports[i].device->register_state(device);
  }
}

void kv_usb_hub_c::restore_device_state() {
  for (int i = 0; i < port_count; i++)
    if (ports[i].device) ports[i].device->restore_device_state();
}

// Port bits and attached devices are left as they are by a reset of the hub.
void kv_usb_hub_c::reset_device() { KV_DLOG_DEBUG("Reset"); }

// Forwarding starts once the hub has an address of its own; until then each packet is treated as
// meant for the hub. With the hub at address 3, a token for address 0 goes to the enabled ports,
// which is how a freshly reset device is reached before it gets an address. The first answer other
// than KV_USB_NO_DEVICE ends the search.
int kv_usb_hub_c::process_packet(usb_packet_t* p) {
  bool token = p->pid == USB_TOKEN_SETUP || p->pid == USB_TOKEN_IN || p->pid == USB_TOKEN_OUT;
  if (state >= KV_USB_STATE_DEFAULT && addr != 0 && p->devaddr != addr && token) {
    for (int i = 0; i < port_count; i++) {
      hub_port_t& port = ports[i];
      if (!port.device || !(port.PortStatus & kPortEnable)) continue;
      int r = port.device->process_packet(p);
      if (r != KV_USB_NO_DEVICE) return r;
    }
    return KV_USB_NO_DEVICE;
  }
  return kv_usb_device_c::process_packet(p);
}

int kv_usb_hub_c::handle_data(usb_packet_t* p) {
  if (p->pid != USB_TOKEN_IN || p->devep != 1) return fail();
  // Bit 0 belongs to the hub itself, so the bitmap needs port_count + 1 bits: 7 ports give 15 / 8
  // = 1 byte and 8 ports give 2. A host that asks for a single byte gets just the first.
  int n = p->len == 1 ? 1 : (port_count + 8) / 8;
  if (n > p->len) return KV_USB_BABBLE;
  unsigned bitmap = 0;
  for (int i = 0; i < port_count; i++)
    if (ports[i].PortChange) bitmap |= 1u << (i + 1);
  // Nothing is cleared by reporting it: a change on port 3 keeps answering 0x08 until the guest
  // clears the bits, and only then does the endpoint return NAK.
  if (!bitmap) return KV_USB_NAK;
  for (int i = 0; i < n; i++) p->data[i] = u8(bitmap >> (8 * i));
  return n;
}

// Two bitmaps sized by the port count follow seven fixed bytes, so the length in data[0] is
// written last. Four ports give 7 + 1 + 1 = 9 bytes.
int kv_usb_hub_c::hub_descriptor(u8* data) {
  int removable = (port_count + 8) / 8, power_mask = (port_count + 7) / 8;
  int n = 7;
  data[1] = 0x29;
  data[2] = port_count;
  data[3] = 0xa9;
  data[4] = 0x00;
  data[5] = 0x32;
  data[6] = 0x64;
  for (int i = 0; i < removable; i++) data[n++] = 0;
  for (int i = 0; i < power_mask; i++) data[n++] = 0xff;
  data[0] = u8(n);
  return n;
}

int kv_usb_hub_c::handle_control(int request, int value, int index, int length, u8* data) {
  // Meaningful only when port_valid holds; an index of 0 would give -1, so the port requests check
  // before using it.
  int p = index - 1;
  bool port_valid = index >= 1 && index <= port_count;
  int answer;
  if (standard_request(request, value, data, &answer)) return answer;
  switch (request) {
    case 0x000B: return 0;
    case 0x0201:
      if (index != 0x81 && value == 0) return fail();
      return 0;
    case 0x2001:
    case 0x2003:
      if (value != 0 && value != 1) return fail();
      return 0;
    case 0x2301: {
      if (!port_valid) return fail();
      hub_port_t& port = ports[p];
      switch (value) {
        case 1: port.PortStatus &= u16(~kPortEnable); return 0;
        case 2: port.PortStatus &= u16(~kPortSuspend); return 0;
        case 16:
        case 17:
        case 18:
        case 19:
        case 20: port.PortChange &= u16(~(1u << (value - 16))); return 0;
        case kPortIndicator: return 0;
        default: KV_DLOG_ERROR("Unknown ClearPortFeature: %i", value); return fail();
      }
    }
    case 0x2303: {
      if (!port_valid) return fail();
      hub_port_t& port = ports[p];
      switch (value) {
        case 4:
          // Resetting an empty port succeeds without raising a change. With a device present, the
          // enable bit set here is what lets process_packet forward tokens to it.
          if (port.device) {
            device_registry.active_usb_devctl->send_device_message(port.device, KV_USB_MSG_RESET);
            port.PortChange |= kChangeReset;
            port.PortStatus |= kPortEnable;
          }
          return 0;
        case 8: return 0;
        case 2: port.PortStatus |= kPortSuspend; return 0;
        case kPortIndicator: return 0;
        default: KV_DLOG_ERROR("Unknown SetPortFeature: %i", value); return fail();
      }
    }
    case 0x8006:
      switch (value >> 8) {
        case 1: return usb_copy_out(data, kDevice, 18);
        case 2:
          usb_copy_out(data, kConfig, 25);
          // The packet size has to match the bitmap length computed in handle_data, and the patch
          // must follow the copy or it would be overwritten.
          data[22] = u8((port_count + 8) / 8);
          return 25;
        case 3:
          switch (value & 0xFF) {
            case 1: return set_usb_string(data, serial_text);
            case 2: return set_usb_string(data, "Kelvo USB HUB");
            case 3: return set_usb_string(data, "Kelvo");
            default: KV_DLOG_ERROR("unknown string descriptor type %i", value & 0xFF); return fail();
          }
        default: KV_DLOG_ERROR("unknown descriptor type: 0x%02x", value >> 8); return fail();
      }
    case 0xA000:
      if (state != KV_USB_STATE_CONFIGURED) return fail();
      memset(data, 0, 4);
      return 4;
    case 0xA006: return hub_descriptor(data);
    case 0xA300: {
      if (!port_valid) return fail();
      const hub_port_t& port = ports[p];
      // Status comes first and then change, both low byte first. A status of 0x0303 with a change
      // of 0x0010 is sent as 03 03 10 00.
      data[0] = u8(port.PortStatus);
      data[1] = u8(port.PortStatus >> 8);
      data[2] = u8(port.PortChange);
      data[3] = u8(port.PortChange >> 8);
      return 4;
    }
    default: KV_DLOG_ERROR("handle_control: unknown request: 0x%04x", request); return fail();
  }
}

// ---- downstream ports ---------------------------------------------------------------

void kv_usb_hub_c::set_port_connect(int p, int dev_type, int connect) {
  // A missing device or a type other than the one expected makes the call do nothing, so a stale
  // request cannot touch a device that has since been replaced.
  hub_port_t& port = ports[p];
  kv_usb_device_c* dev = port.device;
  if (!dev || dev->type != dev_type) return;
  if (connect) {
    usb_full_speed_port(dev);
    port.PortChange |= kChangeConnection;
    port.PortStatus |= kPortConnection;
    if (dev->speed == KV_USB_SPEED_LOW)
      port.PortStatus |= kPortLowSpeed;
    else
      port.PortStatus &= u16(~kPortLowSpeed);
    // Devices that set connected in their constructor, as the HID and hub models do, skip this;
    // the mass storage model opens its image here.
    if (!dev->connected) {
      if (!dev->start_device()) {
        // The recursive call undoes the connection bits and removes the device, so dev must not be
        // used after it.
        set_port_connect(p, dev_type, 0);
        KV_DLOG_ERROR("port #%d: connect failed", p + 1);
      } else {
        const char* text = dev->describe();
        KV_DLOG_INFO("port #%d: connect: %s", p + 1, text ? text : "");
      }
    }
    return;
  }
  port.PortStatus &= u16(~kPortConnection);
  port.PortChange |= kChangeConnection;
  // An enable change is raised only if the port was enabled, so a device that was never reset
  // reports just the connection change.
  if (port.PortStatus & kPortEnable) {
    port.PortStatus &= u16(~kPortEnable);
    port.PortChange |= kChangeEnable;
  }
  remove_port_device(p);
}

void kv_usb_hub_c::remove_port_device(int p) {
  if (ports[p].device) usb_delete_port_device(&ports[p].device, port_state(p));
}

void kv_usb_hub_c::init_port_device(int p, kv_list_c* portconf) {
  // The type returned is passed on to set_port_connect, where it meets the type check; when no
  // device was made, the port bits stay untouched.
  const int type = usb_create_port_device(portconf, &log, &ports[p].device, port_state(p), p + 1);
  if (type != KV_USB_DEV_TYPE_NONE) set_port_connect(p, type, 1);
}

// Climbs from the parameter to its port list and on to the hub list, whose device_ptr names the
// hub. A new device name on a port that is already connected changes nothing there, so the old
// device has to be unplugged first.
const char* kv_usb_hub_c::hub_param_handler(kv_parameter_c* param, int set, const char* oldval,
                                            const char* newval, int maxlen) {
  if (!set) return newval;
  kv_list_c* port_list = param->get_parent();
  kv_list_c* hub_list = port_list ? port_list->get_parent() : nullptr;
  kv_usb_hub_c* hub = hub_list ? static_cast<kv_usb_hub_c*>(hub_list->device_ptr) : nullptr;
  if (!hub) {
    if (kv_general_log) kv_general_log->log_panic("hub_param_handler: external hub not found");
    return newval;
  }
  // Skips the six letters of "exthub"; the number serves the log only.
  int hub_no = atoi(hub_list->get_name() + 6);
  int p = strncmp(port_list->get_name(), "port", 4) ? 0 : atoi(port_list->get_name() + 4);
  if (p < 1 || p > hub->port_count) {
    hub->log.log_panic("usb_param_handler called with unexpected parameter '%s'", param->get_name());
    return newval;
  }
  hub_port_t& port = hub->ports[p - 1];
  if (no_device(newval)) {
    if (port.PortStatus & kPortConnection) {
      KV_LOG_INFO(&hub->log, "USB hub #%d, port #%d: device disconnect", hub_no, p);
      if (port.device) hub->set_port_connect(p - 1, port.device->type, 0);
    }
  } else if (!(port.PortStatus & kPortConnection)) {
    hub->connect_pending |= u16(1u << (p - 1));
  }
  return newval;
}

void kv_usb_hub_c::apply_runtime_config() {
  for (int i = 0; i < port_count; i++) {
    if (connect_pending & (1u << i)) {
      KV_DLOG_INFO("USB hub #%d, port #%d: device connect", number, i + 1);
      init_port_device(i, port_menu(i));
      // Cleared whether or not a device came up, so a failed connection is not tried again until
      // the parameter is set once more.
      connect_pending &= u16(~(1u << i));
    }
    if (ports[i].device) ports[i].device->apply_runtime_config();
  }
}

// False means the text is not a port option. A well-formed option with a port out of range is
// logged and still claimed by returning true.
bool kv_usb_hub_c::apply_option(const char* text) {
  if (strncmp(text, "port", 4)) return false;
  char* end = nullptr;
  long p = strtol(text + 4, &end, 10);
  // Needs at least one digit, then a colon, then a name: "port2:mouse" passes with p at 2, while
  // "port:mouse" and "port2:" do not.
  if (end == text + 4 || *end != ':' || !end[1]) return false;
  if (p < 1 || p > port_count) {
    KV_DLOG_ERROR("hub port %ld out of range (1..%d)", p, port_count);
    return true;
  }
  kv_list_c* conf = port_menu(int(p - 1));
  kv_string_param_c* device = conf ? kv_siminterface->get_param_string("device", conf) : nullptr;
  if (!device) return false;
  device->set_text(end + 1);
  // The bit is set when the parameter hook accepted a device name, so "port2:none" creates
  // nothing. Clearing it first keeps apply_runtime_config from connecting the port a second time.
  if (connect_pending & (1u << (p - 1))) {
    connect_pending &= u16(~(1u << (p - 1)));
    init_port_device(int(p - 1), conf);
  }
  return true;
}
