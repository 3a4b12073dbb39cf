#include "devices/usb/usb_common.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devices/bus/device_registry.h"
#include "devices/usb/usb_hid.h"
#include "devices/usb/usb_hub.h"
#include "devices/usb/usb_msd.h"
#include "devices/usb/usb_printer.h"
#include "framework/config_checks.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"

// ---- the device ---------------------------------------------------------------------

kv_usb_device_c::kv_usb_device_c() {}

void kv_usb_device_c::register_state(kv_list_c* parent) {
  if (!parent) return;
  kv_list_c* d = new kv_list_c(parent, "d", "Common USB Device State");
  KV_STATE_NUM(d, addr);
  new kv_shadow_num_c(d, "state", reinterpret_cast<s32*>(&state));
  new kv_shadow_num_c(d, "remote_wakeup", reinterpret_cast<s32*>(&remote_wakeup));
  register_device_state(parent);
}

void kv_usb_device_c::dump_packet(const u8* data, unsigned count) {
  if (!log.wants(LOG_LEVEL_DEBUG)) return;
  log.log_debug("Packet contents (in hex):");
  for (unsigned line = 0; line < count; line += 16) {
    char text[16 * 3 + 16];
    int n = snprintf(text, sizeof(text), "  0x%04X ", line);
    for (unsigned i = line; i < count && i < line + 16; i++)
      n += snprintf(text + n, sizeof(text) - n, " %02X", data[i]);
    log.log_debug("%s", text);
  }
}

int kv_usb_device_c::process_packet(usb_packet_t* p) {
  switch (p->pid) {
    case KV_USB_MSG_ATTACH: state = KV_USB_STATE_ATTACHED; return 0;
    case KV_USB_MSG_DETACH: state = KV_USB_STATE_DETACHED; return 0;
    case KV_USB_MSG_RESET:
      remote_wakeup = 0;
      addr = 0;
      state = KV_USB_STATE_DEFAULT;
      reset_device();
      return 0;
    case USB_TOKEN_SETUP:
    case USB_TOKEN_IN:
    case USB_TOKEN_OUT: break;
    default: return fail();
  }
  if (state < KV_USB_STATE_DEFAULT || p->devaddr != addr) return KV_USB_NO_DEVICE;

  if (p->pid == USB_TOKEN_SETUP) {
    if (p->len != 8) return fail();
    stall = 0;
    memcpy(setup_buf, p->data, 8);
    setup_index = 0;
    setup_len = setup_buf[6] | (setup_buf[7] << 8);
    int request = (setup_buf[0] << 8) | setup_buf[1];
    int value = setup_buf[2] | (setup_buf[3] << 8);
    int index = setup_buf[4] | (setup_buf[5] << 8);
    if (setup_buf[0] & 0x80) {
      int r = handle_control(request, value, index, setup_len, data_buf);
      if (r < 0) return r;
      if (r < setup_len) setup_len = r;
      setup_state = KV_SETUP_STATE_DATA;
      return r;
    }
    // The data stage of a host-to-device request lands in data_buf: a longer one cannot
    // be taken whole, so the request is refused at once rather than cut.
    if (setup_len > KV_USB_CONTROL_BUF) {
      setup_state = KV_SETUP_STATE_IDLE;
      return fail();
    }
    setup_state = setup_len ? KV_SETUP_STATE_DATA : KV_SETUP_STATE_ACK;
    return 0;
  }
  if (stall) return fail();
  if (p->devep != 0) return handle_data(p);
  return control_token(p);
}

int kv_usb_device_c::control_token(usb_packet_t* p) {
  bool to_host = setup_buf[0] & 0x80;
  bool in = p->pid == USB_TOKEN_IN;
  if (setup_state == KV_SETUP_STATE_DATA) {
    if (in != to_host) {  // a status stage during the data stage
      setup_state = KV_SETUP_STATE_IDLE;
      return in ? fail() : 0;
    }
    int n = setup_len - setup_index;
    if (p->len < n) n = p->len;
    if (n < 0) n = 0;
    if (in)
      memcpy(p->data, data_buf + setup_index, n);
    else
      memcpy(data_buf + setup_index, p->data, n);
    setup_index += n;
    if (setup_index >= setup_len) setup_state = KV_SETUP_STATE_ACK;
    return n;
  }
  if (setup_state == KV_SETUP_STATE_ACK) {
    if (in == to_host) return 0;  // the data stage's direction again: nothing to move
    setup_state = KV_SETUP_STATE_IDLE;
    if (!in) return 0;  // the status OUT of a device-to-host request
    setup_state = KV_SETUP_STATE_IDLE;
    int request = (setup_buf[0] << 8) | setup_buf[1];
    int value = setup_buf[2] | (setup_buf[3] << 8);
    int index = setup_buf[4] | (setup_buf[5] << 8);
    int r = handle_control(request, value, index, setup_len, data_buf);
    return r <= 0 ? r : 0;
  }
  return fail();
}

bool kv_usb_device_c::standard_request(int request, int value, u8* data, int* answer) {
  switch (request) {
    case 0x0001:  // CLEAR_FEATURE and SET_FEATURE (device): remote wakeup only
    case 0x0003:
      if (value != 1) {
        *answer = fail();
        return true;
      }
      remote_wakeup = request == 0x0003;
      *answer = 0;
      return true;
    case 0x0005:
      addr = u8(value);
      state = KV_USB_STATE_ADDRESS;
      *answer = 0;
      return true;
    case 0x0009:
      state = KV_USB_STATE_CONFIGURED;
      *answer = 0;
      return true;
    case 0x8000:
      if (state == KV_USB_STATE_DEFAULT) {
        *answer = fail();
        return true;
      }
      data[0] = u8(1 + 2 * remote_wakeup);  // self-powered
      data[1] = 0;
      *answer = 2;
      return true;
    case 0x8006:
      if (value != 0x0300) return false;
      memcpy(data, "\x04\x03\x09\x04", 4);  // US English
      *answer = 4;
      return true;
    case 0x8008:  // the one configuration
      data[0] = 1;
      *answer = 1;
      return true;
    case 0x800A:  // the one alternate setting
      data[0] = 0;
      *answer = 1;
      return true;
    default: return false;
  }
}

int usb_copy_out(u8* data, const u8* src, int n) {
  memcpy(data, src, size_t(n));
  return n;
}

int set_usb_string(u8* buf, const char* text) {
  size_t len = strlen(text);
  if (len > 32) {
    buf[0] = 0;
    return 0;
  }
  buf[0] = u8(2 + 2 * len);
  buf[1] = 3;
  for (size_t i = 0; i < len; i++) {
    buf[2 + 2 * i] = u8(text[i]);
    buf[3 + 2 * i] = 0;
  }
  return int(2 + 2 * len);
}

// ---- the device-control object --------------------------------------------------------

KV_DEVICE_DECLARE(usb_devctl, kv_usb_device_factory_c, usb_devctl,
                  KV_PLUGIN_CORE | KV_DEVICE_UNLISTED | KV_DEVICE_ONCE)

kv_usb_device_factory_c::kv_usb_device_factory_c() {}

kv_usb_device_factory_c::~kv_usb_device_factory_c() {}

static bool prefix_with_name(const char* text, const char* kind, const char** rest, logfunctions* caller_log,
                             const char* where) {
  size_t n = strlen(kind);
  if (text[n] == ':' && text[n + 1]) {
    *rest = text + n + 1;
    return true;
  }
  caller_log->log_panic("%sUSB device '%s' needs a filename separated with a colon", where, kind);
  return false;
}

kv_usb_device_c* kv_usb_device_factory_c::create_device(const char* text, logfunctions* caller_log,
                                                        const char* where) {
  if (!strcmp(text, "mouse")) return new kv_usb_hid_c(KV_USB_DEV_TYPE_MOUSE);
  if (!strcmp(text, "tablet")) return new kv_usb_hid_c(KV_USB_DEV_TYPE_TABLET);
  if (!strcmp(text, "keypad")) return new kv_usb_hid_c(KV_USB_DEV_TYPE_KEYPAD);
  static const struct {
    const char* kind;
    int type;
  } kPathKinds[] = {
      {"disk", KV_USB_DEV_TYPE_DISK}, {"cdrom", KV_USB_DEV_TYPE_CDROM}, {"printer", KV_USB_DEV_TYPE_PRINTER}};
  for (const auto& k : kPathKinds) {
    if (strncmp(text, k.kind, strlen(k.kind))) continue;
    const char* rest;
    if (!prefix_with_name(text, k.kind, &rest, caller_log, where)) return nullptr;
    if (k.type == KV_USB_DEV_TYPE_PRINTER) return new kv_usb_printer_c(k.type, rest);
    return new kv_usb_msd_c(k.type, rest);
  }
  if (!strncmp(text, "hub", 3)) {
    int ports = 4;
    if (text[3] && text[3] != ':') {
      caller_log->log_panic("%sUSB device 'hub' needs the port count separated with a colon", where);
      return nullptr;
    }
    if (text[3] == ':') {
      char* end = nullptr;
      long n = strtol(text + 4, &end, 10);
      if (end == text + 4 || *end || n < 2 || n > 8) {
        caller_log->log_panic("%sUSB device 'hub': invalid number of ports", where);
        return nullptr;
      }
      ports = int(n);
    }
    return new kv_usb_hub_c(u8(ports));
  }
  caller_log->log_panic(
      "%sunknown USB device: %s; the devices are mouse, tablet, keypad, disk:IMAGE, cdrom:IMAGE, "
      "printer:FILE, hub[:PORTS]",
      where, text);
  return nullptr;
}

int kv_usb_device_factory_c::init_device(kv_list_c* port, logfunctions* caller_log, kv_usb_device_c** slot,
                                         kv_list_c* state) {
  const char* device = kv_param_string("device", nullptr, port);
  if (!device || !slot) return KV_USB_DEV_TYPE_NONE;
  // Named with the line that asked for the device, so a mistake is found in the file.
  std::string where;
  if (kv_list_c* controller = port->get_parent()) {
    std::string keyword = std::string("usb_") + controller->get_name();
    if (const char* line = config_line_of(keyword.c_str()))
      where = std::string(line) + ": " + keyword + ": " + port->get_name() + ": ";
  }
  kv_usb_device_c* dev = create_device(device, caller_log ? caller_log : &log, where.c_str());
  if (!dev) return KV_USB_DEV_TYPE_NONE;
  *slot = dev;
  dev->register_state(state);
  if (const char* options = kv_param_string("options", nullptr, port)) parse_device_options(options, dev);
  return dev->type;
}

void kv_usb_device_factory_c::send_device_message(kv_usb_device_c* device, int message) {
  if (!device) return;
  usb_packet_t p = {};
  p.pid = u32(message);
  device->process_packet(&p);
}

void kv_usb_device_factory_c::parse_device_options(const char* text, kv_usb_device_c* device) {
  if (!text || !*text || !strcmp(text, "none")) return;
  std::vector<std::string> pieces;
  std::string piece;
  for (const char* c = text;; c++) {
    if (*c == ',' || !*c) {
      pieces.push_back(piece);
      piece.clear();
      if (!*c) break;
    } else if (!isspace(u8(*c))) {
      piece += *c;
    }
  }
  if (pieces.size() > 16) {
    log.log_error("too many parameters, max is 16");
    pieces.resize(16);
  }
  static const char* const kSpeeds[] = {"low", "full", "high", "super"};
  for (const std::string& p : pieces) {
    if (!p.compare(0, 6, "speed:")) {
      const char* name = p.c_str() + 6;
      int speed = -1;
      for (int s = 0; s < 4; s++)
        if (!strcmp(name, kSpeeds[s])) speed = s;
      if (speed < 0)
        log.log_error("unknown USB device speed: '%s'", name);
      else if (speed > device->max_speed)
        log.log_error("unsupported USB device speed: '%s'", name);
      else
        device->speed = speed;
    } else if (!device->apply_option(p.c_str())) {
      log.log_error("unknown USB device option: '%s'", p.c_str());
    }
  }
}

kv_list_c* usb_port_device_state(const char* controller, int port_number) {
  char path[48];
  snprintf(path, sizeof(path), "%s.hub.port%d.device", controller, port_number);
  kv_list_c* root = kv_state_root();
  kv_parameter_c* list = root ? kv_siminterface->lookup_param(path, root) : nullptr;
  return list && list->get_type() == KVT_LIST ? static_cast<kv_list_c*>(list) : nullptr;
}

int usb_create_port_device(kv_list_c* portconf, logfunctions* log, kv_usb_device_c** device, kv_list_c* state,
                           int port_number) {
  if (!portconf) return KV_USB_DEV_TYPE_NONE;
  const char* text = kv_param_string("device", "", portconf);
  if (!text[0] || !strcmp(text, "none")) return KV_USB_DEV_TYPE_NONE;
  if (*device) {
    KV_LOG_ERROR(log, "init_device(): port%d already in use", port_number);
    return KV_USB_DEV_TYPE_NONE;
  }
  const int type = device_registry.active_usb_devctl->init_device(portconf, log, device, state);
  return *device ? type : KV_USB_DEV_TYPE_NONE;
}

void usb_delete_port_device(kv_usb_device_c** device, kv_list_c* state) {
  delete *device;
  *device = nullptr;
  if (state) state->remove_all();
}

// A controller's keyword is "usb_" and the name of its port list.
static kv_list_c* usb_controller_ports(const char* keyword) {
  char path[32];
  snprintf(path, sizeof(path), "%s.%s", KV_PARAM_PORTS_USB, keyword + 4);
  return static_cast<kv_list_c*>(kv_siminterface->lookup_param(path));
}

// Why the file of a port's device ("disk:usb.img", "cdrom:cd.iso", "printer:lp.out")
// cannot serve, or empty. A disk's image mode ("vvfat:folder") says what the path must
// be; the image modules that give a path their own meaning are left to themselves.
static std::string usb_device_file_fault(const char* device) {
  const char* colon = strchr(device, ':');
  if (!colon || !colon[1]) return "";
  std::string kind(device, size_t(colon - device));
  const char* path = colon + 1;
  if (kind == "printer") return config_output_file_fault(path);
  if (kind != "disk" && kind != "cdrom") return "";
  bool folder = false;
  const char* mode_end = strchr(path, ':');
  // A one-letter first part is a drive letter and stays in the path.
  if (kind == "disk" && mode_end && mode_end - path > 1) {
    std::string mode(path, size_t(mode_end - path));
    if (mode == "external" || mode == "dll") return "";
    folder = mode == "vvfat";
    path = mode_end + 1;
  }
  std::string fault = config_file_fault(path, folder);
  return fault.empty() ? fault : "the image " + fault;
}

int usb_controller_parse_options(const char* keyword, int ports, logfunctions* log, const char* context,
                                 int num_params, char* params[]) {
  if (strcmp(params[0], keyword)) {
    log->log_panic("%s: unknown directive '%s'", context, params[0]);
    return 0;
  }
  kv_list_c* base = usb_controller_ports(keyword);
  for (int i = 1; i < num_params; i++) {
    const char* p = params[i];
    if (!strncmp(p, "enabled=", 8)) {
      int flag = 0;
      if (!config_read_flag(p + 8, &flag)) {
        log->log_panic("%s: %s: %s", context, keyword, config_flag_fault("enabled", p + 8).c_str());
        return -1;
      }
      if (kv_bool_param_c* enabled = kv_siminterface->get_param_bool("enabled", base))
        enabled->set_value(flag);
    } else if (!strncmp(p, "port", 4) || !strncmp(p, "options", 7)) {
      const bool device = !strncmp(p, "port", 4);
      if (kv_siminterface->parse_usb_options(context, device ? 0 : 1, p, ports, base) < 0) return -1;
      // A device whose file cannot serve would leave its port empty without a word.
      const char* eq = strchr(p, '=');
      std::string fault = device && eq ? usb_device_file_fault(eq + 1) : std::string();
      if (!fault.empty()) {
        log->log_panic("%s: %s: %.*s: %s", context, keyword, int(eq - p), p, fault.c_str());
        return -1;
      }
    } else {
      log->log_panic("%s: %s: unknown parameter '%s'; the parameters are enabled, portN, optionsN", context,
                     keyword, p);
      return -1;
    }
  }
  return 0;
}

int usb_controller_save_options(const char* keyword, int ports, FILE* fp) {
  return kv_siminterface->write_usb_port_options(fp, ports, usb_controller_ports(keyword)) < 0 ? -1 : 0;
}

// The option registry keeps the keyword's pointer: it must be a literal.
void usb_controller_add_options(const char* keyword, int ports, addon_parser_t parser, addon_saver_t saver) {
  kv_list_c* usb = static_cast<kv_list_c*>(kv_siminterface->lookup_param(KV_PARAM_PORTS_USB));
  if (usb && !usb->child_named(keyword + 4)) kv_siminterface->make_usb_params(usb, keyword + 4, ports);
  kv_siminterface->add_addon_option(keyword, parser, saver);
}

void usb_controller_remove_options(const char* keyword) {
  kv_siminterface->remove_addon_option(keyword);
  kv_list_c* usb = static_cast<kv_list_c*>(kv_siminterface->lookup_param(KV_PARAM_PORTS_USB));
  if (usb) usb->remove_child(keyword + 4);
}

// ---- a controller's root ports in the run-time menu ---------------------------------------

const char* kv_usb_root_ports_c::port_text_changed(kv_parameter_c* param, const char* text) {
  kv_parameter_c* parent = param->get_parent();
  const char* pname = parent ? parent->get_name() : "";
  int p = strncmp(pname, "port", 4) ? 0 : atoi(pname + 4);
  if (p < 1 || p > port_count) {
    ports_log->log_panic("usb_param_handler called with unexpected parameter '%s'", param->get_name());
    return text;
  }
  if (!text[0] || !strcmp(text, "none")) {
    if (root_port_connected(p - 1)) {
      KV_LOG_INFO(ports_log, "USB port #%d: device disconnect", p);
      if (kv_usb_device_c* dev = root_port_device(p - 1)) set_connect_status(p - 1, dev->type, 0);
    }
  } else if (!root_port_connected(p - 1)) {
    pending_connects |= u8(1u << (p - 1));
  }
  return text;
}

kv_list_c* kv_usb_root_ports_c::port_list() {
  return static_cast<kv_list_c*>(kv_siminterface->lookup_param(ports_path));
}

void kv_usb_root_ports_c::publish_ports(const char* menu_name, param_text_hook_t hook) {
  kv_list_c* ports = port_list();
  if (!ports) return;
  ports->set_options(KV_LIST_MENU_RETURN);
  ports->set_runtime_changeable(1);
  if (kv_list_c* menu = static_cast<kv_list_c*>(kv_siminterface->lookup_param(KV_PARAM_MENU_RUNTIME_USB)))
    if (!menu->child_named(menu_name)) menu->add(ports);
  for (int i = 0; i < port_count; i++) {
    char name[16];
    snprintf(name, sizeof(name), "port%d", i + 1);
    kv_list_c* portconf = static_cast<kv_list_c*>(kv_siminterface->lookup_param(name, ports));
    if (!portconf) continue;
    portconf->set_runtime_changeable(1);
    if (kv_string_param_c* device = kv_siminterface->get_param_string("device", portconf)) {
      device->set_runtime_changeable(1);
      device->set_text_hook(hook);
    }
    if (kv_string_param_c* options = kv_siminterface->get_param_string("options", portconf))
      options->set_runtime_changeable(1);
  }
  kv_siminterface->add_runtime_option_handler(this, runtime_config_handler);
  pending_connects = 0;
}

void kv_usb_root_ports_c::withdraw_ports(const char* menu_name) {
  kv_list_c* ports = port_list();
  for (int i = 0; i < port_count; i++) {
    char path[24];
    snprintf(path, sizeof(path), "port%d.device", i + 1);
    if (kv_string_param_c* device = kv_siminterface->get_param_string(path, ports))
      device->set_text_hook(nullptr);
    remove_device(i);
  }
  if (kv_list_c* menu = static_cast<kv_list_c*>(kv_siminterface->lookup_param(KV_PARAM_MENU_RUNTIME_USB)))
    menu->remove_child(menu_name);
}

// Registered with the base object's own address: the controllers derive from more than
// one class.
int kv_usb_root_ports_c::runtime_config_handler(void* ports) {
  static_cast<kv_usb_root_ports_c*>(ports)->connect_pending_ports();
  return 0;
}

void kv_usb_root_ports_c::connect_pending_ports() {
  kv_list_c* ports = port_list();
  for (int i = 0; i < port_count; i++) {
    if (pending_connects & (1u << i)) {
      KV_LOG_INFO(ports_log, "USB port #%d: device connect", i + 1);
      char name[16];
      snprintf(name, sizeof(name), "port%d", i + 1);
      init_port_device(i, static_cast<kv_list_c*>(kv_siminterface->lookup_param(name, ports)));
      pending_connects &= u8(~(1u << i));
    }
    if (kv_usb_device_c* dev = root_port_device(i)) dev->apply_runtime_config();
  }
}
