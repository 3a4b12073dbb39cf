// The PIIX3 IDE function and its bus-master DMA engines.
#include "devices/storage/pci_ide.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "devices/bus/device_registry.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "memory/guest_memory.h"

namespace {

const char kDescription[] = "PIIX3 PCI IDE controller";

// The bus-master block at BAR4, per channel of eight ports: command (byte), status
// (byte), descriptor table pointer (dword); the rest of each group is not decoded.
const u8 kBusmasterWidths[16] = {
    KV_IO_WIDTH_BYTE, 0, KV_IO_WIDTH_BYTE, 0, KV_IO_WIDTH_DWORD, 0, 0, 0,  // channel 0
    KV_IO_WIDTH_BYTE, 0, KV_IO_WIDTH_BYTE, 0, KV_IO_WIDTH_DWORD, 0, 0, 0,  // channel 1
};

// The most a drive writes per sector call: a raw CD block.
const u32 kLargestSector = 2352;

}  // namespace

KV_DEVICE_DECLARE(pci_ide, kv_piix3_ide_c, pci_ide, KV_DEVICE_AS_LOADED)

kv_piix3_ide_c::kv_piix3_ide_c() {
  log.set_log_name_and_tag("pci_ide", "PIDE");
  for (bm_channel_t& ch : channels) {
    ch.timer_id = 10000;
    ch.buffer = ch.buffer_top = ch.buffer_idx = nullptr;
  }
}

kv_piix3_ide_c::~kv_piix3_ide_c() {
  for (bm_channel_t& ch : channels) {
    free(ch.buffer);
    ch.buffer = ch.buffer_top = ch.buffer_idx = nullptr;
  }
  KV_DLOG_DEBUG("Exit");
}

void kv_piix3_ide_c::init() {
  u8 devfunc = 0x09;
  device_registry.attach_pci_function(this, &devfunc, "pci_ide", kDescription);
  for (bm_channel_t& ch : channels) {
    if (ch.timer_id == 10000) {
      ch.timer_id = kv_pc_services.timer_register_usec(this, bm_timer_handler, 1000, false, false,
                                                       "PIIX3 BM-DMA timer");
      kv_pc_services.mark_work_timer(ch.timer_id);  // the transfer's work, not a clock
    }
    if (!ch.buffer) ch.buffer = static_cast<u8*>(calloc(1, KV_BM_BUFFER_BYTES));
    if (!ch.buffer) log.log_panic("can't allocate the bus-master buffer");
    ch.buffer_top = ch.buffer_idx = ch.buffer;
  }
  chipset = kv_param_enum(KV_PARAM_PCI_CHIPSET, 1);
  memset(pci_conf, 0, sizeof(pci_conf));
  pci_conf[0x00] = 0x86;
  pci_conf[0x01] = 0x80;
  u16 device = chipset == 1 ? 0x7010 : 0x1230;
  pci_conf[0x02] = u8(device);
  pci_conf[0x03] = u8(device >> 8);
  pci_conf[0x09] = 0x80;
  pci_conf[0x0A] = 0x01;
  pci_conf[0x0B] = 0x01;
  pci_conf[0x0E] = 0x00;
  pci_conf[0x20] = 0x01;
  busmaster_base = 0;
}

void kv_piix3_ide_c::reset(unsigned kind) {
  pci_conf[0x04] = 0x01;
  pci_conf[0x06] = 0x80;
  pci_conf[0x07] = 0x02;
  if (kv_param_bool("ata.0.resources.enabled", false)) {
    pci_conf[0x40] = 0x00;
    pci_conf[0x41] = 0x80;
  }
  if (kv_param_bool("ata.1.resources.enabled", false)) {
    pci_conf[0x42] = 0x00;
    pci_conf[0x43] = 0x80;
  }
  pci_conf[0x44] = 0x00;
  for (bm_channel_t& ch : channels) {
    ch.cmd_ssbm = 0;
    ch.cmd_rwcon = 0;
    ch.status = 0;
    ch.dtpr = 0;
    ch.prd_current = 0;
    ch.buffer_top = ch.buffer_idx = ch.buffer;
  }
}

void kv_piix3_ide_c::busmaster_flag_irq(unsigned channel) {
  if (channel < 2) channels[channel].status |= 0x04;
}

// ---------------------------------------------------------------------------------
// Configuration space

u32 kv_piix3_ide_c::read_config(u8 address, unsigned len) {
  u32 value = 0;
  for (unsigned i = 0; i < len && address + i < 256; i++) value |= u32(pci_conf[address + i]) << (8 * i);
  KV_DLOG_DEBUG("PIIX3 PCI IDE read  register 0x%02x value 0x%08x", address, value);
  return value;
}

void kv_piix3_ide_c::write_config(u8 address, u32 value, unsigned len) {
  if ((address >= 0x10 && address < 0x20) || (address >= 0x24 && address < 0x40) || len == 0) return;
  bool bar4_changed = false;
  for (unsigned i = 0; i < len && address + i < 256; i++) {
    u8 reg = u8(address + i);
    u8 v = u8(value >> (8 * i));
    u8 old = pci_conf[reg];
    switch (reg) {
      case 0x04: pci_conf[reg] = v & 0x05; continue;
      case 0x05:
      case 0x06: continue;
      case 0x20: v = u8((v & 0xFC) | 0x01); break;
      default: break;
    }
    pci_conf[reg] = v;
    if (reg >= 0x20 && reg <= 0x23 && v != old) bar4_changed = true;
    KV_DLOG_DEBUG("PIIX3 PCI IDE write register 0x%02x value 0x%02x", reg, v);
  }
  if (bar4_changed) remap_busmaster();
}

void kv_piix3_ide_c::remap_busmaster() {
  if (map_pci_io_bar(this, bm_port_read, bm_port_write, &busmaster_base, &pci_conf[0x20], 16,
                     kBusmasterWidths, kDescription))
    KV_DLOG_INFO("new BM-DMA address: 0x%04x", busmaster_base);
}

void kv_piix3_ide_c::on_state_restored() {
  remap_busmaster();
  // Restored numbers decide where the engines read and write: keep them in bounds.
  for (bm_channel_t& ch : channels) {
    ch.cmd_ssbm &= 1;
    ch.cmd_rwcon &= 1;
    ch.dtpr &= ~3u;
  }
}

// ---------------------------------------------------------------------------------
// Bus-master ports

u32 kv_piix3_ide_c::bm_port_read(void* owner, u32 port, unsigned len) {
  kv_piix3_ide_c* self = static_cast<kv_piix3_ide_c*>(owner);
  u32 offset = (port - self->busmaster_base) & 0xFF;
  unsigned c = offset / 8;
  if (c > 1) return 0xFFFFFFFFu;
  bm_channel_t& ch = self->channels[c];
  u32 value;
  switch (offset & 7) {
    case 0:
      value = ch.cmd_rwcon << 3 | ch.cmd_ssbm;
      KV_LOG_DEBUG(&self->log, "BM-DMA read command register, channel %d, value = 0x%02x", c, value);
      return value;
    case 2:
      value = ch.status;
      KV_LOG_DEBUG(&self->log, "BM-DMA read status register, channel %d, value = 0x%02x", c, value);
      return value;
    case 4:
      value = ch.dtpr;
      KV_LOG_DEBUG(&self->log, "BM-DMA read DTP register, channel %d, value = 0x%04x", c, value);
      return value;
    default: return 0xFFFFFFFFu;
  }
}

void kv_piix3_ide_c::bm_port_write(void* owner, u32 port, u32 value, unsigned len) {
  kv_piix3_ide_c* self = static_cast<kv_piix3_ide_c*>(owner);
  u32 offset = (port - self->busmaster_base) & 0xFF;
  unsigned c = offset / 8;
  if (c > 1) return;
  bm_channel_t& ch = self->channels[c];
  switch (offset & 7) {
    case 0:
      KV_LOG_DEBUG(&self->log, "BM-DMA write command register, channel %d, value = 0x%02x", c, value);
      ch.cmd_rwcon = (value >> 3) & 1;
      if ((value & 1) && !ch.cmd_ssbm) {
        ch.cmd_ssbm = 1;
        ch.status |= 0x01;
        ch.prd_current = ch.dtpr;
        ch.buffer_top = ch.buffer_idx = ch.buffer;
        kv_pc_services.timer_arm_usec(ch.timer_id, 1000, false);
      } else if (!(value & 1) && ch.cmd_ssbm) {
        ch.status &= ~0x01;
        ch.cmd_ssbm = 0;
      }
      return;
    case 2:
      ch.status = u8((ch.status & 0x01) | (value & 0x60) | (ch.status & 0x06 & ~value));
      KV_LOG_DEBUG(&self->log, "BM-DMA write status register, channel %d, value = 0x%02x", c, value);
      return;
    case 4:
      ch.dtpr = value & ~3u;
      KV_LOG_DEBUG(&self->log, "BM-DMA write DTP register, channel %d, value = 0x%04x", c, value);
      return;
    default: return;
  }
}

// ---------------------------------------------------------------------------------
// The descriptor walk

void kv_piix3_ide_c::bm_timer_handler(void* owner) {
  kv_piix3_ide_c* self = static_cast<kv_piix3_ide_c*>(owner);
  unsigned c = int(kv_pc_services.firing_timer) == self->channels[0].timer_id ? 0 : 1;
  self->bm_timer(c);
}

u32 kv_piix3_ide_c::read_guest_dword(u32 addr) {
  u8 bytes[4];
  copy_from_guest(addr, bytes, 4);
  return u32(bytes[0]) | u32(bytes[1]) << 8 | u32(bytes[2]) << 16 | u32(bytes[3]) << 24;
}

void kv_piix3_ide_c::copy_to_guest(u32 addr, const u8* data, u32 count) {
  u64 a = addr;
  while (count) {
    u32 piece = 0x1000 - u32(a & 0xFFF);
    if (piece > count) piece = count;
    guest_memory.dmaWritePhysicalPage(a, piece, const_cast<u8*>(data));
    a += piece;
    data += piece;
    count -= piece;
  }
}

void kv_piix3_ide_c::copy_from_guest(u32 addr, u8* data, u32 count) {
  u64 a = addr;
  while (count) {
    u32 piece = 0x1000 - u32(a & 0xFFF);
    if (piece > count) piece = count;
    guest_memory.dmaReadPhysicalPage(a, piece, data);
    a += piece;
    data += piece;
    count -= piece;
  }
}

void kv_piix3_ide_c::fail_transfer(bm_channel_t& ch) { ch.status = u8((ch.status & ~1) | 6); }

void kv_piix3_ide_c::bm_timer(unsigned c) {
  bm_channel_t& ch = channels[c];
  if (!(ch.status & 1) || !ch.prd_current || !ch.buffer) return;
  kv_hd_iface_c* hd = device_registry.active_hd;
  u32 addr = read_guest_dword(ch.prd_current);
  u32 count = read_guest_dword(ch.prd_current + 4);
  u32 size = count & 0xFFFE;
  if (size == 0) size = 0x10000;
  u8* const end = ch.buffer + KV_BM_BUFFER_BYTES;

  if (ch.cmd_rwcon) {
    KV_DLOG_DEBUG("READ DMA to addr=0x%08x, size=0x%08x", addr, size);
    s64 need = s64(size) - (ch.buffer_top - ch.buffer_idx);
    while (need > 0) {
      u32 n = u32(need);
      u32 largest = n > kLargestSector ? n : kLargestSector;
      if (u32(end - ch.buffer_top) < largest) {
        fail_transfer(ch);
        return;
      }
      if (!hd->bmdma_read_sector(u8(c), ch.buffer_top, &n)) {
        fail_transfer(ch);
        return;
      }
      // The drive has nothing more for this command: the rest of the table stays unwritten.
      if (n == 0) break;
      if (n > largest) n = largest;
      ch.buffer_top += n;
      need -= n;
    }
    u32 held = u32(ch.buffer_top - ch.buffer_idx);
    u32 out = held < size ? held : size;
    copy_to_guest(addr, ch.buffer_idx, out);
    ch.buffer_idx += out;
  } else {
    KV_DLOG_DEBUG("WRITE DMA from addr=0x%08x, size=0x%08x", addr, size);
    if (u32(end - ch.buffer_top) < size) {
      fail_transfer(ch);
      return;
    }
    copy_from_guest(addr, ch.buffer_top, size);
    ch.buffer_top += size;
    while (ch.buffer_top - ch.buffer_idx >= 512) {
      if (!hd->bmdma_write_sector(u8(c), ch.buffer_idx)) {
        fail_transfer(ch);
        return;
      }
      ch.buffer_idx += 512;
    }
  }

  if (count & 0x80000000u) {
    ch.prd_current = 0;
    ch.status = u8((ch.status & ~1) | 4);
    hd->bmdma_complete(u8(c));
    return;
  }
  u32 left = u32(ch.buffer_top - ch.buffer_idx);
  memmove(ch.buffer, ch.buffer_idx, left);
  ch.buffer_top = ch.buffer + left;
  ch.buffer_idx = ch.buffer;
  ch.prd_current += 8;
  u32 next = read_guest_dword(ch.prd_current + 4) & 0xFFFE;
  kv_pc_services.timer_arm_usec(ch.timer_id, next ? ((next >> 4) | 16) : 0x1010, false);
}

// ---------------------------------------------------------------------------------
// Saved state

s64 kv_piix3_ide_c::save_buffer_pointer(void* owner, kv_parameter_c* param) {
  kv_piix3_ide_c* self = static_cast<kv_piix3_ide_c*>(owner);
  unsigned c = param->get_parent() && param->get_parent()->get_name()[0] == '1' ? 1 : 0;
  bm_channel_t& ch = self->channels[c];
  u8* p = !strcmp(param->get_name(), "buffer_top") ? ch.buffer_top : ch.buffer_idx;
  return p && ch.buffer ? s64(p - ch.buffer) : 0;
}

void kv_piix3_ide_c::restore_buffer_pointer(void* owner, kv_parameter_c* param, s64 value) {
  kv_piix3_ide_c* self = static_cast<kv_piix3_ide_c*>(owner);
  unsigned c = param->get_parent() && param->get_parent()->get_name()[0] == '1' ? 1 : 0;
  bm_channel_t& ch = self->channels[c];
  if (!ch.buffer) return;
  // An offset from a saved state must land inside the buffer.
  if (value < 0 || value > KV_BM_BUFFER_BYTES) value = 0;
  u8* p = ch.buffer + value;
  if (!strcmp(param->get_name(), "buffer_top")) {
    ch.buffer_top = p;
    if (ch.buffer_idx > ch.buffer_top) ch.buffer_idx = ch.buffer_top;
  } else {
    ch.buffer_idx = p > ch.buffer_top ? ch.buffer_top : p;
  }
}

void kv_piix3_ide_c::declare_state() {
  kv_list_c* list = state_list("pci_ide", "PCI IDE Controller State");
  if (!list) return;
  add_pci_config_state(list);
  new kv_data_param_c(list, "buffer0", channels[0].buffer, KV_BM_BUFFER_BYTES);
  new kv_data_param_c(list, "buffer1", channels[1].buffer, KV_BM_BUFFER_BYTES);
  for (unsigned c = 0; c < 2; c++) {
    bm_channel_t& ch = channels[c];
    kv_list_c* cl = new kv_list_c(list, c ? "1" : "0");
    KV_STATE_FLAG(cl, ch.cmd_ssbm);
    KV_STATE_FLAG(cl, ch.cmd_rwcon);
    KV_STATE_NUM(cl, ch.status, 16);
    KV_STATE_NUM(cl, ch.dtpr, 16);
    KV_STATE_NUM(cl, ch.prd_current, 16);
    // buffer_top is restored before buffer_idx, so the index can be checked against it.
    for (const char* name : {"buffer_top", "buffer_idx"}) {
      kv_number_param_c* p = new kv_number_param_c(cl, name, name, "", 0, KV_BM_BUFFER_BYTES, 0);
      p->set_base(16);
      p->set_state_hooks(this, save_buffer_pointer, restore_buffer_pointer);
    }
  }
}
