/*
 * Draws random SSE operands and control words, computes each operation in the soft-float library
 * and on the host CPU, and gathers the disagreements. A random MXCSR value is decoded into a
 * control record; the library routine runs under that record and leaves its exception flags in it,
 * and a merge step turns those into the bits an MXCSR would show. Known deviations are judged only
 * then, since some depend on the raised flags. A table row supplies operand format, operand count
 * and library call for a scalar operation, while compare predicates are indexed by immediate. The
 * x87 helpers decode and merge for the 80-bit checks.
 */
#include "tests/fpu_softfloat/differential.h"

#include <cstdio>

namespace kv_test {

using kv_host::sse_op;
using kv_host::x87_op;

std::string hex(u64 v) {
  char b[24];
  // The cast matches %llx exactly, whatever integer type u64 is on the platform.
  std::snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
  return b;
}

std::string hex(extended80_t v) {
  char b[40];
  std::snprintf(b, sizeof b, "%04x:%016llx", v.exp, (unsigned long long)v.fraction);
  return b;
}

void diff_report::mismatch(const std::string& line) {
  ++mismatches;
  // Every mismatch is counted but only the first 12 are kept as text, so a routine that fails on
  // thousands of cases still gives a readable report.
  if (mismatches <= 12) detail += line + "\n";
}

fp_control_t mxcsr_record(u32 mx) {
  // Zeroed so that the flags field starts clean; the merges must see only what the one operation
  // raised.
  fp_control_t c{};
  c.rounding = (mx >> 13) & 3;
  c.masks = (mx >> 7) & 0x3F;
  c.nan_rule = 1;
  // Flush-to-zero takes effect only while underflow is masked, so bit 15 and the underflow mask,
  // bit 11, must both be set. 0x9F80 turns it on; 0x9780, the same word without bit 11, leaves it
  // off.
  c.flush_to_zero = (mx & 0x8000) && (mx & 0x0800);
  c.denormals_are_zero = (mx >> 6) & 1;
  return c;
}

fp_control_t cw_record(u16 cw) {
  fp_control_t c{};
  u32 pc = (cw >> 8) & 3;
  // Precision is given as the width of a format, not as a significand length: 0x027F has field
  // value 2 and yields 64. The reserved field value 1 is treated like 3, full 80-bit precision.
  c.precision = pc == 0 ? 32 : pc == 2 ? 64 : 80;
  c.rounding = (cw >> 10) & 3;
  c.masks = cw & 0x3F;
  c.nan_rule = 1;
  return c;
}

// Invalid, denormal and divide-by-zero (0x07) are found before the result is computed. If one of
// them is unmasked the operation stops there, so overflow, underflow and precision must not show.
// With flags 0x22 and masks 0x3D the denormal exception is unmasked and the result is 0x02; with
// all masks set it stays 0x22.
u32 mxcsr_merge(u32 flags, u32 masks) {
  u32 raised = flags & 0x3F;
  u32 unmasked = raised & ~masks;
  return (unmasked & 0x07) ? raised & 0x07 : raised;
}

// Works through the exceptions in order of priority and returns as soon as one ends the operation.
// The status word starts at zero, so the host must also start from a clean one. `stop` is set on
// each path, and zero means the destination is written.
u16 x87_merge(u32 raised, u16 cw, bool store, u32& stop) {
  u32 r = raised & 0x27F;
  u32 sw = 0;
  u32 u = r & ~(u32)cw;
  // An invalid operand or a zero divide outranks everything else, so when either was raised only
  // those two can count as unmasked. Any bit left in u sets error summary and busy, 0x8080.
  u &= (raised & 0x05) ? 0x05 : 0x3F;
  if (u) sw |= 0x8080;
  if (raised & KV_FPE_INVALID) {
    sw |= r;
    stop = u;
    return (u16)sw;
  }
  if (raised & KV_FPE_DIVZERO) {
    sw |= 0x04;
    stop = u;
    return (u16)sw;
  }
  if (raised & KV_FPE_DENORMAL) {
    sw |= 0x02;
    // An unmasked denormal operand ends the operation before rounding. Raised 0x22 with only that
    // exception unmasked gives status 0x8082 and stop 0x02, with the precision flag dropped.
    if (u & 0x02) {
      stop = 0x02;
      return (u16)sw;
    }
  }
  sw |= r;
  if ((raised & KV_FPE_INEXACT) && !(raised & KV_FPE_ROUNDED_UP)) sw &= ~0x200u;
  // An unmasked precision exception is reported but does not hold back the result, so it leaves
  // `stop` while the summary bits set above remain.
  u &= ~0x20u;
  if (!(u & 0x18)) {
    stop = u;
  } else if (!store) {
    // A register destination still receives the rescaled result on unmasked overflow or underflow,
    // so those bits do not stop the write.
    stop = u & ~0x38u;
  } else {
    // A memory destination has no room for a rescaled value and stays untouched, and with no
    // delivered result neither precision nor the rounding direction in bit 9 is reported. Raised
    // 0x28 with control word 0x377 gives status 0x8088 and stop 0x08.
    sw &= ~0x220u;
    stop = u;
  }
  return (u16)sw;
}

// Six of the ten values of k mask everything, two mask nothing and two draw a random mix, so both
// plain results and trapping cases are covered. The six sticky flag bits stay zero; otherwise the
// host's flags would contain more than the operation raised.
u32 random_mxcsr(operand_gen& g) {
  u32 masks;
  int k = g.pick(10);
  if (k < 6)
    masks = 0x3F;
  else if (k < 8)
    masks = 0;
  else
    masks = (u32)g.bits(6);
  u32 mx = masks << 7;
  mx |= (u32)g.pick(4) << 13;
  if (g.chance(35)) mx |= 0x40;    // DAZ
  if (g.chance(35)) mx |= 0x8000;  // FZ
  return mx;
}

u16 random_cw(operand_gen& g) {
  // Full precision (3) appears twice to weight it, and the reserved encoding 1 is included so that
  // its treatment as full precision in cw_record is checked too.
  static const u16 kPc[] = {0, 2, 3, 3, 1};
  u32 masks;
  int k = g.pick(10);
  if (k < 6)
    masks = 0x3F;
  else if (k < 8)
    masks = 0;
  else
    masks = (u32)g.bits(6);
  // Bit 6 has no mask meaning and is set as in the FINIT default 0x037F.
  return (u16)(0x40 | masks | (kPc[g.pick(5)] << 8) | (g.pick(4) << 10));
}

namespace {

enum class kind { single, dbl, half, i32, i64 };

// Meant for the floating-point kinds only: an integer kind would fall through to the half layout,
// so check_sse handles integers before calling this.
const ieee_layout& layout(kind k) { return k == kind::single ? kSingle : k == kind::dbl ? kDouble : kHalf; }

struct sse_entry {
  sse_op op;
  const char* name;
  kind in;
  int arity;
  // Applied to the library result and the host result alike, so bits above the destination width
  // cannot cause a mismatch.
  u64 result_mask;
  u64 (*lib)(u64 a, u64 b, u64 c, fp_control_t& ctl);
};

// Wraps a library call in a lambda without captures, which converts to the plain function pointer
// in sse_entry. The void casts quiet unused-operand warnings in rows with fewer than three
// operands, and the cast to u64 gives all rows one return type.
#define L(expr)                                       \
  [](u64 a, u64 b, u64 c, fp_control_t& ctl) -> u64 { \
    (void)a;                                          \
    (void)b;                                          \
    (void)c;                                          \
    return (u64)(expr);                               \
  }
constexpr u64 M32 = 0xFFFFFFFFull, M64 = ~0ull, M16 = 0xFFFF;

// Compare rows go through s64 and keep all 64 bits, so a negative relation code is sign-extended
// before it is compared with the host's value. The row order fixes the order in which the tests
// are generated.
const sse_entry kSseTable[] = {
    {sse_op::add_ss, "addss", kind::single, 2, M32, L(single_add((u32)a, (u32)b, ctl))},
    {sse_op::sub_ss, "subss", kind::single, 2, M32, L(single_sub((u32)a, (u32)b, ctl))},
    {sse_op::mul_ss, "mulss", kind::single, 2, M32, L(single_mul((u32)a, (u32)b, ctl))},
    {sse_op::div_ss, "divss", kind::single, 2, M32, L(single_div((u32)a, (u32)b, ctl))},
    {sse_op::sqrt_ss, "sqrtss", kind::single, 1, M32, L(single_sqrt((u32)a, ctl))},
    {sse_op::min_ss, "minss", kind::single, 2, M32, L(single_min((u32)a, (u32)b, ctl))},
    {sse_op::max_ss, "maxss", kind::single, 2, M32, L(single_max((u32)a, (u32)b, ctl))},
    {sse_op::add_sd, "addsd", kind::dbl, 2, M64, L(double_add(a, b, ctl))},
    {sse_op::sub_sd, "subsd", kind::dbl, 2, M64, L(double_sub(a, b, ctl))},
    {sse_op::mul_sd, "mulsd", kind::dbl, 2, M64, L(double_mul(a, b, ctl))},
    {sse_op::div_sd, "divsd", kind::dbl, 2, M64, L(double_div(a, b, ctl))},
    {sse_op::sqrt_sd, "sqrtsd", kind::dbl, 1, M64, L(double_sqrt(a, ctl))},
    {sse_op::min_sd, "minsd", kind::dbl, 2, M64, L(double_min(a, b, ctl))},
    {sse_op::max_sd, "maxsd", kind::dbl, 2, M64, L(double_max(a, b, ctl))},
    {sse_op::comi_ss, "comiss", kind::single, 2, M64, L((s64)single_compare((u32)a, (u32)b, ctl))},
    {sse_op::ucomi_ss, "ucomiss", kind::single, 2, M64, L((s64)single_compare_quiet((u32)a, (u32)b, ctl))},
    {sse_op::comi_sd, "comisd", kind::dbl, 2, M64, L((s64)double_compare(a, b, ctl))},
    {sse_op::ucomi_sd, "ucomisd", kind::dbl, 2, M64, L((s64)double_compare_quiet(a, b, ctl))},
    {sse_op::cvt_ss2sd, "cvtss2sd", kind::single, 1, M64, L(single_to_double((u32)a, ctl))},
    {sse_op::cvt_sd2ss, "cvtsd2ss", kind::dbl, 1, M32, L(double_to_single(a, ctl))},
    {sse_op::cvt_ss2si32, "cvtss2si32", kind::single, 1, M32, L((u32)single_to_int32((u32)a, ctl))},
    {sse_op::cvt_ss2si64, "cvtss2si64", kind::single, 1, M64, L(single_to_int64((u32)a, ctl))},
    {sse_op::cvtt_ss2si32, "cvttss2si32", kind::single, 1, M32, L((u32)single_to_int32_trunc((u32)a, ctl))},
    {sse_op::cvtt_ss2si64, "cvttss2si64", kind::single, 1, M64, L(single_to_int64_trunc((u32)a, ctl))},
    {sse_op::cvt_sd2si32, "cvtsd2si32", kind::dbl, 1, M32, L((u32)double_to_int32(a, ctl))},
    {sse_op::cvt_sd2si64, "cvtsd2si64", kind::dbl, 1, M64, L(double_to_int64(a, ctl))},
    {sse_op::cvtt_sd2si32, "cvttsd2si32", kind::dbl, 1, M32, L((u32)double_to_int32_trunc(a, ctl))},
    {sse_op::cvtt_sd2si64, "cvttsd2si64", kind::dbl, 1, M64, L(double_to_int64_trunc(a, ctl))},
    {sse_op::cvt_si32_2ss, "cvtsi2ss32", kind::i32, 1, M32, L(int32_to_single((s32)a, ctl))},
    {sse_op::cvt_si64_2ss, "cvtsi2ss64", kind::i64, 1, M32, L(int64_to_single((s64)a, ctl))},
    {sse_op::cvt_si32_2sd, "cvtsi2sd32", kind::i32, 1, M64, L(int32_to_double((s32)a))},
    {sse_op::cvt_si64_2sd, "cvtsi2sd64", kind::i64, 1, M64, L(int64_to_double((s64)a, ctl))},
    {sse_op::round_ss, "roundss", kind::single, 1, M32, L(single_round_integral((u32)a, ctl))},
    {sse_op::round_sd, "roundsd", kind::dbl, 1, M64, L(double_round_integral(a, ctl))},
    {sse_op::cvt_ph2ps, "vcvtph2ps", kind::half, 1, M32, L(half_to_single((u16)a, ctl))},
    {sse_op::cvt_ps2ph, "vcvtps2ph", kind::single, 1, M16, L(single_to_half((u32)a, ctl))},
    {sse_op::fmadd_ss, "vfmadd231ss", kind::single, 3, M32,
     L(single_fused_muladd((u32)a, (u32)b, (u32)c, 0, ctl))},
    {sse_op::fmsub_ss, "vfmsub231ss", kind::single, 3, M32,
     L(single_fused_muladd((u32)a, (u32)b, (u32)c, KV_FMA_NEGATE_ADDEND, ctl))},
    {sse_op::fnmadd_ss, "vfnmadd231ss", kind::single, 3, M32,
     L(single_fused_muladd((u32)a, (u32)b, (u32)c, KV_FMA_NEGATE_PRODUCT, ctl))},
    {sse_op::fnmsub_ss, "vfnmsub231ss", kind::single, 3, M32,
     L(single_fused_muladd((u32)a, (u32)b, (u32)c, KV_FMA_NEGATE_PRODUCT | KV_FMA_NEGATE_ADDEND, ctl))},
    {sse_op::fmadd_sd, "vfmadd231sd", kind::dbl, 3, M64, L(double_fused_muladd(a, b, c, 0, ctl))},
    {sse_op::fmsub_sd, "vfmsub231sd", kind::dbl, 3, M64,
     L(double_fused_muladd(a, b, c, KV_FMA_NEGATE_ADDEND, ctl))},
    {sse_op::fnmadd_sd, "vfnmadd231sd", kind::dbl, 3, M64,
     L(double_fused_muladd(a, b, c, KV_FMA_NEGATE_PRODUCT, ctl))},
    {sse_op::fnmsub_sd, "vfnmsub231sd", kind::dbl, 3, M64,
     L(double_fused_muladd(a, b, c, KV_FMA_NEGATE_PRODUCT | KV_FMA_NEGATE_ADDEND, ctl))},
};
#undef L

const sse_entry& sse_entry_of(sse_op op) {
  for (const auto& e : kSseTable)
    if (e.op == op) return e;
  return kSseTable[0];
}

// Relies on the enum order: cvt_ph2ps and whatever follows it count as VEX-encoded. The test
// fixture uses the same boundary to skip on hosts without these instructions, so both must change
// together.
bool is_vex(sse_op op) { return op >= sse_op::cvt_ph2ps; }

struct fields_view {
  static int exp(const ieee_layout& f, u64 v) { return (int)((v >> f.frac_bits) & f.exp_max); }
  static u64 frac(const ieee_layout& f, u64 v) { return v & (((u64)1 << f.frac_bits) - 1); }
  static bool zero(const ieee_layout& f, u64 v) { return exp(f, v) == 0 && frac(f, v) == 0; }
  static bool denormal(const ieee_layout& f, u64 v) { return exp(f, v) == 0 && frac(f, v) != 0; }
  static bool nan(const ieee_layout& f, u64 v) { return exp(f, v) == f.exp_max && frac(f, v) != 0; }
  static bool inf(const ieee_layout& f, u64 v) { return exp(f, v) == f.exp_max && frac(f, v) == 0; }
  // Under DAZ the denormal already reads as zero, and a NaN operand or an infinite addend decides
  // the result by itself, so such cases are still compared in full. An infinite factor needs no
  // test, as it is neither zero nor denormal.
  static bool zero_times_denormal(const ieee_layout& f, u64 a, u64 b, u64 c, bool daz) {
    if (daz || nan(f, a) || nan(f, b) || nan(f, c) || inf(f, c)) return false;
    return (zero(f, a) && denormal(f, b)) || (denormal(f, a) && zero(f, b));
  }
};

// Deliberate differences between the modelled behaviour and this host CPU. The case
// table pins the modelled behaviour down for each of them.
enum class known { none, skip, ignore_precision };

// Must run after the library call, because the narrowing conversions are judged by the flags and
// masks in the finished record. `mx` only supplies DAZ for the fused operations.
known sse_known_difference(sse_op op, u64 a, u64 b, u64 c, u32 mx, const fp_control_t& after) {
  using sf = fields_view;
  const bool daz = mx & 0x40;
  switch (op) {
    case sse_op::cvt_ph2ps:
      // A half denormal is reported as a denormal operand; the host converts it silently.
      if (((a >> 10) & 0x1F) == 0 && (a & 0x3FF)) return known::skip;
      return known::none;
    case sse_op::cvt_ps2ph:
      // Flush-to-zero applies to half results too; the host's VCVTPS2PH ignores FZ.
      if (after.flush_to_zero && (after.flags & KV_FPE_UNDERFLOW)) return known::skip;
      [[fallthrough]];
    case sse_op::cvt_sd2ss:
      // An unmasked underflow whose scaled result is still tiny reports the precision
      // exception of the denormalised rounding; the host reports that of the result
      // with an unbounded exponent.
      if ((after.flags & ~after.masks & KV_FPE_UNDERFLOW)) return known::ignore_precision;
      return known::none;
    case sse_op::fmadd_ss:
    case sse_op::fmsub_ss:
    case sse_op::fnmadd_ss:
    case sse_op::fnmsub_ss:
      // A denormal factor next to a zero factor raises no denormal exception (the
      // product is an exact zero whatever the factor); the host raises one.
      return sf::zero_times_denormal(kSingle, a, b, c, daz) ? known::skip : known::none;
    case sse_op::fmadd_sd:
    case sse_op::fmsub_sd:
    case sse_op::fnmadd_sd:
    case sse_op::fnmsub_sd: return sf::zero_times_denormal(kDouble, a, b, c, daz) ? known::skip : known::none;
    default: return known::none;
  }
}

}  // namespace

const std::vector<sse_case_info>& sse_ops() {
  static const std::vector<sse_case_info> ops = [] {
    std::vector<sse_case_info> v;
    for (const auto& e : kSseTable)
      if (!is_vex(e.op)) v.push_back({e.op, e.name});
    return v;
  }();
  return ops;
}

std::vector<sse_case_info> vex_sse_ops() {
  std::vector<sse_case_info> v;
  for (const auto& e : kSseTable)
    if (is_vex(e.op)) v.push_back({e.op, e.name});
  return v;
}

diff_report check_sse(sse_op op, u64 seed, u64 count) {
  const sse_entry& e = sse_entry_of(op);
  // Mixing the operation into the seed gives each one its own operand stream, repeatable from the
  // same seed.
  operand_gen g(seed ^ ((u64)op << 40));
  diff_report rep;
  for (u64 i = 0; i < count; ++i) {
    u64 a, b = 0, c = 0;
    if (e.in == kind::i32 || e.in == kind::i64) {
      a = (u64)g.integer(e.in == kind::i32 ? 32 : 64);
    } else {
      const ieee_layout& f = layout(e.in);
      a = g.ieee(f);
      if (e.arity >= 2) b = g.ieee_partner(f, a);
      if (e.arity >= 3) c = g.ieee_addend(f, a, b);
    }
    u32 mx = random_mxcsr(g);
    fp_control_t ctl = mxcsr_record(mx);
    // This call also fills ctl.flags, which everything below reads.
    u64 want = e.lib(a, b, c, ctl) & e.result_mask;
    known diff = sse_known_difference(op, a, b, c, mx, ctl);
    // A skipped case is not counted, so rep.cases can end below `count`.
    if (diff == known::skip) continue;
    u32 want_flags = mxcsr_merge(ctl.flags, ctl.masks);
    bool want_trap = (ctl.flags & 0x3F & ~ctl.masks) != 0;
    kv_host::sse_result h = kv_host::host_sse(op, a, b, c, mx);
    ++rep.cases;
    u64 got = h.value & e.result_mask;
    u32 got_flags = h.mxcsr & 0x3F;
    // The precision flag is dropped on both sides. The trap expectation is unaffected, since this
    // verdict requires an unmasked underflow, which traps anyway.
    if (diff == known::ignore_precision) {
      want_flags &= ~KV_FPE_INEXACT;
      got_flags &= ~KV_FPE_INEXACT;
    }
    // An SSE instruction that traps does not write its destination, so the value counts only when
    // no trap is expected; flags and trap state count in either case.
    bool ok = h.trapped == want_trap && got_flags == want_flags && (want_trap || got == want);
    if (!ok) {
      rep.mismatch(std::string(e.name) + " a=" + hex(a) + " b=" + hex(b) + " c=" + hex(c) + " mxcsr=" +
                   hex(mx) + ": lib " + hex(want) + " flags " + hex(want_flags) + (want_trap ? " trap" : "") +
                   ", host " + hex(got) + " flags " + hex(got_flags) + (h.trapped ? " trap" : ""));
    }
  }
  return rep;
}

diff_report check_predicates(bool dbl, u64 seed, u64 count) {
  operand_gen g(seed ^ (dbl ? 0xD0D0 : 0x5151));
  const ieee_layout& f = dbl ? kDouble : kSingle;
  diff_report rep;
  for (u64 i = 0; i < count; ++i) {
    u64 a = g.ieee(f);
    // Reusing `a` makes equality common enough to tell the equal predicates from the ordered ones.
    u64 b = g.chance(20) ? a : g.ieee_partner(f, a);
    u32 mx = random_mxcsr(g);
    for (int imm = 0; imm < 32; ++imm) {
      // A new record for each immediate, because flags accumulate in it and would carry over from
      // one predicate to the next.
      fp_control_t ctl = mxcsr_record(mx);
      int want = dbl ? avx_cmp_double_table[imm](a, b, ctl) : avx_cmp_single_table[imm]((u32)a, (u32)b, ctl);
      if (imm < 8) {
        // Immediates 0 to 7 exist in both encodings, so the legacy table must agree with the AVX
        // table in result and in flags. A difference here adds a mismatch but no extra case.
        fp_control_t legacy = mxcsr_record(mx);
        int w8 =
            dbl ? sse_cmp_double_table[imm](a, b, legacy) : sse_cmp_single_table[imm]((u32)a, (u32)b, legacy);
        if (w8 != want || legacy.flags != ctl.flags) rep.mismatch("legacy table differs");
      }
      u32 want_flags = mxcsr_merge(ctl.flags, ctl.masks);
      bool want_trap = (ctl.flags & 0x3F & ~ctl.masks) != 0;
      kv_host::sse_result h =
          dbl ? kv_host::host_cmp_sd(imm, a, b, mx) : kv_host::host_cmp_ss(imm, (u32)a, (u32)b, mx);
      ++rep.cases;
      bool ok =
          h.trapped == want_trap && (h.mxcsr & 0x3F) == want_flags && (want_trap || (int)h.value == want);
      if (!ok) {
        rep.mismatch(std::string(dbl ? "vcmpsd" : "vcmpss") + " imm=" + std::to_string(imm) + " a=" + hex(a) +
                     " b=" + hex(b) + " mxcsr=" + hex(mx) + ": lib " + std::to_string(want) + " flags " +
                     hex(want_flags) + ", host " + std::to_string(h.value) + " flags " + hex(h.mxcsr & 0x3F) +
                     (h.trapped ? " trap" : ""));
      }
    }
  }
  return rep;
}

}  // namespace kv_test
