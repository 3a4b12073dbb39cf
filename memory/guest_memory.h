// Guest memory: the emulated PC's physical address space.
//
// Guest RAM lives in 1 MB blocks that receive host storage on first touch. All storage
// comes from one host allocation that also holds the ROM area, so a host pointer into
// RAM or ROM is a plain offset: the per-block table makes an address translation one
// shift and one load. When the host share is smaller than the guest's RAM, a block is
// evicted to an overflow file and its storage reused. Below RAM sits the chipset's view
// of the address space: the A20 mask, SMRAM, the shadow areas of 0xC0000-0xFFFFF and the
// memory-range handlers through which devices claim parts of the space.
//
// There is one object, `guest_memory`; only the simulation thread touches it. The CPU
// keeps host pointers from `getHostMemAddr` in its TLB; every other access goes through
// the out-of-line paths here.
#pragma once

#include <cstdio>
#include <vector>

#include "framework/build_options.h"
#include "framework/logio.h"
#include "framework/types.h"

class kv_processor_c;
class kv_list_c;
class kv_parameter_c;
class kv_restore_plan_c;

#define KV_MEM_BLOCK_LEN 0x100000u
#define KV_MEM_BLOCK_SHIFT 20
// Host bytes after the RAM share: the 2 MB BIOS area, the 128 KB expansion area and the
// page of 0xFF bytes that reads beyond RAM are pointed at.
#define KV_MEM_ROM_AREA_LEN 0x221000u
#define KV_MEM_BIOS_AREA_LEN 0x200000u
#define KV_MEM_EXPANSION_OFFSET 0x200000u
#define KV_MEM_UNMAPPED_OFFSET 0x220000u
// One list head per 1 MB block of a 40-bit physical space.
#define KV_MEM_HANDLER_BLOCKS 0x100000u
#define KV_MEM_SHADOW_AREAS 13

// Access kinds of `getHostMemAddr`; a kind with bit 0 set writes.
enum { KV_READ = 0, KV_WRITE = 1, KV_EXECUTE = 2, KV_RW = 3 };

// Image kinds of `loadRomImage`.
enum { KV_ROM_SYSTEM_BIOS = 0, KV_ROM_VGA_BIOS = 1, KV_ROM_OPTIONAL = 2 };

// Device handlers for a claimed range. Read and write answer true when they completed
// the access; false passes it on to the next range and then to the memory map.
typedef bool (*mem_read_fn)(u64 addr, u32 len, void* data, void* owner);
typedef bool (*mem_write_fn)(u64 addr, u32 len, void* data, void* owner);
// A host pointer for the page of `addr`, or null to take the read and write handlers.
typedef u8* (*mem_direct_fn)(u64 addr, unsigned rw, void* owner);

// The most devices that can be at work at once, one inside another's access (a device's
// DMA reaching a second device's range, whose handler does DMA of its own...).
#define KV_MEM_MAX_ENGAGED 8

// One claimed range within one 1 MB block. A block's list is newest first; no two of
// its ranges share a 4 KB page.
struct mem_range_handler_t {
  mem_range_handler_t* next;
  void* owner;
  u64 begin;  // inclusive
  u64 end;    // inclusive
  mem_read_fn read;
  mem_write_fn write;
  mem_direct_fn direct;
};

class kv_guest_memory_c {
 public:
  kv_guest_memory_c();
  ~kv_guest_memory_c();
  kv_guest_memory_c(const kv_guest_memory_c&) = delete;
  kv_guest_memory_c& operator=(const kv_guest_memory_c&) = delete;

  // RAM blocks and the memory map.
  void configureRam(u64 guest, u64 host);
  void releaseRam();
  // Gives block `n` storage (evicting another block when the host share is used up) and
  // answers it; null when no storage could be found, after the failure was reported.
  u8* allocate_block(u32 n);
  void setSmramControl(unsigned open, unsigned restricted);
  void clearSmramControl();
  bool smramReachable() const { return smram_available && (smram_enable || !smram_restricted); }
  void setMemtype(unsigned area, unsigned which, u32 value);
  void setBiosRomWritable(bool flag) { bios_rom_writable = flag; }
  bool cpusWatchRange(u64 addr, u64 len);
  void wakeCpuMonitors(u64 addr, u64 len);

  // Access paths. Each access should lie within one 4 KB page; one that does not is
  // reported and then carried out page by page.
  void readPhysicalPage(kv_processor_c* cpu, u64 addr, unsigned len, void* data);
  void writePhysicalPage(kv_processor_c* cpu, u64 addr, unsigned len, void* data);
  u8* getHostMemAddr(kv_processor_c* cpu, u64 addr, unsigned rw);
  void dmaReadPhysicalPage(u64 addr, unsigned len, u8* data);
  void dmaWritePhysicalPage(u64 addr, unsigned len, u8* data);
#if KV_DEBUGGER
  bool debugReadPhysical(kv_processor_c* cpu, u64 addr, unsigned len, u8* data);
  bool debugWritePhysical(u64 addr, unsigned len, const u8* data);
  bool debugCrcPhysical(u64 first, u64 last, u32* crc);
#endif

  // ROM and RAM images, range handlers, saved state.
  bool attachRangeHandlers(void* owner, mem_read_fn read, mem_write_fn write, mem_direct_fn direct, u64 begin,
                           u64 end);
  bool detachRangeHandlers(void* owner, u64 begin, u64 end);
  // A device is engaged while one of its range handlers runs, and while it does work of
  // its own that may do DMA (kv_engaged_device_t). An access that reaches the ranges of an
  // engaged device is refused: reads see all ones and writes are dropped, as a bus master
  // that addresses itself gets a master abort. A device's DMA onto its own registers
  // therefore never re-enters it, and a chain of devices reaching each other ends after
  // KV_MEM_MAX_ENGAGED of them. False (nothing engaged) when `owner` is engaged already
  // or the chain is full.
  bool engage(void* owner);
  void disengage(void* owner);
  bool is_engaged(const void* owner) const;
  void loadRomImage(const char* path, u64 addr, int kind);
  void loadRamImage(const char* path, u64 addr);
  void declareMemoryState();
  // The state list under `parent`; `declareMemoryState` passes the save/restore root.
  void declareMemoryStateIn(kv_list_c* parent);

  // Guest RAM size (the end of guest memory the CPU's prefetch compares with).
  u64 get_memory_len() const { return len; }
  u32 block_count() const { return u32(len >> KV_MEM_BLOCK_SHIFT); }
  u32 host_block_count() const { return u32(allocated >> KV_MEM_BLOCK_SHIFT); }

  logfunctions* kv_assert_module() { return &log; }

  logfunctions log;
  mem_range_handler_t** range_handler_table;
  bool pci_enabled;
  bool bios_rom_writable;
  bool smram_available;
  bool smram_enable;
  bool smram_restricted;
  u64 len;
  u64 allocated;
  u8* actual_vector;
  u8* vector;
  // Per guest block: its storage, null before the first touch, or KV_MEM_BLOCK_SWAPPED
  // while its content lives in the overflow file.
  u8** blocks;
  u8* rom;
  u8* unmapped_page;
  bool rom_piece_used[64];
  // Read and write routing of the 13 areas of 0xC0000-0xFFFFF; see `shadow_area`.
  u32 memtype[KV_MEM_SHADOW_AREAS][2];
  u32 used_blocks;
  u32 next_swap_block;
  FILE* overflow_file;

  static u8* const KV_MEM_BLOCK_SWAPPED;

  // Areas 0-11 are the 16 KB pieces of 0xC0000-0xEFFFF, area 12 is 0xF0000-0xFFFFF.
  static unsigned shadow_area(u64 a) {
    unsigned area = unsigned(a >> 14) & 0xF;
    return area > 12 ? 12 : area;
  }

 private:
  // The RAM size, for functions whose access length is also called `len`.
  u64 len_of_ram() const { return len; }
  // Storage of the block holding RAM address `a` (below `len`), allocated when needed;
  // null only when allocation failed.
  u8* ram_block(u64 a) {
    u8* b = blocks[a >> KV_MEM_BLOCK_SHIFT];
    if (KV_UNLIKELY(b == nullptr || b == KV_MEM_BLOCK_SWAPPED))
      b = allocate_block(u32(a >> KV_MEM_BLOCK_SHIFT));
    return b;
  }
  u8* ram_ptr(u64 a) {
    u8* b = ram_block(a);
    return b ? b + (a & (KV_MEM_BLOCK_LEN - 1)) : nullptr;
  }
  // The ROM-area byte a legacy address 0xC0000-0xFFFFF reads when it is not shadowed.
  u8* legacy_rom_ptr(u64 a) const {
    if (a >= 0xE0000) return rom + ((a & 0xFFFFF) | 0x100000);
    return rom + KV_MEM_EXPANSION_OFFSET + (a & 0x1FFFF);
  }
  mem_range_handler_t* handlers_of(u64 a) const {
    u64 blk = a >> KV_MEM_BLOCK_SHIFT;
    return (range_handler_table && blk < KV_MEM_HANDLER_BLOCKS) ? range_handler_table[blk] : nullptr;
  }
  bool cpu_in_smm(const kv_processor_c* cpu) const;
  bool handler_read(mem_range_handler_t* h, u64 a, unsigned len, u8* data);
  bool handler_write(mem_range_handler_t* h, u64 a, unsigned len, u8* data);
  void refuse_access(const char* what, u64 a, unsigned len);
  bool smram_bypasses_handlers(kv_processor_c* cpu, u64 a) const;
  void read_one_page(kv_processor_c* cpu, u64 addr, unsigned len, u8* data);
  void write_one_page(kv_processor_c* cpu, u64 addr, unsigned len, u8* data);
  void write_legacy(kv_processor_c* cpu, u64 a, unsigned len, const u8* data);
  void read_legacy(kv_processor_c* cpu, u64 a, unsigned len, u8* data);
  void invalidate_stamped(u64 a, u32 mask);
  u32 stamp_mask(u64 a, unsigned len) const;
  // Eviction helpers.
  bool block_is_victim(u32 b) const;
  bool find_victim(u32* victim);
  bool write_to_overflow(u32 b, const u8* storage);
  void read_from_overflow(u32 b, u8* storage);
  bool ensure_overflow_file();
  void free_range_handlers();
  // Saved state.
  static int save_ram_hook(void* devptr, FILE* fp);
  static s64 save_mapping_hook(void* devptr, kv_parameter_c* param);
  static void restore_mapping_hook(void* devptr, kv_parameter_c* param, s64 value);
  static s64 check_geometry_hook(kv_parameter_c* param, int set, s64 value);
  static int begin_restore_hook(void* devptr, FILE* fp);
  static bool check_restore_hook(void* devptr, kv_list_c* list, const kv_restore_plan_c& plan);
  // The storage index a block holds, or -1 for none.
  s64 storage_of(u32 b) const;
  static int block_of_param(kv_parameter_c* param);

  kv_list_c* state_list_;
  // The sizes the block table and the host allocation were built for; restored sizes
  // are checked against them.
  u64 configured_len_;
  u64 configured_allocated_;
  // The blocks whose mapping the restore under way has set: a block not yet restored
  // still holds the reset machine's storage, which the restored mapping may reuse.
  std::vector<bool> restored_blocks_;
  // Set by a restore: storage below the count may be held by no block.
  bool maybe_free_storage_ = false;
  // The engaged devices, innermost last.
  void* engaged_[KV_MEM_MAX_ENGAGED] = {};
  unsigned engaged_count_ = 0;
};

extern kv_guest_memory_c guest_memory;

// Holds a device engaged for the life of the scope: a device with memory-mapped registers
// takes one around the work it starts by itself (its timers, its port handlers, a frame
// from the network), so that its DMA onto its own registers is refused there as it is
// when the work started from a register write.
class kv_engaged_device_t {
 public:
  explicit kv_engaged_device_t(void* owner) : owner_(guest_memory.engage(owner) ? owner : nullptr) {}
  ~kv_engaged_device_t() {
    if (owner_) guest_memory.disengage(owner_);
  }
  kv_engaged_device_t(const kv_engaged_device_t&) = delete;
  kv_engaged_device_t& operator=(const kv_engaged_device_t&) = delete;

 private:
  void* owner_;
};
