// The value kernels of the bit-manipulation extensions (BMI1, BMI2, TBM), apart from the
// processor: each takes and returns w-bit values in u64 words with the upper bits clear.
// The handlers in cpu/bmi.cc wrap them with the register file and the flags.
#pragma once

#include "framework/types.h"

namespace kv_bmi {

template <unsigned W>
constexpr u64 width_mask() {
  return W == 64 ? ~u64(0) : (u64(1) << W) - 1;
}

// The field of e that a BEXTR control selects: start in bits 0-7, length in bits 8-15;
// the higher control bits play no part.
template <unsigned W>
constexpr u64 bextr(u64 e, u64 control) {
  const unsigned start = unsigned(control & 0xFF), length = unsigned((control >> 8) & 0xFF);
  if (length == 0 || start >= W) return 0;
  u64 r = (e & width_mask<W>()) >> start;
  if (length < W) r &= (u64(1) << length) - 1;
  return r;
}

// e with bit n and the bits above it cleared; e itself when n is the width or more.
template <unsigned W>
constexpr u64 bzhi(u64 e, unsigned n) {
  return n >= W ? e & width_mask<W>() : e & ((u64(1) << n) - 1);
}

// The bits of src at the set positions of mask, packed from bit 0.
constexpr u64 pext(u64 src, u64 mask) {
  u64 r = 0, out = 1;
  for (u64 bit = 1; mask; bit <<= 1) {
    if (mask & bit) {
      if (src & bit) r |= out;
      out <<= 1;
      mask &= ~bit;
    }
  }
  return r;
}

// The low bits of src deposited, in order, at the set positions of mask.
constexpr u64 pdep(u64 src, u64 mask) {
  u64 r = 0, in = 1;
  for (u64 bit = 1; mask; bit <<= 1) {
    if (mask & bit) {
      if (src & in) r |= bit;
      in <<= 1;
      mask &= ~bit;
    }
  }
  return r;
}

// The one-operand forms: BMI1's lowest-set-bit operations and TBM's fill and mask ones.
enum unary_op {
  BLSI,
  BLSMSK,
  BLSR,  // BMI1
  BLCFILL,
  BLCI,
  BLCIC,
  BLCMSK,
  BLCS,
  T1MSKC,
  BLSFILL,
  BLSIC,
  TZMSK  // TBM
};

template <unsigned W>
constexpr u64 unary(unary_op op, u64 e) {
  const u64 up = e + 1, down = e - 1;
  u64 r = 0;
  switch (op) {
    case BLSI: r = e & (0 - e); break;
    case BLSMSK: r = e ^ down; break;
    case BLSR: r = e & down; break;
    case BLCFILL: r = e & up; break;
    case BLCI: r = e | ~up; break;
    case BLCIC: r = ~e & up; break;
    case BLCMSK: r = e ^ up; break;
    case BLCS: r = e | up; break;
    case T1MSKC: r = ~e | up; break;
    case BLSFILL: r = e | down; break;
    case BLSIC: r = ~e | down; break;
    case TZMSK: r = ~e & down; break;
  }
  return r & width_mask<W>();
}

// CF of a one-operand form: BLSI sets it for a nonzero source, the other decrementing
// forms for a zero one, the incrementing TBM forms for an all-ones one.
template <unsigned W>
constexpr bool unary_cf(unary_op op, u64 e) {
  switch (op) {
    case BLSI: return e != 0;
    case BLSMSK:
    case BLSR:
    case BLSFILL:
    case BLSIC:
    case TZMSK: return e == 0;
    default: return e == width_mask<W>();
  }
}

// BMI1's forms keep PF; TBM's take it from the result.
constexpr bool keeps_pf(unary_op op) { return op <= BLSR; }

}  // namespace kv_bmi
