// The ACPI power-management function of the i440FX south bridge.
#include "devices/chipset/acpi.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "devices/bus/apic_bus.h"
#include "devices/bus/device_registry.h"
#include "devices/chipset/chipset_helpers.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"

static const u64 kPmTimerHz = 3579545;
// Where the firmware's FADT puts the GPE0 block (4 bytes: status, then enable).
static const u32 kGpe0Base = 0xAFE0;

// PMSTS and PMEN bits.
enum : u16 { PM_TMROF = 0x0001, PM_PWRBTN = 0x0100, PM_WAK = 0x8000, PM_SCI_MASK = 0x0521 };
// PMCNTRL bits.
enum : u16 { PM_SCI_EN = 0x0001, PM_SUS_EN = 0x2000 };

enum : u8 {
  REG_PMBA = 0x40,       // PM base, bits 6-15; bit 0 always 1
  REG_DEVACTB = 0x5B,    // bit 1: an APM command raises an SMI
  REG_PMREGMISC = 0x80,  // bit 0: PM I/O enable
  REG_SMBBA = 0x90,      // SMBus base, bits 4-15; bit 0 always 1
  REG_SMBHSTCFG = 0xD2,  // bit 0: SMBus host enable
};

const u8 W8 = KV_IO_WIDTH_BYTE;
const u8 W16 = KV_IO_WIDTH_WORD;
const u8 W32 = KV_IO_WIDTH_DWORD;
const u8 WANY = KV_IO_WIDTH_BYTE | KV_IO_WIDTH_WORD | KV_IO_WIDTH_DWORD;

struct port_widths_t {
  u8 first, last, widths;
};

template <size_t N, size_t M>
static constexpr std::array<u8, N> width_table(const port_widths_t (&ranges)[M]) {
  std::array<u8, N> t{};
  for (const auto& r : ranges)
    for (unsigned p = r.first; p <= r.last; p++) t[p] = r.widths;
  return t;
}

// The PM block: offsets not listed have no handler.
static constexpr port_widths_t kPmPorts[] = {
    {0x00, 0x00, W16},   // PMSTS
    {0x02, 0x02, W16},   // PMEN
    {0x04, 0x04, W16},   // PMCNTRL
    {0x08, 0x08, W32},   // PMTMR
    {0x0C, 0x13, WANY},  // GPSTS, GPEN, PCNTRL (not implemented)
    {0x14, 0x15, W8},    // PLVL2, PLVL3
    {0x18, 0x19, WANY},  // GLBSTS
    {0x1C, 0x21, WANY},  // DEVSTS, GLBEN
    {0x28, 0x2F, WANY},  // GLBCTL, DEVCTL
    {0x30, 0x32, W8},    // GPIREG
    {0x34, 0x37, W8},    // GPOREG
};
static constexpr auto kPmWidths = width_table<64>(kPmPorts);

// The SMBus host block.
static constexpr port_widths_t kSmbusPorts[] = {
    {0x00, 0x09, W8},   // status, slave status, control, command, address, data 0/1, block data, ...
    {0x0A, 0x0A, W16},  // slave data
    {0x0C, 0x0C, W16},  // shadow command / slave event
};
static constexpr auto kSmbusWidths = width_table<16>(kSmbusPorts);

static const struct {
  u8 reg, value;
} kResetValues[] = {
    {0x04, 0x00}, {0x05, 0x00}, {0x06, 0x80}, {0x07, 0x02}, {0x3C, 0x00}, {0x40, 0x01}, {0x41, 0x00},
    {0x42, 0x00}, {0x43, 0x00}, {0x58, 0x00}, {0x59, 0x00}, {0x5A, 0x00}, {0x5B, 0x00}, {0x5F, 0x90},
    {0x63, 0x60}, {0x67, 0x98}, {0x90, 0x01}, {0x91, 0x00}, {0x92, 0x00}, {0x93, 0x00},
};

KV_DEVICE_DECLARE(acpi, kv_acpi_pm_c, acpi, KV_DEVICE_AS_LOADED)

kv_acpi_pm_c::kv_acpi_pm_c() { log.set_log_name_and_tag("ACPI", "ACPI"); }

kv_acpi_pm_c::~kv_acpi_pm_c() { KV_DLOG_DEBUG("Exit"); }

u64 kv_acpi_pm_c::pm_ticks() {
  // Split at whole seconds so the product stays within 64 bits for any run length.
  const u64 usec = kv_pc_services.time_in_usec();
  return (usec / 1000000) * kPmTimerHz + (usec % 1000000) * kPmTimerHz / 1000000;
}

void kv_acpi_pm_c::init() {
  devfunc = 0x0B;
  device_registry.attach_pci_function(this, &devfunc, "acpi", "ACPI Controller");
  if (timer_id == 10000)
    timer_id = kv_pc_services.timer_register_usec(this, timer_handler, 1000, false, false, "ACPI");
  device_registry.add_port_writer(this, write_handler, 0xB044, "ACPI", KV_IO_WIDTH_DWORD);
  device_registry.add_port_reader_range(this, gpe_read_handler, kGpe0Base, kGpe0Base + 3, "ACPI GPE0",
                                        KV_IO_WIDTH_BYTE | KV_IO_WIDTH_WORD);
  device_registry.add_port_writer_range(this, gpe_write_handler, kGpe0Base, kGpe0Base + 3, "ACPI GPE0",
                                        KV_IO_WIDTH_BYTE | KV_IO_WIDTH_WORD);

  memset(pci_conf, 0, sizeof(pci_conf));
  pm_base = sm_base = 0;
  pci_conf[0x00] = 0x86;
  pci_conf[0x01] = 0x80;
  pci_conf[0x02] = 0x13;
  pci_conf[0x03] = 0x71;
  pci_conf[0x08] = 0x03;
  pci_conf[0x0A] = 0x80;
  pci_conf[0x0B] = 0x06;
  pci_conf[0x0E] = 0x00;
  pci_conf[0x3D] = 0x01;  // INTA#: the SCI travels on PIRQA
}

void kv_acpi_pm_c::reset(unsigned kind) {
  // The mapped blocks, the SCI line and the timer stay as they are.
  for (const auto& r : kResetValues) pci_conf[r.reg] = r.value;
  pmsts = pmsts_after_reset;
  pmsts_after_reset = 0;
  pmen = pmcntrl = 0;
  tmr_overflow_time = 0xFFFFFF;
  smbus = {};
  gpe_sts = gpe_en = 0;
}

void kv_acpi_pm_c::declare_state() {
  kv_list_c* list = state_list("acpi", "ACPI Controller State");
  if (!list) return;
  KV_STATE_NUM(list, pmsts, 16);
  KV_STATE_NUM(list, pmen, 16);
  KV_STATE_NUM(list, pmcntrl, 16);
  KV_STATE_NUM(list, tmr_overflow_time, 16);
  KV_STATE_NUM(list, gpe_sts, 16);
  KV_STATE_NUM(list, gpe_en, 16);
  kv_list_c* sm = new kv_list_c(list, "smbus", "ACPI SMBus");
  KV_STATE_NUM(sm, smbus.stat, 16);
  KV_STATE_NUM(sm, smbus.ctl, 16);
  KV_STATE_NUM(sm, smbus.cmd, 16);
  KV_STATE_NUM(sm, smbus.addr, 16);
  KV_STATE_NUM(sm, smbus.data0, 16);
  KV_STATE_NUM(sm, smbus.data1, 16);
  KV_STATE_NUM(sm, smbus.index, 16);
  kv_list_c* data = new kv_list_c(sm, "data", "ACPI SMBus data");
  char name[8];
  for (unsigned i = 0; i < sizeof(smbus.data); i++) {
    snprintf(name, sizeof(name), "0x%02x", i);
    new kv_shadow_num_c(data, name, &smbus.data[i], 16);
  }
  add_pci_config_state(list);
}

void kv_acpi_pm_c::on_state_restored() {
  remap_pm_block();
  remap_smbus_block();
}

void kv_acpi_pm_c::remap_pm_block() {
  if (map_pci_io_bar(this, read_handler, write_handler, &pm_base, &pci_conf[REG_PMBA], 64, kPmWidths.data(),
                     "ACPI PM base"))
    KV_DLOG_INFO("new PM base address: 0x%04x", pm_base);
}

void kv_acpi_pm_c::remap_smbus_block() {
  if (map_pci_io_bar(this, read_handler, write_handler, &sm_base, &pci_conf[REG_SMBBA], 16,
                     kSmbusWidths.data(), "ACPI SM base"))
    KV_DLOG_INFO("new SM base address: 0x%04x", sm_base);
}

// ---------------------------------------------------------------------------------
// Configuration space

u32 kv_acpi_pm_c::read_config(u8 address, unsigned len) {
  u32 value = kv_pci_conf_read(pci_conf, address, len);
  if (len == 1)
    KV_DLOG_DEBUG("read  PCI register 0x%02x value 0x%02x", address, value);
  else if (len == 2)
    KV_DLOG_DEBUG("read  PCI register 0x%02x value 0x%04x", address, value);
  else if (len == 4)
    KV_DLOG_DEBUG("read  PCI register 0x%02x value 0x%08x", address, value);
  return value;
}

void kv_acpi_pm_c::write_config(u8 address, u32 value, unsigned len) {
  if (address >= 0x10 && address < 0x34) return;
  bool remap_pm = false, remap_sm = false;
  for (unsigned i = 0; i < len && i < 4; i++) {
    const unsigned a = address + i;
    if (a > 0xFF) break;
    const u8 b = u8(value >> (8 * i));
    const u8 old = pci_conf[a];
    u8 v = b;
    switch (a) {
      case 0x06: continue;
      case 0x3C:
        if (b != old) KV_DLOG_INFO("new irq line = %d", b);
        break;
      case REG_PMBA:
        v = (b & 0xC0) | 0x01;
        remap_pm |= v != old;
        break;
      case REG_PMBA + 1:
      case REG_PMBA + 2:
      case REG_PMBA + 3: remap_pm |= v != old; break;
      case REG_SMBBA:
        v = (b & 0xF0) | 0x01;
        remap_sm |= v != old;
        break;
      case REG_SMBBA + 1:
      case REG_SMBBA + 2:
      case REG_SMBBA + 3: remap_sm |= v != old; break;
      default: break;
    }
    pci_conf[a] = v;
  }
  if (remap_pm) remap_pm_block();
  if (remap_sm) remap_smbus_block();
  if (len == 1)
    KV_DLOG_DEBUG("write PCI register 0x%02x value 0x%02x", address, value);
  else if (len == 2)
    KV_DLOG_DEBUG("write PCI register 0x%02x value 0x%04x", address, value);
  else if (len == 4)
    KV_DLOG_DEBUG("write PCI register 0x%02x value 0x%08x", address, value);
}

// ---------------------------------------------------------------------------------
// SCI, timer overflow and APM

void kv_acpi_pm_c::timer_handler(void* owner) { static_cast<kv_acpi_pm_c*>(owner)->refresh_sci_and_timer(); }

void kv_acpi_pm_c::refresh_sci_and_timer() {
  const u16 old = pmsts;
  if (pm_ticks() >= tmr_overflow_time) pmsts |= PM_TMROF;
  // The level follows the status from before this refresh, so an overflow found just
  // now raises the SCI at the next one.
  const unsigned level = (old & pmen & PM_SCI_MASK) ? 1 : 0;
  device_registry.active_pci2isa->pci_set_irq(devfunc, pci_conf[0x3D], level);
  if ((pmen & PM_TMROF) && !(old & PM_TMROF)) {
    // The timer runs for the overflow count itself converted to microseconds.
    u64 usec = tmr_overflow_time * 1000000 / kPmTimerHz;
    kv_pc_services.timer_arm_usec(timer_id, usec > 0xFFFFFFFFu ? 0xFFFFFFFFu : u32(usec), false);
  } else {
    kv_pc_services.timer_disarm(timer_id);
  }
}

void kv_acpi_pm_c::on_apm_command(u8 value) {
  if (value == 0xF1)
    pmcntrl |= PM_SCI_EN;
  else if (value == 0xF0)
    pmcntrl &= u16(~PM_SCI_EN);
  if ((pci_conf[REG_DEVACTB] & 0x02) && kv_apic_bus_links.send_smi_to_bsp)
    kv_apic_bus_links.send_smi_to_bsp();
}

// ---------------------------------------------------------------------------------
// Ports

u32 kv_acpi_pm_c::read_handler(void* owner, u32 port, unsigned len) {
  return static_cast<kv_acpi_pm_c*>(owner)->read(port);
}

void kv_acpi_pm_c::write_handler(void* owner, u32 port, u32 value, unsigned len) {
  static_cast<kv_acpi_pm_c*>(owner)->write(port, value);
}

u32 kv_acpi_pm_c::gpe_read_handler(void* owner, u32 port, unsigned len) {
  const kv_acpi_pm_c* pm = static_cast<kv_acpi_pm_c*>(owner);
  const u32 block = u32(pm->gpe_sts) | u32(pm->gpe_en) << 16;
  const unsigned shift = 8 * (port - kGpe0Base);
  return (block >> shift) & (len == 1 ? 0xFFu : 0xFFFFu);
}

void kv_acpi_pm_c::gpe_write_handler(void* owner, u32 port, u32 value, unsigned len) {
  kv_acpi_pm_c* pm = static_cast<kv_acpi_pm_c*>(owner);
  for (unsigned i = 0; i < len && port + i <= kGpe0Base + 3; i++) {
    const unsigned offset = port + i - kGpe0Base;
    const u16 byte = u16((value >> (8 * i)) & 0xFF);
    if (offset < 2)
      pm->gpe_sts &= u16(~(byte << (8 * offset)));
    else
      pm->gpe_en = u16((pm->gpe_en & ~(0xFF << (8 * (offset - 2)))) | byte << (8 * (offset - 2)));
  }
}

u32 kv_acpi_pm_c::read(u32 port) {
  u32 value;
  if (pm_base && (port & 0xFFC0) == pm_base) {
    if (!(pci_conf[REG_PMREGMISC] & 0x01)) return 0xFFFFFFFFu;
    const unsigned reg = port & 0x3F;
    switch (reg) {
      case 0x00:
        value = pmsts;
        if (pm_ticks() >= tmr_overflow_time) pmsts |= PM_TMROF;  // shows on the next read
        break;
      case 0x02: value = pmen; break;
      case 0x04: value = pmcntrl; break;
      case 0x08: value = u32(pm_ticks() & 0xFFFFFF); break;
      default:
        KV_DLOG_INFO("ACPI read from PM register 0x%02x not implemented yet", reg);
        value = 0xFFFFFFFFu;
        break;
    }
    KV_DLOG_DEBUG("ACPI read from PM register 0x%02x returns 0x%08x", reg, value);
    return value;
  }
  if (!smbus_enabled()) return 0xFFFFFFFFu;
  const unsigned reg = port & 0x0F;
  switch (reg) {
    case 0x00: value = smbus.stat; break;
    case 0x02:
      value = smbus.ctl & 0x1F;
      smbus.index = 0;
      break;
    case 0x03: value = smbus.cmd; break;
    case 0x04: value = smbus.addr; break;
    case 0x05: value = smbus.data0; break;
    case 0x06: value = smbus.data1; break;
    case 0x07:
      value = smbus.data[smbus.index];
      smbus.index = (smbus.index + 1) % sizeof(smbus.data);
      break;
    default:
      KV_DLOG_INFO("ACPI read from SMBus register 0x%02x not implemented yet", reg);
      value = 0;
      break;
  }
  KV_DLOG_DEBUG("ACPI read from SMBus register 0x%02x returns 0x%08x", reg, value);
  return value;
}

void kv_acpi_pm_c::write(u32 port, u32 value) {
  if (pm_base && (port & 0xFFC0) == pm_base) {
    if (!(pci_conf[REG_PMREGMISC] & 0x01)) return;
    const unsigned reg = port & 0x3F;
    KV_DLOG_DEBUG("ACPI write to PM register 0x%02x, value = 0x%04x", reg, value);
    write_pm(reg, value);
    return;
  }
  if (sm_base && (port & 0xFFF0) == sm_base) {
    if (!smbus_enabled()) return;
    const unsigned reg = port & 0x0F;
    KV_DLOG_DEBUG("ACPI write to SMBus register 0x%02x, value = 0x%04x", reg, value);
    // No transaction is ever run: the host registers only clear.
    switch (reg) {
      case 0x00:
        smbus.stat = 0;
        smbus.index = 0;
        break;
      case 0x02: smbus.ctl = 0; break;
      case 0x03: smbus.cmd = 0; break;
      case 0x04: smbus.addr = 0; break;
      case 0x05: smbus.data0 = 0; break;
      case 0x06: smbus.data1 = 0; break;
      case 0x07:
        smbus.data[smbus.index] = u8(value);
        smbus.index = (smbus.index + 1) % sizeof(smbus.data);
        break;
      default: KV_DLOG_INFO("ACPI write to SMBus register 0x%02x not implemented yet", reg); break;
    }
    return;
  }
  // Port 0xB044: a 32-bit debug output into the log.
  KV_DLOG_DEBUG("DBG: 0x%08x", value);
}

void kv_acpi_pm_c::write_pm(unsigned reg, u32 value) {
  switch (reg) {
    case 0x00: {
      const u16 old = pmsts;
      const u64 ticks = pm_ticks();
      if (ticks >= tmr_overflow_time) pmsts |= PM_TMROF;
      // The guest acknowledges an overflow it could see: the next one is due at the next
      // multiple of 2^23 counts.
      if (value & old & PM_TMROF) tmr_overflow_time = (ticks + 0x800000) & ~u64(0x7FFFFF);
      pmsts &= u16(~value);
      refresh_sci_and_timer();
      break;
    }
    case 0x02:
      pmen = u16(value);
      refresh_sci_and_timer();
      break;
    case 0x04: write_pm_control(value); break;
    default: KV_DLOG_INFO("ACPI write to PM register 0x%02x not implemented yet", reg); break;
  }
}

void kv_acpi_pm_c::write_pm_control(u32 value) {
  pmcntrl = u16(value & 0xDFFF);
  if (!(value & PM_SUS_EN)) return;
  switch ((value >> 10) & 7) {
    case 0: {
      // Soft power off: the guest asked the machine to end. The run stops at the next
      // instruction boundary and shuts down the orderly way, with no closing prompt and
      // a successful exit, as a powered-off guest is no error, so no error level either.
      user_quit_requested = 1;
      KV_DLOG_INFO("ACPI control: soft power off");
      kv_pc_services.request_stop();
      break;
    }
    case 1:
      KV_DLOG_INFO("ACPI control: suspend to ram");
      pmsts |= PM_WAK | PM_PWRBTN;
      device_registry.active_cmos->set_reg(0x0F, 0xFE);
      // The reset comes at the end of the writing instruction. It clears PMSTS with every
      // other register; the resuming guest must still find the wake status it woke with.
      pmsts_after_reset = PM_WAK | PM_PWRBTN;
      kv_pc_services.request_reset(KV_RESET_KIND_HARD);
      break;
    default: break;
  }
}
