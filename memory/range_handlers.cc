// Guest memory: device memory-range handlers.
//
// Each 1 MB block keeps a list of the ranges claimed in it, newest first. Claims are
// made in 4 KB pages, the granularity at which a firmware places PCI windows (two cards'
// registers may sit 4 KB apart in one 64 KB block) and at which the CPU's TLB maps host
// pointers: a new claim is refused when it shares a page with any range of the block.
#include "memory/guest_memory.h"

namespace {

// Whether [begin, end] and the claimed range `h` share a 4 KB page.
bool shares_a_page(const mem_range_handler_t* h, u64 begin, u64 end) {
  return (begin >> 12) <= (h->end >> 12) && (h->begin >> 12) <= (end >> 12);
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
    mem_range_handler_t* head = range_handler_table[b];
    bool taken = false;
    for (const mem_range_handler_t* h = head; h && !taken; h = h->next) taken = shares_a_page(h, begin, end);
    if (taken) {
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
    h->read = read;
    h->write = write;
    h->direct = direct;
    range_handler_table[b] = h;
  }
  return true;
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
  }
  return all_found;
}
