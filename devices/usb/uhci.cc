/*
 * Implements the register side of the USB host controller: configuration, PCI config space, the
 * I/O block, the two root ports and the interrupt line. init allocates the transfer buffer, starts
 * the 1000 µs timer and publishes the ports, but devices appear only in reset, which also rebuilds
 * port state. Guest writes arrive through write_handler and write and change the usb_command,
 * usb_status, usb_enable and port fields. The frame timer reads the same fields when it walks the
 * schedule, and reports back through usb_status and status2. update_irq turns those into one
 * interrupt level, so code that changes a cause or an enable has to call it afterwards.
 */
#include "devices/usb/uhci.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/bus/device_registry.h"
#include "devices/chipset/chipset_helpers.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "gui/host_gui.h"

static const char kPortName[] = "USB UHCI Hub";

// The access widths of the 32-port block: USBCMD, USBSTS, USBINTR and FRNUM are word
// registers whose odd bytes answer as unsupported, FRBASEADD is a dword, SOFMOD a byte,
// and the two PORTSC registers take bytes (reads) and words.
static const u8 kUhciWidths[32] = {
    2, 1, 2, 1, 2, 1, 2, 0, 4, 0, 0, 0, 1, 0, 0, 0, 3, 1, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

// A sparse list of register and value pairs that reset copies into pci_conf on a hard reset. A
// register without an entry here keeps what it held.
static const struct {
  u8 reg, value;
} kPciIdentity[] = {
    {0x00, 0x86}, {0x01, 0x80}, {0x02, 0x20}, {0x03, 0x70}, {0x04, 0x05}, {0x05, 0x00},
    {0x06, 0x80}, {0x07, 0x02}, {0x08, 0x01}, {0x09, 0x00}, {0x0A, 0x03}, {0x0B, 0x0C},
    {0x0D, 0x20}, {0x0E, 0x00}, {0x20, 0x01}, {0x21, 0x00}, {0x22, 0x00}, {0x23, 0x00},
    {0x3C, 0x00}, {0x3D, 0x04}, {0x60, 0x10}, {0x6A, 0x01}, {0xC1, 0x20},
};

// ---- plugin and configuration ----------------------------------------------------------

static int usb_uhci_options_parser(const char* context, int num_params, char* params[]) {
  // Options can be parsed while no controller model exists, so the general log stands in for the
  // model's own.
  logfunctions* log = usb_uhci_model() ? &usb_uhci_model()->log : kv_general_log;
  return usb_controller_parse_options("usb_uhci", KV_UHCI_PORTS, log, context, num_params, params);
}

static int usb_uhci_options_save(FILE* fp) {
  return usb_controller_save_options("usb_uhci", KV_UHCI_PORTS, fp);
}

// The controller's port list and its configuration directive live as long as the model.
static void add_uhci_options() {
  usb_controller_add_options("usb_uhci", KV_UHCI_PORTS, usb_uhci_options_parser, usb_uhci_options_save);
}

static void remove_uhci_options() { usb_controller_remove_options("usb_uhci"); }

KV_DEVICE_DECLARE_FULL(usb_uhci, kv_uhci_controller_c, KV_PLUGIN_OPTIONAL | KV_DEVICE_ONCE, nullptr, nullptr,
                       add_uhci_options, remove_uhci_options)

// ---- life cycle -------------------------------------------------------------------------

kv_uhci_controller_c::kv_uhci_controller_c() : kv_usb_root_ports_c("ports.usb.uhci", KV_UHCI_PORTS, &log) {
  log.set_log_name_and_tag("usb_uhci", "UHCI");
}

kv_uhci_controller_c::~kv_uhci_controller_c() {
  delete[] transfer_buffer;
  withdraw_ports("uhci");
  // 10000 is the initial value of timer_id and means that no timer was registered, as when init
  // found the controller disabled. Otherwise the timer has to go, because its callback holds a
  // pointer to this object.
  if (timer_id != 10000) {
    kv_pc_services.timer_disarm(int(timer_id));
    kv_pc_services.unregisterTimer(int(timer_id));
  }
  KV_DLOG_DEBUG("Exit");
}

void kv_uhci_controller_c::init() {
  kv_list_c* uhci = static_cast<kv_list_c*>(kv_siminterface->lookup_param("ports.usb.uhci"));
  // When disabled, init returns before allocating transfer_buffer. The null buffer then serves as
  // the disabled mark that reset and declare_state test.
  if (!kv_param_bool("enabled", false, uhci)) {
    KV_DLOG_INFO("USB UHCI disabled");
    if (kv_parameter_c* ctrl = kv_siminterface->lookup_param("general.plugin_ctrl.usb_uhci"))
      if (ctrl->get_type() == KVT_BOOL) static_cast<kv_bool_param_c*>(ctrl)->set_value(0);
    return;
  }
  // Both this allocation and the timer registration below are guarded, so a second init neither
  // leaks a buffer nor starts a second clock. One packet needs far less than 64 KB: process_td
  // accepts a length field up to 0x4FF, which is 1280 bytes.
  if (!transfer_buffer) transfer_buffer = new u8[65536];
  if (timer_id == 10000)
    timer_id =
        u32(kv_pc_services.timer_register_usec(this, frame_timer_handler, 1000, true, true, "usb.timer"));
  // PCI packs the device number above a three-bit function number, so 0x0A is device 1, function
  // 2.
  devfunc = kv_param_enum(KV_PARAM_PCI_CHIPSET, 0) == 1 ? 0x0A : 0x00;
  device_registry.attach_pci_function(this, &devfunc, "usb_uhci", "Experimental USB UHCI");
  memset(pci_conf, 0, sizeof(pci_conf));
  base_address = 0;
  status_item = kv_gui ? kv_gui->add_status_item("UHCI", 1) : -1;

  publish_ports("uhci", usb_param_handler);
  // The ports start empty. The first reset finds these null pointers and creates the configured
  // devices through init_port_device.
  for (int i = 0; i < KV_UHCI_PORTS; i++) {
    port[i].device = nullptr;
  }
  KV_DLOG_INFO("USB UHCI initialized");
}

// Returns the controller to its power-up register state without unplugging devices. Besides the
// framework, the command register calls it with kind 0, both for a host controller reset and when
// a global reset ends.
void kv_uhci_controller_c::reset(unsigned kind) {
  if (!transfer_buffer) return;  // disabled
  // Other kinds of reset leave config space alone, so the I/O base and interrupt line chosen by
  // the guest survive them.
  if (kind == KV_RESET_KIND_HARD)
    for (const auto& r : kPciIdentity) pci_conf[r.reg] = r.value;
  busy = 0;
  global_reset = 0;
  usb_command = {};
  usb_status = {};
  usb_enable = {};
  status2 = 0;
  frame_num = 0;
  frame_base = 0;
  sof_timing = 0x40;
  kv_list_c* uhci = static_cast<kv_list_c*>(kv_siminterface->lookup_param("ports.usb.uhci"));
  // Clears every port field except the device pointer, which owns the attached device and would
  // leak if it were zeroed too.
  for (int i = 0; i < KV_UHCI_PORTS; i++) {
    kv_usb_device_c* dev = port[i].device;
    port[i] = {};
    port[i].device = dev;
  }
  for (int i = 0; i < KV_UHCI_PORTS; i++) {
    if (port[i].device) {
      // Reconnecting rebuilds the connect, speed and line bits just cleared and raises
      // connect_changed, so the guest sees a fresh attach. Because usb_command was cleared
      // earlier, the global-suspend branch in set_connect_status does not raise a resume.
      set_connect_status(i, port[i].device->type, 1);
    } else {
      char name[8];
      snprintf(name, sizeof(name), "port%d", i + 1);
      // An empty port is filled from its configuration entry; index 0 reads "port1", index 1 reads
      // "port2".
      init_port_device(i, static_cast<kv_list_c*>(kv_siminterface->lookup_param(name, uhci)));
    }
  }
}

void kv_uhci_controller_c::declare_state() {
  if (!transfer_buffer) return;
  kv_list_c* list = state_list("usb_uhci", "USB UHCI State");
  if (!list) return;
  kv_list_c* hub = new kv_list_c(list, "hub");
  kv_list_c* cmd = new kv_list_c(hub, "usb_command");
  KV_STATE_FLAG(cmd, usb_command.max_packet_size);
  KV_STATE_FLAG(cmd, usb_command.configured);
  KV_STATE_FLAG(cmd, usb_command.debug);
  KV_STATE_FLAG(cmd, usb_command.resume);
  KV_STATE_FLAG(cmd, usb_command.suspend);
  KV_STATE_FLAG(cmd, usb_command.reset);
  KV_STATE_FLAG(cmd, usb_command.host_reset);
  KV_STATE_FLAG(cmd, usb_command.schedule);
  kv_list_c* st = new kv_list_c(hub, "usb_status");
  KV_STATE_FLAG(st, usb_status.host_halted);
  KV_STATE_FLAG(st, usb_status.host_error);
  KV_STATE_FLAG(st, usb_status.pci_error);
  KV_STATE_FLAG(st, usb_status.resume);
  KV_STATE_FLAG(st, usb_status.error_interrupt);
  KV_STATE_FLAG(st, usb_status.interrupt);
  KV_STATE_NUM(st, status2, 16);
  kv_list_c* en = new kv_list_c(hub, "usb_enable");
  KV_STATE_FLAG(en, usb_enable.short_packet);
  KV_STATE_FLAG(en, usb_enable.on_complete);
  KV_STATE_FLAG(en, usb_enable.resume);
  KV_STATE_FLAG(en, usb_enable.timeout_crc);
  KV_STATE_NUM(hub, frame_num, 16);
  KV_STATE_NUM(hub, frame_base, 16);
  KV_STATE_NUM(hub, sof_timing, 16);
  for (int i = 0; i < KV_UHCI_PORTS; i++) {
    char name[8];
    snprintf(name, sizeof(name), "port%d", i + 1);
    kv_list_c* p = new kv_list_c(hub, name);
    uhci_port_t& pt = port[i];
    KV_STATE_FLAG(p, pt.suspend);
    KV_STATE_FLAG(p, pt.reset);
    KV_STATE_FLAG(p, pt.low_speed);
    KV_STATE_FLAG(p, pt.resume);
    KV_STATE_FLAG(p, pt.line_dminus);
    KV_STATE_FLAG(p, pt.line_dplus);
    KV_STATE_FLAG(p, pt.able_changed);
    KV_STATE_FLAG(p, pt.enabled);
    KV_STATE_FLAG(p, pt.connect_changed);
    KV_STATE_FLAG(p, pt.status);
    kv_list_c* dev = new kv_list_c(p, "device");
    // The device's own state hangs below its port, so an empty port gets an empty "device" list.
    if (pt.device) pt.device->register_state(dev);
  }
  add_pci_config_state(hub);
  KV_STATE_FLAG(list, busy);
  KV_STATE_NUM(list, global_reset);
}

void kv_uhci_controller_c::on_state_restored() {
  // base_address is not among the saved fields. It is derived again from the restored BAR bytes,
  // and the I/O handlers depend on it to compute register offsets.
  remap_io();
  for (auto& p : port)
    if (p.device) p.device->restore_device_state();
}

void kv_uhci_controller_c::remap_io() {
  if (map_pci_io_bar(this, read_handler, write_handler, &base_address, &pci_conf[0x20], 32, kUhciWidths,
                     kPortName))
    KV_DLOG_INFO("new base address: 0x%04x", base_address);
}

// ---- root ports ---------------------------------------------------------------------------

void kv_uhci_controller_c::set_connect_status(int p, int type, int connected) {
  uhci_port_t& pt = port[p];
  kv_usb_device_c* dev = pt.device;
  // A call for an empty port, or one naming another type than the attached device, changes
  // nothing.
  if (!dev || dev->type != type) return;
  if (!connected) {
    pt.status = 0;
    pt.connect_changed = 1;
    // able_changed reports only a real transition, so it is raised when the disconnect takes down
    // an enabled port and left alone on a port that was already disabled.
    if (pt.enabled) {
      pt.able_changed = 1;
      pt.enabled = 0;
    }
    pt.low_speed = pt.line_dminus = pt.line_dplus = 0;
    // This deletes the device, so dev must not be used after this call.
    remove_device(p);
    return;
  }
  pt.status = 1;
  pt.connect_changed = 1;
  usb_full_speed_port(dev);
  pt.low_speed = dev->speed == KV_USB_SPEED_LOW;
  // The idle line state tells the guest the speed: a low-speed device pulls D- high, a full-speed
  // one D+. Exactly one of the two bits is set while connected.
  pt.line_dminus = pt.low_speed;
  pt.line_dplus = !pt.low_speed;
  // Plugging in a device during global suspend counts as a resume event and wakes the guest if it
  // enabled that interrupt.
  if (usb_command.suspend) {
    pt.resume = 1;
    usb_status.resume = 1;
    if (usb_enable.resume) usb_status.interrupt = 1;
    update_irq();
  }
  // A device that is already running, as after a controller or port reset, is not started again.
  // If starting fails, the recursive call undoes the bits set above and deletes the device,
  // leaving connect_changed raised.
  if (!dev->connected) {
    if (!dev->start_device()) {
      set_connect_status(p, type, 0);
      KV_DLOG_ERROR("port #%d: connect failed", p + 1);
    } else {
      const char* text = dev->describe();
      KV_DLOG_INFO("port #%d: connect: %s", p + 1, text ? text : "");
    }
  }
}

void kv_uhci_controller_c::remove_device(int p) {
  usb_delete_port_device(&port[p].device, usb_port_device_state("usb_uhci", p + 1));
}

void kv_uhci_controller_c::init_port_device(int p, kv_list_c* portconf) {
  const int type = usb_create_port_device(portconf, &log, &port[p].device,
                                          usb_port_device_state("usb_uhci", p + 1), p + 1);
  if (type != KV_USB_DEV_TYPE_NONE) set_connect_status(p, type, 1);
}

const char* kv_uhci_controller_c::usb_param_handler(kv_parameter_c* param, int set, const char* oldval,
                                                    const char* newval, int maxlen) {
  // The handler is static and gets no owner, so it looks the model up. Reads, and calls made while
  // no model exists, pass the text through unchanged.
  kv_uhci_controller_c* self = usb_uhci_model();
  return set && self ? self->port_text_changed(param, newval) : newval;
}

// Computes the interrupt as a level from all causes, so the line stays up until the guest clears
// the last enabled one. The status register shows completion and short packet as one bit; status2
// keeps them apart (bit 0 completion, bit 1 short packet) so that each obeys its own enable. With
// status2 = 2 and only on_complete enabled, the guest can read the interrupt bit as 1 while the
// line stays low. PCI and host errors have no enable.
void kv_uhci_controller_c::update_irq() {
  bool level = ((status2 & 1) && usb_enable.on_complete) || ((status2 & 2) && usb_enable.short_packet) ||
               (usb_status.error_interrupt && usb_enable.timeout_crc) ||
               (usb_status.resume && usb_enable.resume) || usb_status.pci_error || usb_status.host_error;
  device_registry.active_pci2isa->pci_set_irq(devfunc, pci_conf[0x3D], level);
}

// ---- I/O registers ------------------------------------------------------------------------

u32 kv_uhci_controller_c::read_handler(void* owner, u32 address, unsigned len) {
  // The register code works with offsets into the block, so the current base is subtracted here
  // and in write_handler.
  kv_uhci_controller_c* self = static_cast<kv_uhci_controller_c*>(owner);
  u32 value = self->read(address - self->base_address, len);
  KV_LOG_DEBUG(&self->log, "register read from address 0x%04X:  0x%08X (%2i bits)", address, value,
               int(len * 8));
  return value;
}

void kv_uhci_controller_c::write_handler(void* owner, u32 address, u32 value, unsigned len) {
  kv_uhci_controller_c* self = static_cast<kv_uhci_controller_c*>(owner);
  KV_LOG_DEBUG(&self->log, "register write to  address 0x%04X:  0x%08X (%2i bits)", address, value,
               int(len * 8));
  self->write(address - self->base_address, value, len);
}

// Assembles the port register; 0x80 and 0x400 are constant bits. A full-speed device just attached
// and not yet enabled gives 0x01 | 0x02 | 0x10 | 0x80 | 0x400 = 0x493, a low-speed one 0x01 | 0x02
// | 0x20 | 0x80 | 0x100 | 0x400 = 0x5A3.
static u32 portsc_value(const uhci_port_t& p) {
  return p.status | p.connect_changed << 1 | p.enabled << 2 | p.able_changed << 3 | p.line_dplus << 4 |
         p.line_dminus << 5 | p.resume << 6 | 0x80 | p.low_speed << 8 | p.reset << 9 | 0x400 |
         p.suspend << 12;
}

u32 kv_uhci_controller_c::read(u32 offset, unsigned len) {
  switch (offset) {
    case 0x00:
      return usb_command.max_packet_size << 7 | usb_command.configured << 6 | usb_command.debug << 5 |
             usb_command.resume << 4 | usb_command.suspend << 3 | usb_command.reset << 2 |
             usb_command.host_reset << 1 | usb_command.schedule;
    case 0x02:
      return usb_status.host_halted << 5 | usb_status.host_error << 4 | usb_status.pci_error << 3 |
             usb_status.resume << 2 | usb_status.error_interrupt << 1 | usb_status.interrupt;
    case 0x04:
      return usb_enable.short_packet << 3 | usb_enable.on_complete << 2 | usb_enable.resume << 1 |
             usb_enable.timeout_crc;
    case 0x06: return frame_num;
    case 0x08: return frame_base;
    case 0x0C: return sof_timing;
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13: {
      // Two offsets share a port: 0x10 and 0x11 select port 0, 0x12 and 0x13 port 1. For a
      // register value of 0x493, a byte read at 0x10 returns 0x93 and one at 0x11 returns 0x04.
      u32 v = portsc_value(port[(offset & 0xF) >> 1]);
      return (offset & 1) ? v >> 8 : (len == 1 ? v & 0xFF : v);
    }
    default: KV_DLOG_ERROR("unsupported io read from address=0x%04x!", base_address + offset); return 0xFF7F;
  }
}

void kv_uhci_controller_c::write(u32 offset, u32 value, unsigned len) {
  switch (offset) {
    case 0x00: {
      if (value & 0xFF00) KV_DLOG_DEBUG("write to command register with bits 15:8 not zero: 0x%04x", value);
      // Saved before the new bits are stored, so that the message below appears on a 0 to 1 change
      // and not on each write that keeps the bit set.
      u32 was_debug = usb_command.debug;
      usb_command.max_packet_size = (value >> 7) & 1;
      usb_command.configured = (value >> 6) & 1;
      usb_command.debug = (value >> 5) & 1;
      usb_command.resume = (value >> 4) & 1;
      usb_command.suspend = (value >> 3) & 1;
      usb_command.reset = (value >> 2) & 1;
      // Host controller reset. reset(0) zeroes usb_command, so the reset bit reads back as 0
      // straight away, and the schedule test further down finds the controller stopped and sets
      // host_halted. Devices on connected ports are then told to reset as well.
      if (value & 2) {
        usb_command.host_reset = 1;
        usb_command.schedule = value & 1;
        reset(0);
        for (int i = 0; i < KV_UHCI_PORTS; i++) {
          uhci_port_t& pt = port[i];
          if (!pt.status) continue;
          if (pt.device) device_registry.active_usb_devctl->send_device_message(pt.device, KV_USB_MSG_RESET);
          pt.connect_changed = 1;
          if (pt.enabled) {
            pt.able_changed = 1;
            pt.enabled = 0;
          }
        }
      } else {
        usb_command.host_reset = 0;
        usb_command.schedule = value & 1;
      }
      // Global reset lasts as long as the guest holds the bit. Meanwhile frame_timer blanks the
      // port state on each tick and walks no schedule. The first write with the bit clear runs
      // reset(0), which reconnects the devices.
      if (usb_command.reset) {
        global_reset = 1;
        KV_DLOG_DEBUG("Global Reset");
      } else if (global_reset) {
        global_reset = 0;
        reset(0);
      }
      if (usb_command.schedule) {
        usb_status.host_halted = 0;
        KV_DLOG_DEBUG("Schedule bit set in Command register");
      } else {
        usb_status.host_halted = 1;
        KV_DLOG_DEBUG("Schedule bit clear in Command register");
      }
      // The debug mode (single-stepping the schedule) is not modelled; a guest that sets
      // it is told once per setting, and the controller goes on as in normal mode.
      if (usb_command.debug && !was_debug)
        KV_DLOG_ERROR("Software set DEBUG bit in Command register. Not implemented");
      break;
    }
    case 0x02:
      if (value & 0xFFC0) KV_DLOG_DEBUG("write to status register with bits 15:6 not zero: 0x%04x", value);
      // Status bits are cleared by writing 1 to them; zeros leave them alone. Writing 0x02 clears
      // just the error interrupt. host_halted is not writable here, as it follows the schedule
      // bit.
      if (value & 0x10) usb_status.host_error = 0;
      if (value & 0x08) usb_status.pci_error = 0;
      if (value & 0x04) usb_status.resume = 0;
      if (value & 0x02) usb_status.error_interrupt = 0;
      if (value & 0x01) {
        usb_status.interrupt = 0;
        // Both causes behind the merged interrupt bit go with it, otherwise update_irq would keep
        // the line raised.
        status2 = 0;
      }
      update_irq();
      break;
    case 0x04:
      if (value & 0xFFF0)
        KV_DLOG_DEBUG("write to interrupt enable register with bits 15:4 not zero: 0x%04x", value);
      usb_enable.short_packet = (value >> 3) & 1;
      usb_enable.on_complete = (value >> 2) & 1;
      usb_enable.resume = (value >> 1) & 1;
      usb_enable.timeout_crc = value & 1;
      if (value & 8) KV_DLOG_DEBUG("Host set Enable Interrupt on Short Packet");
      if (value & 4) KV_DLOG_DEBUG("Host set Enable Interrupt on Complete");
      if (value & 2) KV_DLOG_DEBUG("Host set Enable Interrupt on Resume");
      // A cause that is already pending raises the line as soon as its enable is set, and clearing
      // the enable drops it.
      update_irq();
      break;
    case 0x06:
      if (value & 0xF800)
        KV_DLOG_DEBUG("write to frame number register with bits 15:11 not zero: 0x%04x", value);
      // The counter belongs to frame_timer while the schedule runs. All 11 bits are stored, but
      // the walk uses the low ten: after writing 0x7FF, the next frame reads entry 0x3FF and the
      // counter then wraps to 0.
      if (usb_status.host_halted)
        frame_num = u16(value & 0x7FF);
      else
        KV_DLOG_DEBUG("write to frame number register with STATUS.HALTED == 0");
      break;
    case 0x08:
      if (value & 0xFFF) KV_DLOG_DEBUG("write to frame base register with bits 11:0 not zero: 0x%08x", value);
      // The frame list is 1024 entries of 4 bytes, exactly one 4 KB page, so with an aligned base
      // no entry address leaves that page.
      frame_base = value & 0xFFFFF000;
      break;
    case 0x0C:
      if (value & 0x80) KV_DLOG_DEBUG("write to SOF Modify register with bit 7 not zero: 0x%04x", value);
      // The value is kept for reading back; the 1000 µs timer is not adjusted to it.
      sof_timing = u8(value);
      break;
    case 0x10:
    case 0x12: {
      if (len != 2) {
        KV_DLOG_ERROR("unsupported io write to address=0x%04x!", base_address + offset);
        break;
      }
      int p = int((offset & 0xF) >> 1);
      uhci_port_t& pt = port[p];
      // While a port is in reset, another write with the reset bit set is dropped whole, so the
      // device is not reset twice.
      if ((value & 0x200) && pt.reset) break;
      if (value & 0x31)
        KV_DLOG_DEBUG("write to one or more read-only bits in port #%d register: 0x%04x", p + 1, value);
      if (!(value & 0x80)) KV_DLOG_DEBUG("write to port #%d register bit 7 = 0", p + 1);
      if (value & 0x100) KV_DLOG_DEBUG("write to bit 8 in port #%d register ignored", p + 1);
      pt.suspend = (value >> 12) & 1;
      if (pt.suspend && usb_command.suspend)
        KV_DLOG_DEBUG("write to port #%d register bit 12 when in Global-Suspend", p + 1);
      pt.reset = (value >> 9) & 1;
      pt.resume = (value >> 6) & 1;
      // Writing 1 clears the change bit, and so does enabling a disabled port. The test needs the
      // old enabled value, so it has to stay ahead of the assignment below.
      if ((value & 8) || ((value & 4) && !pt.enabled)) pt.able_changed = 0;
      pt.enabled = (value >> 2) & 1;
      if (value & 2) pt.connect_changed = 0;
      // Reset overrides the suspend, resume and enable bits of the same write. The guest has to
      // enable the port with a later write, since offer_packet skips ports that are not enabled.
      if (pt.reset) {
        pt.suspend = pt.resume = pt.enabled = 0;
        if (pt.status && pt.device) {
          pt.low_speed = pt.device->speed == KV_USB_SPEED_LOW;
          set_connect_status(p, pt.device->type, 1);
          device_registry.active_usb_devctl->send_device_message(pt.device, KV_USB_MSG_RESET);
        }
        KV_DLOG_INFO("Port%d: Reset", p + 1);
      }
      break;
    }
    default: KV_DLOG_ERROR("unsupported io write to address=0x%04x!", base_address + offset); break;
  }
}

// ---- configuration space ------------------------------------------------------------------

u32 kv_uhci_controller_c::read_config(u8 address, unsigned len) {
  u32 value = kv_pci_conf_read(pci_conf, address, len);
  if (len == 1 || len == 2 || len == 4)
    KV_DLOG_DEBUG("read  PCI register 0x%02x value 0x%0*x", address, int(len * 2), value);
  return value;
}

void kv_uhci_controller_c::write_config(u8 address, u32 value, unsigned len) {
  // The start address alone decides: a write beginning in either range is ignored as a whole.
  if ((address >= 0x10 && address < 0x20) || (address >= 0x24 && address < 0x34)) return;
  bool bar_changed = false;
  // Config writes are handled byte by byte, so each register applies its own rule whatever the
  // access width. The 256 bound stops a write near the end from wrapping round to register 0.
  for (unsigned i = 0; i < len && address + i < 256; i++) {
    u8 reg = u8(address + i);
    u8 b = u8(value >> (8 * i));
    switch (reg) {
      // Of the low command byte only I/O space enable (bit 0) and bus master (bit 2) can be
      // changed.
      case 0x04: pci_conf[reg] = b & 0x05; break;
      case 0x05:
      case 0x06:
      // The interrupt pin is read-only because update_irq passes it on with every level change.
      case 0x3D:
      case 0x3E:
      case 0x3F: break;
      // The low two bits are forced to 01, the mark of an I/O BAR, whatever the guest writes:
      // 0xC020 is stored as 0xC021.
      case 0x20: b = (b & 0xFC) | 1; [[fallthrough]];
      case 0x21:
      case 0x22:
      case 0x23:
        bar_changed |= pci_conf[reg] != b;
        pci_conf[reg] = b;
        break;
      case 0x3C:
        if (pci_conf[reg] != b) KV_DLOG_INFO("new irq line = %d", b);
        pci_conf[reg] = b;
        break;
      default: pci_conf[reg] = b;
    }
  }
  // Remapping waits until all bytes are stored, so a dword write moves the I/O block once instead
  // of through half-written addresses. Rewriting the same value does not remap.
  if (bar_changed) remap_io();
  if (len == 1 || len == 2 || len == 4)
    KV_DLOG_DEBUG("write PCI register 0x%02x value 0x%0*x", address, int(len * 2), value);
}
