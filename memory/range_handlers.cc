// Guest memory: device memory-range handlers.
//
// Each 1 MB block keeps a list of the ranges claimed in it, newest first. The head's
// piece map (one bit per 64 KB piece) covers every piece in use, so a new claim is
// refused with one test when it shares a piece with any range of the block.
#include "memory/guest_memory.h"

namespace {

// The 64 KB pieces of block `blk` that [begin, end] covers.
u16 pieces_in_block(u64 blk, u64 begin, u64 end) {
  u32 pieces = 0xFFFF;
  u64 first = blk << KV_MEM_BLOCK_SHIFT;
  if (begin > first) pieces = (0xFFFFu << ((begin >> 16) & 0xF)) & 0xFFFF;
  if (end < first + KV_MEM_BLOCK_LEN) pieces &= 0xFFFFu >> (15 - ((end >> 16) & 0xF));
  return u16(pieces);
}

}  // namespace

bool kv_guest_memory_c::attachRangeHandlers(void* owner, mem_read_fn read, mem_write_fn write,
                                            mem_direct_fn direct, u64 begin, u64 end) {
  if (end < begin || !read || !write) return false;
  if (!range_handler_table) return false;
  KV_LOG_INFO(&log, "Register memory access handlers: 0x%012" FMT_X64 " - 0x%012" FMT_X64, begin, end);
  u64 first_blk = begin >> KV_MEM_BLOCK_SHIFT;
  u64 last_blk = end >> KV_MEM_BLOCK_SHIFT;
  if (last_blk >= KV_MEM_HANDLER_BLOCKS) {
    KV_LOG_ERROR(&log, "Register failed: range beyond the physical address space");
    return false;
  }
  for (u64 b = first_blk; b <= last_blk; b++) {
    u16 pieces = pieces_in_block(b, begin, end);
    mem_range_handler_t* head = range_handler_table[b];
    if (head && (head->piece_map & pieces)) {
      KV_LOG_ERROR(&log, "Register failed: overlapping memory handlers!");
      // Take back what this call added, so a refused claim leaves no trace: the records
      // of the earlier blocks are their lists' heads.
      for (u64 r = first_blk; r < b; r++) {
        mem_range_handler_t* added = range_handler_table[r];
        range_handler_table[r] = added->next;
        delete added;
      }
      return false;
    }
    mem_range_handler_t* h = new mem_range_handler_t;
    h->next = head;
    h->owner = owner;
    h->begin = begin;
    h->end = end;
    h->piece_map = u16(pieces | (head ? head->piece_map : 0));
    h->read = read;
    h->write = write;
    h->direct = direct;
    range_handler_table[b] = h;
  }
  return true;
}

// Each record's map is its own pieces joined with those of every older record, so the
// head again covers exactly the pieces still in use.
void kv_guest_memory_c::recompute_piece_maps(u64 blk) {
  mem_range_handler_t* list = range_handler_table[blk];
  // Reverse, accumulate from the oldest, reverse back.
  mem_range_handler_t* rev = nullptr;
  while (list) {
    mem_range_handler_t* next = list->next;
    list->next = rev;
    rev = list;
    list = next;
  }
  u16 acc = 0;
  mem_range_handler_t* fwd = nullptr;
  while (rev) {
    mem_range_handler_t* next = rev->next;
    acc |= pieces_in_block(blk, rev->begin, rev->end);
    rev->piece_map = acc;
    rev->next = fwd;
    fwd = rev;
    rev = next;
  }
  range_handler_table[blk] = fwd;
}

bool kv_guest_memory_c::detachRangeHandlers(void* owner, u64 begin, u64 end) {
  KV_LOG_INFO(&log, "Memory access handlers unregistered: 0x%012" FMT_X64 " - 0x%012" FMT_X64, begin, end);
  if (!range_handler_table || end < begin || (begin >> KV_MEM_BLOCK_SHIFT) >= KV_MEM_HANDLER_BLOCKS)
    return false;
  u64 last_blk = end >> KV_MEM_BLOCK_SHIFT;
  if (last_blk >= KV_MEM_HANDLER_BLOCKS) last_blk = KV_MEM_HANDLER_BLOCKS - 1;
  bool all_found = true;
  for (u64 b = begin >> KV_MEM_BLOCK_SHIFT; b <= last_blk; b++) {
    mem_range_handler_t** link = &range_handler_table[b];
    while (*link && !((*link)->owner == owner && (*link)->begin == begin && (*link)->end == end))
      link = &(*link)->next;
    if (!*link) {
      all_found = false;
      continue;
    }
    mem_range_handler_t* gone = *link;
    *link = gone->next;
    delete gone;
    recompute_piece_maps(b);
  }
  return all_found;
}
