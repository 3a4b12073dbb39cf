// The edge cases of the software floating point as one table: each row runs one routine
// under one record and states the exact result and flags. Rows marked "model" pin down
// behaviour that deliberately differs from this host CPU (the differential harness skips
// those cases); rows marked "mended" pin down a repaired fault.
#include <gtest/gtest.h>

#include <bit>

#include "fpu/softfloat.h"

namespace {

// One shape for results of every width, so a single table and a single test body can serve
// integer, 32-bit, 64-bit, 80-bit and quad routines.
struct result {
  u64 lo;  // the value, or the fraction of an 80-bit value, or the low word of a quad
  u64 hi;  // the sign-and-exponent word of an 80-bit value, the high word of a quad
  bool operator==(const result&) const = default;
};
// Takes the value as unsigned, so a signed result must be cast to its own width first. The row for
// -2.5 casts to u32 and expects 0xFFFFFFFE; without the cast the -2 would widen to
// 0xFFFFFFFFFFFFFFFE. Compare rows instead cast both sides through s64, so that a negative
// relation code is extended in the same way on each.
result R(u64 v) { return {v, 0}; }
// Overloads for the wider formats let RUN accept any routine's return type without the row naming
// it.
result R(extended80_t v) { return {v.fraction, v.exp}; }
result R(quad128_t v) { return {v.lo, v.hi}; }
// X and Q write expected results with the high part first, as the encodings are usually read, and
// swap it into the low-first order of the struct.
result X(u16 exp, u64 fraction) { return {fraction, exp}; }
result Q(u64 hi, u64 lo) { return {lo, hi}; }
constexpr extended80_t E(u16 exp, u64 fraction) { return {fraction, exp}; }
// Takes the high word first, although the struct is initialised low word first. Both arguments are
// u64, so swapping them compiles without complaint and yields a different number.
constexpr quad128_t QV(u64 hi, u64 lo) { return {lo, hi}; }
// Gives the encoding of a literal, so S(1.0f) is 0x3F800000. Signalling NaNs are written in the
// rows as raw bits such as 0x7F800001, because passing one through a float could set its quiet
// bit.
constexpr u32 S(float f) { return std::bit_cast<u32>(f); }
constexpr u64 D(double d) { return std::bit_cast<u64>(d); }

// Flag bits and mask bits share positions, so ALL & ~UE means that only underflow is unmasked. RU
// is no exception but a note that an inexact result grew in magnitude: -1.5 to int32 gives -2 with
// PE | RU, while -2.5 also gives -2 with PE alone. Not every routine reports it: 1 + 3*2^-11 goes
// up to the half 0x3C02 with only PE.
constexpr u32 IE = KV_FPE_INVALID, DE = KV_FPE_DENORMAL, ZE = KV_FPE_DIVZERO, OE = KV_FPE_OVERFLOW,
              UE = KV_FPE_UNDERFLOW, PE = KV_FPE_INEXACT, RU = KV_FPE_ROUNDED_UP;
// Rounding up is RUP because RU already names the flag. Both are plain u32 constants, so the
// compiler will not notice if one is used for the other.
constexpr u32 RN = KV_ROUND_NEAREST, RD = KV_ROUND_DOWN, RUP = KV_ROUND_UP, RZ = KV_ROUND_ZERO;
constexpr u32 ALL = 0x3F;

// The 80-bit format stores its integer bit, bit 63 of the fraction, explicitly. With exponent word
// 0x3FFF and only that bit set the value is 1; each step of the exponent word doubles it, so
// E(0x4001, ...) with the same fraction is 4.
constexpr extended80_t kOne = E(0x3FFF, 0x8000000000000000ull);
constexpr extended80_t kTwo = E(0x4000, 0x8000000000000000ull);
constexpr extended80_t kZero = E(0, 0);
constexpr extended80_t kInf = E(0x7FFF, 0x8000000000000000ull);
// Exponent zero with a clear integer bit and a non-zero fraction. It shows which flags win: added
// to zero it raises DE and comes back unchanged, but divided by zero it gives infinity with ZE
// alone.
constexpr extended80_t kDenormal = E(0, 0x0000000000000400ull);
// A non-zero exponent with the integer bit clear, an encoding the x87 no longer accepts.
// Arithmetic on it raises IE and returns the default NaN, even when the other operand is itself a
// signalling NaN.
constexpr extended80_t kUnnormal = E(0x3FFF, 0x4000000000000000ull);
constexpr extended80_t kQNaN = E(0x7FFF, 0xC000000000000000ull);
// Bit 62 is the quiet bit; here it is clear while bit 61 keeps the fraction from being that of an
// infinity. Quieting sets bit 62, which is why multiplying by a quad 1.0 is expected to return
// fraction 0xE000000000000000.
constexpr extended80_t kSNaN = E(0x7FFF, 0xA000000000000000ull);
// The quad format has an implied integer bit, so 1.0 has an empty fraction. The divisor
// 0x4001400000000000 used with it is 4 * 1.25 = 5, and 1/5 ends in ...999A because quad results
// round to nearest even when the record asks for truncation.
constexpr quad128_t kQuadOne = QV(0x3FFF000000000000ull, 0);

// An aggregate filled by position, so a new or moved field has to be followed in both row macros
// and in the rows written out as plain braces.
struct edge_case {
  // Printed when a check fails. A text that begins with dots continues the row above it, so such
  // rows should stay together.
  const char* what;
  // Three neighbouring u32 fields: putting them in the wrong order still compiles but runs the row
  // under another record.
  u32 rounding, masks, precision;
  bool ftz, daz;
  // Flags already in the record before the call, as if left by an earlier operation. Both rows
  // that set it show that old flags are kept but do not influence the new result: a 16-bit
  // overflow that starts with DE must end with DE | IE.
  u32 preset_flags;
  // Receives the record by reference, since the raised flags come back through it and not through
  // the return value.
  result (*run)(fp_control_t&);
  result want;
  // Must equal the whole flags word at the end, including RU and whatever was preset, so an extra
  // flag fails the row just as a missing one does.
  u32 want_flags;
};

// The expression refers to the record by the name `c`, the parameter of this lambda. Rows that
// need several statements call an inner lambda on it, for example to read the argument that
// extended_extract changes. Commas inside such an expression must be within parentheses, or the
// preprocessor takes them as the start of another argument.
#define RUN(expr) [](fp_control_t& c) -> result { return R(expr); }

// Default record: nearest, all masked, full precision, no FTZ/DAZ, no flags raised.
#define ROW(what, expr, want, flags) \
  { what, RN, ALL, 80, false, false, 0, RUN(expr), want, flags }
// The full form, for rows that change rounding mode, masks, precision, FTZ or DAZ. Preset flags
// stay zero here, so a row that needs them is written out with braces.
#define ROWC(what, rc, masks, prec, ftz, daz, expr, want, flags) \
  { what, rc, masks, prec, ftz, daz, 0, RUN(expr), want, flags }

// Many rows come in pairs that differ in one setting. 0x00800000 times 0.5 is exactly 2^-127: with
// underflow masked it is the denormal 0x00400000 without any flag, because nothing was lost.
// Unmasked, it raises UE and is scaled by 2^192 to 2^65, whose biased exponent 65 + 127 = 192
// gives 0x60000000. The 80-bit rows do the same with 2^24576, hence the 0x6000 in their expected
// exponents.
const edge_case kEdgeCases[] = {
    // Rounding and packing.
    ROW("single exponent -1 rounding into the smallest normal", round_pack_single(0, -1, 0x7FFFFFC0, c),
        R(0x00800000), PE | RU),
    ROWC("... also with underflow unmasked", RN, ALL & ~UE, 80, false, false,
         round_pack_single(0, -1, 0x7FFFFFC0, c), R(0x00800000), PE | RU),
    ROW("exact single denormal product, underflow masked", single_mul(0x00800000, S(0.5f), c),
        R(0x00400000), 0),
    ROWC("... unmasked: delivered scaled by 2^192", RN, ALL & ~UE, 80, false, false,
         single_mul(0x00800000, S(0.5f), c), R(0x60000000), UE),
    ROW("inexact single denormal product", single_mul(0x00800001, S(0.5f), c), R(0x00400000), UE | PE),
    ROWC("flush to zero of an exact denormal", RN, ALL, 80, true, false,
         single_mul(0x00800000, S(0.5f), c), R(0), UE | PE),
    ROWC("single overflow toward zero", RZ, ALL, 80, false, false, single_mul(0x7F000000, S(2.0f), c),
         R(0x7F7FFFFF), OE | PE),
    ROW("single overflow to nearest", single_mul(0x7F000000, S(2.0f), c), R(0x7F800000), OE | PE | RU),
    ROWC("unmasked single overflow without rounding bits", RN, ALL & ~OE, 80, false, false,
         single_mul(0x7F000000, S(2.0f), c), R(0x7F800000), OE),
    ROWC("precision 32: 1 + 2^-30", RN, ALL, 32, false, false,
         extended_add(kOne, E(0x3FFF - 30, 0x8000000000000000ull), c), R(kOne), PE),
    ROWC("precision 80: 1 + 2^-30 exact", RN, ALL, 80, false, false,
         extended_add(kOne, E(0x3FFF - 30, 0x8000000000000000ull), c),
         X(0x3FFF, 0x8000000200000000ull), 0),
    ROWC("precision 32 keeps the 80-bit exponent range", RN, ALL, 32, false, false,
         extended_mul(E(0x3FFF - 8000, 0x8000000000000000ull), E(0x3FFF - 8000, 0x8000000000000000ull), c),
         X(0x3FFF - 16000, 0x8000000000000000ull), 0),
    ROWC("80-bit unmasked overflow: scaled by 2^-24576", RN, ALL & ~OE, 80, false, false,
         extended_mul(E(0x3FFF + 16000, 0x8000000000000000ull), E(0x3FFF + 16000, 0x8000000000000000ull), c),
         X(0x3FFF + 32000 - 0x6000, 0x8000000000000000ull), OE),
    ROW("80-bit masked overflow", extended_mul(E(0x7FFE, 0x8000000000000000ull), kTwo, c), R(kInf), OE | PE | RU),
    ROWC("80-bit masked overflow toward zero, precision 64", RZ, ALL, 64, false, false,
         extended_mul(E(0x7FFE, 0x8000000000000000ull), kTwo, c), X(0x7FFE, 0xFFFFFFFFFFFFF800ull), OE | PE),
    ROWC("80-bit unmasked exact underflow: scaled by 2^24576", RN, ALL & ~UE, 80, false, false,
         extended_mul(E(0x3FFF - 16000, 0x8000000000000000ull), E(0x3FFF - 16000, 0x8000000000000000ull), c),
         X(0x3FFF - 32000 + 0x6000, 0x8000000000000000ull), UE),
    {"mended: an earlier unmasked underflow does not re-bias an in-range result", RN, 0, 80, false, false, UE,
     RUN(round_pack_extended(80, 0, 0x3FFF, 0x8000000000000000ull, 0, c)), R(kOne), UE},
    ROW("int32 of 2147483647.5 overflows", (u32)double_to_int32(D(2147483647.5), c), R(0x80000000), IE),
    ROW("int32 of -2147483648.4", (u32)double_to_int32(D(-2147483648.4), c), R(0x80000000), PE),
    ROW("int32 of -2.5 ties to even", (u32)double_to_int32(D(-2.5), c), R(0xFFFFFFFE), PE),
    ROW("int32 of -1.5 rounds up in magnitude", (u32)double_to_int32(D(-1.5), c), R(0xFFFFFFFE), PE | RU),
    ROW("half of 1 + 2^-11 ties to even", single_to_half(S(1.0f + 0x1p-11f), c), R(0x3C00), PE),
    ROW("half of 1 + 3*2^-11 ties to even", single_to_half(S(1.0f + 0x3p-11f), c), R(0x3C02), PE),
    ROW("half of 2^-24 is the smallest denormal", single_to_half(S(0x1p-24f), c), R(0x0001), 0),
    ROWC("... also rounding up", RUP, ALL, 80, false, false, single_to_half(S(0x1p-24f), c), R(0x0001), 0),
    ROW("NaN rule 1: quiet a wins over signalling b", single_add(0x7FC00001, 0x7F800001, c), R(0x7FC00001), IE),
    ROW("NaN rule 1: number a, signalling b", single_add(S(1.0f), 0x7F800001, c), R(0x7FC00001), IE),
    ROW("80-bit: signalling a, quiet b", extended_add(kSNaN, E(0x7FFF, 0xC000000000000001ull), c),
        X(0x7FFF, 0xC000000000000001ull), IE),
    ROW("80-bit: larger significand wins", extended_add(E(0x7FFF, 0xC000000000000001ull), E(0x7FFF, 0xC000000000000002ull), c),
        X(0x7FFF, 0xC000000000000002ull), 0),
    ROW("80-bit: equal significands, the positive wins", extended_add(E(0xFFFF, 0xC000000000000005ull), E(0x7FFF, 0xC000000000000005ull), c),
        X(0x7FFF, 0xC000000000000005ull), 0),
    ROWC("quad rounds to nearest under toward-zero", RZ, ALL, 80, false, false,
         quad_div(kQuadOne, QV(0x4001400000000000ull, 0), c), Q(0x3FFC999999999999ull, 0x999999999999999Aull), PE),

    // Single and double operations.
    ROW("denormal sum carries into the normal range", single_add(0x007FFFFF, 0x00000001, c), R(0x00800000), DE),
    ROWC("... also with flush to zero", RN, ALL, 80, true, false, single_add(0x007FFFFF, 0x00000001, c), R(0x00800000), DE),
    ROWC("denormal sum flushed", RN, ALL, 80, true, false, single_add(1, 1, c), R(0), DE | UE | PE),
    ROW("+0 + -0", single_add(0, 0x80000000, c), R(0), 0),
    ROWC("+0 + -0 rounding down", RD, ALL, 80, false, false, single_add(0, 0x80000000, c), R(0x80000000), 0),
    ROWC("1 - 1 rounding down", RD, ALL, 80, false, false, single_sub(S(1.0f), S(1.0f), c), R(0x80000000), 0),
    ROW("-0 + -0", single_add(0x80000000, 0x80000000, c), R(0x80000000), 0),
    ROW("infinity + denormal", single_add(0x7F800000, 1, c), R(0x7F800000), DE),
    ROW("infinity - infinity", single_add(0x7F800000, 0xFF800000, c), R(0xFFC00000), IE),
    ROW("0 x denormal", single_mul(0, 1, c), R(0), DE),
    ROW("0 x infinity", single_mul(0, 0x7F800000, c), R(0xFFC00000), IE),
    ROW("denormal / 0", single_div(1, 0, c), R(0x7F800000), ZE),
    ROWC("1 / denormal under DAZ", RN, ALL, 80, false, true, single_div(S(1.0f), 1, c), R(0x7F800000), ZE),
    ROW("sqrt -0", single_sqrt(0x80000000, c), R(0x80000000), 0),
    ROW("sqrt of a negative denormal", single_sqrt(0x80000001, c), R(0xFFC00000), IE),
    ROWC("... under DAZ", RN, ALL, 80, false, true, single_sqrt(0x80000001, c), R(0x80000000), 0),
    ROW("int32 of 2^31 - 128", (u32)single_to_int32(0x4EFFFFFF, c), R(2147483520u), 0),
    ROW("int32 of 2^31", (u32)single_to_int32(S(2147483648.0f), c), R(0x80000000), IE),
    ROW("int32 of -2^31", (u32)single_to_int32(S(-2147483648.0f), c), R(0x80000000), 0),
    ROW("int32 of a quiet NaN", (u32)single_to_int32(0x7FC00000, c), R(0x80000000), IE),
    ROW("trunc int32 of -0.7", (u32)single_to_int32_trunc(S(-0.7f), c), R(0), PE),
    ROW("trunc int32 of -2^31", (u32)single_to_int32_trunc(0xCF000000, c), R(0x80000000), 0),
    ROW("double trunc int32 of -2147483648.9", (u32)double_to_int32_trunc(D(-2147483648.9), c), R(0x80000000), PE),
    ROW("double trunc int32 of 2^31", (u32)double_to_int32_trunc(D(2147483648.0), c), R(0x80000000), IE),
    ROW("round 2.5 to nearest", single_round_integral(S(2.5f), c), R(S(2.0f)), PE),
    ROWC("round -0.3 down", RD, ALL, 80, false, false, single_round_integral(S(-0.3f), c), R(S(-1.0f)), PE),
    ROWC("round -0.3 up", RUP, ALL, 80, false, false, single_round_integral(S(-0.3f), c), R(0x80000000), PE),
    ROW("round a signalling NaN", single_round_integral(0x7F800001, c), R(0x7FC00001), IE),
    ROW("round 0.5 to nearest", single_round_integral(S(0.5f), c), R(0), PE),
    ROW("fraction part of -3.25", single_fraction_part(S(-3.25f), c), R(S(-0.25f)), 0),
    ROW("fraction part of 5.0", single_fraction_part(S(5.0f), c), R(0), 0),
    ROWC("fraction part of 5.0 rounding down", RD, ALL, 80, false, false, single_fraction_part(S(5.0f), c), R(0x80000000), 0),
    ROW("fraction part of -infinity", single_fraction_part(0xFF800000, c), R(0xFFC00000), IE),
    ROWC("fraction part of a denormal, underflow unmasked", RN, ALL & ~UE, 80, false, false,
         double_fraction_part(1, c), R(1), DE | UE),
    ROW("quiet compare of a quiet NaN", (u64)(s64)single_compare_quiet(0x7FC00000, S(1.0f), c), R((u64)(s64)KV_REL_UNORDERED), 0),
    ROW("signalling compare of a quiet NaN", (u64)(s64)single_compare(0x7FC00000, S(1.0f), c), R((u64)(s64)KV_REL_UNORDERED), IE),
    ROW("+0 equals -0", (u64)(s64)single_compare(0, 0x80000000, c), R((u64)(s64)KV_REL_EQUAL), 0),
    ROW("denormal against 1.0", (u64)(s64)double_compare(1, D(1.0), c), R((u64)(s64)KV_REL_LESS), DE),
    ROW("min of a quiet NaN and 1.0", single_min(0x7FC00000, S(1.0f), c), R(S(1.0f)), IE),
    ROW("min of 1.0 and a quiet NaN", single_min(S(1.0f), 0x7FC00001, c), R(0x7FC00001), IE),
    ROW("min of +0 and -0", single_min(0, 0x80000000, c), R(0x80000000), 0),
    ROW("min of -0 and +0", single_min(0x80000000, 0, c), R(0), 0),
    ROW("double to single of 2^128", double_to_single(D(0x1p128), c), R(0x7F800000), OE | PE | RU),
    ROWC("... toward zero", RZ, ALL, 80, false, false, double_to_single(D(0x1p128), c), R(0x7F7FFFFF), OE | PE),
    ROW("double to single of 2^-140", double_to_single(D(0x1p-140), c), R(0x00000200), 0),
    ROW("double to single of 2^-140 + 2^-160", double_to_single(D(0x1p-140 + 0x1p-160), c), R(0x00000200), UE | PE),

    // Half precision and fused multiply-add.
    ROW("fma 0 x inf + quiet NaN", single_fused_muladd(0, 0x7F800000, 0x7FC00001, 0, c), R(0x7FC00001), 0),
    ROW("fma 0 x inf + 1", single_fused_muladd(0, 0x7F800000, S(1.0f), 0, c), R(0xFFC00000), IE),
    ROW("fma inf x 1 - inf", single_fused_muladd(0x7F800000, S(1.0f), 0xFF800000, 0, c), R(0xFFC00000), IE),
    ROW("fma inf x 1, negated +inf", single_fused_muladd(0x7F800000, S(1.0f), 0x7F800000, KV_FMA_NEGATE_ADDEND, c),
        R(0xFFC00000), IE),
    ROW("fma quiet a, signalling b", single_fused_muladd(0xFFC00001, 0x7F800001, S(1.0f), 3, c), R(0xFFC00001), IE),
    ROW("fma 1 x 1 - 1", single_fused_muladd(S(1.0f), S(1.0f), S(-1.0f), 0, c), R(0), 0),
    ROWC("... rounding down", RD, ALL, 80, false, false, single_fused_muladd(S(1.0f), S(1.0f), S(-1.0f), 0, c),
         R(0x80000000), 0),
    ROW("fma +0 x 5 + -0", single_fused_muladd(0, S(5.0f), 0x80000000, 0, c), R(0), 0),
    ROWC("... rounding down", RD, ALL, 80, false, false, single_fused_muladd(0, S(5.0f), 0x80000000, 0, c), R(0x80000000), 0),
    ROW("fma -0 x 5 + -0", single_fused_muladd(0x80000000, S(5.0f), 0x80000000, 0, c), R(0x80000000), 0),
    ROW("fma 0 x 2 + denormal", single_fused_muladd(0, S(2.0f), 0x80000003, 0, c), R(0x80000003), DE),
    ROWC("... flushed", RN, ALL, 80, true, false, single_fused_muladd(0, S(2.0f), 0x80000003, 0, c), R(0x80000000),
         DE | UE | PE),
    ROWC("mended: ... with underflow unmasked", RN, ALL & ~UE, 80, false, false,
         single_fused_muladd(0, S(2.0f), 0x80000003, 0, c), R(0x80000003), DE | UE),
    ROW("model: a denormal factor next to a zero raises nothing", double_fused_muladd(0, 1, D(1.0), 0, c), R(D(1.0)), 0),
    ROW("fma keeps the bits a separate rounding loses",
        single_fused_muladd(S(1.0f + 0x1p-12f), S(1.0f + 0x1p-12f), S(-(1.0f + 0x1p-11f)), 0, c), R(S(0x1p-24f)), 0),
    ROW("half signalling NaN to single", half_to_single(0x7D00, c), R(0x7FE00000), IE),
    ROW("model: smallest half denormal reports a denormal", half_to_single(0x0001, c), R(S(0x1p-24f)), DE),
    ROWC("... also under DAZ", RN, ALL, 80, false, true, half_to_single(0x0001, c), R(S(0x1p-24f)), DE),
    ROW("half of 65520 overflows", single_to_half(S(65520.0f), c), R(0x7C00), OE | PE),
    ROWC("... toward zero it is the largest half, no overflow", RZ, ALL, 80, false, false,
         single_to_half(S(65520.0f), c), R(0x7BFF), PE),
    ROW("half of a signalling NaN", single_to_half(0x7F800001, c), R(0x7E00), IE),
    ROWC("half of a single denormal under DAZ", RN, ALL, 80, false, true, single_to_half(0x80000005, c), R(0x8000), 0),
    ROWC("model: flush to zero applies to half results", RN, ALL, 80, true, false, single_to_half(S(0x1p-20f), c),
         R(0), UE | PE),
    ROWC("quad add ignores rounding up", RUP, ALL, 80, false, false,
         quad_add(kQuadOne, QV((0x3FFFull - 114) << 48, 0), c), Q(0x3FFF000000000000ull, 0), PE),
    ROWC("quad equal difference is +0 rounding down", RD, ALL, 80, false, false, quad_sub(kQuadOne, kQuadOne, c),
         Q(0, 0), 0),
    ROWC("quad to 80-bit keeps 64 bits at precision 32", RN, ALL, 32, false, false,
         quad_to_extended(QV(0x3FFF000000000000ull, 0x0010000000000000ull), c), X(0x3FFF, 0x8000000000000008ull), 0),
    ROW("80-bit unnormal times a quad", extended_mul_quad(kUnnormal, kQuadOne, c), R(default_nan_extended), IE),
    ROW("80-bit signalling NaN times quad 1.0", extended_mul_quad(kSNaN, kQuadOne, c), X(0x7FFF, 0xE000000000000000ull), IE),
    ROW("quad of 80-bit 1.0", extended_to_quad(kOne, c), Q(0x3FFF000000000000ull, 0), 0),
    ROW("int64 to quad", int64_to_quad(-3), Q(0xC000800000000000ull, 0), 0),

    // Conversions with the x87 format.
    ROW("int16 of 32767.5", (u16)extended_to_int16(E(0x400D, 0xFFFF000000000000ull), c), R(0x8000), IE),
    ROW("int16 of -32768.4", (u16)extended_to_int16(double_to_extended(D(-32768.4), c), c), R(0x8000), PE),
    {"mended: earlier flags survive a 16-bit overflow", RN, ALL, 80, false, false, DE,
     RUN((u16)extended_to_int16(E(0x400D, 0xFFFF000000000000ull), c)), R(0x8000), DE | IE},
    ROW("single signalling NaN widened", single_to_extended(0x7F800001, c), X(0x7FFF, 0xC000010000000000ull), IE),
    ROW("single denormal widened", single_to_extended(1, c), X(0x3FFF - 149, 0x8000000000000000ull), DE),
    ROW("int64 minimum", int64_to_extended(INT64_MIN), X(0xC03E, 0x8000000000000000ull), 0),
    ROW("int32 minimum", int32_to_extended(-32768), X(0xC00E, 0x8000000000000000ull), 0),
    ROW("80-bit to single rounding up", extended_to_single(E(0x3FFF, 0xFFFFFFFFFFFFFFFFull), c), R(S(2.0f)), PE | RU),
    ROW("trunc int32 of -2^31", (u32)extended_to_int32_trunc(E(0xC01E, 0x8000000000000000ull), c), R(0x80000000), 0),
    ROW("trunc int32 of 2^31", (u32)extended_to_int32_trunc(E(0x401E, 0x8000000000000000ull), c), R(0x80000000), IE),
    ROW("trunc int32 of -0.7", (u32)extended_to_int32_trunc(double_to_extended(D(-0.7), c), c), R(0), PE),
    ROW("trunc int64 of -2^63", (u64)extended_to_int64_trunc(E(0xC03E, 0x8000000000000000ull), c), R(KV_INT64_INDEFINITE), 0),
    ROW("trunc int64 of 2^63", (u64)extended_to_int64_trunc(E(0x403E, 0x8000000000000000ull), c), R(KV_INT64_INDEFINITE), IE),
    ROW("round 2.5 to integer", extended_round_to_int(E(0x4000, 0xA000000000000000ull), c), R(kTwo), PE),
    ROW("round -0.5 to integer", extended_round_to_int(E(0xBFFE, 0x8000000000000000ull), c), X(0x8000, 0), PE),
    ROW("round 0.75 to integer", extended_round_to_int(E(0x3FFE, 0xC000000000000000ull), c), R(kOne), PE | RU),
    ROW("round a denormal to integer", extended_round_to_int(kDenormal, c), R(kZero), DE | PE),
    ROW("single operand: quiet NaN ST(0), denormal memory operand",
        [](fp_control_t& cc) { extended80_t r{}; extended_single_nan_result(kQNaN, 1, r, cc); return r; }(c),
        R(kQNaN), 0),
    ROW("single operand: unnormal ST(0)",
        [](fp_control_t& cc) { extended80_t r{}; extended_single_nan_result(kUnnormal, 0x7FC00000, r, cc); return r; }(c),
        R(default_nan_extended), IE),

    // Extended-precision arithmetic.
    ROW("80-bit x - x", extended_sub(kTwo, kTwo, c), R(kZero), 0),
    ROWC("80-bit x - x rounding down", RD, ALL, 80, false, false, extended_sub(kTwo, kTwo, c), X(0x8000, 0), 0),
    ROW("80-bit inf - inf", extended_sub(kInf, kInf, c), R(default_nan_extended), IE),
    ROWC("0 + x at precision 64 rounds x", RN, ALL, 64, false, false,
         extended_add(kZero, E(0x3FFF, 0xFFFFFFFFFFFFFC01ull), c), X(0x4000, 0x8000000000000000ull), PE | RU),
    ROW("denormal + 0", extended_add(kDenormal, kZero, c), R(kDenormal), DE),
    ROW("unnormal + signalling NaN", extended_add(kUnnormal, kSNaN, c), R(default_nan_extended), IE),
    ROW("pseudo-NaN + 1", extended_add(E(0x7FFF, 0x4000000000000000ull), kOne, c), R(default_nan_extended), IE),
    ROW("pseudo-denormal + 0 reads as exponent 1", extended_add(E(0, 0x8000000000000001ull), kZero, c),
        X(0x0001, 0x8000000000000001ull), DE),
    ROW("denormal x 0", extended_mul(kDenormal, E(0x8000, 0), c), X(0x8000, 0), DE),
    ROW("0 x infinity", extended_mul(kZero, kInf, c), R(default_nan_extended), IE),
    ROW("denormal / 0", extended_div(kDenormal, kZero, c), R(kInf), ZE),
    ROW("infinity / 0", extended_div(kInf, kZero, c), R(kInf), 0),
    ROW("0 / 0", extended_div(kZero, kZero, c), R(default_nan_extended), IE),
    ROW("sqrt -0", extended_sqrt(E(0x8000, 0), c), X(0x8000, 0), 0),
    ROW("sqrt of a negative denormal", extended_sqrt(E(0x8000, 5), c), R(default_nan_extended), IE),
    ROW("sqrt 4", extended_sqrt(E(0x4001, 0x8000000000000000ull), c), R(kTwo), 0),
    ROW("extract -0: exponent", [](fp_control_t& cc) { extended80_t a = E(0x8000, 0); return extended_extract(a, cc); }(c),
        X(0xFFFF, 0x8000000000000000ull), ZE),
    ROW("extract -0: significand", [](fp_control_t& cc) { extended80_t a = E(0x8000, 0); extended_extract(a, cc); return a; }(c),
        X(0x8000, 0), ZE),
    ROW("extract smallest denormal: exponent", [](fp_control_t& cc) { extended80_t a = E(0, 1); return extended_extract(a, cc); }(c),
        R(int32_to_extended(-16445)), DE),
    ROW("extract smallest denormal: significand", [](fp_control_t& cc) { extended80_t a = E(0, 1); extended_extract(a, cc); return a; }(c),
        R(kOne), DE),
    ROW("scale 1 by 2.9", extended_scale(kOne, double_to_extended(D(2.9), c), c), X(0x4001, 0x8000000000000000ull), 0),
    ROW("scale 1 by -2.9", extended_scale(kOne, double_to_extended(D(-2.9), c), c), X(0x3FFD, 0x8000000000000000ull), 0),
    ROW("scale 1 by 65536", extended_scale(kOne, int32_to_extended(65536), c), R(kInf), OE | PE | RU),
    ROWC("mended: scale beyond the re-bias range, overflow unmasked", RN, ALL & ~OE, 80, false, false,
         extended_scale(kOne, int32_to_extended(0x6000 + 0x4000), c), R(kInf), OE | PE | RU),
    ROWC("mended: scale beyond the re-bias range, underflow unmasked", RUP, ALL & ~UE, 80, false, false,
         extended_scale(kOne, int32_to_extended(-0x9FFF), c), R(kZero), UE | PE),
    ROW("scale 0 by +infinity", extended_scale(kZero, kInf, c), R(default_nan_extended), IE),
    ROW("scale +infinity by -infinity", extended_scale(kInf, E(0xFFFF, 0x8000000000000000ull), c), R(default_nan_extended), IE),
    ROW("80-bit compare of a quiet NaN", (u64)(s64)extended_compare(kQNaN, kOne, c), R((u64)(s64)KV_REL_UNORDERED), IE),
    ROW("80-bit quiet compare of a quiet NaN", (u64)(s64)extended_compare_quiet(kQNaN, kOne, c), R((u64)(s64)KV_REL_UNORDERED), 0),
    ROW("80-bit compare of pseudo-denormal and 1", (u64)(s64)extended_compare(E(0, 0x8000000000000000ull), kOne, c),
        R((u64)(s64)KV_REL_LESS), DE),

    // Compare predicates.
    ROW("quiet NaN under LT_OS", (u64)avx_cmp_single_table[1](0x7FC00000, 0, c), R(0), IE),
    ROW("quiet NaN under LT_OQ", (u64)avx_cmp_single_table[17](0x7FC00000, 0, c), R(0), 0),
    ROW("quiet NaN under NEQ_UQ", (u64)avx_cmp_single_table[4](0x7FC00000, 0, c), R(1), 0),
    ROW("quiet NaN under FALSE_OS", (u64)avx_cmp_single_table[27](0x7FC00000, 0, c), R(0), IE),
    ROW("quiet NaN under TRUE_UQ", (u64)avx_cmp_single_table[15](0x7FC00000, 0, c), R(1), 0),
    ROW("signalling NaN under TRUE_UQ", (u64)avx_cmp_single_table[15](0x7F800001, 0, c), R(1), IE),
    ROW("+0 and -0 under EQ_OQ", (u64)avx_cmp_double_table[0](0, 0x8000000000000000ull, c), R(1), 0),
    ROW("smallest denormal greater than +0", (u64)avx_cmp_single_table[14](1, 0, c), R(1), DE),
    ROWC("... equal under DAZ", RN, ALL, 80, false, true, (u64)avx_cmp_single_table[0](1, 0, c), R(1), 0),
    ROWC("negative denormal equals +0 under DAZ", RN, ALL, 80, false, true, (u64)avx_cmp_double_table[0](0x8000000000000001ull, 0, c),
         R(1), 0),
    ROW("legacy immediate 0x0B is UNORD_Q", (u64)sse_cmp_single_table[0x0B & 7](0x7FC00000, 0, c), R(1), 0),
    ROW("VEX immediate 0x2B is FALSE_OQ", (u64)avx_cmp_single_table[0x2B & 31](0x7FC00000, 0, c), R(0), 0),
};

#undef ROW
#undef ROWC
#undef RUN

// Keeps no state of its own. Each row becomes a separate test, so one failing row does not hide
// the others.
class EdgeCase : public ::testing::TestWithParam<edge_case> {};

// Builds the record from the row, runs the routine once and compares both halves of the result and
// then the flags. The expectations do not abort, so a failure shows every part that is wrong.
TEST_P(EdgeCase, ExactResultAndFlags) {
  const edge_case& e = GetParam();
  // Zeroed for each row, so nothing carries over between rows whatever order or filter the test
  // runner uses.
  fp_control_t c{};
  c.precision = e.precision;
  c.rounding = e.rounding;
  c.masks = e.masks;
  // The same rule the differential harness sets. The rows on choosing between two NaNs depend on
  // it, for instance that a quiet first operand 0x7FC00001 wins over a signalling second one.
  c.nan_rule = 1;
  // Taken from the row as it stands, whereas mxcsr_record turns it on only with underflow masked.
  // The rows that request flushing therefore mask all exceptions, and a new one should do the same
  // to match a record built from an MXCSR.
  c.flush_to_zero = e.ftz;
  c.denormals_are_zero = e.daz;
  // Has to be set before the call, since the routine adds its own flags to these.
  c.flags = e.preset_flags;
  // Must come before the checks, because c.flags holds the outcome only after the call.
  result got = e.run(c);
  // For results of up to 64 bits both sides are zero here. For the 80-bit format this word carries
  // the sign, so it is what tells -0 from +0.
  EXPECT_EQ(got.hi, e.want.hi) << e.what;
  EXPECT_EQ(got.lo, e.want.lo) << e.what;
  // Compared unmerged, as the routine left them. The merging into an MXCSR or status word is not
  // part of these rows.
  EXPECT_EQ(c.flags, e.want_flags) << e.what;
}

INSTANTIATE_TEST_SUITE_P(Softfloat, EdgeCase, ::testing::ValuesIn(kEdgeCases),
                         [](const ::testing::TestParamInfo<edge_case>& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // descriptive text cannot serve. The index shifts when a row is
                           // inserted further up; the text printed with a failure is the
                           // dependable way to find the row.
                           return "row" + std::to_string(info.index);
                         });

// Covers the predicates with a constant answer as well: even always-true and always-false must
// inspect their operands and report a signalling NaN.
TEST(EdgeCaseTable, SignallingNaNRaisesInvalidUnderEveryPredicate) {
  for (int imm = 0; imm < 32; ++imm) {
    // A new record for each predicate; with a shared one, IE from the first call would satisfy the
    // check for all the later ones.
    fp_control_t c{};
    c.masks = ALL;
    // The operand has an all-ones exponent, a clear quiet bit 51 and a non-zero payload, which
    // makes it signalling. The returned truth value depends on the predicate and is not looked at
    // here.
    avx_cmp_double_table[imm](0x7FF0000000000001ull, D(1.0), c);
    // Exact equality, so a predicate that raised any flag besides invalid would fail too.
    EXPECT_EQ(c.flags, IE) << imm;
  }
}

// Compares the table entries themselves and not their results, so each shared immediate must lead
// to the same routine in both tables. The tables are indexed directly, so the caller reduces the
// immediate first: 0x0B & 7 is entry 3 of the legacy table, while 0x2B & 31 is entry 11 of the AVX
// one.
TEST(EdgeCaseTable, LegacyTablesAreTheFirstEightPredicates) {
  for (int imm = 0; imm < 8; ++imm) {
    EXPECT_EQ(sse_cmp_single_table[imm], avx_cmp_single_table[imm]);
    EXPECT_EQ(sse_cmp_double_table[imm], avx_cmp_double_table[imm]);
  }
}

}  // namespace
