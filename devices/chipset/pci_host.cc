// The i430FX / i440FX PCI host bridge.
#include "devices/chipset/pci_host.h"

#include <cstring>
#include <initializer_list>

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

// Configuration registers with a meaning of their own.
enum : u8 {
  PAM0 = 0x59,
  PAM6 = 0x5F,
  DRB0 = 0x60,
  DRB7 = 0x67,
  SMRAM = 0x72,
};

// SMRAM control bits; bits 0-2 always read 010.
enum : u8 { SMRAM_G_SMRAME = 0x08, SMRAM_D_LCK = 0x10, SMRAM_D_CLS = 0x20, SMRAM_D_OPEN = 0x40 };

// The power-on values of `reset`; kKeep leaves the register as it is.
static const int kKeep = -1;
static const struct {
  u8 reg;
  int i430fx, i440fx;
} kResetValues[] = {
    {0x04, 0x06, 0x06}, {0x05, 0x00, 0x00}, {0x06, 0x00, 0x80},  {0x07, 0x02, 0x02}, {0x0D, 0x00, 0x00},
    {0x0F, 0x00, 0x00}, {0x50, 0x00, 0x00}, {0x51, kKeep, 0x01}, {0x52, 0x00, 0x00}, {0x53, 0x80, 0x80},
    {0x54, 0x00, 0x00}, {0x55, 0x00, 0x00}, {0x56, 0x00, 0x00},  {0x57, 0x01, 0x01}, {0x58, 0x00, 0x10},
    {0x59, 0x00, 0x00}, {0x5A, 0x00, 0x00}, {0x5B, 0x00, 0x00},  {0x5C, 0x00, 0x00}, {0x5D, 0x00, 0x00},
    {0x5E, 0x00, 0x00}, {0x5F, 0x00, 0x00}, {0x72, 0x02, 0x02},
};

KV_DEVICE_DECLARE_UNSLOTTED(pci, kv_host_bridge_c, KV_PLUGIN_CORE)

kv_host_bridge_c::kv_host_bridge_c() { log.set_log_name_and_tag("PCI", "PCI"); }

kv_host_bridge_c::~kv_host_bridge_c() { KV_DLOG_DEBUG("Exit"); }

void kv_host_bridge_c::compute_drb(u32 chipset, u32 ram_mb, u8 rows[8]) {
  memset(rows, 0, 8);
  if (ram_mb % 8) ram_mb += 8 - ram_mb % 8;
  if (chipset == KV_CHIPSET_I430FX) {
    // Rows 0-4 in 4 MB units, for the module fittings the chip's BIOS expects.
    static const struct {
      u32 up_to_mb;
      u8 rows[5];
    } kFittings[] = {
        {8, {2, 2, 2, 2, 2}},     {16, {2, 4, 4, 4, 4}},       {24, {2, 4, 6, 6, 6}},
        {32, {4, 8, 8, 8, 8}},    {48, {4, 8, 12, 12, 12}},    {64, {8, 16, 16, 16, 16}},
        {96, {4, 8, 16, 24, 24}}, {~0u, {16, 32, 32, 32, 32}},
    };
    for (const auto& f : kFittings) {
      if (ram_mb <= f.up_to_mb) {
        memcpy(rows, f.rows, 5);
        break;
      }
    }
    return;
  }
  // i440FX: rows in 8 MB units, filled with the largest modules first.
  u32 remaining = ram_mb < 1024 ? ram_mb : 1024;
  u32 total = 0;
  unsigned row = 0;
  for (u32 size : {128u, 32u, 8u}) {
    u32 count = remaining / size;
    remaining %= size;
    for (u32 m = 0; m < count && row < 8; m++) {
      total += size / 8;
      rows[row++] = u8(total);
    }
    if (row == 8 || remaining == 0) break;
  }
  while (row < 8) rows[row++] = u8(total);
}

void kv_host_bridge_c::init() {
  chipset = kv_param_num(KV_PARAM_PCI_CHIPSET, KV_CHIPSET_I440FX) ? KV_CHIPSET_I440FX : KV_CHIPSET_I430FX;
  u8 devfunc = 0x00;
  device_registry.attach_pci_function(this, &devfunc, "pci", chip_name());

  memset(pci_conf, 0, sizeof(pci_conf));
  const bool i440 = chipset == KV_CHIPSET_I440FX;
  pci_conf[0x00] = 0x86;
  pci_conf[0x01] = 0x80;
  pci_conf[0x02] = i440 ? 0x37 : 0x22;
  pci_conf[0x03] = i440 ? 0x12 : 0x01;
  pci_conf[0x08] = i440 ? 0x00 : 0x02;
  pci_conf[0x0B] = 0x06;

  compute_drb(chipset, u32(kv_param_num(KV_PARAM_MEMORY_STANDARD_RAM_SIZE, 32)), drb_defaults);
  memcpy(&pci_conf[DRB0], drb_defaults, 8);
  drb_mismatch = 0;
#if KV_DEBUGGER
  kv_dbg_add_info_device("pci", this);
#endif
}

void kv_host_bridge_c::reset(unsigned kind) {
  for (const auto& r : kResetValues) {
    int v = chipset == KV_CHIPSET_I440FX ? r.i440fx : r.i430fx;
    if (v != kKeep) pci_conf[r.reg] = u8(v);
  }
  // The memory map follows the PAM registers back to their power-on values: after a
  // reset 0xC0000-0xFFFFF reads the ROMs again. A firmware that shadowed itself would
  // otherwise start from its own copy, changed by its run, and take the reset for a
  // resume.
  for (u8 address = PAM0; address <= PAM0 + 6; address++) apply_pam(address);
  kv_pc_services.flush_all_tlbs();
}

void kv_host_bridge_c::declare_state() {
  kv_list_c* list = state_list("pci_bridge", "PCI Bridge State");
  if (!list) return;
  add_pci_config_state(list);
}

void kv_host_bridge_c::on_state_restored() { write_smram(pci_conf[SMRAM]); }

u32 kv_host_bridge_c::read_config(u8 address, unsigned len) {
  u32 value = kv_pci_conf_read(pci_conf, address, len);
  KV_DLOG_DEBUG("%s read  register 0x%02x value 0x%08x", chip_name(), address, value);
  return value;
}

void kv_host_bridge_c::write_config(u8 address, u32 value, unsigned len) {
  // The base address and expansion ROM registers are not implemented.
  if (address >= 0x10 && address < 0x34) return;
  const bool i440 = chipset == KV_CHIPSET_I440FX;
  const u8 mismatch_before = drb_mismatch;
  for (unsigned i = 0; i < len && i < 4; i++) {
    const unsigned a = address + i;
    if (a > 0xFF) break;
    const u8 b = u8(value >> (8 * i));
    const u8 old = pci_conf[a];
    switch (a) {
      case 0x04: pci_conf[a] = i440 ? ((b & 0x40) | 0x06) : ((b & 0x02) | 0x04); break;
      case 0x05:
        if (i440) pci_conf[a] = b & 0x01;
        break;
      case 0x06:
      case 0x0C:
      case 0x0F: break;
      case 0x07:  // status: write 1 to clear
        pci_conf[a] = old & u8(~(b & (i440 ? 0xF9 : 0x30)));
        break;
      case 0x0D: pci_conf[a] = b & 0xF8; break;
      case 0x50: pci_conf[a] = b & (i440 ? 0x70 : 0xEF); break;
      case 0x51:
        if (i440) pci_conf[a] = (b & 0x80) | 0x01;
        break;
      case SMRAM: write_smram(b); break;
      default:
        if (a >= PAM0 && a <= PAM6) {
          write_pam(u8(a), b);
        } else if (a >= DRB0 && a <= DRB7) {
          pci_conf[a] = b;
          const u8 bit = u8(1 << (a & 7));
          if (b != drb_defaults[a & 7])
            drb_mismatch |= bit;
          else
            drb_mismatch &= u8(~bit);
        } else {
          pci_conf[a] = b;
          KV_DLOG_DEBUG("%s write register 0x%02x value 0x%02x", chip_name(), a, b);
        }
        break;
    }
  }
  if (drb_mismatch && !mismatch_before) KV_DLOG_ERROR("FIXME: DRAM module detection");
  if (!drb_mismatch && mismatch_before) KV_DLOG_INFO("normal memory access mode");
}

// PAM0 bits 4-5 govern 0xF0000-0xFFFFF (area 12); PAM1-PAM6 each govern two 16 KB areas
// of 0xC0000-0xEFFFF, the low nibble the even one and the high nibble the odd one.
void kv_host_bridge_c::write_pam(u8 address, u8 value) {
  if (value == pci_conf[address]) return;
  pci_conf[address] = value;
  apply_pam(address);
  KV_DLOG_INFO("%s write to PAM register %x (TLB Flush)", chip_name(), address);
  kv_pc_services.flush_all_tlbs();
}

void kv_host_bridge_c::apply_pam(u8 address) {
  const u8 value = pci_conf[address];
  if (address == PAM0) {
    guest_memory.setMemtype(12, 0, (value >> 4) & 1);
    guest_memory.setMemtype(12, 1, (value >> 5) & 1);
  } else {
    const unsigned area = 2u * (address - PAM0 - 1);
    guest_memory.setMemtype(area, 0, value & 1);
    guest_memory.setMemtype(area, 1, (value >> 1) & 1);
    guest_memory.setMemtype(area + 1, 0, (value >> 4) & 1);
    guest_memory.setMemtype(area + 1, 1, (value >> 5) & 1);
  }
}

void kv_host_bridge_c::write_smram(u8 value) {
  // Once D_LCK is set, D_OPEN can no longer be set and the lock stays until reset.
  u8 reg = (pci_conf[SMRAM] & SMRAM_D_LCK) ? ((value & 0x38) | 0x12) : ((value & 0x78) | 0x02);
  if (reg & SMRAM_G_SMRAME) {
    const unsigned open = (reg & SMRAM_D_OPEN) ? 1 : 0;
    const unsigned restricted = (reg & SMRAM_D_CLS) ? 1 : 0;
    if (open && restricted) KV_DLOG_ERROR("SMRAM control: DOPEN not mutually exclusive with DCLS !");
    guest_memory.setSmramControl(open, restricted);
  } else {
    guest_memory.clearSmramControl();
  }
  KV_DLOG_INFO("setting SMRAM control register to 0x%02x", reg);
  pci_conf[SMRAM] = reg;
}

#if KV_DEBUGGER
void kv_host_bridge_c::show_info(int argc, char* argv[]) {
  kv_dbg_print_text(chipset == KV_CHIPSET_I440FX ? "i440FX PMC/DBX\n\n" : "i430FX TSC/TDP\n\n");
  kv_dbg_print_text("confAddr = 0x%08x\n\n", device_registry.confAddr);
  if (argc == 0) {
    for (unsigned r = PAM0; r <= PAM6; r++) kv_dbg_print_text("PAM reg 0x%02x = 0x%02x\n", r, pci_conf[r]);
    kv_dbg_print_text("SMRAM control = 0x%02x\n", pci_conf[SMRAM]);
  }
  kv_pci_show_options("pci", pci_conf, argc, argv);
}
#endif
