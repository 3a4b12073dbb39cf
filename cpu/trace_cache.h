// The trace cache: decoded runs of instructions keyed by physical address.
//
// Each CPU keeps a hash of 0x40000 trace slots over a pool of 0x90000 decoded records,
// a ring of 8 victim slots for traces pushed out of the hash, and a ring of 8 page-split
// slots that tie a page-crossing instruction to its second page. A global table of page
// write stamps (one bit per 128-byte chunk that holds decoded code) lets every physical
// write find out with one load whether it has to invalidate anything.
#pragma once

#include "cpu/cpu.h"

enum : u32 {
  KV_TRACE_HASH_SLOTS = 0x40000,
  KV_TRACE_POOL_RECORDS = 0x90000,
  KV_MAX_TRACE_LENGTH = 32,
  KV_TRACE_RING_SLOTS = 8,
  KV_WRITE_STAMP_PAGES = 0x100000
};

struct trace_entry_t {
  u64 paddr;       // physical address of the first instruction; all ones = invalid
  u32 chunk_mask;  // one bit per 128-byte chunk of the page the trace's bytes touch
  u32 tlen;        // records in the trace
  kv_decoded_insn_t* first;
};

struct kv_page_split_t {
  u64 paddr;             // second page of a page-crossing trace; all ones = empty
  trace_entry_t* entry;  // its hash slot
};

// Code run from device memory: the bytes read at RIP into an image of the page, and the
// trace of one instruction (and, in kelvo, its end record) decoded from them.
struct kv_device_code_t {
  u8 page[4096];
  trace_entry_t entry;
  kv_decoded_insn_t records[2];
};

struct kv_victim_t {
  u32 fetch_mode;
  trace_entry_t entry;
};

struct kv_trace_cache_t {
  trace_entry_t hash[KV_TRACE_HASH_SLOTS];
  kv_decoded_insn_t pool[KV_TRACE_POOL_RECORDS];
  u32 next_free;
  kv_page_split_t split[KV_TRACE_RING_SLOTS];
  u32 split_next;
  kv_victim_t victim[KV_TRACE_RING_SLOTS];
  u32 victim_next;
  u32 max_decoded;  // instructions decoded into one trace (32, or the quantum with SMP)
  // A CPU among several: a trace holds no more than the quantum, so it never takes in a
  // cached one, and in kelvo a gate record goes before each locked instruction (the
  // gates count towards the quantum).
  bool several_cpus;
};

constexpr u64 KV_INVALID_PADDR = ~u64(0);

// One u32 per 4 KB page of a 32-bit physical space (higher address bits are ignored).
extern u32* page_write_stamps;
inline u32& page_write_stamp(u64 paddr) { return page_write_stamps[(paddr >> 12) & 0xFFFFF]; }

// Allocates and zeroes the stamp table once (idempotent); the process exit releases it.
void kv_init_page_write_stamps();

// Drops the traces of every CPU decoded from the 128-byte chunks of `mask` in the page of
// `paddr`. The caller has seen a bit of `mask` in the page's stamp and clears those bits
// afterwards.
void invalidate_traces_on_write(u64 paddr, u32 mask);
// Empties the trace caches of all CPUs and zeroes the write stamps.
void flush_all_trace_caches();

// Every physical write path calls this for the written range [paddr, paddr + len) within
// one page. It costs one load unless the page holds decoded code.
inline void kv_note_code_write(u64 paddr, unsigned len) {
  u32 off = u32(paddr & 0xFFF);
  u32 last = off + (len ? len - 1 : 0);
  if (last > 0xFFF) last = 0xFFF;
  // Every chunk from the first written byte to the last: a DMA transfer of a sector can
  // cover chunks between the two ends.
  u32 mask = u32((u64(2) << (last >> 7)) - (u64(1) << (off >> 7)));
  u32& stamp = page_write_stamp(paddr);
  if (KV_UNLIKELY(stamp & mask)) {
    invalidate_traces_on_write(paddr, mask);
    stamp &= ~mask;
  }
}

// The instruction limit of a trace, fixed at the first trace build of the run.
extern unsigned kv_cpu_quantum;
// kelvodbg: nonzero while the machine's own loop runs the CPUs in turns, where a gate
// before a locked instruction may end a turn early. A run the debugger asks for (a
// step of one CPU among several) goes as far as it was asked.
extern unsigned kv_turns_end_at_gates;

// The inline part of a lookup: one probe of the hash.
inline trace_entry_t* kv_trace_probe(kv_processor_c* cpu, u64 paddr) {
  trace_entry_t* e = &cpu->trace_cache->hash[(paddr & (KV_TRACE_HASH_SLOTS - 1)) ^ cpu->fetch_mode_mask];
  return e->paddr == paddr ? e : nullptr;
}
