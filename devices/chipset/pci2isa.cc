// The PIIX3 (and PIIX) PCI-to-ISA bridge.
#include "devices/chipset/pci2isa.h"

#include <cstdio>
#include <cstring>

#include "devices/bus/device_registry.h"
#include "devices/chipset/chipset_helpers.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "memory/guest_memory.h"

#if KV_DEBUGGER
#include "framework/debug_hooks.h"
#endif

static const char kBridgeName[] = "PIIX3 PCI-to-ISA bridge";
// route_pirq and on_state_restored share an IRQ under this name, and unroute_pirq releases it
// under the same one.
static const char kRoutingOwner[] = "PIIX3 IRQ routing";

// The bridge's ports, all byte-wide; the write handlers are registered first.
static const u16 kBridgePorts[] = {
    0x00B2,  // APM control: commands go to the ACPI function first
    0x00B3,  // APM status
    0x04D0,  // ELCR1: edge/level of IRQ 3-7 (0-2 stay edge)
    0x04D1,  // ELCR2: edge/level of IRQ 9-12, 14, 15 (8 and 13 stay edge)
    0x0CF9,  // reset control
};

// Configuration registers with a meaning here.
enum : u8 {
  REG_XBCS = 0x4E,         // bit 2: BIOS ROM write enable
  REG_APIC_ENABLE = 0x4F,  // bit 0: I/O APIC window (i440FX)
  REG_PIRQA = 0x60,        // PIRQA-PIRQD routes: bit 7 disabled, bits 0-3 the IRQ
  REG_APIC_BASE = 0x80,    // bits 0-5: I/O APIC window offset in 1 KB steps (i440FX)
};

// The ISA IRQs a PIRQ may be routed to: 3-7, 9-12, 14, 15.
static const u16 kRoutableIrqs = 0xDEF8;
// The range test comes first so that a disabled route such as 0x80 is rejected before it is used
// as a shift count.
static bool routable(u8 irq) { return irq < 16 && (kRoutableIrqs & (1u << irq)); }

// The PIRQ route registers 0x60-0x63 are left out because reset must still read the old routes in
// order to release them.
static const struct {
  u8 reg, value;
} kResetValues[] = {
    {0x05, 0x00}, {0x06, 0x00}, {0x07, 0x02}, {0x4C, 0x4D}, {0x4E, 0x03}, {0x4F, 0x00}, {0x69, 0x02},
    {0x70, 0x80}, {0x76, 0x0C}, {0x77, 0x0C}, {0x78, 0x02}, {0x79, 0x00}, {0x80, 0x00}, {0x82, 0x00},
    {0xA0, 0x08}, {0xA2, 0x00}, {0xA3, 0x00}, {0xA4, 0x00}, {0xA5, 0x00}, {0xA6, 0x00}, {0xA7, 0x00},
    {0xA8, 0x0F}, {0xAA, 0x00}, {0xAB, 0x00}, {0xAC, 0x00}, {0xAE, 0x00},
};

// The registry points at its stub when no I/O APIC is loaded, so comparing addresses tells whether
// one is there.
static bool ioapic_present() { return device_registry.active_ioapic != &device_registry.stub_ioapic; }

KV_DEVICE_DECLARE(pci2isa, kv_isa_bridge_c, pci2isa, KV_PLUGIN_CORE)

kv_isa_bridge_c::kv_isa_bridge_c() { log.set_log_name_and_tag("pci2isa", "P2I"); }

kv_isa_bridge_c::~kv_isa_bridge_c() { KV_DLOG_DEBUG("Exit"); }

void kv_isa_bridge_c::init() {
  // Device 1, function 0: the device number sits in bits 3-7.
  u8 devfunc = 0x08;
  device_registry.attach_pci_function(this, &devfunc, "pci2isa", kBridgeName);
  chipset = kv_param_num(KV_PARAM_PCI_CHIPSET, 1) ? 1 : 0;
  for (u16 port : kBridgePorts)
    device_registry.add_port_writer(this, write_handler, port, kBridgeName, KV_IO_WIDTH_BYTE);
  for (u16 port : kBridgePorts)
    device_registry.add_port_reader(this, read_handler, port, kBridgeName, KV_IO_WIDTH_BYTE);

  memset(pci_conf, 0, sizeof(pci_conf));
  // Configuration words are stored low byte first, so these two bytes read as vendor 0x8086; the
  // device id below reads as 0x7000 with the i440FX and 0x122E otherwise.
  pci_conf[0x00] = 0x86;
  pci_conf[0x01] = 0x80;
  if (chipset == 1) {
    pci_conf[0x02] = 0x00;
    pci_conf[0x03] = 0x70;
  } else {
    pci_conf[0x02] = 0x2E;
    pci_conf[0x03] = 0x12;
    pci_conf[0x08] = 0x01;
  }
  pci_conf[0x04] = 0x07;
  pci_conf[0x0A] = 0x01;
  pci_conf[0x0B] = 0x06;
  pci_conf[0x0E] = 0x80;  // multi-function: IDE and ACPI follow
  // Bit 7 set means not routed, which agrees with the empty irq_registry below.
  for (unsigned n = 0; n < 4; n++) pci_conf[REG_PIRQA + n] = 0x80;
  memset(irq_registry, 0, sizeof(irq_registry));
  memset(irq_level, 0, sizeof(irq_level));
#if KV_DEBUGGER
  kv_dbg_add_info_device("pci2isa", this);
#endif
}

void kv_isa_bridge_c::reset(unsigned kind) {
  // The interrupt controllers' edge/level setting, the BIOS ROM write enable and the
  // I/O APIC window keep their state: only the registers return to power-on values.
  for (const auto& r : kResetValues) pci_conf[r.reg] = r.value;
  for (unsigned n = 0; n < 4; n++) {
    // For device 1, pin n + 1 maps to PIRQ n, since (1 + n + 1 - 2) & 3 = n. The line is lowered
    // before unrouting because pci_set_irq finds the IRQ through the route register.
    pci_set_irq(0x08, n + 1, 0);
    if (pci_conf[REG_PIRQA + n] < 16) unroute_pirq(n, 0x80);
  }
  elcr1 = elcr2 = 0;
  pci_reset = 0;
  apms = apmc = 0;
}

void kv_isa_bridge_c::declare_state() {
  kv_list_c* list = state_list("pci2isa", "PCI-to-ISA Bridge State");
  if (!list) return;
  add_pci_config_state(list);
  KV_STATE_NUM(list, elcr1, 16);
  KV_STATE_NUM(list, elcr2, 16);
  KV_STATE_NUM(list, apmc, 16);
  KV_STATE_NUM(list, apms, 16);
  KV_STATE_NUM(list, pci_reset, 16);
  kv_list_c* registry = new kv_list_c(list, "irq_registry");
  kv_list_c* level = new kv_list_c(list, "irq_level");
  char name[8];
  for (unsigned i = 0; i < 16; i++) {
    snprintf(name, sizeof(name), "%u", i);
    // Each entry is bound to its array element by address, so a restore writes straight into the
    // routing tables.
    new kv_shadow_num_c(registry, name, &irq_registry[i]);
    new kv_shadow_num_c(level, name, &irq_level[i]);
  }
}

// route_pirq shares an IRQ only when its irq_registry entry goes from zero to nonzero. Restored
// entries are already nonzero, so the sharing has to be done here.
void kv_isa_bridge_c::on_state_restored() {
  // The lines themselves are not raised again: the interrupt controller restores its own.
  for (unsigned irq = 0; irq < 16; irq++)
    if (irq_registry[irq]) device_registry.share_irq(irq, kRoutingOwner);
}

// ---------------------------------------------------------------------------------
// Interrupt routing

void kv_isa_bridge_c::pci_set_irq(u8 devfunc, unsigned pin, unsigned level) {
  const unsigned device = devfunc >> 3;
  // Pins count from 1 and the lines rotate with the device number: device 1 pin 1 gives PIRQA (0),
  // device 2 pin 1 PIRQB (1). For device 0 pin 1 the unsigned sum wraps, and the mask still yields
  // 3, PIRQD.
  const unsigned pirq = (device + pin - 2) & 3;
  // This precedes the route check because inputs 16-19 follow the PIRQs even when no ISA IRQ is
  // assigned.
  if (ioapic_present()) device_registry.active_ioapic->set_irq_level(u8(16 + pirq), level == 1);
  const u8 irq = pci_conf[REG_PIRQA + pirq];
  if (!routable(irq)) return;
  const u32 bit = 1u << (device & 31);
  if (level == 1) {
    // The ISA line is the OR of its devices. With devices 2 and 3 on IRQ 11 the mask goes 0x4,
    // then 0xC; the controller hears only of the first rise. When device 2 lets go, 0x8 remains
    // and the line stays high until device 3 does too.
    if (!irq_level[irq]) {
      device_registry.active_pic->set_pci_line(irq, true);
      KV_DLOG_DEBUG("PIRQ%c -> IRQ %d = 1", 'A' + pirq, irq);
    }
    irq_level[irq] |= bit;
  } else if (irq_level[irq]) {
    irq_level[irq] &= ~bit;
    if (!irq_level[irq]) {
      device_registry.active_pic->set_pci_line(irq, false);
      KV_DLOG_DEBUG("PIRQ%c -> IRQ %d = 0", 'A' + pirq, irq);
    }
  }
}

// An IRQ outside the routable set is ignored and the register keeps its old route: writing 0x08
// changes nothing.
void kv_isa_bridge_c::route_pirq(unsigned pirq, u8 irq) {
  if (!routable(irq)) return;
  // The old route is given up while the register still names it. The store that follows is still
  // needed, because a PIRQ that was disabled skips this step.
  if (pci_conf[REG_PIRQA + pirq] < 16) unroute_pirq(pirq, irq);
  pci_conf[REG_PIRQA + pirq] = irq;
  // A line an ISA device holds is shared with it: the bridge drives the pin beside it.
  if (!irq_registry[irq]) device_registry.share_irq(irq, kRoutingOwner);
  irq_registry[irq] |= u8(1 << pirq);
}

// Removes one PIRQ from its IRQ and stores the new register value; a PIRQ without a route is left
// untouched. The IRQ is released only when no other PIRQ uses it: with PIRQA and PIRQC both on it
// (0x05), removing A leaves 0x04 and keeps the claim.
void kv_isa_bridge_c::unroute_pirq(unsigned pirq, u8 new_value) {
  const u8 old = pci_conf[REG_PIRQA + pirq];
  if (old >= 16) return;
  irq_registry[old] &= u8(~(1 << pirq));
  if (!irq_registry[old]) {
    // This must come before the register changes, since pci_set_irq looks up the old IRQ there.
    pci_set_irq(0x08, pirq + 1, 0);
    device_registry.release_irq(old, kRoutingOwner);
  }
  pci_conf[REG_PIRQA + pirq] = new_value;
}

void kv_isa_bridge_c::set_ioapic_window(u8 enable_reg, u8 offset_reg) {
  if (!ioapic_present()) return;
  // Six bits in 1 KB steps: 0x01 gives offset 0x0400 and 0x3F gives 0xFC00, the largest, which
  // still fits in 16 bits.
  device_registry.active_ioapic->set_mmio_window((enable_reg & 0x01) != 0, u16((offset_reg & 0x3F) << 10));
}

// ---------------------------------------------------------------------------------
// Configuration space

u32 kv_isa_bridge_c::read_config(u8 address, unsigned len) {
  u32 value = kv_pci_conf_read(pci_conf, address, len);
  KV_DLOG_DEBUG("PIIX3 PCI-to-ISA read  register 0x%02x value 0x%08x", address, value);
  return value;
}

void kv_isa_bridge_c::write_config(u8 address, u32 value, unsigned len) {
  // The check looks at the starting address only and drops the whole access.
  if (address >= 0x10 && address < 0x34) return;
  const bool i440 = chipset == 1;
  // The value is taken apart low byte first, so a wide write passes through the same per-register
  // rules as single bytes. It stops at 0xFF instead of wrapping to register 0.
  for (unsigned i = 0; i < len && i < 4; i++) {
    const unsigned a = address + i;
    if (a > 0xFF) break;
    const u8 b = u8(value >> (8 * i));
    const u8 old = pci_conf[a];
    switch (a) {
      // Bits 0-2 read as set whatever is written; only bit 3 can be changed.
      case 0x04: pci_conf[a] = (b & 0x08) | 0x07; break;
      case 0x05:
        if (i440) pci_conf[a] = b & 0x01;
        break;
      case 0x06: break;
      // Writing 1 clears a status bit: old 0x0A with 0x08 written leaves 0x02. Bit 1 is forced on.
      case 0x07: pci_conf[a] = (old & u8(~(b & (i440 ? 0x78 : 0x38)))) | 0x02; break;
      case REG_XBCS:
        // The memory is told only when bit 2 changes, although the whole byte is stored.
        if ((b ^ old) & 0x04) guest_memory.setBiosRomWritable((b & 0x04) != 0);
        pci_conf[a] = b;
        break;
      case REG_APIC_ENABLE:
        if (i440) {
          pci_conf[a] = b & 0x01;
          // Both window registers are passed whichever was written, so the guest may program them
          // in either order.
          set_ioapic_window(pci_conf[a], pci_conf[REG_APIC_BASE]);
        }
        break;
      case REG_PIRQA:
      case REG_PIRQA + 1:
      case REG_PIRQA + 2:
      case REG_PIRQA + 3: {
        const u8 v = b & 0x8F;
        // Rewriting the current route must not release and share the IRQ again.
        if (v == old) break;
        const unsigned pirq = a - REG_PIRQA;
        if (v & 0x80)
          unroute_pirq(pirq, v);
        else
          route_pirq(pirq, v);
        KV_DLOG_INFO("PCI IRQ routing: PIRQ%c# set to 0x%02x", 'A' + pirq, v);
        break;
      }
      case 0x6A:
        if (i440) pci_conf[a] = b & 0xD7;
        break;
      case REG_APIC_BASE:
        if (i440) {
          pci_conf[a] = b & 0x7F;
          set_ioapic_window(pci_conf[REG_APIC_ENABLE], pci_conf[a]);
        }
        break;
      default:
        pci_conf[a] = b;
        KV_DLOG_DEBUG("PIIX3 PCI-to-ISA write register 0x%02x value 0x%02x", a, b);
        break;
    }
  }
}

// ---------------------------------------------------------------------------------
// Ports

u32 kv_isa_bridge_c::read_handler(void* owner, u32 port, unsigned len) {
  return static_cast<kv_isa_bridge_c*>(owner)->read(port);
}

void kv_isa_bridge_c::write_handler(void* owner, u32 port, u32 value, unsigned len) {
  static_cast<kv_isa_bridge_c*>(owner)->write(port, u8(value));
}

u32 kv_isa_bridge_c::read(u32 port) {
  switch (port) {
    case 0x00B2: return apmc;
    case 0x00B3: return apms;
    case 0x04D0: return elcr1;
    case 0x04D1: return elcr2;
    case 0x0CF9: return pci_reset;
    // An unlisted port reads as all ones.
    default: return 0xFFFFFFFFu;
  }
}

void kv_isa_bridge_c::write(u32 port, u8 value) {
  switch (port) {
    case 0x00B2:
      // The ACPI function sees the command before the register changes.
      device_registry.active_acpi->on_apm_command(value);
      apmc = value;
      break;
    case 0x00B3: apms = value; break;
    case 0x04D0:
    case 0x04D1: {
      // IRQ 0-2, 8 and 13 are always edge-triggered.
      const bool master = port == 0x04D0;
      u8& elcr = master ? elcr1 : elcr2;
      // Writing 0xFF therefore stores 0xF8 in ELCR1 or 0xDE in ELCR2. The mask is applied before
      // the comparison, so a write that differs only in the fixed bits does not reach the
      // controller.
      value &= master ? 0xF8 : 0xDE;
      if (value != elcr) {
        elcr = value;
        KV_DLOG_INFO("write: ELCR%d = 0x%02x", master ? 1 : 2, elcr);
        device_registry.active_pic->set_mode(master, elcr);
      }
      break;
    }
    case 0x0CF9:
      KV_DLOG_INFO("write: CPU reset register = 0x%02x", value);
      // Bit 1 chooses the kind and bit 2 triggers: 0x06 requests a hard reset, 0x04 a soft one,
      // and 0x02 alone is just remembered for reading back.
      pci_reset = value & 0x02;
      if (value & 0x04)
        kv_pc_services.request_reset((value & 0x02) ? KV_RESET_KIND_HARD : KV_RESET_KIND_SOFT);
      break;
    default: break;
  }
}

#if KV_DEBUGGER
void kv_isa_bridge_c::show_info(int argc, char* argv[]) {
  kv_dbg_print_text("PIIX3 ISA bridge\n\n");
  kv_dbg_print_text("ELCR1 = 0x%02x\n", elcr1);
  kv_dbg_print_text("ELCR2 = 0x%02x\n", elcr2);
  if (argc == 0) {
    for (unsigned n = 0; n < 4; n++) {
      const u8 route = pci_conf[REG_PIRQA + n];
      kv_dbg_print_text("PIRQ%c# = 0x%02x", 'A' + n, route);
      // A disabled route (0x80 and up) is no index into irq_level, so only the register value is
      // printed for it.
      if (route < 16)
        kv_dbg_print_text(" (level=%d)\n", irq_level[route] != 0);
      else
        kv_dbg_print_text("\n");
    }
  }
  kv_pci_show_options("pci2isa", pci_conf, argc, argv);
}
#endif
