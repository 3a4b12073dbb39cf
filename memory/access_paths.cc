// Guest memory: the physical read and write paths below the CPU's TLB, the host-pointer
// lookup that fills it, and the DMA paths of the devices.
#include <cstring>

#include "framework/pc_system.h"
#include "memory/cpu_hooks.h"
#include "memory/guest_memory.h"

namespace {

// The top 2 MB below 4 GB. The callers let this area win over RAM, so the ROM still answers there
// when guest memory reaches past it.
inline bool in_bios_area(u64 a) { return a >= 0xFFE00000 && a <= 0xFFFFFFFF; }
inline bool in_legacy_area(u64 a) { return a >= 0xA0000 && a < 0x100000; }
inline bool in_vga_window(u64 a) { return a >= 0xA0000 && a < 0xC0000; }
// A page has 32 chunks of 128 bytes, one bit each: 0x1234 has page offset 0x234, which is chunk 4
// and gives 0x10.
inline u32 chunk_bit(u64 a) { return u32(1) << ((a & 0xFFF) >> 7); }

// One host access for the common lengths keeps the slow path cheap.
inline void copy_sized(void* dst, const void* src, unsigned len) {
  switch (len) {
    case 1: memcpy(dst, src, 1); break;
    case 2: memcpy(dst, src, 2); break;
    case 4: memcpy(dst, src, 4); break;
    case 8: memcpy(dst, src, 8); break;
    default: memcpy(dst, src, len); break;
  }
}

// Carries out an access that runs over page ends one page at a time, so no page's
// storage is touched past its end.
template <typename F>
void split_by_page(u64 addr, unsigned len, u8* buf, F&& one_page) {
  // Six bytes at 0x1FFE become two at 0x1FFE and four at 0x2000. A zero length calls nothing.
  while (len) {
    unsigned part = 0x1000 - unsigned(addr & 0xFFF);
    if (part > len) part = len;
    one_page(addr, part, buf);
    addr += part;
    buf += part;
    len -= part;
  }
}

}  // namespace

bool kv_guest_memory_c::smram_bypasses_handlers(kv_processor_c* cpu, u64 a) const {
  // True sends the access past the handlers to the RAM beneath the VGA window. smram_enable opens
  // it to every CPU; otherwise the CPU must be in SMM and smram_restricted clear. DMA has no CPU
  // and never gets through.
  if (!cpu || !in_vga_window(a) || !smram_available) return false;
  return smram_enable || (cpu_in_smm(cpu) && !smram_restricted);
}

// The chunks of the page that a write of `len` bytes at `a` tests: the chunk of a single
// byte, the first and last chunks of a 2-, 4- or 8-byte write, the whole page otherwise.
u32 kv_guest_memory_c::stamp_mask(u64 a, unsigned len) const {
  // Up to 8 bytes touch at most two chunks, so the two ends are enough: 4 bytes at 0x107E cover
  // offsets 0x7E to 0x81, chunks 0 and 1, mask 0x3.
  switch (len) {
    case 1: return chunk_bit(a);
    case 2:
    case 4:
    case 8: return chunk_bit(a) | chunk_bit(a + len - 1);
    default: return ~u32(0);
  }
}

// Drops translated code in the chunks about to be written. A page without stamps, or with none of
// these bits set, costs only the test; clearing the bits afterwards keeps later writes to the same
// chunks cheap.
void kv_guest_memory_c::invalidate_stamped(u64 a, u32 mask) {
  u32* stamps = cpu_hook_page_stamps(a);
  if (!stamps || !(*stamps & mask)) return;
  cpu_hook_invalidate_traces(a, mask);
  *stamps &= ~mask;
}

// ---------------------------------------------------------------------------------
// Devices at work

bool kv_guest_memory_c::is_engaged(const void* owner) const {
  for (unsigned k = 0; k < engaged_count_; k++)
    if (engaged_[k] == owner) return true;
  return false;
}

// `engaged_` is a stack of the owners whose handlers are now running. False means the owner is
// already on it or the stack is full; nothing was pushed then, so the caller must not call
// disengage.
bool kv_guest_memory_c::engage(void* owner) {
  if (engaged_count_ == KV_MEM_MAX_ENGAGED || is_engaged(owner)) return false;
  engaged_[engaged_count_++] = owner;
  return true;
}

void kv_guest_memory_c::disengage(void* owner) {
  // Scopes end in the reverse order of their start; the innermost is the owner's.
  if (engaged_count_ && engaged_[engaged_count_ - 1] == owner) engaged_count_--;
}

void kv_guest_memory_c::refuse_access(const char* what, u64 a, unsigned len) {
  KV_LOG_ERROR(&log, "%s at 0x%012" FMT_X64 ", len=%u, re-enters a busy device: refused", what, a, len);
}

// True means the access is finished, false lets the next handler or the memory below answer. A
// refused read counts as finished and yields 0xFF bytes, so a device that reaches its own range
// from inside its handler neither recurses nor sees the RAM underneath.
bool kv_guest_memory_c::handler_read(mem_range_handler_t* h, u64 a, unsigned len, u8* data) {
  if (!engage(h->owner)) {
    refuse_access("read", a, len);
    memset(data, 0xFF, len);
    return true;
  }
  const bool done = h->read(a, len, data, h->owner);
  disengage(h->owner);
  return done;
}

bool kv_guest_memory_c::handler_write(mem_range_handler_t* h, u64 a, unsigned len, u8* data) {
  if (!engage(h->owner)) {
    refuse_access("write", a, len);
    // A refused write is dropped but still reported as done, so it does not fall through to
    // memory.
    return true;
  }
  const bool done = h->write(a, len, data, h->owner);
  disengage(h->owner);
  return done;
}

// ---------------------------------------------------------------------------------
// readPhysicalPage / writePhysicalPage

void kv_guest_memory_c::readPhysicalPage(kv_processor_c* cpu, u64 addr, unsigned len, void* data) {
  u8* out = static_cast<u8*>(data);
  // The one-page functions choose handler and storage from the first address alone, so an access
  // must not leave its page: 8 bytes at 0x2FFC have room for 4 and are split. The error is logged,
  // yet the access is carried out in full.
  if (KV_UNLIKELY(len > 0x1000 - (addr & 0xFFF))) {
    KV_LOG_ERROR(&log, "readPhysicalPage: cross page access at address 0x%012" FMT_X64 ", len=%d", addr,
                 int(len));
    split_by_page(addr, len, out, [&](u64 a, unsigned l, u8* b) { read_one_page(cpu, a, l, b); });
    return;
  }
  read_one_page(cpu, addr, len, out);
}

void kv_guest_memory_c::writePhysicalPage(kv_processor_c* cpu, u64 addr, unsigned len, void* data) {
  u8* in = static_cast<u8*>(data);
  if (KV_UNLIKELY(len > 0x1000 - (addr & 0xFFF))) {
    KV_LOG_ERROR(&log, "writePhysicalPage: cross page access at address 0x%012" FMT_X64 ", len=%d", addr,
                 int(len));
    split_by_page(addr, len, in, [&](u64 a, unsigned l, u8* b) { write_one_page(cpu, a, l, b); });
    return;
  }
  write_one_page(cpu, addr, len, in);
}

void kv_guest_memory_c::read_one_page(kv_processor_c* cpu, u64 addr, unsigned len, u8* data) {
  // The mask is applied to each page part separately. With A20 off, a 4-byte access at 0xFFFFE
  // takes its last two bytes from address 0, not from 1 MB.
  u64 a = addr & kv_pc_services.a20_mask;
  if (KV_UNLIKELY(!vector)) {
    memset(data, 0xFF, len);
    return;
  }
  if (!smram_bypasses_handlers(cpu, a)) {
    // Handlers are tried in list order and matched on the first byte's address. One that returns
    // false passes the access on, at last to RAM or ROM.
    for (mem_range_handler_t* h = handlers_of(a); h; h = h->next)
      if (h->begin <= a && a <= h->end && handler_read(h, a, len, data)) return;
  }
  bool bios = in_bios_area(a);
  if (a < len_of_ram() && !bios) {
    if (!in_legacy_area(a)) {
      u8* p = ram_ptr(a);
      if (p)
        copy_sized(data, p, len);
      else
        memset(data, 0xFF, len);
      return;
    }
    read_legacy(cpu, a, len, data);
    return;
  }
  // The mask turns the address into an offset in the ROM buffer: 0xFFFFFFF0, where an x86 CPU
  // starts after reset, is 16 bytes before its end.
  if (bios)
    memcpy(data, rom + (a & (KV_MEM_BIOS_AREA_LEN - 1)), len);
  else
    memset(data, 0xFF, len);
}

// 0xA0000-0xFFFFF. An access lies within one page, so within one 16 KB area and one
// kind of window.
void kv_guest_memory_c::read_legacy(kv_processor_c* cpu, u64 a, unsigned len, u8* data) {
  const u8* src;
  if (in_vga_window(a)) {
    // Without a CPU (DMA) nothing answers in the VGA window: the buffer stays as it was.
    if (!cpu) return;
    src = ram_ptr(a);
  } else if (pci_enabled && memtype[shadow_area(a)][0]) {
    // Entry [0] of an area's memtype switches its reads from ROM to the shadow RAM at the same
    // address; without PCI the ROM always answers.
    src = ram_ptr(a);
  } else {
    src = legacy_rom_ptr(a);
  }
  if (src)
    memcpy(data, src, len);
  else
    memset(data, 0xFF, len);
}

void kv_guest_memory_c::write_one_page(kv_processor_c* cpu, u64 addr, unsigned len, u8* data) {
  u64 a = addr & kv_pc_services.a20_mask;
  if (KV_UNLIKELY(!vector)) return;
  // Waking comes before the handler walk, so a write that a device takes also wakes a CPU
  // monitoring that address.
  wakeCpuMonitors(a, len);
  if (!smram_bypasses_handlers(cpu, a)) {
    for (mem_range_handler_t* h = handlers_of(a); h; h = h->next)
      if (h->begin <= a && a <= h->end && handler_write(h, a, len, data)) return;
  }
  bool bios = in_bios_area(a);
  if (a < len_of_ram() && !bios) {
    if (!in_legacy_area(a)) {
      // Stale code goes before the bytes change. Plain RAM tests only the chunks written, while
      // the legacy area below gives up the whole page.
      invalidate_stamped(a, stamp_mask(a, len));
      u8* p = ram_ptr(a);
      if (p) copy_sized(p, data, len);
      return;
    }
    invalidate_stamped(a, ~u32(0));
    write_legacy(cpu, a, len, data);
    return;
  }
  // When the ROM is not writable, the write falls through to the debug message and is dropped.
  if (bios && bios_rom_writable) {
    memcpy(rom + (a & (KV_MEM_BIOS_AREA_LEN - 1)), data, len);
    return;
  }
  KV_LOG_DEBUG(&log, "Write outside the limits of physical memory (0x%012" FMT_X64 ") (ignore)", a);
}

void kv_guest_memory_c::write_legacy(kv_processor_c* cpu, u64 a, unsigned len, const u8* data) {
  if (in_vga_window(a)) {
    if (!cpu) return;
    u8* p = ram_ptr(a);
    if (p) memcpy(p, data, len);
    return;
  }
  if (!pci_enabled) return;
  // Entry [1] governs writes independently of reads, so firmware can read the ROM and write the
  // RAM behind it at the same address, then switch reads over.
  if (memtype[shadow_area(a)][1] == 1) {
    if (log.wants(LOG_LEVEL_DEBUG))
      for (unsigned i = 0; i < len; i++)
        log.log_debug("Writing to ShadowRAM: address 0x%012" FMT_X64 ", data %02x", a + i, data[i]);
    u8* p = ram_ptr(a);
    if (p) memcpy(p, data, len);
    return;
  }
  if (log.wants(LOG_LEVEL_DEBUG))
    for (unsigned i = 0; i < len; i++)
      log.log_debug("Write to ROM ignored: address 0x%012" FMT_X64 ", data %02x", a + i, data[i]);
}

// ---------------------------------------------------------------------------------
// getHostMemAddr

u8* kv_guest_memory_c::getHostMemAddr(kv_processor_c* cpu, u64 addr, unsigned rw) {
  // A pointer lets the caller reach the storage directly; null means the access has to take the
  // one-page paths, where handlers and write rules apply.
  u64 a = addr & kv_pc_services.a20_mask;
  if (KV_UNLIKELY(!vector)) return nullptr;
  bool bios = in_bios_area(a);

  // SMRAM code is fetched from RAM below the VGA window's handlers.
  if (rw == KV_EXECUTE && cpu && in_vga_window(a) && smram_available && (smram_enable || cpu_in_smm(cpu)))
    return ram_ptr(a);

  bool write = (rw & 1) != 0;
  // Any watched byte in the page refuses the whole page, because stores through a host pointer
  // would not pass wakeCpuMonitors.
  if (write && cpusWatchRange(a & ~u64(0xFFF), 0xFFF)) return nullptr;

  // The first handler covering the address decides here. Without a `direct` function the answer is
  // null, and no later handler is asked.
  for (mem_range_handler_t* h = handlers_of(a); h; h = h->next)
    if (h->begin <= a && a <= h->end) return h->direct ? h->direct(a, rw, h->owner) : nullptr;

  if (write) {
    // Only plain RAM is handed out for writing. ROM, shadow RAM and addresses without memory go to
    // write_one_page, which stores or drops the bytes.
    if (a >= len_of_ram() || bios || in_legacy_area(a)) return nullptr;
    return ram_ptr(a);
  }
  if (in_vga_window(a)) return nullptr;
  if (a >= 0xC0000 && a < 0x100000) {
    if (pci_enabled && memtype[shadow_area(a)][0]) return ram_ptr(a);
    return legacy_rom_ptr(a);
  }
  if (a < len_of_ram() && !bios) return ram_ptr(a);
  if (bios) return rom + (a & (KV_MEM_BIOS_AREA_LEN - 1));
  return unmapped_page + (a & 0xFFF);
}

// ---------------------------------------------------------------------------------
// DMA

void kv_guest_memory_c::dmaReadPhysicalPage(u64 addr, unsigned len, u8* data) {
  if (KV_UNLIKELY(len > 0x1000 - (addr & 0xFFF))) {
    KV_LOG_ERROR(&log, "dmaReadPhysicalPage: cross page access at address 0x%012" FMT_X64 ", len=%d", addr,
                 int(len));
    // Each part fits in its page, so the recursion goes one level deep.
    split_by_page(addr, len, data, [&](u64 a, unsigned l, u8* b) { dmaReadPhysicalPage(a, l, b); });
    return;
  }
  u8* p = getHostMemAddr(nullptr, addr, KV_READ);
  if (p) {
    memcpy(data, p, len);
    return;
  }
  // Going byte by byte matches every address against the handlers on its own, so a transfer that
  // only partly overlaps a device's range is divided correctly. The device sees single-byte reads.
  for (unsigned i = 0; i < len; i++) read_one_page(nullptr, addr + i, 1, data + i);
}

void kv_guest_memory_c::dmaWritePhysicalPage(u64 addr, unsigned len, u8* data) {
  if (KV_UNLIKELY(len > 0x1000 - (addr & 0xFFF))) {
    KV_LOG_ERROR(&log, "dmaWritePhysicalPage: cross page access at address 0x%012" FMT_X64 ", len=%d", addr,
                 int(len));
    split_by_page(addr, len, data, [&](u64 a, unsigned l, u8* b) { dmaWritePhysicalPage(a, l, b); });
    return;
  }
  u8* p = getHostMemAddr(nullptr, addr, KV_WRITE);
  if (p) {
    // getHostMemAddr only finds the storage, so translated code must be dropped here. The mask
    // covers the whole page since a transfer can span many chunks: 512 bytes touch at least four.
    invalidate_stamped(addr & kv_pc_services.a20_mask, ~u32(0));
    memcpy(p, data, len);
    return;
  }
  // Watched pages arrive here because getHostMemAddr refused them, and write_one_page then wakes
  // the waiting CPUs.
  for (unsigned i = 0; i < len; i++) write_one_page(nullptr, addr + i, 1, data + i);
}
