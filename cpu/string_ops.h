// What the memory-string and port-string bodies share: the index registers by address
// size, and (kelvo) the bounds of a fast step.
#pragma once

#include "cpu/cpu.h"
#include "cpu/cpu_services.h"

namespace kv_string {

// rSI or rDI as an offset at address size A (16, 32 or 64).
template <unsigned A>
inline kv_address_t index(const kv_processor_c* cpu, unsigned r) {
  if constexpr (A == 16)
    return u16(cpu->gen_reg[r]);
  else if constexpr (A == 32)
    return u32(cpu->gen_reg[r]);
  else
    return kv_address_t(cpu->gen_reg[r]);
}

// Moves rSI or rDI by n elements of `size` bytes in the direction of DF, wrapping at the
// address size: SI and DI keep bits 16 and up, ESI and EDI clear the upper halves.
template <unsigned A>
inline void advance(kv_processor_c* cpu, unsigned r, unsigned size, u32 n = 1) {
  kv_reg_t d = kv_reg_t(size) * n;
  if (cpu->EFLAGS & KV_EFLAGS_DF) d = kv_reg_t(0) - d;
  if constexpr (A == 16)
    cpu->set_reg16(r, u16(cpu->gen_reg[r] + d));
  else if constexpr (A == 32)
    cpu->set_reg32(r, u32(cpu->gen_reg[r] + d));
  else
    cpu->gen_reg[r] += d;
}

// After a run with a 32-bit address size the named registers keep only their low halves
// (also when the count was 0); there are no upper halves without long mode.
inline void clear_upper(kv_processor_c* cpu, unsigned r) {
#if KV_SUPPORT_X86_64
  cpu->gen_reg[r] = u32(cpu->gen_reg[r]);
#else
  (void)cpu;
  (void)r;
#endif
}

// The run's accumulator: AL, AX, EAX (the upper half of RAX cleared) or RAX.
template <typename T>
inline void set_accumulator(kv_processor_c* cpu, T v) {
  if constexpr (sizeof(T) == 1)
    cpu->gen_reg[KV_EAX] = (cpu->gen_reg[KV_EAX] & ~kv_reg_t(0xFF)) | v;
  else if constexpr (sizeof(T) == 2)
    cpu->set_reg16(KV_EAX, v);
  else if constexpr (sizeof(T) == 4)
    cpu->set_reg32(KV_EAX, v);
  else
    cpu->gen_reg[KV_EAX] = kv_reg_t(v);
}

#if KV_HANDLER_CHAINING

// One side of a fast step: `size`-byte elements from offset `off` of a segment in the
// direction of DF. Answers how many elements stay inside both the segment (its limit
// above, offset 0 below) and the 4 KB page of the first element's linear address, with
// the linear address in *laddr; 0 when the segment has no fast bit for the access or
// the first element is not inside. Bounding by the offsets as well as by the page keeps
// a segment whose base is not page-aligned from being run past its limit, so a fast run
// stops exactly where the element path would fault.
inline u32 fast_fit(const kv_processor_c* cpu, unsigned seg, u32 off, unsigned size, u32 fast_bit,
                    u32* laddr) {
  const seg_descriptor_t& c = cpu->sregs[seg].cache;
  if (!(c.valid & fast_bit)) return 0;
  const u32 limit = c.u.segment.limit_scaled;
  if (off > limit || limit - off < size - 1) return 0;
  const u32 lin = u32(c.u.segment.base) + off;
  // The alignment check sees every element at the same alignment as the first.
  if (cpu->alignment_check_mask && size > 1 && (lin & (size - 1))) return 0;
  const u32 o = lin & 0xFFF;
  u64 page_fit, seg_fit;
  if (cpu->EFLAGS & KV_EFLAGS_DF) {
    if (o + size > 0x1000) return 0;
    page_fit = o / size + 1;
    seg_fit = off / size + 1;
  } else {
    page_fit = (0x1000 - o) / size;
    seg_fit = (u64(limit) - off + 1) / size;
  }
  *laddr = lin;
  return u32(page_fit < seg_fit ? page_fit : seg_fit);
}

// The elements a fast step may take: the ticks left before the next timer event, less
// the instructions the clock has not been advanced for yet, so no timer is passed.
inline u32 fast_budget(const kv_processor_c* cpu) {
  u64 pending = cpu->exact_icount() - cpu->icount_last_sync;
  u32 left = ticks_to_next_event();
  return pending >= left ? 0 : u32(left - pending);
}

// The end of a fast step of n elements: the n - 1 beyond the one the driver counts are
// charged to the clock and taken off ECX (the driver subtracts the last one).
inline void fast_finish(kv_processor_c* cpu, u32 n) {
  if (n > 1) {
    tick_n(n - 1);
    cpu->link_deadline = 0;  // the clock moved on without icount: links ask it again
  }
  cpu->set_reg32(KV_ECX, cpu->get_reg32(KV_ECX) - (n - 1));
}

#endif

}  // namespace kv_string
