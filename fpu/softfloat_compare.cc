// Single and double comparisons, the SSE minimum and maximum, and the compare predicates
// of CMPPS/CMPPD/CMPSS/CMPSD and their VEX forms with the tables that select them by
// immediate.
#include "fpu/softfloat_bits.h"

namespace kv_sf {
namespace {

// Orders two values by their raw bit patterns. Once NaNs, equal values and differing signs are
// dealt with, the exponent sits above the fraction, so patterns of one sign order as unsigned
// integers.
template <class F>
int compare(typename F::bits a, typename F::bits b, bool quiet, fp_control_t& ctl) {
  using fl = fields<F>;
  // DAZ must act before the tests below: a denormal flushed here compares equal to zero and raises
  // no denormal flag.
  a = fl::prepare(a, ctl);
  b = fl::prepare(b, ctl);
  // NaNs leave before the denormal test, so a NaN paired with a denormal does not raise the
  // denormal flag.
  if (fl::is_nan(a) || fl::is_nan(b)) {
    if (!quiet || fl::is_snan(a) || fl::is_snan(b)) ctl.flags |= KV_FPE_INVALID;
    return KV_REL_UNORDERED;
  }
  if (fl::is_denormal(a) || fl::is_denormal(b)) ctl.flags |= KV_FPE_DENORMAL;
  // The two zeros differ in their sign bit, so they need a test of their own.
  if (a == b || (fl::is_zero(a) && fl::is_zero(b))) return KV_REL_EQUAL;
  int sa = fl::sign(a);
  if (sa != fl::sign(b)) return sa ? KV_REL_LESS : KV_REL_GREATER;
  // For negatives the larger pattern is the smaller value. With -1.0f (0xBF800000) against -2.0f
  // (0xC0000000), a < b holds and the sign is set, so the result is greater.
  return ((a < b) != (sa != 0)) ? KV_REL_LESS : KV_REL_GREATER;
}

// The operand returned is the prepared one: under DAZ a denormal comes back as zero.
template <class F>
typename F::bits min_max(typename F::bits a, typename F::bits b, int wanted, fp_control_t& ctl) {
  using fl = fields<F>;
  a = fl::prepare(a, ctl);
  b = fl::prepare(b, ctl);
  // Every outcome but the wanted one yields b, equality and unordered included. So the minimum of
  // +0 and -0 is whichever comes second, and a NaN in either place gives b and raises invalid even
  // when quiet.
  return compare<F>(a, b, false, ctl) == wanted ? a : b;
}

// Relations a predicate holds for, one bit per KV_REL_ code (less, equal, greater,
// unordered).
enum : u32 { LT = 1, EQ = 2, GT = 4, UN = 8 };

// The shift relies on the KV_REL_ codes running from -1 (less) to 2 (unordered). For LT | EQ,
// which is 3, less shifts by 0 and gives 1, greater shifts by 2 and gives 0.
constexpr bool holds(u32 relations, int rel) { return (relations >> (rel + 1)) & 1; }

}  // namespace
}  // namespace kv_sf

using namespace kv_sf;

int single_compare(u32 a, u32 b, fp_control_t& c) { return compare<single_format>(a, b, false, c); }
int single_compare_quiet(u32 a, u32 b, fp_control_t& c) { return compare<single_format>(a, b, true, c); }
int double_compare(u64 a, u64 b, fp_control_t& c) { return compare<double_format>(a, b, false, c); }
int double_compare_quiet(u64 a, u64 b, fp_control_t& c) { return compare<double_format>(a, b, true, c); }
u32 single_min(u32 a, u32 b, fp_control_t& c) { return min_max<single_format>(a, b, KV_REL_LESS, c); }
u32 single_max(u32 a, u32 b, fp_control_t& c) { return min_max<single_format>(a, b, KV_REL_GREATER, c); }
u64 double_min(u64 a, u64 b, fp_control_t& c) { return min_max<double_format>(a, b, KV_REL_LESS, c); }
u64 double_max(u64 a, u64 b, fp_control_t& c) { return min_max<double_format>(a, b, KV_REL_GREATER, c); }

// One line per predicate, in immediate order: name, relations it holds for, and whether
// it uses the quiet compare (invalid only for a signalling NaN) or the signalling one.
#define KV_SF_SSE_PREDICATES(X)  \
  X(eq_oq, EQ, true)             \
  X(lt_os, LT, false)            \
  X(le_os, LT | EQ, false)       \
  X(unord_q, UN, true)           \
  X(neq_uq, LT | GT | UN, true)  \
  X(nlt_us, EQ | GT | UN, false) \
  X(nle_us, GT | UN, false)      \
  X(ord_q, LT | EQ | GT, true)

// Continues the immediates at 8, so a line's position is its encoding: eq_uq is 8 and true_us is
// 31. The constant predicates still run the compare for its flags; false_os raises invalid on a
// NaN.
#define KV_SF_AVX_PREDICATES(X)       \
  X(eq_uq, EQ | UN, true)             \
  X(nge_us, LT | UN, false)           \
  X(ngt_us, LT | EQ | UN, false)      \
  X(false_oq, 0, true)                \
  X(neq_oq, LT | GT, true)            \
  X(ge_os, EQ | GT, false)            \
  X(gt_os, GT, false)                 \
  X(true_uq, LT | EQ | GT | UN, true) \
  X(eq_os, EQ, false)                 \
  X(lt_oq, LT, true)                  \
  X(le_oq, LT | EQ, true)             \
  X(unord_s, UN, false)               \
  X(neq_us, LT | GT | UN, false)      \
  X(nlt_uq, EQ | GT | UN, true)       \
  X(nle_uq, GT | UN, true)            \
  X(ord_s, LT | EQ | GT, false)       \
  X(eq_us, EQ | UN, false)            \
  X(nge_uq, LT | UN, true)            \
  X(ngt_uq, LT | EQ | UN, true)       \
  X(false_os, 0, false)               \
  X(neq_os, LT | GT, false)           \
  X(ge_oq, EQ | GT, true)             \
  X(gt_oq, GT, true)                  \
  X(true_us, LT | EQ | GT | UN, false)

#define KV_SF_DEFINE_PREDICATE(name, relations, quiet)                 \
  int single_cmp_##name(u32 a, u32 b, fp_control_t& ctl) {             \
    return holds(relations, compare<single_format>(a, b, quiet, ctl)); \
  }                                                                    \
  int double_cmp_##name(u64 a, u64 b, fp_control_t& ctl) {             \
    return holds(relations, compare<double_format>(a, b, quiet, ctl)); \
  }
// The trailing comma lets two lists be joined in one initialiser.
#define KV_SF_SINGLE_ENTRY(name, relations, quiet) single_cmp_##name,
#define KV_SF_DOUBLE_ENTRY(name, relations, quiet) double_cmp_##name,

KV_SF_SSE_PREDICATES(KV_SF_DEFINE_PREDICATE)

const single_cmp_predicate_t sse_cmp_single_table[8] = {KV_SF_SSE_PREDICATES(KV_SF_SINGLE_ENTRY)};
const double_cmp_predicate_t sse_cmp_double_table[8] = {KV_SF_SSE_PREDICATES(KV_SF_DOUBLE_ENTRY)};

#if KV_SUPPORT_VEX_XOP
KV_SF_AVX_PREDICATES(KV_SF_DEFINE_PREDICATE)

const single_cmp_predicate_t avx_cmp_single_table[32] = {KV_SF_SSE_PREDICATES(KV_SF_SINGLE_ENTRY)
                                                             KV_SF_AVX_PREDICATES(KV_SF_SINGLE_ENTRY)};
// Immediates 0 to 7 reuse the SSE functions and the 24 further lines fill the table to 32.
// Dropping a line would shift the later entries and leave a null pointer at the end.
const double_cmp_predicate_t avx_cmp_double_table[32] = {KV_SF_SSE_PREDICATES(KV_SF_DOUBLE_ENTRY)
                                                             KV_SF_AVX_PREDICATES(KV_SF_DOUBLE_ENTRY)};
#endif
