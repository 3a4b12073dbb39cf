/*
 * Emulates an xHCI USB host controller as a PCI function with an 8 KB register window. Guest
 * accesses are cut into dwords for read_register and write_register; a doorbell write starts the
 * command ring or a transfer ring, and write_event puts events into rings in guest memory and can
 * raise the interrupt. The root ports hold the USB devices and report changes along the same event
 * path. init must run first, since transfer_buffer doubles as the mark of an enabled controller; a
 * reset then fills the registers and attaches the configured devices.
 */
#include "devices/usb/xhci.h"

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
#include "memory/guest_memory.h"

// Register and value pairs that a hard reset writes into configuration space. A register missing
// here keeps its value across that reset, except the upper dword of BAR 0, which reset() clears
// itself.
static const struct {
  u8 reg, value;
} kPciIdentity[] = {
    {0x00, 0x33}, {0x01, 0x10}, {0x02, 0x94}, {0x03, 0x01}, {0x04, 0x06}, {0x05, 0x01},
    {0x06, 0x10}, {0x07, 0x00}, {0x08, 0x03}, {0x09, 0x30}, {0x0A, 0x03}, {0x0B, 0x0C},
    {0x0C, 0x10}, {0x0D, 0x00}, {0x0E, 0x00}, {0x10, 0x04}, {0x11, 0x00}, {0x12, 0x50},
    {0x13, 0xF0}, {0x2C, 0xFF}, {0x2D, 0xFF}, {0x2E, 0xFF}, {0x2F, 0xFF}, {0x34, 0x50},
    {0x3C, 0x0A}, {0x3D, 0x04}, {0x3E, 0x00}, {0x3F, 0x00}, {0x50, 0x01}, {0x51, 0x00},
    {0x52, 0x03}, {0x53, 0x48}, {0x54, 0x08}, {0x55, 0x00}, {0x60, 0x30}, {0x61, 0x20},
};

// Held as dwords here, but reset_registers spreads them over ext_caps low byte first, because the
// guest may write single bytes of this area.
static const u32 kExtCaps[12] = {
    0x00000401, 0xC0000000, 0,          0,          0x03000402, 0x20425355,
    0x00000201, 0,          0x02000002, 0x20425355, 0x00000203, 0,
};

// These values tell the driver where the other register blocks lie, so they must agree with the
// decoding in read_register and write_register: the low byte 0x20 of the first is the start of the
// operational registers, 0x800 that of the doorbells and 0x600 that of the runtime registers.
static const u32 kCapValues[7] = {0x00960020, 0x04000820, 0x00000011, 0, 0x0140420B, 0x800, 0x600};

// ---- plugin and configuration ----------------------------------------------------------

static int usb_xhci_options_parser(const char* context, int num_params, char* params[]) {
  // Options can be parsed while no controller object exists, in which case messages go to the
  // general log.
  logfunctions* log = usb_xhci_model() ? &usb_xhci_model()->log : kv_general_log;
  return usb_controller_parse_options("usb_xhci", KV_XHCI_PORTS, log, context, num_params, params);
}

static int usb_xhci_options_save(FILE* fp) {
  return usb_controller_save_options("usb_xhci", KV_XHCI_PORTS, fp);
}

static void add_xhci_options() {
  usb_controller_add_options("usb_xhci", KV_XHCI_PORTS, usb_xhci_options_parser, usb_xhci_options_save);
}

static void remove_xhci_options() { usb_controller_remove_options("usb_xhci"); }

KV_DEVICE_DECLARE_FULL(usb_xhci, kv_xhci_controller_c, KV_PLUGIN_OPTIONAL | KV_DEVICE_ONCE, nullptr, nullptr,
                       add_xhci_options, remove_xhci_options)

// ---- life cycle -------------------------------------------------------------------------

kv_xhci_controller_c::kv_xhci_controller_c() : kv_usb_root_ports_c("ports.usb.xhci", KV_XHCI_PORTS, &log) {
  log.set_log_name_and_tag("usb_xhci", "XHCI");
}

// Also correct for a controller that init left disabled: delete[] accepts null, and a negative
// timer_id means that no timer was registered.
kv_xhci_controller_c::~kv_xhci_controller_c() {
  delete[] transfer_buffer;
  withdraw_ports("xhci");
  if (timer_id >= 0) {
    kv_pc_services.timer_disarm(timer_id);
    kv_pc_services.unregisterTimer(timer_id);
  }
  KV_DLOG_DEBUG("Exit");
}

void kv_xhci_controller_c::init() {
  kv_list_c* xhci = static_cast<kv_list_c*>(kv_siminterface->lookup_param("ports.usb.xhci"));
  // A disabled controller returns before transfer_buffer is allocated. reset and declare_state
  // test that pointer and then do nothing, so the allocation must stay below this check.
  if (!kv_param_bool("enabled", false, xhci)) {
    KV_DLOG_INFO("USB xHCI disabled");
    if (kv_parameter_c* ctrl = kv_siminterface->lookup_param("general.plugin_ctrl.usb_xhci"))
      if (ctrl->get_type() == KVT_BOOL) static_cast<kv_bool_param_c*>(ctrl)->set_value(0);
    return;
  }
  // The buffer and the timer are created only if they do not exist yet, so a repeated init neither
  // leaks the one nor registers the other twice.
  if (!transfer_buffer) transfer_buffer = new u8[KV_XHCI_BUFFER];
  if (timer_id < 0)
    timer_id = kv_pc_services.timer_register_usec(this, retry_timer_handler, 1000, true, false, "xhci.retry");
  devfunc = 0;
  device_registry.attach_pci_function(this, &devfunc, "usb_xhci", "Experimental USB xHCI");
  memset(pci_conf, 0, sizeof(pci_conf));
  base_address = 0;
  status_item = kv_gui ? kv_gui->add_status_item("xHCI", 1) : -1;

  publish_ports("xhci", usb_param_handler);
  // No device is created here. The first reset finds the ports empty and calls init_port_device
  // for each.
  for (int i = 0; i < KV_XHCI_PORTS; i++) {
    port[i].device = nullptr;
    port[i].ccs = port[i].csc = 0;
  }
  KV_DLOG_INFO("USB xHCI initialized");
}

// Each kind of reset clears the controller's registers, but only a hard one rewrites configuration
// space and takes the register window away.
void kv_xhci_controller_c::reset(unsigned kind) {
  if (!transfer_buffer) return;  // disabled
  if (kind == KV_RESET_KIND_HARD) {
    for (const auto& r : kPciIdentity) pci_conf[r.reg] = r.value;
    memset(&pci_conf[0x14], 0, 4);  // the upper dword of BAR 0
    // The window waits for the guest to place it again, wherever the firmware puts the
    // others meanwhile.
    if (base_address) guest_memory.detachRangeHandlers(this, base_address, u64(base_address) + 0x1FFF);
    base_address = 0;
    // Makes remap() return at once until write_config sees a write to BAR 0, or a restored state
    // brings a base of its own.
    bar_programmed = false;
  }
  reset_registers();
}

// Shared by the machine reset and by the guest's own controller reset, bit 1 of USBCMD.
// Configuration space and the mapped window stay as they are, so a driver can go on using the
// registers right after its reset.
void kv_xhci_controller_c::reset_registers() {
  memcpy(cap, kCapValues, sizeof(cap));
  KV_DLOG_DEBUG(" CAPLENGTH: 0x%02X", cap[0] & 0xFF);
  KV_DLOG_DEBUG("HC VERSION: %X.%02X", cap[0] >> 24, (cap[0] >> 16) & 0xFF);
  usbcmd = 0;
  usbsts = 1;  // halted
  dnctrl = config = 0;
  crcr = dcbaap = 0;
  crr = 0;
  kv_list_c* xhci = static_cast<kv_list_c*>(kv_siminterface->lookup_param("ports.usb.xhci"));
  for (int i = 0; i < KV_XHCI_PORTS; i++) {
    // The device and its connect bit outlive the clearing of the port. A device that is already
    // started is therefore not started again, and set_connect_status sees no change of ccs and
    // leaves csc alone.
    kv_usb_device_c* dev = port[i].device;
    u32 ccs = port[i].ccs;
    port[i] = {};
    port[i].device = dev;
    port[i].ccs = ccs;
    port[i].pls = 5;
    // Ports 1 and 2 are the USB 3.0 ports, the rest USB 2.0. This has to be set before the connect
    // call below, which picks the device's speed by it.
    port[i].is_usb3 = i < 2;
    if (dev) {
      set_connect_status(i, dev->type, 1);
    } else {
      char name[8];
      snprintf(name, sizeof(name), "port%d", i + 1);
      init_port_device(i, static_cast<kv_list_c*>(kv_siminterface->lookup_param(name, xhci)));
    }
  }
  // Low byte first: 0x03000402 is stored as 02 04 00 03, which xhci_le32 turns back into the same
  // dword on a read.
  for (int i = 0; i < 12; i++)
    for (int b = 0; b < 4; b++) ext_caps[i * 4 + b] = u8(kExtCaps[i] >> (8 * b));
  for (auto& in : intr) {
    in = {};
    in.imodi = 4000;
  }
  // Events are dropped from here on until the guest programs an event ring table again.
  for (auto& r : rings) r.ready = 0;
  memset(slots, 0, sizeof(slots));
  // With the slots wiped no endpoint has a transfer pending, so there is nothing left to retry.
  if (timer_id >= 0) kv_pc_services.timer_disarm(timer_id);
}

void kv_xhci_controller_c::declare_state() {
  if (!transfer_buffer) return;
  kv_list_c* list = state_list("usb_xhci", "USB xHCI State");
  if (!list) return;
  kv_list_c* hub = new kv_list_c(list, "hub");
  kv_list_c* caps = new kv_list_c(hub, "cap_regs");
  KV_STATE_DATA(caps, cap);
  kv_list_c* op = new kv_list_c(hub, "op_regs");
  KV_STATE_NUM(op, usbcmd, 16);
  KV_STATE_NUM(op, usbsts, 16);
  KV_STATE_NUM(op, dnctrl, 16);
  KV_STATE_NUM(op, crcr, 16);
  KV_STATE_FLAG(op, crr);
  KV_STATE_NUM(op, dcbaap, 16);
  KV_STATE_NUM(op, config, 16);
  KV_STATE_DATA(op, ext_caps);
  kv_list_c* rt = new kv_list_c(hub, "runtime_regs");
  KV_STATE_DATA(rt, intr);
  KV_STATE_DATA(rt, rings);
  // The slots and the rings' positions belong to the guest's driver as much as the
  // registers do: a restored machine goes on with the same devices addressed.
  kv_list_c* sl = new kv_list_c(hub, "slots");
  KV_STATE_DATA(sl, slots);
  KV_STATE_NUM(sl, cmd_dequeue, 16);
  KV_STATE_NUM(sl, cmd_cycle, 16);
  for (int i = 0; i < KV_XHCI_PORTS; i++) {
    char name[8];
    snprintf(name, sizeof(name), "port%d", i + 1);
    kv_list_c* p = new kv_list_c(hub, name);
    xhci_port_t& pt = port[i];
    KV_STATE_FLAG(p, pt.is_usb3);
    kv_list_c* sc = new kv_list_c(p, "portsc");
    KV_STATE_FLAG(sc, pt.wpr);
    KV_STATE_FLAG(sc, pt.dr);
    KV_STATE_FLAG(sc, pt.woe);
    KV_STATE_FLAG(sc, pt.wde);
    KV_STATE_FLAG(sc, pt.wce);
    KV_STATE_FLAG(sc, pt.cas);
    KV_STATE_FLAG(sc, pt.cec);
    KV_STATE_FLAG(sc, pt.plc);
    KV_STATE_FLAG(sc, pt.prc);
    KV_STATE_FLAG(sc, pt.occ);
    KV_STATE_FLAG(sc, pt.wrc);
    KV_STATE_FLAG(sc, pt.pec);
    KV_STATE_FLAG(sc, pt.csc);
    KV_STATE_FLAG(sc, pt.lws);
    KV_STATE_NUM(sc, pt.pic, 16);
    KV_STATE_NUM(sc, pt.speed, 16);
    KV_STATE_FLAG(sc, pt.pp);
    KV_STATE_NUM(sc, pt.pls, 16);
    KV_STATE_FLAG(sc, pt.pr);
    KV_STATE_FLAG(sc, pt.oca);
    KV_STATE_FLAG(sc, pt.ped);
    KV_STATE_FLAG(sc, pt.ccs);
    KV_STATE_NUM(p, pt.portpmsc, 16);
    KV_STATE_NUM(p, pt.portli, 16);
    KV_STATE_NUM(p, pt.porthlpmc, 16);
    // The list is made for an empty port too; only a device that is present adds its own state to
    // it.
    kv_list_c* dev = new kv_list_c(p, "device");
    if (pt.device) pt.device->register_state(dev);
  }
  add_pci_config_state(hub);
}

// Rebuilds what the saved registers only imply. base_address is not part of the state, so remap()
// derives it from the restored BAR, and bar_programmed must be true before that call or it would
// do nothing.
void kv_xhci_controller_c::on_state_restored() {
  bar_programmed = true;  // the saved BAR holds the guest's window
  remap();
  for (auto& p : port)
    if (p.device) p.device->restore_device_state();
  // A transfer still pending on some endpoint waits for the retry timer. One such endpoint in any
  // slot is enough to arm it; without this the transfer could stall after a restore.
  bool pending = false;
  for (auto& s : slots)
    for (auto& e : s.ep) pending |= e.pending != 0;
  if (pending && timer_id >= 0) kv_pc_services.timer_arm_usec(timer_id, 1000, true);
}

// BAR 0 is a 64-bit memory BAR, as on the real chip: a firmware sizes both dwords, and
// one that finds the upper dword read-only takes the window for one of 4 GB. The window
// is reachable only below 4 GB; while the upper dword is nonzero (a firmware sizing it)
// it is not mapped.
void kv_xhci_controller_c::remap() {
  if (!bar_programmed) return;  // the window waits for the guest's first base
  // The mapping works on a copy, because the type bits in the low nibble must survive in pci_conf.
  // With a BAR of 0xF0500004 the copy holds 0xF0500000, and the write-back below restores the 4.
  u8 bar[4];
  memcpy(bar, &pci_conf[0x10], 4);
  bar[0] &= 0xF0;  // the registry maps the low dword as a 32-bit BAR
  const bool above_4g = kv_pci_conf_read(pci_conf, 0x14, 4) != 0;
  bool moved;
  if (above_4g) {
    // Zeroing base_address records that nothing is mapped, so the range is not detached twice and
    // the window can be placed afresh once the upper dword is zero again.
    moved = base_address != 0;
    if (moved) guest_memory.detachRangeHandlers(this, base_address, u64(base_address) + 0x1FFF);
    base_address = 0;
  } else {
    moved = map_pci_mem_bar(this, read_handler, write_handler, &base_address, bar, 0x2000, 0);
  }
  pci_conf[0x10] = u8((pci_conf[0x10] & 0x0F) | (bar[0] & 0xF0));
  memcpy(&pci_conf[0x11], &bar[1], 3);
  if (moved) KV_DLOG_INFO("new base address: 0x%04x", base_address);
}

// ---- guest memory -------------------------------------------------------------------------

// The controller is engaged while its DMA runs, whatever started it (a doorbell, the
// retry timer, a port change): a ring or buffer placed on its own registers is refused
// instead of ringing them again from inside the access.
void kv_xhci_controller_c::dma_read(u64 addr, u32 len, void* data) {
  // Each call to guest memory stays within one 4 KB page, so the length is cut at page boundaries.
  // Sixteen bytes at 0x1FF8 become 8 bytes at 0x1FF8 and 8 at 0x2000. A length of 0 transfers
  // nothing.
  kv_engaged_device_t busy(this);
  u8* d = static_cast<u8*>(data);
  while (len) {
    u32 piece = 0x1000 - u32(addr & 0xFFF);
    if (piece > len) piece = len;
    guest_memory.dmaReadPhysicalPage(addr, piece, d);
    addr += piece;
    d += piece;
    len -= piece;
  }
}

// Splits at page boundaries just as dma_read does. The const_cast is there only because the memory
// call takes a non-const pointer.
void kv_xhci_controller_c::dma_write(u64 addr, u32 len, const void* data) {
  kv_engaged_device_t busy(this);
  const u8* d = static_cast<const u8*>(data);
  while (len) {
    u32 piece = 0x1000 - u32(addr & 0xFFF);
    if (piece > len) piece = len;
    guest_memory.dmaWritePhysicalPage(addr, piece, const_cast<u8*>(d));
    addr += piece;
    d += piece;
    len -= piece;
  }
}

// A TRB is 16 bytes in little-endian order, put together byte by byte so that the host's byte
// order does not matter. The cycle bit, bit 0 of control, is returned unchecked; whether the entry
// is valid is for the caller to decide.
xhci_trb_t kv_xhci_controller_c::read_trb(u64 addr) {
  u8 b[16];
  dma_read(addr, 16, b);
  xhci_trb_t t;
  t.parameter = u64(xhci_le32(b)) | u64(xhci_le32(b + 4)) << 32;
  t.status = xhci_le32(b + 8);
  t.control = xhci_le32(b + 12);
  return t;
}

// ---- root ports ---------------------------------------------------------------------------

kv_usb_device_c* kv_xhci_controller_c::port_device(u32 root_port) {
  // Root ports are numbered from 1 here, while the port array starts at 0. Number 0 and numbers
  // past the last port give null.
  if (root_port < 1 || root_port > KV_XHCI_PORTS) return nullptr;
  return port[root_port - 1].device;
}

// The event carries the port number, counted from 1, in the top byte of the parameter's low dword:
// n = 2 gives 0x03000000. Bit 0 of the control word is left clear because write_event fills in the
// cycle bit. The event goes to interrupter 0 and is dropped if that one has no ring.
void kv_xhci_controller_c::port_change_event(int n) {
  KV_DLOG_INFO("Port Status Change Event.");
  write_event(0, u64(n + 1) << 24, 0x01000000, 0x8800, true);
}

// Plugs in or unplugs the device already stored in the port. Change bits are set only where ccs or
// ped really differs from its value on entry, but the event at the end is sent even when neither
// did. Two paths return early: a refused device, which the guest never hears of, and a failed
// start, where the nested call has already reported the disconnect.
void kv_xhci_controller_c::set_connect_status(int n, int type, int connected) {
  xhci_port_t& pt = port[n];
  kv_usb_device_c* dev = pt.device;
  if (!dev) return;
  u32 old_ccs = pt.ccs, old_ped = pt.ped;
  if (dev->type == type) {
    if (connected) {
      // A driver enumerates whatever shows on a USB 3.0 port as SuperSpeed: a slower
      // device there would never come up, so the configuration is told at once.
      if (pt.is_usb3 && dev->max_speed < KV_USB_SPEED_SUPER) {
        KV_DLOG_ERROR("port #%d is a USB 3.0 port and takes SuperSpeed devices only: use port 3 or 4", n + 1);
        remove_device(n);
        return;
      }
      // A USB 3.0 port runs its device at SuperSpeed; a USB 2.0 port takes a USB 3.0
      // device at high speed at most, as its USB 2.0 half would be.
      if (pt.is_usb3)
        dev->speed = KV_USB_SPEED_SUPER;
      else if (dev->speed == KV_USB_SPEED_SUPER)
        dev->speed = KV_USB_SPEED_HIGH;
      // A provisional speed code, 2 for low speed and 1 for anything else. The port reset in
      // write_port replaces it with the exact one.
      pt.speed = dev->speed == KV_USB_SPEED_LOW ? 2 : 1;
      pt.ccs = 1;
      // After a controller reset the device is still connected, and starting it a second time is
      // skipped.
      if (!dev->connected) {
        if (!dev->start_device()) {
          // The nested call removes the device, so dev must not be used after it. It finds ccs at
          // 1, clears it and thus sets csc.
          set_connect_status(n, type, 0);
          KV_DLOG_ERROR("port #%d: connect failed", n + 1);
          return;
        }
        const char* text = dev->describe();
        KV_DLOG_INFO("port #%d: connect: %s", n + 1, text ? text : "");
      }
    } else {
      pt.ccs = pt.ped = pt.speed = 0;
      remove_device(n);
    }
  }
  if (pt.ccs != old_ccs) pt.csc = 1;
  if (pt.ped != old_ped) pt.pec = 1;
  port_change_event(n);
}

void kv_xhci_controller_c::remove_device(int n) {
  usb_delete_port_device(&port[n].device, usb_port_device_state("usb_xhci", n + 1));
}

// Creates the device the port's configuration names, if any, and connects it. On a failed start or
// an unsuitable speed the port is empty again when this returns.
void kv_xhci_controller_c::init_port_device(int n, kv_list_c* portconf) {
  const int type = usb_create_port_device(portconf, &log, &port[n].device,
                                          usb_port_device_state("usb_xhci", n + 1), n + 1);
  if (type != KV_USB_DEV_TYPE_NONE) set_connect_status(n, type, 1);
}

const char* kv_xhci_controller_c::usb_param_handler(kv_parameter_c* param, int set, const char* oldval,
                                                    const char* newval, int maxlen) {
  kv_xhci_controller_c* self = usb_xhci_model();
  // A plain read of the parameter, or a change made while no controller exists, passes the text
  // through untouched.
  return set && self ? self->port_text_changed(param, newval) : newval;
}

// An unpowered port reads as 0 in all its registers, which is why bit 9, port power, can be a
// constant below. An enabled high-speed device in link state 0 with no change bits reads 0xE03:
// ccs 1, ped 2, power 0x200 and speed 3 shifted to 0xC00.
u32 kv_xhci_controller_c::read_port(int n, int reg) {
  xhci_port_t& p = port[n];
  if (!p.pp) return 0;
  switch (reg) {
    case 0:
      return p.ccs | p.ped << 1 | p.oca << 3 | p.pr << 4 | p.pls << 5 | 1u << 9 | p.speed << 10 |
             p.pic << 14 | p.csc << 17 | p.pec << 18 | p.wrc << 19 | p.occ << 20 | p.prc << 21 | p.plc << 22 |
             p.cec << 23 | p.cas << 24 | p.wce << 25 | p.wde << 26 | p.woe << 27 | p.dr << 30;
    case 1: return p.portpmsc;
    case 2: return p.is_usb3 ? p.portli & 0xFFFF0000 : p.portli;
    default: KV_DLOG_ERROR("Read from Reserved Register in Port Register Set %i", n); return 0;
  }
}

// Bit 9 clear switches the port off and the rest of the write is ignored. Otherwise the steps run
// in order: change bits are cleared, link state is applied, then the reset. A single write that
// clears prc and starts a reset therefore ends with prc set, and the link state of the reset wins.
void kv_xhci_controller_c::write_port(int n, u32 value) {
  xhci_port_t& p = port[n];
  if (!(value & (1u << 9))) {
    p.pp = 0;
    return;
  }
  // Drivers write back the read-only bits as they read them; they are ignored.
  if (value & 0x41000009)
    KV_DLOG_DEBUG("Write to one or more Read-only bits in PORTSC[%i] Register (0x%08X)", n, value);
  if (value & 0x30000004) KV_DLOG_ERROR("Write non-zero to a RsvdZ member of PORTSC[%i] Register", n);
  if (p.is_usb3) {
    if (value & (1u << 23)) p.cec = 0;
    p.wpr = value >> 31;
    if (value & (1u << 18)) KV_DLOG_ERROR("Write to USB3 port: bit 18");
  } else {
    if (value & (1u << 18)) p.pec = 0;
    if (value & 0x80880000) KV_DLOG_ERROR("Write to USB2 port: RsvdZ bit");
  }
  // The change bits are cleared by writing 1; a 0 leaves them as they are.
  if (value & (1u << 22)) p.plc = 0;
  if (value & (1u << 21)) p.prc = 0;
  if (value & (1u << 20)) p.occ = 0;
  if (value & (1u << 17)) p.csc = 0;
  // Writing 1 disables the port, so a driver that writes back PORTSC as read, without masking this
  // bit, switches an enabled port off.
  if (value & 2) p.ped = 0;
  p.woe = (value >> 27) & 1;
  p.wde = (value >> 26) & 1;
  p.wce = (value >> 25) & 1;
  p.pic = (value >> 14) & 3;
  // Runs before pp is set, because only the step from off to on gives the link a fresh state: 7
  // with a device present, 5 without.
  if (!p.pp) p.pls = p.ccs ? 7 : 5;
  p.pp = 1;
  // The link state field counts only when this strobe bit is set. States 0, 2 and 3 are taken
  // directly; 5 is accepted only from state 4 and also disables the port.
  if (value & (1u << 16)) {
    u32 ls = (value >> 5) & 0xF;
    if (ls == 0 || ls == 2 || ls == 3) {
      p.pls = ls;
    } else if (ls == 5 && p.pls == 4) {
      p.pls = 5;
      p.ped = 0;
      p.pec = 1;
    }
  }
  if (value & (1u << 4)) {
    KV_DLOG_DEBUG("Reset port #%i (PORTSC[%i])", n + 1, n);
    // The reset completes within this write, so the guest never reads pr as 1.
    p.pr = 0;
    if (p.ccs) {
      p.prc = 1;
      p.pls = 0;
      p.ped = 1;
      if (p.device) {
        // Turns the device's speed number into the PORTSC code: 0 gives 2, 3 gives 4. The mask
        // keeps the index inside the table.
        static const u32 kSpeeds[4] = {2, 1, 3, 4};
        p.speed = kSpeeds[p.device->speed & 3];
        device_registry.active_usb_devctl->send_device_message(p.device, KV_USB_MSG_RESET);
      }
      // The reset is over at once; the driver learns so from the change event.
      port_change_event(n);
    } else {
      // With nothing connected the reset only puts the port back to its empty state: no prc and no
      // event.
      p.pls = 5;
      p.ped = 0;
      p.speed = 0;
    }
  }
}

void kv_xhci_controller_c::write_port_other(int n, int reg, u32 value) {
  xhci_port_t& p = port[n];
  if (reg == 3) {
    KV_DLOG_ERROR("Write to Reserved Register in Port Register Set %i", n);
    return;
  }
  // As with PORTSC reads, an unpowered port has no registers to reach, so the value is dropped.
  if (!p.pp) return;
  if (reg == 1) {
    if (!p.is_usb3 && (value & 7))
      KV_DLOG_ERROR("Write to one or more Read-only bits in PORTPMSC[%i] Register", n);
    p.portpmsc = p.is_usb3 ? value : value & ~7u;
  } else {
    if (p.is_usb3 && (value & 0xFFFF))
      KV_DLOG_ERROR("Write to one or more Read-only bits in PORTLI[%i] Register", n);
    p.portli = p.is_usb3 ? value & 0xFFFF0000 : value;
  }
}

// ---- event rings --------------------------------------------------------------------------

void kv_xhci_controller_c::init_event_ring(int i) {
  // Restarts the ring at its first segment and runs on a write to either half of the table
  // address. The guest has to write the table size before the address, since ready is worked out
  // here and a later size write does not come back to it.
  xhci_event_ring_t& r = rings[i];
  r.cycle = 1;
  r.segment = 0;
  u8 table[32];
  dma_read(intr[i].erstba, 32, table);
  // Table entries are 16 bytes: a 64-bit base, aligned down to 64 bytes, then the size in TRBs in
  // the low 16 bits. Both entries are read even if the table has just one; write_event then goes
  // by erstsz and leaves the second unused.
  for (int s = 0; s < 2; s++) {
    r.seg_base[s] = (u64(xhci_le32(table + 16 * s)) | u64(xhci_le32(table + 16 * s + 4)) << 32) & ~u64(0x3F);
    r.seg_size[s] = xhci_le32(table + 16 * s + 8) & 0xFFFF;
  }
  r.enqueue = r.seg_base[0];
  r.left = s32(r.seg_size[0]);
  KV_DLOG_DEBUG("Interrupter %02i: Event Ring Table has %i entries:", i, int(intr[i].erstsz));
  // A table of no entries, or a first segment without room, gives the ring nowhere to
  // write: events for it are dropped until the guest programs a usable one.
  r.ready = intr[i].erstsz != 0 && r.seg_size[0] != 0 && intr[i].erstba != 0;
  if (intr[i].erstsz > 2)
    KV_DLOG_ERROR("Interrupter %02i: only the first 2 of %i segments are used", i, int(intr[i].erstsz));
}

void kv_xhci_controller_c::update_irq(unsigned i) {
  // The line is up only while interrupts are enabled in USBCMD bit 2, the interrupter is enabled
  // and an event is pending. The level is recomputed from these bits and not remembered, so code
  // that raises one of them calls this afterwards.
  unsigned level = (usbcmd & 4) && intr[i].ie && intr[i].ip;
  if (level) KV_DLOG_DEBUG("Interrupt Fired.");
  device_registry.active_pci2isa->pci_set_irq(devfunc, pci_conf[0x3D], level);
}

// Stores one event at the enqueue position and steps on. An interrupter number out of range falls
// back to 0. Callers leave bit 0 of control clear, because the ring's cycle bit is put there. The
// event is in guest memory before the interrupt is raised, so a handler that runs at once finds
// it.
void kv_xhci_controller_c::write_event(unsigned i, u64 parameter, u32 status, u32 control, bool signal) {
  if (i >= KV_XHCI_INTERRUPTERS) i = 0;
  xhci_event_ring_t& r = rings[i];
  if (!r.ready) {
    KV_DLOG_DEBUG("Interrupter %02i: event dropped, no event ring programmed", int(i));
    return;
  }
  u8 b[16];
  for (int k = 0; k < 4; k++) {
    b[k] = u8(parameter >> (8 * k));
    b[4 + k] = u8(parameter >> (32 + 8 * k));
    b[8 + k] = u8(status >> (8 * k));
    b[12 + k] = u8((control | r.cycle) >> (8 * k));
  }
  dma_write(r.enqueue, 16, b);
  r.enqueue += 16;
  // The cycle bit flips only when the whole ring wraps, which is how the driver tells new entries
  // from old. With two segments of 256, event 256 leads to segment 1 with the same cycle, and
  // event 512 back to segment 0 with it inverted.
  if (--r.left <= 0) {
    u32 count = intr[i].erstsz < 2 ? intr[i].erstsz : 2;
    r.segment++;
    if (r.segment >= count || r.seg_size[r.segment] == 0) {
      r.cycle ^= 1;
      r.segment = 0;
    }
    r.enqueue = r.seg_base[r.segment];
    r.left = s32(r.seg_size[r.segment]);
  }
  // Without signal the event is in the ring, but neither the pending bits nor the interrupt line
  // change.
  if (signal) {
    intr[i].ip = 1;
    intr[i].ehb = 1;
    usbsts |= 8;
    update_irq(i);
  }
}

// ---- registers ----------------------------------------------------------------------------

bool kv_xhci_controller_c::read_handler(u64 addr, u32 len, void* data, void* owner) {
  kv_xhci_controller_c* self = static_cast<kv_xhci_controller_c*>(owner);
  u32 off = u32(addr - self->base_address) & 0x1FFF;
  u64 value;
  // Registers are read as aligned dwords. Eight bytes take two of them, low half first; narrower
  // reads shift the wanted bytes down, so two bytes at offset 2 give 0x0096 out of 0x00960020.
  if (len == 8) {
    value = self->read_register(off, 4) | u64(self->read_register(off + 4, 4)) << 32;
  } else {
    value = self->read_register(off & ~3u, 4) >> (8 * (off & 3));
  }
  if (!(off == 0x620 && value == 2))
    KV_LOG_DEBUG(&self->log, "register read from offset 0x%04X:  0x%08X%08X (len=%i)", off, u32(value >> 32),
                 u32(value), int(len));
  u8* d = static_cast<u8*>(data);
  for (u32 i = 0; i < len; i++) d[i] = u8(value >> (8 * i));
  return true;
}

bool kv_xhci_controller_c::write_handler(u64 addr, u32 len, void* data, void* owner) {
  kv_xhci_controller_c* self = static_cast<kv_xhci_controller_c*>(owner);
  u32 off = u32(addr - self->base_address) & 0x1FFF;
  const u8* d = static_cast<const u8*>(data);
  u64 value = 0;
  // Bytes beyond the access stay zero in value.
  for (u32 i = 0; i < len && i < 8; i++) value |= u64(d[i]) << (8 * i);
  KV_LOG_DEBUG(&self->log, "register write to  offset 0x%04X:  0x%08X%08X (len=%i)", off, u32(value >> 32),
               u32(value), int(len));
  if (off >= 0x500 && off < 0x530) {
    // The extended capabilities take bytes as written.
    for (u32 i = 0; i < len && off + i < 0x530; i++) {
      self->ext_caps[off - 0x500 + i] = u8(value >> (8 * i));
      // Bit 0 of byte 3 is the operating system's claim on the controller, and the firmware's
      // ownership bit in byte 2 is dropped at once in reply. Byte 2 is stored before byte 3 is
      // looked at, so a dword write of 0x01010401 leaves 0x01000401.
      if (off + i == 0x503 && (value >> (8 * i)) & 1) self->ext_caps[2] &= 0xFE;
    }
    return true;
  }
  // The low half goes first, so by the time the high half of an event ring table address restarts
  // the ring, the full address is in place.
  if (len == 8) {
    self->write_register(off, u32(value), 4);
    self->write_register(off + 4, u32(value >> 32), 4);
  } else {
    self->write_register(off & ~3u, u32(value << (8 * (off & 3))), len);
  }
  return true;
}

u32 kv_xhci_controller_c::read_register(u32 off, unsigned len) {
  if (off < 0x20) return off / 4 < 7 ? cap[off / 4] : 0;
  if (off < 0x60) {
    switch (off) {
      case 0x20: return usbcmd & ~0x300u;
      case 0x24: return usbsts;
      case 0x28: return 1;
      case 0x34: return dnctrl;
      // The command ring pointer is not readable: only bits 4 and 5 and the running flag come
      // back, the rest reads as 0.
      case 0x38: return u32(crcr & 0x30) | crr << 3;
      case 0x50: return u32(dcbaap);
      case 0x54: return u32(dcbaap >> 32);
      case 0x58: return config;
      default: return 0;
    }
  }
  // Each port has 16 bytes, four registers: offset 0x438 is port index 1, register 2.
  if (off >= 0x420 && off < 0x460) return read_port(int((off - 0x420) >> 4), int((off >> 2) & 3));
  if (off >= 0x500 && off < 0x530) return xhci_le32(&ext_caps[off - 0x500]);
  if (off >= 0x600 && off < 0x620) return 0;
  if (off >= 0x620 && off < 0x720) {
    // Interrupters are 32 bytes apart: 0x658 is register 0x18 of interrupter 1.
    xhci_interrupter_t& in = intr[(off - 0x620) >> 5];
    switch (off & 0x1F) {
      case 0x00: return in.iman_rsvd | in.ie << 1 | in.ip;
      case 0x04: return in.imodc << 16 | in.imodi;
      case 0x08: return in.erstsz_rsvd | in.erstsz;
      case 0x0C: return in.rsvdp;
      case 0x10: return u32(in.erstba) | in.erstba_rsvd;
      case 0x14: return u32(in.erstba >> 32);
      case 0x18: return u32(in.erdp) | in.ehb << 3 | in.desi;
      default: return u32(in.erdp >> 32);
    }
  }
  // Doorbells are write-only and read as 0.
  if (off >= 0x800 && off < 0x800 + 4 * (KV_XHCI_SLOTS + 1)) return 0;
  KV_DLOG_ERROR("register read from unknown offset 0x%08X:  0x%08X%08X (len=%i)", off, 0u, 0u, int(len));
  return 0;
}

void kv_xhci_controller_c::write_register(u32 off, u32 value, unsigned len) {
  if (off < 0x20) {
    if ((off & 3) == 0) KV_DLOG_ERROR("Write to Read Only Host Capability Register (0x%08X)", off);
    return;
  }
  if (off < 0x60) {
    switch (off) {
      case 0x20:
        // A restore request finishes within the write: the busy and error bits are cleared, and a
        // driver that polls for the end finds it done.
        if (value & (1u << 9)) {
          if (usbsts & 1)
            usbsts &= ~0x600u;
          else
            KV_DLOG_ERROR("Restore State when controller not in Halted state.");
        }
        if (value & (1u << 8)) {
          // Saving keeps nothing in guest memory: no scratchpad is advertised.
          if (!(usbsts & 1)) KV_DLOG_ERROR("Save State when controller not in Halted state.");
          usbsts &= ~0x500u;
        }
        // The reset, save and restore bits are not kept, so they read back as 0, which tells the
        // driver that the action is over.
        usbcmd = value & ~0x382u;
        if (value & 2) {
          // usbcmd and usbsts now hold their reset values; going on would overwrite the halted
          // state with the run bit of this write.
          reset_registers();
          return;
        }
        if (value & 1) {
          usbsts &= ~1u;
        } else {
          // Stopping takes effect at once: the command ring no longer counts as running and the
          // halted bit is set in the same write.
          crr = 0;
          usbsts |= 1;
        }
        // The interrupt enable bit may have changed in this write, so the line is brought in step
        // with it.
        update_irq(0);
        return;
      case 0x24:
        if (value & 0xFFFFE0E2) KV_DLOG_ERROR("RsvdZ bits in HcStatus not written as zeros");
        // Only these status bits are cleared by writing 1. Halted is not among them; it follows
        // the run bit.
        usbsts &= ~(value & 0x41C);
        if (value & 8) device_registry.active_pci2isa->pci_set_irq(devfunc, pci_conf[0x3D], 0);
        return;
      case 0x28: KV_DLOG_ERROR("Write to one or more Read-only bits in Page Size Register"); return;
      case 0x34: dnctrl = value; return;
      case 0x38:
        if (value & 8) KV_DLOG_ERROR("Write to one or more Read-only bits in CRCR Register");
        // Either half of the address can be written first, as each replaces only its own 32 bits
        // in crcr and cmd_dequeue. A low write of 0x12341 gives the pointer 0x12340 and cycle 1.
        // Bits 1 and 2, stop and abort, end the running state.
        crcr = (crcr & 0xFFFFFFFF00000000ull) | (value & ~0x3Fu) | (value & 0x30);
        cmd_dequeue = crcr & ~u64(0x3F);
        cmd_cycle = value & 1;
        if (value & 6) crr = 0;
        return;
      case 0x3C:
        crcr = (crcr & 0xFFFFFFFF) | u64(value) << 32;
        cmd_dequeue = (cmd_dequeue & 0xFFFFFFFF) | u64(value) << 32;
        return;
      case 0x50:
        if (value & 0x3F) KV_DLOG_ERROR("Write non-zero to RsvdZ member of DCBAAP Register");
        dcbaap = (dcbaap & 0xFFFFFFFF00000000ull) | (value & ~0x3Fu);
        return;
      case 0x54: dcbaap = (dcbaap & 0xFFFFFFFF) | u64(value) << 32; return;
      case 0x58: config = value; return;
      default:
        if (value)
          KV_DLOG_ERROR("Write non-zero to RsvdZ Register (offset = 0x%08X  value = 0x%08X)", off, value);
        return;
    }
  }
  if (off >= 0x420 && off < 0x460) {
    int n = int((off - 0x420) >> 4), reg = int((off >> 2) & 3);
    if (reg == 0)
      write_port(n, value);
    else
      write_port_other(n, reg, value);
    return;
  }
  if (off == 0x600) {
    KV_DLOG_ERROR("Write to MFINDEX register");
    return;
  }
  if (off > 0x600 && off < 0x620) {
    KV_DLOG_ERROR("Write to Reserved Register in HC Runtime Register set");
    return;
  }
  if (off >= 0x620 && off < 0x720) {
    int i = int((off - 0x620) >> 5);
    xhci_interrupter_t& in = intr[i];
    switch (off & 0x1F) {
      case 0x00:
        in.iman_rsvd = value & ~3u;
        in.ie = (value >> 1) & 1;
        // Pending is cleared by writing 1, so a write that only changes ie leaves a waiting event
        // alone.
        if (value & 1) in.ip = 0;
        return;
      case 0x04:
        in.imodc = value >> 16;
        in.imodi = value & 0xFFFF;
        return;
      case 0x08:
        in.erstsz_rsvd = value & 0xFFFF0000;
        in.erstsz = value & 0xFFFF;
        return;
      case 0x0C: in.rsvdp = value; return;
      case 0x10:
        in.erstba_rsvd = value & 0x3F;
        in.erstba = (in.erstba & 0xFFFFFFFF00000000ull) | (value & ~0x3Fu);
        init_event_ring(i);
        return;
      case 0x14:
        in.erstba = (in.erstba & 0xFFFFFFFF) | u64(value) << 32;
        init_event_ring(i);
        return;
      case 0x18:
        // The busy flag that write_event sets is cleared by writing 1, along with the driver's new
        // dequeue position.
        if (value & 8) in.ehb = 0;
        in.desi = value & 7;
        in.erdp = (in.erdp & 0xFFFFFFFF00000000ull) | (value & ~0xFu);
        return;
      default: in.erdp = (in.erdp & 0xFFFFFFFF) | u64(value) << 32; return;
    }
  }
  if (off >= 0x800 && off < 0x800 + 4 * (KV_XHCI_SLOTS + 1)) {
    // One dword per doorbell: offset 0x808 is slot 2. Number 0 is the command ring, which counts
    // as running only if the controller's run bit is set.
    u32 n = (off - 0x800) / 4;
    if (value & 0xFF00) KV_DLOG_ERROR("RsvdZ field of Doorbell written as non zero.");
    if (n == 0) {
      KV_DLOG_DEBUG("Command Doorbell Rang");
      if (value >> 16) KV_DLOG_ERROR("DB Stream ID not zero when Command Doorbell rung");
      if (value & 0xFF) KV_DLOG_ERROR("Command Doorbell rang with non zero value: 0x%02X", value & 0xFF);
      if (usbcmd & 1) crr = 1;
      process_command_ring();
      return;
    }
    // The target is an endpoint index from 1 to 31. Index 1 is the control endpoint; above it, odd
    // numbers are IN and even ones OUT, so 3 is endpoint 1 IN.
    u32 target = value & 0xFF;
    KV_DLOG_DEBUG("Rang Doorbell:  slot = %i  ep = %i (%s)", int(n), int(target),
                  (target & 1) ? "IN" : "OUT");
    if (target > 31 || target == 0) {
      KV_DLOG_ERROR("Doorbell rang with EP > 31  (ep = %i)", int(target));
      return;
    }
    process_transfer_ring(int(n), int(target));
    return;
  }
  KV_DLOG_ERROR("register write to unknown offset 0x%08X:  0x%08X%08X (len=%i)", off, 0u, value, int(len));
}

// ---- configuration space ------------------------------------------------------------------

u32 kv_xhci_controller_c::read_config(u8 address, unsigned len) {
  u32 value = kv_pci_conf_read(pci_conf, address, len);
  if (len == 1 || len == 2 || len == 4)
    KV_DLOG_DEBUG("read  PCI register 0x%02x value 0x%0*x", address, int(len * 2), value);
  return value;
}

void kv_xhci_controller_c::write_config(u8 address, u32 value, unsigned len) {
  if (address >= 0x18 && address <= 0x34) return;
  // The first write of BAR 0 maps the window even where it leaves the bytes as they were.
  bool bar_changed = false, unplaced = !bar_programmed;
  // A wide write is taken byte by byte, so each register keeps its own write rules. unplaced was
  // read before the loop, so it holds for all bytes of the first BAR write even after
  // bar_programmed turns true.
  for (unsigned i = 0; i < len && address + i < 256; i++) {
    u8 reg = u8(address + i);
    u8 b = u8(value >> (8 * i));
    u8 old = pci_conf[reg];
    if (reg >= 0x18 && reg <= 0x34) continue;  // read-only, whatever a wide write spills there
    switch (reg) {
      // Only memory decoding and bus mastering can be switched; the window has no I/O ports to
      // enable.
      case 0x04: pci_conf[reg] = b & 0x06; break;
      case 0x05:
      case 0x06:
      case 0x3D:
      case 0x3E:
      case 0x3F: break;
      case 0x10: break;  // the memory type and the bits below the 8 KB window
      // The bits kept here give the window its size. After a sizing write of 0xFFFFFFFF the BAR
      // reads 0xFFFFE004, which a firmware takes as 0x2000 bytes.
      case 0x11: pci_conf[reg] = b & 0xE0; break;
      case 0x3C:
        if (old != b) KV_DLOG_INFO("new irq line = %d", b);
        pci_conf[reg] = b;
        break;
      default: pci_conf[reg] = b;
    }
    if (reg >= 0x10 && reg <= 0x17) {
      bar_changed |= pci_conf[reg] != old || unplaced;
      bar_programmed = true;
    }
  }
  // Done once after the loop, so a base that is only partly written is never mapped in the middle
  // of an access.
  if (bar_changed) remap();
  if (len == 1 || len == 2 || len == 4)
    KV_DLOG_DEBUG("write PCI register 0x%02x value 0x%0*x", address, int(len * 2), value);
}
