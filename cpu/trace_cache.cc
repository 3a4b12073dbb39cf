// The trace cache: building traces, page-crossing instructions and invalidation by writes.
#include "cpu/trace_cache.h"

#include <cstdlib>
#include <cstring>

#include "cpu/fused.h"

u32* page_write_stamps = nullptr;
unsigned kv_cpu_quantum = 16;
unsigned kv_turns_end_at_gates = 0;

void kv_init_page_write_stamps() {
  if (!page_write_stamps) {
    page_write_stamps = static_cast<u32*>(std::calloc(KV_WRITE_STAMP_PAGES, sizeof(u32)));
    KV_RT_ASSERT(page_write_stamps != nullptr);
  }
}

// The chunks of the page at paddr that now hold translated code. A page that held none
// is marked so in every CPU's TLB and stack windows, whose stores did not look at them.
static void mark_code(u64 paddr, u32 chunks) {
  u32& stamp = page_write_stamp(paddr);
  const bool had_code = stamp != 0;
  stamp |= chunks;
  if (had_code) return;
  for (unsigned c = 0; c < kv_cpu_count; c++)
    if (kv_cpu_table[c]) kv_cpu_table[c]->note_page_holds_code(paddr);
}

void kv_processor_c::note_page_holds_code(u64 paddr) {
  if (((stack_page_paddr ^ paddr) >> 12) == 0) stack_window_size = 0;
  for (auto& w : stack_window_alt)
    if (((w.paddr ^ paddr) >> 12) == 0) w.size = 0;
  for (auto& w : data_window)
    if (((w.paddr ^ paddr) >> 12) == 0) w.size = 0;
  for (tlb_entry_t& e : TLB)
    if (((e.ppf ^ paddr) >> 12) == 0) kv_tlb_set_fast_tags(e);
}

static void empty_cache(kv_trace_cache_t* tc) {
  for (u32 k = 0; k < KV_TRACE_HASH_SLOTS; k++) {
    tc->hash[k].paddr = KV_INVALID_PADDR;
    tc->hash[k].chunk_mask = 0;
  }
  for (u32 k = 0; k < KV_TRACE_RING_SLOTS; k++) {
    tc->split[k].paddr = KV_INVALID_PADDR;
    tc->split[k].entry = nullptr;
    tc->victim[k].entry.paddr = KV_INVALID_PADDR;
    tc->victim[k].entry.chunk_mask = 0;
  }
  tc->split_next = tc->victim_next = 0;
  tc->next_free = 0;
}

void kv_processor_c::ensure_trace_cache() {
  if (trace_cache) return;
  kv_init_page_write_stamps();
  // About 38 MB per CPU: allocated on first use, never inside the CPU object.
  trace_cache = static_cast<kv_trace_cache_t*>(std::malloc(sizeof(kv_trace_cache_t)));
  KV_RT_ASSERT(trace_cache != nullptr);
  empty_cache(trace_cache);
  trace_cache->several_cpus = kv_cpu_count > 1;
  trace_cache->max_decoded = kv_cpu_count <= 1 ? KV_MAX_TRACE_LENGTH : kv_cpu_quantum;
  if (trace_cache->max_decoded < 1 || trace_cache->max_decoded > KV_MAX_TRACE_LENGTH)
    trace_cache->max_decoded = KV_MAX_TRACE_LENGTH;
}

void kv_processor_c::flush_trace_cache() {
  if (trace_cache) empty_cache(trace_cache);
  trace_epoch++;
  lookup_epoch++;
}

void kv_processor_c::set_fetch_mode_mask(u32 mask) {
  if (mask != fetch_mode_mask) {
    fetch_mode_mask = mask;
    trace_epoch++;
    lookup_epoch++;
  }
}

trace_entry_t* kv_processor_c::find_cached_trace(u64 paddr) {
  if (trace_entry_t* e = kv_trace_probe(this, paddr)) return e;
  kv_trace_cache_t* tc = trace_cache;
  for (u32 k = 0; k < KV_TRACE_RING_SLOTS; k++) {
    kv_victim_t& v = tc->victim[k];
    if (v.entry.paddr == paddr && v.fetch_mode == fetch_mode_mask) return &v.entry;
  }
  return nullptr;
}

// The page-split slot that ties a page-crossing trace in `slot` to its second page.
static kv_page_split_t* split_slot_of(kv_trace_cache_t* tc, const trace_entry_t* slot) {
  for (u32 k = 0; k < KV_TRACE_RING_SLOTS; k++)
    if (tc->split[k].entry == slot && tc->split[k].paddr != KV_INVALID_PADDR) return &tc->split[k];
  return nullptr;
}

static inline u32 chunk_bit(u32 offset) { return 1u << ((offset & 0xFFF) >> 7); }

// The record after a trace's last instruction. kelvo counts it in the trace: it chains
// on to the next trace. kelvodbg does not: its quiet loop runs records without a bound
// until one raises an event, and this one raises the trace's end.
static void put_end_record(kv_decoded_insn_t* end) {
  std::memset(end, 0, sizeof(*end));
  end->execute1 = &kv_processor_c::end_of_trace;
#if KV_HANDLER_CHAINING
  end->ia_opcode = KV_INSERTED_OPCODE;
#endif
}

// The end record after the slot's records: in the trace, or in the pool just past it.
static void close_trace(kv_trace_cache_t* tc, trace_entry_t* slot) {
  put_end_record(slot->first + slot->tlen);
#if KV_HANDLER_CHAINING
  (void)tc;
  slot->tlen++;
#else
  tc->next_free++;
#endif
}

#if KV_HANDLER_CHAINING
// The records' end offsets once the trace is whole: records joined from another trace
// count from this one's start, not from their own.
static void set_end_offsets(kv_decoded_insn_t* first, u32 tlen) {
  u32 offset = 0;
  for (u32 k = 0; k < tlen; k++) {
    offset += first[k].ilen;
    first[k].end_offset = u16(offset);
  }
}
#endif

trace_entry_t* kv_processor_c::build_trace(u64 paddr) {
  if (KV_UNLIKELY(device_code && fetch_window_host == device_code->page)) return build_device_trace();
  ensure_trace_cache();
  lookup_epoch++;
  kv_trace_cache_t* tc = trace_cache;
  trace_entry_t* slot = &tc->hash[(paddr & (KV_TRACE_HASH_SLOTS - 1)) ^ fetch_mode_mask];

  // The trace in the slot moves to the victim ring, its records stay where they are. A
  // page-crossing trace is dropped instead: only the hash slot is tied to its second
  // page, so as a victim it would escape writes to that page.
  if (slot->paddr != KV_INVALID_PADDR) {
    if (kv_page_split_t* s = split_slot_of(tc, slot)) {
      s->paddr = KV_INVALID_PADDR;
      s->entry = nullptr;
    } else {
      kv_victim_t& v = tc->victim[tc->victim_next];
      v.fetch_mode = fetch_mode_mask;
      v.entry = *slot;
      tc->victim_next = (tc->victim_next + 1) % KV_TRACE_RING_SLOTS;
    }
  }
  if (tc->next_free + KV_MAX_TRACE_LENGTH + 1 > KV_TRACE_POOL_RECORDS) {
    flush_trace_cache();
  }

  slot->paddr = paddr;
  slot->chunk_mask = 0;
  slot->tlen = 0;
  slot->first = &tc->pool[tc->next_free];

  u32 offset = u32(fetch_window_bias + u64(RIP()));
  const u8* bytes = fetch_window_host + offset;
  u32 left = fetch_window_size - offset;
  u32 running = 0;
  u32 decoded = 0;
  for (;;) {
    kv_decoded_insn_t* i = slot->first + slot->tlen;
    int rc = fetchdecode(bytes, i, left);
    if (rc < 0) {
      if (slot->tlen == 0) {
        // The first instruction crosses the page: gather it with boundaryFetch. The slot
        // is invalid while that can fault, so a fault leaves nothing half-built.
        slot->paddr = ~paddr;
        slot->tlen = 1;
        boundaryFetch(bytes, left, i);
        slot->paddr = paddr;
        slot->chunk_mask = 0x80000000u;
        mark_code(paddr, 0x80000000u);
        u64 second = fetch_window_paddr;
        mark_code(second, 1u);
        close_trace(tc, slot);
#if KV_HANDLER_CHAINING
        set_end_offsets(slot->first, slot->tlen);
#endif
        tc->next_free += slot->tlen;
        kv_page_split_t& s = tc->split[tc->split_next];
        if (s.paddr != KV_INVALID_PADDR && s.entry && s.entry != slot) s.entry->paddr = KV_INVALID_PADDR;
        s.paddr = second;
        s.entry = slot;
        tc->split_next = (tc->split_next + 1) % KV_TRACE_RING_SLOTS;
        return slot;
      }
      break;  // finish without the incomplete instruction
    }
    if (rc == 2 && tc->several_cpus) {
      // The gate and the instruction go together: where both do not fit, the next trace
      // starts with them.
      if (slot->tlen && decoded + 2 > tc->max_decoded) break;
      i[1] = i[0];
      std::memset(i, 0, sizeof(*i));
      i->execute1 = &kv_processor_c::lock_gate;
#if KV_HANDLER_CHAINING
      i->ia_opcode = KV_INSERTED_OPCODE;
#endif
      slot->tlen++;
      decoded++;
      i++;
    }
    slot->tlen++;
    decoded++;
    running |= chunk_bit(offset) | chunk_bit(offset + i->ilen - 1);
    offset += i->ilen;
    bytes += i->ilen;
    left -= i->ilen;
    if (rc == 1 || left == 0) break;
    if (left > 14 && !tc->several_cpus) {
      // Join an already cached trace that starts right after this instruction.
      trace_entry_t* next = find_cached_trace(paddr + (offset - u32(fetch_window_bias + u64(RIP()))));
      if (next && next != slot) {
#if KV_HANDLER_CHAINING
        // The cached trace brings its own end record; it must fit whole.
        u32 n = slot->tlen + next->tlen <= KV_MAX_TRACE_LENGTH ? next->tlen : 0;
#else
        u32 n = next->tlen;
        if (slot->tlen + n > KV_MAX_TRACE_LENGTH) n = KV_MAX_TRACE_LENGTH - slot->tlen;
#endif
        if (n) {
          std::memcpy(slot->first + slot->tlen, next->first, n * sizeof(kv_decoded_insn_t));
          slot->tlen += n;
          KV_ASSERT(slot->tlen <= KV_MAX_TRACE_LENGTH);
          running |= next->chunk_mask;
#if KV_HANDLER_CHAINING
          kv_unpair_records(slot->first + slot->tlen - n, n);
          kv_fuse_records(slot->first, slot->tlen);
          set_end_offsets(slot->first, slot->tlen);
#endif
#if !KV_HANDLER_CHAINING
          close_trace(tc, slot);
#endif
          slot->chunk_mask |= running;
          mark_code(paddr, slot->chunk_mask);
          tc->next_free += slot->tlen;
          return slot;
        }
      }
    }
    if (decoded >= tc->max_decoded) break;
  }
  close_trace(tc, slot);
#if KV_HANDLER_CHAINING
  kv_fuse_records(slot->first, slot->tlen);
  set_end_offsets(slot->first, slot->tlen);
#endif
  slot->chunk_mask |= running;
  mark_code(paddr, slot->chunk_mask);
  tc->next_free += slot->tlen;
  return slot;
}

// ---- Code in device memory

// The bytes are read when a trace is built from them (build_device_trace, and the second
// page of an instruction that crosses into device memory, boundaryFetch), never before.
const u8* kv_processor_c::device_code_window() {
  if (!device_code) device_code = new kv_device_code_t();
  return device_code->page;
}

// The bytes from `offset` that one instruction may take, read as the bus moves them: in
// aligned dwords, through the device's read path (or all ones where nothing answers).
void kv_processor_c::read_device_code(u32 offset) {
  u32 end = (offset + 15 + 3) & ~3u;
  if (end > 4096) end = 4096;
  for (u32 at = offset & ~3u; at < end; at += 4)
    read_physical_routed(fetch_window_paddr + at, 4, device_code->page + at);
}

// One instruction at RIP, from bytes read now, in a trace of its own that no lookup
// finds: code in device memory is never kept, since the device may change it at any time
// without a write the CPU sees.
trace_entry_t* kv_processor_c::build_device_trace() {
  kv_device_code_t* dc = device_code;
  const u32 offset = u32(fetch_window_bias + u64(RIP()));
  read_device_code(offset);
  trace_entry_t* e = &dc->entry;
  kv_decoded_insn_t* i = dc->records;
  e->paddr = KV_INVALID_PADDR;
  e->chunk_mask = 0;
  e->first = i;
  e->tlen = 1;
  const u8* bytes = dc->page + offset;
  const u32 left = fetch_window_size - offset;
  if (fetchdecode(bytes, i, left) < 0) boundaryFetch(bytes, left, i);
  put_end_record(i + 1);
#if KV_HANDLER_CHAINING
  e->tlen = 2;
  set_end_offsets(e->first, e->tlen);
#endif
  return e;
}

void kv_processor_c::boundaryFetch(const u8* bytes, unsigned remaining_in_page, kv_decoded_insn_t* i) {
  if (remaining_in_page >= 15) {
    log.log_error("boundaryFetch #GP(0): too many instruction prefixes");
    exception(13, 0);
  }
  u8 buf[32];
  std::memcpy(buf, bytes, remaining_in_page);
  RIP() += remaining_in_page;
  prefetch();
  if (device_code && fetch_window_host == device_code->page) read_device_code(u32(fetch_window_bias + u64(RIP())));
  unsigned more = 15;
  if (fetch_window_size < 15) {
    more = fetch_window_size;
    KV_LOG_DEBUG(&log, "boundaryFetch: small window size after prefetch=%d bytes, remainingInPage=%d bytes",
                 int(fetch_window_size), int(remaining_in_page));
  }
  std::memcpy(buf + remaining_in_page, fetch_window_host, more);
  int rc = fetchdecode(buf, i, remaining_in_page + more);
  if (rc < 0) {
    log.log_error("boundaryFetch #GP(0): failed to complete instruction decoding");
    exception(13, 0);
  }
  RIP() = prev_rip;
}

void kv_processor_c::invalidate_traces_in_page(u64 paddr, u32 mask) {
  async_event |= KV_ASYNC_END_TRACE;
  trace_epoch++;
  lookup_epoch++;
  kv_trace_cache_t* tc = trace_cache;
  if (!tc) return;
  const u64 page = (paddr >> 12) & 0xFFFFF;
  auto same_page = [page](u64 a) { return ((a >> 12) & 0xFFFFF) == page; };
  if (mask & 1) {
    for (u32 k = 0; k < KV_TRACE_RING_SLOTS; k++) {
      kv_page_split_t& s = tc->split[k];
      if (s.paddr != KV_INVALID_PADDR && same_page(s.paddr)) {
        if (s.entry) s.entry->paddr = KV_INVALID_PADDR;
        s.paddr = KV_INVALID_PADDR;
        s.entry = nullptr;
      }
    }
  }
  for (u32 k = 0; k < KV_TRACE_RING_SLOTS; k++) {
    trace_entry_t& e = tc->victim[k].entry;
    if (e.paddr != KV_INVALID_PADDR && same_page(e.paddr) && (e.chunk_mask & mask))
      e.paddr = KV_INVALID_PADDR;
  }
  // A trace's hash slot is in the group of 128 slots of the chunk where it starts (the
  // mode bits move it within the group), and its bytes reach at most kChunkReach chunks
  // further: only the groups of the chunks up to that far before a written one can hold
  // a trace that the write touches.
  constexpr u32 kChunkReach = (KV_MAX_TRACE_LENGTH * 15 + 127) / 128;
  static_assert(KV_TRACE_HASH_SLOTS >= 0x1000 * 32 / 128 && (KV_FETCH_MODE_AVX << 1) <= 128,
                "a page's chunks each have a group of 128 hash slots");
  u32 groups = mask;
  for (u32 k = 1; k <= kChunkReach; k++) groups |= mask >> k;
  trace_entry_t* base = &tc->hash[paddr & 0x3F000];
  for (; groups; groups &= groups - 1) {
    trace_entry_t* group = base + u32(__builtin_ctz(groups)) * 128;
    for (u32 k = 0; k < 128; k++) {
      trace_entry_t& e = group[k];
      if (e.paddr != KV_INVALID_PADDR && same_page(e.paddr) && (e.chunk_mask & mask))
        e.paddr = KV_INVALID_PADDR;
    }
  }
}

void invalidate_traces_on_write(u64 paddr, u32 mask) {
  for (unsigned c = 0; c < kv_cpu_count; c++)
    if (kv_cpu_table[c]) kv_cpu_table[c]->invalidate_traces_in_page(paddr, mask);
}

void flush_all_trace_caches() {
  for (unsigned c = 0; c < kv_cpu_count; c++) {
    kv_processor_c* cpu = kv_cpu_table[c];
    if (!cpu) continue;
    cpu->flush_trace_cache();
    cpu->async_event |= KV_ASYNC_END_TRACE;
  }
  if (page_write_stamps) std::memset(page_write_stamps, 0, KV_WRITE_STAMP_PAGES * sizeof(u32));
}
