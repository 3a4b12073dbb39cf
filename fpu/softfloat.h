// Software floating point: every x87, SSE and AVX result the guest sees is computed
// here on integer bit patterns, never by the host's floating-point unit.
//
// Values travel as raw patterns (half u16, single u32, double u64) or as the two records
// below, by value. Every routine is a pure function of its operands and of the caller's
// fp_control_t: it reads the settings, only ever adds KV_FPE_ bits to `flags`, and always
// returns a defined value. Whether a raised condition becomes a guest fault is the
// instruction handler's decision (x87 status word or MXCSR merge).
#pragma once

#include "framework/build_options.h"
#include "framework/types.h"

// The x87 80-bit format: explicit integer bit 63 in `fraction`, sign in bit 15 of `exp`.
struct extended80_t {
  u64 fraction;
  u16 exp;
};

// The 128-bit format the transcendental kernels compute their intermediates in:
// hidden integer bit, 15-bit exponent, 112 fraction bits.
struct quad128_t {
  u64 lo;
  u64 hi;
};

// Per-operation settings and the flags raised so far.
struct fp_control_t {
  u32 precision;           // x87 precision control: 32, 64, else full 80-bit significand
  u32 rounding;            // KV_ROUND_ code
  u32 flags;               // KV_FPE_ bits raised; routines only add bits
  u32 masks;               // KV_FPE_ bits whose exception is masked
  u32 nan_rule;            // 1: a NaN first operand wins; 0: larger significand wins
  u32 flush_to_zero;       // tiny single/double/half results become signed zeros
  u32 denormals_are_zero;  // denormal single/double operands read as signed zeros
};

// Rounding and flag codes are the x87 control/status and MXCSR encodings themselves.
enum : u32 {
  KV_ROUND_NEAREST = 0,
  KV_ROUND_DOWN = 1,
  KV_ROUND_UP = 2,
  KV_ROUND_ZERO = 3,
};

enum : u32 {
  KV_FPE_INVALID = 0x01,
  KV_FPE_DENORMAL = 0x02,
  KV_FPE_DIVZERO = 0x04,
  KV_FPE_OVERFLOW = 0x08,
  KV_FPE_UNDERFLOW = 0x10,
  KV_FPE_INEXACT = 0x20,
  // The rounded magnitude exceeds the exact one; the x87 shows it as C1.
  KV_FPE_ROUNDED_UP = 0x200,
};

enum : int {
  KV_CLASS_ZERO = 0,
  KV_CLASS_NAN = 1,  // also every unsupported 80-bit encoding
  KV_CLASS_NEG_INF = 2,
  KV_CLASS_POS_INF = 3,
  KV_CLASS_DENORMAL = 4,
  KV_CLASS_NORMAL = 5,
};

enum : int {
  KV_REL_LESS = -1,
  KV_REL_EQUAL = 0,
  KV_REL_GREATER = 1,
  KV_REL_UNORDERED = 2,
};

// Negation selector of the fused multiply-adds (VFMADD 0, VFMSUB 1, VFNMADD 2, VFNMSUB 3).
enum : u32 {
  KV_FMA_NEGATE_ADDEND = 0x1,
  KV_FMA_NEGATE_PRODUCT = 0x2,
};

inline constexpr u32 KV_SINGLE_DEFAULT_NAN = 0xFFC00000u;
inline constexpr u64 KV_DOUBLE_DEFAULT_NAN = 0xFFF8000000000000ull;
inline constexpr u64 KV_EXTENDED_DEFAULT_NAN_FRACTION = 0xC000000000000000ull;
inline constexpr u16 KV_EXTENDED_DEFAULT_NAN_EXP = 0xFFFF;
inline constexpr u32 KV_INT32_INDEFINITE = 0x80000000u;
inline constexpr u64 KV_INT64_INDEFINITE = 0x8000000000000000ull;

// The x87 real indefinite (sign 1, exponent 0x7FFF, significand 0xC000000000000000).
inline constexpr extended80_t default_nan_extended = {KV_EXTENDED_DEFAULT_NAN_FRACTION,
                                                      KV_EXTENDED_DEFAULT_NAN_EXP};

// ---------------------------------------------------------------------------------------
// Formats, rounding and packing.

// Entry i: leading zero bits of i as an 8-bit value (entry 0 is 8).
extern const u32 leading_zero_table[256];

// Significand conventions: single leading 1 at bit 30 with 7 rounding bits, double at
// bit 62 with 10, half at bit 14 with 4; the exponent passed is the biased one minus 1.
u16 round_pack_half(int sign, s16 exp, u16 sig, fp_control_t& ctl);
u32 round_pack_single(int sign, s16 exp, u32 sig, fp_control_t& ctl);
u32 normalize_round_pack_single(int sign, s16 exp, u32 sig, fp_control_t& ctl);
u64 round_pack_double(int sign, s16 exp, u64 sig, fp_control_t& ctl);
u64 normalize_round_pack_double(int sign, s16 exp, u64 sig, fp_control_t& ctl);
// 128-bit significand (explicit integer bit 63 of `hi`), biased exponent, x87 precision
// control, and the x87 re-bias by 0x6000 on an unmasked overflow or underflow.
extended80_t round_pack_extended(u32 precision, int sign, s32 exp, u64 hi, u64 lo, fp_control_t& ctl);
extended80_t normalize_round_pack_extended(u32 precision, int sign, s32 exp, u64 hi, u64 lo,
                                           fp_control_t& ctl);
// Leading 1 at bit 48 of w0, w2 the rounding word; always to nearest, ties to even.
quad128_t round_pack_quad(int sign, s32 exp, u64 w0, u64 w1, u64 w2, fp_control_t& ctl);
quad128_t normalize_round_pack_quad(int sign, s32 exp, u64 hi, u64 lo, fp_control_t& ctl);
// Magnitude with 7 fraction bits.
s32 round_pack_int32(int sign, u64 mag, fp_control_t& ctl);
s64 round_pack_int64(int sign, u64 mag, u64 fraction, fp_control_t& ctl);

void normalize_half_subnormal(u16 fraction, s16& exp, u16& sig);
void normalize_single_subnormal(u32 fraction, s16& exp, u32& sig);
void normalize_double_subnormal(u64 fraction, s16& exp, u64& sig);
void normalize_extended_subnormal(u64 fraction, s32& exp, u64& sig);
void normalize_quad_subnormal(u64 hi, u64 lo, s32& exp, u64& sig_hi, u64& sig_lo);

// NaN selection; called only when at least one operand is a NaN.
u32 single_propagate_nan(u32 a, u32 b, fp_control_t& ctl);
u64 double_propagate_nan(u64 a, u64 b, fp_control_t& ctl);
extended80_t extended_propagate_nan(extended80_t a, extended80_t b, fp_control_t& ctl);
quad128_t quad_propagate_nan(quad128_t a, quad128_t b, fp_control_t& ctl);

void shift128_right_jamming(u64 hi, u64 lo, int count, u64& zhi, u64& zlo);
u64 estimate_quotient_128_by_64(u64 hi, u64 lo, u64 divisor);

// ---------------------------------------------------------------------------------------
// Single and double precision (SSE and AVX elements).

u32 single_add(u32 a, u32 b, fp_control_t& ctl);
u32 single_sub(u32 a, u32 b, fp_control_t& ctl);
u32 single_add_magnitudes(u32 a, u32 b, int sign, fp_control_t& ctl);
u32 single_sub_magnitudes(u32 a, u32 b, int sign, fp_control_t& ctl);
u32 single_mul(u32 a, u32 b, fp_control_t& ctl);
u32 single_div(u32 a, u32 b, fp_control_t& ctl);
u32 single_sqrt(u32 a, fp_control_t& ctl);
u64 double_add(u64 a, u64 b, fp_control_t& ctl);
u64 double_sub(u64 a, u64 b, fp_control_t& ctl);
u64 double_add_magnitudes(u64 a, u64 b, int sign, fp_control_t& ctl);
u64 double_sub_magnitudes(u64 a, u64 b, int sign, fp_control_t& ctl);
u64 double_mul(u64 a, u64 b, fp_control_t& ctl);
u64 double_div(u64 a, u64 b, fp_control_t& ctl);
u64 double_sqrt(u64 a, fp_control_t& ctl);

u32 int32_to_single(s32 a, fp_control_t& ctl);
u32 int64_to_single(s64 a, fp_control_t& ctl);
u64 int32_to_double(s32 a);
u64 int64_to_double(s64 a, fp_control_t& ctl);
s32 single_to_int32(u32 a, fp_control_t& ctl);
s64 single_to_int64(u32 a, fp_control_t& ctl);
s32 single_to_int32_trunc(u32 a, fp_control_t& ctl);
s64 single_to_int64_trunc(u32 a, fp_control_t& ctl);
s32 double_to_int32(u64 a, fp_control_t& ctl);
s64 double_to_int64(u64 a, fp_control_t& ctl);
s32 double_to_int32_trunc(u64 a, fp_control_t& ctl);
s64 double_to_int64_trunc(u64 a, fp_control_t& ctl);
u64 single_to_double(u32 a, fp_control_t& ctl);
u32 double_to_single(u64 a, fp_control_t& ctl);

u32 single_round_integral(u32 a, fp_control_t& ctl);
u64 double_round_integral(u64 a, fp_control_t& ctl);
u32 single_fraction_part(u32 a, fp_control_t& ctl);
u64 double_fraction_part(u64 a, fp_control_t& ctl);
int single_class(u32 a);

int single_compare(u32 a, u32 b, fp_control_t& ctl);
int single_compare_quiet(u32 a, u32 b, fp_control_t& ctl);
int double_compare(u64 a, u64 b, fp_control_t& ctl);
int double_compare_quiet(u64 a, u64 b, fp_control_t& ctl);
u32 single_min(u32 a, u32 b, fp_control_t& ctl);
u32 single_max(u32 a, u32 b, fp_control_t& ctl);
u64 double_min(u64 a, u64 b, fp_control_t& ctl);
u64 double_max(u64 a, u64 b, fp_control_t& ctl);

// ---------------------------------------------------------------------------------------
// Extended precision (the x87 arithmetic).

extended80_t extended_add(extended80_t a, extended80_t b, fp_control_t& ctl);
extended80_t extended_sub(extended80_t a, extended80_t b, fp_control_t& ctl);
extended80_t extended_add_magnitudes(extended80_t a, extended80_t b, int sign, fp_control_t& ctl);
extended80_t extended_sub_magnitudes(extended80_t a, extended80_t b, int sign, fp_control_t& ctl);
extended80_t extended_mul(extended80_t a, extended80_t b, fp_control_t& ctl);
extended80_t extended_div(extended80_t a, extended80_t b, fp_control_t& ctl);
extended80_t extended_sqrt(extended80_t a, fp_control_t& ctl);
// Returns the exponent part; `a` is replaced by the significand part (FXTRACT).
extended80_t extended_extract(extended80_t& a, fp_control_t& ctl);
// a times 2 to the power trunc(b) (FSCALE).
extended80_t extended_scale(extended80_t a, extended80_t b, fp_control_t& ctl);
int extended_class(extended80_t a);
int extended_compare(extended80_t a, extended80_t b, fp_control_t& ctl);
int extended_compare_quiet(extended80_t a, extended80_t b, fp_control_t& ctl);

// Conversions between the x87 format and the memory formats.
extended80_t int32_to_extended(s32 a);
extended80_t int64_to_extended(s64 a);
extended80_t single_to_extended(u32 a, fp_control_t& ctl);
extended80_t double_to_extended(u64 a, fp_control_t& ctl);
s16 extended_to_int16(extended80_t a, fp_control_t& ctl);
s16 extended_to_int16_trunc(extended80_t a, fp_control_t& ctl);
s32 extended_to_int32(extended80_t a, fp_control_t& ctl);
s32 extended_to_int32_trunc(extended80_t a, fp_control_t& ctl);
s64 extended_to_int64(extended80_t a, fp_control_t& ctl);
s64 extended_to_int64_trunc(extended80_t a, fp_control_t& ctl);
u32 extended_to_single(extended80_t a, fp_control_t& ctl);
u64 extended_to_double(extended80_t a, fp_control_t& ctl);
extended80_t extended_round_to_int(extended80_t a, fp_control_t& ctl);
// The special-operand step of the x87 arithmetic with a single or double memory
// operand: true when `result` was produced (unsupported ST(0) or a NaN operand).
bool extended_single_nan_result(extended80_t a, u32 b, extended80_t& result, fp_control_t& ctl);
bool extended_double_nan_result(extended80_t a, u64 b, extended80_t& result, fp_control_t& ctl);
extended80_t propagate_extended_single_nan(extended80_t a, bool a_is_nan, u32 b, bool b_is_nan,
                                           fp_control_t& ctl);
extended80_t propagate_extended_double_nan(extended80_t a, bool a_is_nan, u64 b, bool b_is_nan,
                                           fp_control_t& ctl);

// ---------------------------------------------------------------------------------------
// Quadruple precision (transcendental intermediates), half precision, fused multiply-add.

quad128_t extended_to_quad(extended80_t a, fp_control_t& ctl);
extended80_t quad_to_extended(quad128_t a, fp_control_t& ctl);
quad128_t int64_to_quad(s64 a);
quad128_t quad_add(quad128_t a, quad128_t b, fp_control_t& ctl);
quad128_t quad_sub(quad128_t a, quad128_t b, fp_control_t& ctl);
quad128_t quad_add_magnitudes(quad128_t a, quad128_t b, int sign, fp_control_t& ctl);
quad128_t quad_sub_magnitudes(quad128_t a, quad128_t b, int sign, fp_control_t& ctl);
quad128_t quad_mul(quad128_t a, quad128_t b, fp_control_t& ctl);
quad128_t quad_div(quad128_t a, quad128_t b, fp_control_t& ctl);
extended80_t extended_mul_quad(extended80_t a, quad128_t b, fp_control_t& ctl);

#if KV_SUPPORT_VEX_XOP
// Only VEX-encoded instructions (VCVTPH2PS/VCVTPS2PH, FMA3/FMA4) use these.
u32 half_to_single(u16 a, fp_control_t& ctl);
u16 single_to_half(u32 a, fp_control_t& ctl);
u32 single_fused_muladd(u32 a, u32 b, u32 c, u32 negate, fp_control_t& ctl);
u64 double_fused_muladd(u64 a, u64 b, u64 c, u32 negate, fp_control_t& ctl);
#endif

// ---------------------------------------------------------------------------------------
// SIMD compare predicates: 1 when the predicate holds, else 0. Each makes exactly one
// compare call, so even the constant predicates raise that call's flags.

typedef int (*single_cmp_predicate_t)(u32 a, u32 b, fp_control_t& ctl);
typedef int (*double_cmp_predicate_t)(u64 a, u64 b, fp_control_t& ctl);

// CMPPS/CMPSS and CMPPD/CMPSD, indexed by immediate & 7.
extern const single_cmp_predicate_t sse_cmp_single_table[8];
extern const double_cmp_predicate_t sse_cmp_double_table[8];
#if KV_SUPPORT_VEX_XOP
// VCMPPS/VCMPSS and VCMPPD/VCMPSD, indexed by immediate & 31; entries 0-7 are the
// functions of the 8-entry tables.
extern const single_cmp_predicate_t avx_cmp_single_table[32];
extern const double_cmp_predicate_t avx_cmp_double_table[32];
#endif

#define KV_SF_DECLARE_CMP(name)                           \
  int single_cmp_##name(u32 a, u32 b, fp_control_t& ctl); \
  int double_cmp_##name(u64 a, u64 b, fp_control_t& ctl);
KV_SF_DECLARE_CMP(eq_oq)
KV_SF_DECLARE_CMP(lt_os)
KV_SF_DECLARE_CMP(le_os)
KV_SF_DECLARE_CMP(unord_q)
KV_SF_DECLARE_CMP(neq_uq)
KV_SF_DECLARE_CMP(nlt_us)
KV_SF_DECLARE_CMP(nle_us)
KV_SF_DECLARE_CMP(ord_q)
#if KV_SUPPORT_VEX_XOP
KV_SF_DECLARE_CMP(eq_uq)
KV_SF_DECLARE_CMP(nge_us)
KV_SF_DECLARE_CMP(ngt_us)
KV_SF_DECLARE_CMP(false_oq)
KV_SF_DECLARE_CMP(neq_oq)
KV_SF_DECLARE_CMP(ge_os)
KV_SF_DECLARE_CMP(gt_os)
KV_SF_DECLARE_CMP(true_uq)
KV_SF_DECLARE_CMP(eq_os)
KV_SF_DECLARE_CMP(lt_oq)
KV_SF_DECLARE_CMP(le_oq)
KV_SF_DECLARE_CMP(unord_s)
KV_SF_DECLARE_CMP(neq_us)
KV_SF_DECLARE_CMP(nlt_uq)
KV_SF_DECLARE_CMP(nle_uq)
KV_SF_DECLARE_CMP(ord_s)
KV_SF_DECLARE_CMP(eq_us)
KV_SF_DECLARE_CMP(nge_uq)
KV_SF_DECLARE_CMP(ngt_uq)
KV_SF_DECLARE_CMP(false_os)
KV_SF_DECLARE_CMP(neq_os)
KV_SF_DECLARE_CMP(ge_oq)
KV_SF_DECLARE_CMP(gt_oq)
KV_SF_DECLARE_CMP(true_us)
#endif
#undef KV_SF_DECLARE_CMP
