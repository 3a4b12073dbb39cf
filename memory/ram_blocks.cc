// Guest memory: the host allocation, RAM blocks with their eviction to the overflow file,
// and the chipset controls of the memory map.
#include <cstdlib>
#include <cstring>
#include <new>

#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/siminterface.h"
#include "kv_build_info.h"
#include "memory/cpu_hooks.h"
#include "memory/guest_memory.h"

kv_guest_memory_c guest_memory;
kv_mem_cpu_hooks_t kv_mem_cpu_hooks = {};

u8* const kv_guest_memory_c::KV_MEM_BLOCK_SWAPPED = reinterpret_cast<u8*>(~uintptr_t(0));

// The assertion texts name the fields as members.
#define KV_MEM_THIS this->

kv_guest_memory_c::kv_guest_memory_c()
    : range_handler_table(nullptr),
      pci_enabled(false),
      bios_rom_writable(false),
      smram_available(false),
      smram_enable(false),
      smram_restricted(false),
      len(0),
      allocated(0),
      actual_vector(nullptr),
      vector(nullptr),
      blocks(nullptr),
      rom(nullptr),
      unmapped_page(nullptr),
      rom_piece_used(),
      memtype(),
      used_blocks(0),
      next_swap_block(0),
      overflow_file(nullptr),
      configured_len_(0),
      configured_allocated_(0) {
  log.set_log_name_and_tag("memory", "MEM0");
}

kv_guest_memory_c::~kv_guest_memory_c() {
  if (overflow_file) {
    fclose(overflow_file);
    overflow_file = nullptr;
  }
  releaseRam();
}

void kv_guest_memory_c::configureRam(u64 guest, u64 host) {
  KV_LOG_DEBUG(&log, "guest memory, %s", KV_BUILD_TEXT);
  KV_ASSERT((host & 0xfffff) == 0);
  KV_ASSERT((guest & 0xfffff) == 0);
  // The block table covers whole blocks only; a partial last block would index past
  // it. The start-up always passes whole megabytes.
  guest &= ~u64(KV_MEM_BLOCK_LEN - 1);
  host &= ~u64(KV_MEM_BLOCK_LEN - 1);
  if (host > guest) host = guest;

  if (actual_vector) {
    KV_LOG_INFO(&log, "freeing existing memory vector");
    releaseRam();
  }

  // calloc hands out fresh zero pages for a request this large, so blocks the guest
  // never touches cost no host memory, and a block's first content is zeros rather than
  // whatever the host held there.
  size_t total = size_t(host) + KV_MEM_ROM_AREA_LEN + 0xFFF;
  actual_vector = static_cast<u8*>(calloc(total, 1));
  if (!actual_vector) {
    KV_LOG_PANIC(&log, "alloc_vector_aligned: unable to allocate host RAM !");
    // Nothing can run without the ROM area; a continued run ends here.
    log.fatal_text(log.log_tag(), "alloc_vector_aligned: unable to allocate host RAM !", 1);
    return;
  }
  vector = reinterpret_cast<u8*>((reinterpret_cast<uintptr_t>(actual_vector) + 0xFFF) & ~uintptr_t(0xFFF));
  KV_LOG_INFO(&log, "allocated memory at %p. after alignment, vector=%p", static_cast<void*>(actual_vector),
              static_cast<void*>(vector));

  len = guest;
  allocated = host;
  rom = vector + allocated;
  unmapped_page = rom + KV_MEM_UNMAPPED_OFFSET;
  memset(rom, 0xFF, KV_MEM_ROM_AREA_LEN);

  KV_ASSERT((KV_MEM_THIS len / KV_MEM_BLOCK_LEN) <= 0xffffffff);
  KV_LOG_INFO(&log, "%.2fMB", double(len) / (1024.0 * 1024.0));
  KV_LOG_INFO(&log, "mem block size = 0x%08x, blocks=%u", KV_MEM_BLOCK_LEN, block_count());

  blocks = new (std::nothrow) u8*[block_count() ? block_count() : 1]();
  range_handler_table =
      static_cast<mem_range_handler_t**>(calloc(KV_MEM_HANDLER_BLOCKS, sizeof(mem_range_handler_t*)));
  if (!blocks || !range_handler_table) {
    KV_LOG_PANIC(&log, "alloc_vector_aligned: unable to allocate host RAM !");
    log.fatal_text(log.log_tag(), "alloc_vector_aligned: unable to allocate host RAM !", 1);
    releaseRam();
    return;
  }
  used_blocks = 0;
  next_swap_block = 0;
  configured_len_ = len;
  configured_allocated_ = allocated;

  pci_enabled = kv_param_bool(KV_PARAM_PCI_ENABLED, false);
  smram_available = smram_enable = smram_restricted = false;
  bios_rom_writable = false;
  memset(rom_piece_used, 0, sizeof(rom_piece_used));
  memset(memtype, 0, sizeof(memtype));

  declareMemoryState();
}

void kv_guest_memory_c::releaseRam() {
  if (vector) {
    free(actual_vector);
    actual_vector = nullptr;
    vector = nullptr;
    rom = nullptr;
    unmapped_page = nullptr;
  }
  delete[] blocks;
  blocks = nullptr;
  // With no storage behind it nothing may look like RAM any more.
  len = 0;
  allocated = 0;
  configured_len_ = configured_allocated_ = 0;
  used_blocks = 0;
  free_range_handlers();
}

void kv_guest_memory_c::free_range_handlers() {
  if (!range_handler_table) return;
  for (u32 b = 0; b < KV_MEM_HANDLER_BLOCKS; b++) {
    mem_range_handler_t* h = range_handler_table[b];
    while (h) {
      mem_range_handler_t* next = h->next;
      delete h;
      h = next;
    }
  }
  free(range_handler_table);
  range_handler_table = nullptr;
}

// ---------------------------------------------------------------------------------
// Blocks and eviction

bool kv_guest_memory_c::block_is_victim(u32 b) const {
  u8* s = blocks[b];
  if (s == nullptr || s == KV_MEM_BLOCK_SWAPPED) return false;
  return !cpu_hook_any_tlb_holds(s, s + KV_MEM_BLOCK_LEN);
}

// Walks the cursor once round the guest blocks, the block it starts on last.
bool kv_guest_memory_c::find_victim(u32* victim) {
  u32 n = block_count();
  if (n == 0) return false;
  u32 start = next_swap_block < n ? next_swap_block : 0;
  u32 b = start;
  do {
    b = (b + 1) % n;
    if (block_is_victim(b)) {
      *victim = b;
      return true;
    }
  } while (b != start);
  return false;
}

bool kv_guest_memory_c::ensure_overflow_file() {
  if (overflow_file) return true;
  overflow_file = tmpfile();
  if (!overflow_file) {
    KV_LOG_PANIC(&log, "Unable to allocate memory overflow file");
    return false;
  }
  return true;
}

bool kv_guest_memory_c::write_to_overflow(u32 b, const u8* storage) {
  u64 offset = u64(b) << KV_MEM_BLOCK_SHIFT;
  if (fseek(overflow_file, long(offset), SEEK_SET) != 0) {
    KV_LOG_PANIC(&log, "FATAL ERROR: Could not seek to 0x%012" FMT_X64 " in overflow file!", offset);
    return false;
  }
  if (fwrite(storage, 1, KV_MEM_BLOCK_LEN, overflow_file) != KV_MEM_BLOCK_LEN) {
    KV_LOG_PANIC(&log, "FATAL ERROR: Could not write at 0x%012" FMT_X64 " in overflow file!", offset);
    return false;
  }
  return true;
}

// Fills `storage` with block b's content from the overflow file. What the file does not
// hold (it ends early, or cannot be read) reads as zeros, never as the storage's previous
// owner's bytes.
void kv_guest_memory_c::read_from_overflow(u32 b, u8* storage) {
  unsigned long offset = (unsigned long)(u64(b) << KV_MEM_BLOCK_SHIFT);
  size_t got = 0;
  if (!overflow_file || fseek(overflow_file, long(offset), SEEK_SET) != 0) {
    KV_LOG_PANIC(&log, "FATAL ERROR: Could not seek to 0x%lx in memory overflow file!", offset);
  } else {
    got = fread(storage, 1, KV_MEM_BLOCK_LEN, overflow_file);
    if (got < KV_MEM_BLOCK_LEN && !feof(overflow_file))
      KV_LOG_PANIC(&log, "FATAL ERROR: Could not read from 0x%lx in memory overflow file!", offset);
  }
  if (got < KV_MEM_BLOCK_LEN) memset(storage + got, 0, KV_MEM_BLOCK_LEN - got);
}

u8* kv_guest_memory_c::allocate_block(u32 n) {
  if (!vector || n >= block_count()) {
    KV_LOG_ERROR(&log, "allocate_block: block 0x%x lies outside guest RAM", n);
    return nullptr;
  }
  u8* current = blocks[n];
  if (current != nullptr && current != KV_MEM_BLOCK_SWAPPED) return current;

  if (used_blocks < host_block_count()) {
    // Fresh storage is still the allocation's zero pages.
    u8* storage = vector + u64(used_blocks) * KV_MEM_BLOCK_LEN;
    used_blocks++;
    if (current == KV_MEM_BLOCK_SWAPPED) read_from_overflow(n, storage);
    blocks[n] = storage;
    KV_LOG_INFO(&log, "allocate_block: block=0x%x used 0x%x of 0x%x", n, used_blocks, host_block_count());
    return storage;
  }

  // A restored state may leave storage below the count that no block holds (a mapping
  // that names none of it); that storage is free, and no victim is needed.
  for (u32 k = 0; maybe_free_storage_ && k < used_blocks; k++) {
    u8* storage = vector + u64(k) * KV_MEM_BLOCK_LEN;
    bool held = false;
    for (u32 b = 0; b < block_count() && !held; b++) held = blocks[b] == storage;
    if (held) continue;
    if (current == KV_MEM_BLOCK_SWAPPED)
      read_from_overflow(n, storage);
    else
      memset(storage, 0, KV_MEM_BLOCK_LEN);
    blocks[n] = storage;
    return storage;
  }
  maybe_free_storage_ = false;

  u32 v;
  if (!find_victim(&v)) {
    static const char kNoBlock[] =
        "FATAL ERROR: Insufficient working RAM, all blocks are currently used for TLB entries!";
    KV_LOG_PANIC(&log, "%s", kNoBlock);
    // Searching again cannot succeed while every TLB still holds its blocks: a
    // continued run ends here instead of looping.
    log.fatal_text(log.log_tag(), kNoBlock, 1);
    return nullptr;
  }
  // The victim keeps its storage until its content is safely in the file.
  if (!ensure_overflow_file()) return nullptr;
  u8* storage = blocks[v];
  if (!write_to_overflow(v, storage)) return nullptr;
  blocks[v] = KV_MEM_BLOCK_SWAPPED;
  next_swap_block = v;

  if (current == KV_MEM_BLOCK_SWAPPED)
    read_from_overflow(n, storage);
  else
    memset(storage, 0, KV_MEM_BLOCK_LEN);
  blocks[n] = storage;
  KV_LOG_INFO(&log, "allocate_block: block=0x%x, replaced 0x%x", n, v);
  return storage;
}

// ---------------------------------------------------------------------------------
// Chipset controls

void kv_guest_memory_c::setSmramControl(unsigned open, unsigned restricted) {
  smram_available = true;
  smram_enable = open != 0;
  smram_restricted = restricted != 0;
}

void kv_guest_memory_c::clearSmramControl() { smram_available = smram_enable = smram_restricted = false; }

void kv_guest_memory_c::setMemtype(unsigned area, unsigned which, u32 value) {
  if (area >= KV_MEM_SHADOW_AREAS || which > 1) return;
  memtype[area][which] = value;
}

bool kv_guest_memory_c::cpusWatchRange(u64 addr, u64 length) {
  return cpu_hook_any_monitor_hit(addr, length);
}

void kv_guest_memory_c::wakeCpuMonitors(u64 addr, u64 length) { cpu_hook_notify_write(addr, length); }

bool kv_guest_memory_c::cpu_in_smm(const kv_processor_c* cpu) const { return cpu_hook_in_smm(cpu); }
