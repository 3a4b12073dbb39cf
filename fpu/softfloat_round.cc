// Rounding and packing for every format, normalisation of denormals, NaN selection and
// the wide-integer primitives that the operations end in.
#include "fpu/softfloat_bits.h"

namespace {

// Drops one from 8 for each significant bit, so 0 gives 8, 1 gives 7 and 0x80 gives 0.
constexpr u32 leading_zeros8(u32 i) {
  u32 n = 8;
  while (i) {
    --n;
    i >>= 1;
  }
  return n;
}

struct leading_zero_array {
  u32 v[256];
  constexpr leading_zero_array() : v() {
    for (u32 i = 0; i < 256; ++i) v[i] = leading_zeros8(i);
  }
};
constexpr leading_zero_array kLeadingZeros;

}  // namespace

// The entries are read back from the compile-time array, so the table is a constant and needs no
// start-up code. Entry 0 holds 8, which lets a byte-wise count go on to the next byte.
const u32 leading_zero_table[256] = {
#define KV_LZ4(i) kLeadingZeros.v[i], kLeadingZeros.v[i + 1], kLeadingZeros.v[i + 2], kLeadingZeros.v[i + 3]
#define KV_LZ16(i) KV_LZ4(i), KV_LZ4(i + 4), KV_LZ4(i + 8), KV_LZ4(i + 12)
#define KV_LZ64(i) KV_LZ16(i), KV_LZ16(i + 16), KV_LZ16(i + 32), KV_LZ16(i + 48)
    KV_LZ64(0), KV_LZ64(64), KV_LZ64(128), KV_LZ64(192)
#undef KV_LZ64
#undef KV_LZ16
#undef KV_LZ4
};

namespace kv_sf {

// Half, single and double share one scheme: leading 1 at bit width-2, the low
// round_bits bits rounded away, the exponent passed one below the biased exponent.
template <class F>
typename F::bits round_pack(int sign, int exp, typename F::bits sig_in, fp_control_t& ctl) {
  using bits = typename F::bits;
  using fl = fields<F>;
  constexpr u64 round_mask = ((u64)1 << F::round_bits) - 1;
  constexpr u64 half_inc = (u64)1 << (F::round_bits - 1);
  constexpr u64 carry = (u64)1 << (F::width - 1);
  const bool nearest = ctl.rounding == KV_ROUND_NEAREST;
  // Adding the whole mask carries into the kept bits as soon as one discarded bit is set, which is
  // rounding away from zero. Adding half carries only from the midpoint upwards, and adding 0
  // truncates.
  u64 inc = nearest ? half_inc : (round_increments(ctl.rounding, sign) ? round_mask : 0);
  u64 sig = sig_in;

  // The unsigned compare sends negative exponents here as well, so ordinary results pay for a
  // single test.
  if ((unsigned)exp >= (unsigned)F::overflow_exp) {
    // At the top exponent only a rounding carry out of the significand overflows; without the
    // carry the value is still finite.
    if (exp > F::overflow_exp || (exp == F::overflow_exp && sig + inc >= carry)) {
      ctl.flags |= KV_FPE_OVERFLOW;
      // A masked overflow counts as inexact even when no bits are discarded, because infinity or
      // the largest finite value replaces the result. An unmasked one is inexact only if discarded
      // bits were set.
      if ((sig & round_mask) || (ctl.masks & KV_FPE_OVERFLOW)) {
        ctl.flags |= KV_FPE_INEXACT;
        if (F::rounded_up && inc) ctl.flags |= KV_FPE_ROUNDED_UP;
      }
      return (bits)(fl::pack(sign, 0, 0) | (inc ? F::infinity : F::max_finite));
    }
    if (exp < 0) {
      if (exp == -1 && sig + inc >= carry) {
        // Rounds into the smallest normal: not tiny after rounding.
        sig = (sig >> 1) | (sig & 1);
        // Halving the significand pays for raising the exponent from -1 to 0. The rounding below
        // then carries into the leading-bit position, and the packing addition turns that into
        // exponent 1.
        exp = 0;
      } else {
        bool tiny_path = true;
        if (F::underflow_scale && !(ctl.masks & KV_FPE_UNDERFLOW)) {
          ctl.flags |= KV_FPE_UNDERFLOW;
          // An unmasked underflow is delivered with a re-biased exponent. If that brings it back
          // to 0 or above, the denormalising shift is skipped and the full significand is rounded
          // as usual.
          exp += F::underflow_scale;
          tiny_path = exp < 0;
          if (tiny_path) {
            // Beyond even the re-biased range: nothing is stored, and the processor judges
            // precision on the significand rounded at its own exponent.
            if (sig & round_mask) ctl.flags |= KV_FPE_INEXACT;
            return fl::pack(sign, 0, 0);
          }
        } else if (!F::underflow_scale && !(ctl.masks & KV_FPE_UNDERFLOW)) {
          // Half precision has no re-biased result: the same judgement.
          ctl.flags |= KV_FPE_UNDERFLOW;
          if (sig & round_mask) ctl.flags |= KV_FPE_INEXACT;
          return fl::pack(sign, 0, 0);
        }
        if (tiny_path) {
          // The shift folds the lost bits into the lowest bit, so a tie can still be told from a
          // value just above it and inexactness is not lost.
          sig = shift_right_jam64(sig, -exp);
          exp = 0;
          // Only a masked underflow gets this far, the unmasked cases having returned or been
          // re-biased above. Flushing reports inexact even for a denormal that would have been
          // exact.
          if (ctl.flush_to_zero) {
            ctl.flags |= KV_FPE_UNDERFLOW | KV_FPE_INEXACT;
            return fl::pack(sign, 0, 0);
          }
          if ((sig & round_mask) || !(ctl.masks & KV_FPE_UNDERFLOW)) ctl.flags |= KV_FPE_UNDERFLOW;
        }
      }
    }
  }
  u64 round_bits = sig & round_mask;
  u64 kept = (sig + inc) >> F::round_bits;
  // On a tie the half has already been added, so clearing the lowest bit picks the even neighbour:
  // 4.5 becomes 5 and then 4, while 5.5 becomes 6 and stays.
  if (nearest && round_bits == half_inc) kept &= ~(u64)1;
  if (round_bits) {
    ctl.flags |= KV_FPE_INEXACT;
    if (F::rounded_up && (kept << F::round_bits) > sig) ctl.flags |= KV_FPE_ROUNDED_UP;
  }
  if (kept == 0) exp = 0;
  // The parts are added, not ORed: the leading 1 of kept lands on the exponent field and supplies
  // the missing one, and a rounding carry moves into the exponent the same way. For single, exp
  // 126 with sig 0x40000000 gives 0x3F000000 + 0x800000 = 0x3F800000, which is 1.0. A denormal has
  // no leading 1 and keeps exponent 0.
  return (bits)(((u64)sign << (F::width - 1)) + ((u64)exp << F::frac_bits) + kept);
}

template u16 round_pack<half_format>(int, int, u16, fp_control_t&);
template u32 round_pack<single_format>(int, int, u32, fp_control_t&);
template u64 round_pack<double_format>(int, int, u64, fp_control_t&);

// Returns 0 to pick a and 1 to pick b. A lone NaN wins, and a quiet NaN beats a signalling one.
// Two of the same kind go by the larger significand, then by the positive sign; with equal signs
// too, b is taken.
int choose_nan(bool a_nan, bool a_snan, bool b_nan, bool b_snan, int sig_cmp, bool a_neg, bool b_neg) {
  if (!a_nan) return 1;
  if (!b_nan) return 0;
  if (a_snan != b_snan) return a_snan ? 1 : 0;
  if (sig_cmp > 0) return 0;
  if (sig_cmp < 0) return 1;
  return (!a_neg && b_neg) ? 0 : 1;
}

template <class F>
typename F::bits propagate_nan(typename F::bits a, typename F::bits b, fp_control_t& ctl) {
  using fl = fields<F>;
  bool a_nan = fl::is_nan(a), b_nan = fl::is_nan(b);
  bool a_snan = fl::is_snan(a), b_snan = fl::is_snan(b);
  if (a_snan || b_snan) ctl.flags |= KV_FPE_INVALID;
  typename F::bits qa = a | fl::quiet, qb = b | fl::quiet;
  // With nan_rule set the first operand wins whenever it is a NaN, whatever the significands or
  // the kind of the second.
  if (ctl.nan_rule) return a_nan ? qa : qb;
  typename F::bits fa = fl::frac(qa), fb = fl::frac(qb);
  int cmp = fa > fb ? 1 : (fa < fb ? -1 : 0);
  return choose_nan(a_nan, a_snan, b_nan, b_snan, cmp, fl::sign(a), fl::sign(b)) ? qb : qa;
}

template u32 propagate_nan<single_format>(u32, u32, fp_control_t&);
template u64 propagate_nan<double_format>(u64, u64, fp_control_t&);

// One rounding pass of the 80-bit format at the given precision.
static extended80_t round_extended_pass(u32 precision, int sign, s32 exp, u64 sig0, u64 sig1,
                                        fp_control_t& ctl) {
  const u32 mode = ctl.rounding;
  const bool nearest = mode == KV_ROUND_NEAREST;
  const bool directed_inc = round_increments(mode, sign);
  const u16 sign_word = (u16)(sign << 15);

  if (precision == 32 || precision == 64) {
    // Clearing 11 low bits leaves a 53-bit significand and clearing 40 leaves 24, while the
    // exponent keeps its full 15-bit range.
    const u64 round_mask = precision == 64 ? 0x7FFull : 0xFFFFFFFFFFull;
    const u64 half_inc = (round_mask + 1) >> 1;
    const u64 inc = nearest ? half_inc : (directed_inc ? round_mask : 0);
    // The low word lies wholly below the rounding position, so one sticky bit is enough to stand
    // for it.
    sig0 |= (sig1 != 0);
    u64 round_bits = sig0 & round_mask;
    // Subtracting 1 before the unsigned compare catches both exp <= 0 and exp >= 0x7FFE.
    if ((u32)(exp - 1) >= 0x7FFD) {
      if (exp > 0x7FFE || (exp == 0x7FFE && sig0 + inc < sig0)) goto overflow;
      if (exp <= 0) {
        // Tininess is judged after rounding: at exponent 0, a significand that carries out when
        // rounded reaches the smallest normal and is not tiny.
        bool tiny = exp < 0 || sig0 + inc >= sig0;
        sig0 = shift_right_jam64(sig0, 1 - exp);
        round_bits = sig0 & round_mask;
        // A masked underflow needs lost bits, but an unmasked one is raised for an exact nonzero
        // denormal too. round_pack_extended relies on this flag to decide on re-biasing.
        if (tiny && (round_bits || (!(ctl.masks & KV_FPE_UNDERFLOW) && sig0))) ctl.flags |= KV_FPE_UNDERFLOW;
        u64 before = sig0;
        sig0 += inc;
        // Rounding a denormal up can set bit 63, the explicit integer bit; the value is then the
        // smallest normal and needs exponent 1.
        exp = (sig0 >> 63) ? 1 : 0;
        u64 mask = round_mask;
        if (nearest && round_bits == half_inc) mask |= round_mask + 1;
        sig0 &= ~mask;
        if (round_bits) {
          ctl.flags |= KV_FPE_INEXACT;
          if (sig0 > before) ctl.flags |= KV_FPE_ROUNDED_UP;
        }
        return {sig0, (u16)(sign_word | exp)};
      }
    }
    u64 before = sig0;
    u64 mask = round_mask;
    if (nearest && round_bits == half_inc) mask |= round_mask + 1;
    sig0 += inc;
    // The sum wrapped past 64 bits, so the significand becomes 1.0 again with the exponent one
    // higher.
    bool carried = sig0 < inc;
    if (carried) {
      ++exp;
      sig0 = 0x8000000000000000ull;
    } else {
      sig0 &= ~mask;
    }
    if (round_bits) {
      ctl.flags |= KV_FPE_INEXACT;
      if (carried || sig0 > before) ctl.flags |= KV_FPE_ROUNDED_UP;
    }
    if (sig0 == 0) exp = 0;
    return {sig0, (u16)(sign_word | exp)};
  }

  {
    // At full precision sig1 holds exactly the discarded bits: its top bit is the half, and a lone
    // top bit is a tie.
    bool inc = nearest ? (s64)sig1 < 0 : (directed_inc && sig1 != 0);
    if ((u32)(exp - 1) >= 0x7FFD) {
      if (exp > 0x7FFE || (exp == 0x7FFE && sig0 == ~0ull && inc)) goto overflow;
      if (exp <= 0) {
        bool tiny = exp < 0 || !inc || sig0 != ~0ull;
        shift128_right_jamming(sig0, sig1, 1 - exp, sig0, sig1);
        if (tiny && (sig1 || (!(ctl.masks & KV_FPE_UNDERFLOW) && sig0))) ctl.flags |= KV_FPE_UNDERFLOW;
        if (sig1) ctl.flags |= KV_FPE_INEXACT;
        // The decision is made afresh because the shift has changed which bits lie below the
        // rounding position.
        inc = nearest ? (s64)sig1 < 0 : (directed_inc && sig1 != 0);
        u64 before = sig0;
        if (inc) {
          ++sig0;
          if (nearest && (sig1 << 1) == 0) sig0 &= ~(u64)1;
          if (sig0 > before) ctl.flags |= KV_FPE_ROUNDED_UP;
        }
        exp = (sig0 >> 63) ? 1 : 0;
        return {sig0, (u16)(sign_word | exp)};
      }
    }
    if (sig1) ctl.flags |= KV_FPE_INEXACT;
    if (inc) {
      u64 before = sig0;
      ++sig0;
      if (sig0 == 0) {
        ++exp;
        sig0 = 0x8000000000000000ull;
        ctl.flags |= KV_FPE_ROUNDED_UP;
      } else {
        if (nearest && (sig1 << 1) == 0) sig0 &= ~(u64)1;
        if (sig0 > before) ctl.flags |= KV_FPE_ROUNDED_UP;
      }
    } else if (sig0 == 0) {
      exp = 0;
    }
    return {sig0, (u16)(sign_word | exp)};
  }

overflow:
  ctl.flags |= KV_FPE_OVERFLOW | KV_FPE_INEXACT;
  // Modes that round towards zero for this sign stop at the largest finite value, whose
  // significand has only as many ones as the precision allows. The others give infinity.
  if (mode == KV_ROUND_ZERO || (mode == KV_ROUND_DOWN && !sign) || (mode == KV_ROUND_UP && sign)) {
    u64 largest = precision == 64 ? 0xFFFFFFFFFFFFF800ull : precision == 32 ? 0xFFFFFF0000000000ull : ~0ull;
    return {largest, (u16)(sign_word | 0x7FFE)};
  }
  ctl.flags |= KV_FPE_ROUNDED_UP;
  return {0x8000000000000000ull, (u16)(sign_word | 0x7FFF)};
}

}  // namespace kv_sf

using namespace kv_sf;

u16 round_pack_half(int sign, s16 exp, u16 sig, fp_control_t& ctl) {
  return round_pack<half_format>(sign, exp, sig, ctl);
}

u32 round_pack_single(int sign, s16 exp, u32 sig, fp_control_t& ctl) {
  return round_pack<single_format>(sign, exp, sig, ctl);
}

u32 normalize_round_pack_single(int sign, s16 exp, u32 sig, fp_control_t& ctl) {
  // Puts the leading 1 at bit 30, where round_pack expects it. The top bit of sig must be clear,
  // or the shift would be negative.
  int shift = clz32(sig) - 1;
  return round_pack<single_format>(sign, exp - shift, sig << shift, ctl);
}

u64 round_pack_double(int sign, s16 exp, u64 sig, fp_control_t& ctl) {
  return round_pack<double_format>(sign, exp, sig, ctl);
}

u64 normalize_round_pack_double(int sign, s16 exp, u64 sig, fp_control_t& ctl) {
  int shift = clz64(sig) - 1;
  return round_pack<double_format>(sign, exp - shift, sig << shift, ctl);
}

// The x87 delivers a result whose unmasked overflow or underflow traps with the exponent
// re-biased by 0x6000. Only this rounding's own conditions decide that: flags an earlier
// step of the same instruction raised (an underflowed intermediate of FPATAN, say) must
// not re-bias a result that is itself in range.
extended80_t round_pack_extended(u32 precision, int sign, s32 exp, u64 hi, u64 lo, fp_control_t& ctl) {
  // A trial rounding on a copy with cleared flags, so that its conditions can be told from those
  // already in ctl.
  fp_control_t pass = ctl;
  pass.flags = 0;
  extended80_t r = round_extended_pass(precision, sign, exp, hi, lo, pass);
  u32 unmasked = pass.flags & ~ctl.masks;
  // A result that lies outside the range even after re-biasing (only FSCALE gets that
  // far) is delivered as the signed zero or infinity the x87 writes for it.
  if (unmasked & KV_FPE_UNDERFLOW) {
    if (exp + 0x6000 <= 0) {
      ctl.flags |= KV_FPE_UNDERFLOW | KV_FPE_INEXACT;
      return {0, (u16)(sign << 15)};
    }
    ctl.flags |= KV_FPE_UNDERFLOW;
    // Rounds again from the original hi and lo, not from the trial result. This avoids double
    // rounding and judges precision on the significand before any denormalising shift.
    return round_extended_pass(precision, sign, exp + 0x6000, hi, lo, ctl);
  }
  if (unmasked & KV_FPE_OVERFLOW) {
    if (exp - 0x6000 > 0x7FFE) {
      ctl.flags |= KV_FPE_OVERFLOW | KV_FPE_INEXACT | KV_FPE_ROUNDED_UP;
      return {0x8000000000000000ull, (u16)((sign << 15) | 0x7FFF)};
    }
    ctl.flags |= KV_FPE_OVERFLOW;
    return round_extended_pass(precision, sign, exp - 0x6000, hi, lo, ctl);
  }
  ctl.flags |= pass.flags;
  return r;
}

extended80_t normalize_round_pack_extended(u32 precision, int sign, s32 exp, u64 hi, u64 lo,
                                           fp_control_t& ctl) {
  // With an empty high word the low word moves up whole, which is worth 64 in the exponent, and
  // the count below then covers the rest.
  if (hi == 0) {
    hi = lo;
    lo = 0;
    exp -= 64;
  }
  int shift = clz64(hi);
  shift128_left(hi, lo, shift, hi, lo);
  return round_pack_extended(precision, sign, exp - shift, hi, lo, ctl);
}

// Expects the leading 1 at bit 48 of w0 and the exponent one below the biased one; w2 holds the
// bits to round away. Rounding here is to nearest even whatever ctl.rounding says.
quad128_t round_pack_quad(int sign, s32 exp, u64 w0, u64 w1, u64 w2, fp_control_t& ctl) {
  bool inc = (s64)w2 < 0;
  const bool all_ones = w0 == 0x1FFFFFFFFFFFFull && w1 == ~0ull;
  if ((u32)exp >= 0x7FFD) {
    if (exp > 0x7FFD || (exp == 0x7FFD && all_ones && inc)) {
      ctl.flags |= KV_FPE_OVERFLOW | KV_FPE_INEXACT;
      return {0, ((u64)sign << 63) | 0x7FFF000000000000ull};
    }
    if (exp < 0) {
      // Only an all-ones significand that rounds up at exponent -1 reaches the smallest normal, so
      // everything else below 0 is tiny.
      bool tiny = exp < -1 || !inc || !all_ones;
      shift192_right_jamming(w0, w1, w2, -exp);
      exp = 0;
      if (tiny && w2) ctl.flags |= KV_FPE_UNDERFLOW;
      inc = (s64)w2 < 0;
    }
  }
  if (w2) ctl.flags |= KV_FPE_INEXACT;
  if (inc) {
    add128(w0, w1, 0, 1, w0, w1);
    if ((w2 << 1) == 0) w1 &= ~(u64)1;
  } else if ((w0 | w1) == 0) {
    exp = 0;
  }
  // The leading 1 at bit 48 adds one to the exponent field, as does a carry from rounding.
  return {w1, ((u64)sign << 63) + ((u64)exp << 48) + w0};
}

quad128_t normalize_round_pack_quad(int sign, s32 exp, u64 hi, u64 lo, fp_control_t& ctl) {
  if (hi == 0) {
    hi = lo;
    lo = 0;
    exp -= 64;
  }
  // A count of 15 already has the leading 1 at bit 48. A smaller count means a right shift by 1 to
  // 15, and the bits pushed out go to w2 for rounding.
  int shift = clz64(hi) - 15;
  u64 w2 = 0;
  if (shift >= 0) {
    shift128_left(hi, lo, shift, hi, lo);
  } else {
    int r = -shift;
    w2 = lo << (64 - r);
    lo = (lo >> r) | (hi << (64 - r));
    hi >>= r;
  }
  return round_pack_quad(sign, exp - shift, hi, lo, w2, ctl);
}

s32 round_pack_int32(int sign, u64 mag, fp_control_t& ctl) {
  const bool nearest = ctl.rounding == KV_ROUND_NEAREST;
  // mag carries 7 fraction bits, so 0x40 is one half. For 2.5, mag is 0x140: adding 0x40 and
  // shifting gives 3, and the tie rule makes it 2.
  u64 inc = nearest ? 0x40 : (round_increments(ctl.rounding, sign) ? 0x7F : 0);
  u64 round_bits = mag & 0x7F;
  u64 z = mag + inc;
  if (z < mag) goto invalid;
  z >>= 7;
  if (nearest && round_bits == 0x40) z &= ~(u64)1;
  if (z > 0xFFFFFFFFull) goto invalid;
  {
    u32 r = sign ? (u32)(0 - (u32)z) : (u32)z;
    // The sign bit of the negated value must match the requested sign, which admits -2^31 but
    // rejects +2^31. Zero is exempt because it has no negative form.
    if (r && (int)(r >> 31) != sign) goto invalid;
    if (round_bits) {
      ctl.flags |= KV_FPE_INEXACT;
      if ((z << 7) > mag) ctl.flags |= KV_FPE_ROUNDED_UP;
    }
    return (s32)r;
  }
invalid:
  ctl.flags |= KV_FPE_INVALID;
  return (s32)KV_INT32_INDEFINITE;
}

s64 round_pack_int64(int sign, u64 mag, u64 fraction, fp_control_t& ctl) {
  const bool nearest = ctl.rounding == KV_ROUND_NEAREST;
  // fraction is the part below the integer as a 64-bit binary fraction, so its top bit is one
  // half.
  bool inc = nearest ? (s64)fraction < 0 : (round_increments(ctl.rounding, sign) && fraction);
  u64 z = mag;
  if (inc) {
    ++z;
    // Rounding up wrapped an all-ones magnitude, which cannot fit.
    if (z == 0) goto invalid;
    if (nearest && (fraction << 1) == 0) z &= ~(u64)1;
  }
  {
    u64 r = sign ? 0 - z : z;
    if (r && (int)(r >> 63) != sign) goto invalid;
    if (fraction) {
      ctl.flags |= KV_FPE_INEXACT;
      if (z > mag) ctl.flags |= KV_FPE_ROUNDED_UP;
    }
    return (s64)r;
  }
invalid:
  ctl.flags |= KV_FPE_INVALID;
  return (s64)KV_INT64_INDEFINITE;
}

void normalize_half_subnormal(u16 fraction, s16& exp, u16& sig) {
  // Moves the leading 1 to bit 10, the implicit-bit position. A fraction of 1 shifts by 10 and
  // gets exponent -9. The fraction must be nonzero.
  int shift = clz32(fraction) - 16 - 5;
  sig = (u16)(fraction << shift);
  exp = (s16)(1 - shift);
}

void normalize_single_subnormal(u32 fraction, s16& exp, u32& sig) {
  int shift = clz32(fraction) - 8;
  sig = fraction << shift;
  exp = (s16)(1 - shift);
}

void normalize_double_subnormal(u64 fraction, s16& exp, u64& sig) {
  int shift = clz64(fraction) - 11;
  sig = fraction << shift;
  exp = (s16)(1 - shift);
}

void normalize_extended_subnormal(u64 fraction, s32& exp, u64& sig) {
  int shift = clz64(fraction);
  sig = fraction << shift;
  exp = 1 - shift;
}

void normalize_quad_subnormal(u64 hi, u64 lo, s32& exp, u64& sig_hi, u64& sig_lo) {
  if (hi == 0) {
    int shift = clz64(lo) - 15;
    // The leading 1 lies above bit 48 of lo, so lo straddles both result words. For shift -5, hi
    // takes lo >> 5 and lo moves left by 59, which is -5 & 63.
    if (shift < 0) {
      sig_hi = lo >> -shift;
      sig_lo = lo << (shift & 63);
    } else {
      sig_hi = lo << shift;
      sig_lo = 0;
    }
    // Equals 1 minus the total shift, counting the 64 places from the low word to the high one.
    exp = -shift - 63;
  } else {
    int shift = clz64(hi) - 15;
    shift128_left(hi, lo, shift, sig_hi, sig_lo);
    exp = 1 - shift;
  }
}

u32 single_propagate_nan(u32 a, u32 b, fp_control_t& ctl) { return propagate_nan<single_format>(a, b, ctl); }

u64 double_propagate_nan(u64 a, u64 b, fp_control_t& ctl) { return propagate_nan<double_format>(a, b, ctl); }

// Shifting out the explicit integer bit keeps infinity, whose remaining fraction bits are zero,
// from passing as a NaN.
static bool extended_nan(extended80_t a) { return (a.exp & 0x7FFF) == 0x7FFF && (a.fraction << 1) != 0; }

extended80_t extended_propagate_nan(extended80_t a, extended80_t b, fp_control_t& ctl) {
  bool a_nan = extended_nan(a), b_nan = extended_nan(b);
  bool a_snan = a_nan && !(a.fraction & 0x4000000000000000ull);
  bool b_snan = b_nan && !(b.fraction & 0x4000000000000000ull);
  if (a_snan || b_snan) ctl.flags |= KV_FPE_INVALID;
  // Sets the integer bit and the quiet bit in both operands, after the signalling tests that need
  // the old quiet bit. The returned operand is therefore already quiet.
  a.fraction |= 0xC000000000000000ull;
  b.fraction |= 0xC000000000000000ull;
  int cmp = a.fraction > b.fraction ? 1 : (a.fraction < b.fraction ? -1 : 0);
  return choose_nan(a_nan, a_snan, b_nan, b_snan, cmp, a.exp >> 15, b.exp >> 15) ? b : a;
}

static bool quad_nan(quad128_t a) {
  return ((a.hi >> 48) & 0x7FFF) == 0x7FFF && ((a.hi & 0xFFFFFFFFFFFFull) | a.lo) != 0;
}

quad128_t quad_propagate_nan(quad128_t a, quad128_t b, fp_control_t& ctl) {
  const u64 quiet = 0x800000000000ull, frac = 0xFFFFFFFFFFFFull;
  bool a_nan = quad_nan(a), b_nan = quad_nan(b);
  bool a_snan = a_nan && !(a.hi & quiet), b_snan = b_nan && !(b.hi & quiet);
  if (a_snan || b_snan) ctl.flags |= KV_FPE_INVALID;
  a.hi |= quiet;
  b.hi |= quiet;
  u64 fa = a.hi & frac, fb = b.hi & frac;
  int cmp = lt128(fb, b.lo, fa, a.lo) ? 1 : (lt128(fa, a.lo, fb, b.lo) ? -1 : 0);
  return choose_nan(a_nan, a_snan, b_nan, b_snan, cmp, a.hi >> 63, b.hi >> 63) ? b : a;
}

void shift128_right_jamming(u64 hi, u64 lo, int count, u64& zhi, u64& zlo) {
  // The ranges are split because shifting a 64-bit word by 64 is undefined in C++, and both count
  // and 64 - count are used. Bits shifted out are ORed into the lowest bit of zlo.
  if (count == 0) {
    zhi = hi;
    zlo = lo;
  } else if (count < 64) {
    zlo = (hi << (64 - count)) | (lo >> count) | (u64)((lo << (64 - count)) != 0);
    zhi = hi >> count;
  } else if (count == 64) {
    zlo = hi | (u64)(lo != 0);
    zhi = 0;
  } else if (count < 128) {
    zlo = (hi >> (count - 64)) | (u64)(((hi << (128 - count)) | lo) != 0);
    zhi = 0;
  } else {
    zlo = (hi | lo) != 0;
    zhi = 0;
  }
}

// Estimates a0:a1 / b one 32-bit digit at a time, giving all ones if the quotient would not fit in
// 64 bits. The second digit is divided by the top half of b alone, so the result can be too large
// but not too small, and callers need only correct downwards.
u64 estimate_quotient_128_by_64(u64 a0, u64 a1, u64 b) {
  if (b <= a0) return ~0ull;
  u64 b0 = b >> 32;
  u64 z = (b0 << 32 <= a0) ? 0xFFFFFFFF00000000ull : (a0 / b0) << 32;
  u64 t0, t1, r0, r1;
  mul64_to_128(b, z, t0, t1);
  sub128(a0, a1, t0, t1, r0, r1);
  // The first digit may be too large for the same reason; each step takes one off it and adds b,
  // scaled by 2^32, back to the remainder.
  while ((s64)r0 < 0) {
    z -= 0x100000000ull;
    add128(r0, r1, b0, b << 32, r0, r1);
  }
  r0 = (r0 << 32) | (r1 >> 32);
  z |= (b0 << 32 <= r0) ? 0xFFFFFFFFull : r0 / b0;
  return z;
}
