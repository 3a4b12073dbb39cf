// The VPPERM byte operations and the VPCOM predicates, in constant tables that the
// handlers index once per instruction.
#include "cpu/xop_ops.h"

#if KV_SUPPORT_VEX_XOP

namespace {

// ---- VPPERM

u8 reverse_bits(u8 v) {
  v = u8((v >> 4) | (v << 4));
  v = u8(((v & 0xCC) >> 2) | ((v & 0x33) << 2));
  return u8(((v & 0xAA) >> 1) | ((v & 0x55) << 1));
}

u8 vpperm_op_copy(u8 v) { return v; }
u8 vpperm_op_invert(u8 v) { return u8(~v); }
u8 vpperm_op_reverse(u8 v) { return reverse_bits(v); }
u8 vpperm_op_reverse_invert(u8 v) { return reverse_bits(u8(~v)); }
u8 vpperm_op_zero(u8) { return 0x00; }
u8 vpperm_op_ones(u8) { return 0xFF; }
u8 vpperm_op_sign(u8 v) { return (v & 0x80) ? 0xFF : 0x00; }
u8 vpperm_op_sign_invert(u8 v) { return (v & 0x80) ? 0x00 : 0xFF; }

// ---- VPCOM

// Every element of a: all ones where p(a_k, b_k) holds. A quadword compares as one 64-bit
// integer, which orders by the high doublewords first and then by the low ones unsigned.
template <typename T, typename P>
inline void compare_elements(kv_xmm_t& a, const kv_xmm_t& b, P p) {
  for (unsigned k = 0; k < kv_sse::lanes<T>(); k++) a.put<T>(k, p(a.e<T>(k), b.e<T>(k)) ? T(~T(0)) : T(0));
}

void vpcom_false(kv_xmm_t& a, const kv_xmm_t&) { a = kv_xmm_t::zero(); }
void vpcom_true(kv_xmm_t& a, const kv_xmm_t&) { std::memset(a.b, 0xFF, 16); }

// The ordering predicates of one kind.
#define KV_VPCOM_ORDER(K, T)                                    \
  void vpcom_lt_##K(kv_xmm_t& a, const kv_xmm_t& b) {           \
    compare_elements<T>(a, b, [](T x, T y) { return x < y; });  \
  }                                                             \
  void vpcom_le_##K(kv_xmm_t& a, const kv_xmm_t& b) {           \
    compare_elements<T>(a, b, [](T x, T y) { return x <= y; }); \
  }                                                             \
  void vpcom_gt_##K(kv_xmm_t& a, const kv_xmm_t& b) {           \
    compare_elements<T>(a, b, [](T x, T y) { return x > y; });  \
  }                                                             \
  void vpcom_ge_##K(kv_xmm_t& a, const kv_xmm_t& b) {           \
    compare_elements<T>(a, b, [](T x, T y) { return x >= y; }); \
  }
// Equality does not depend on the signedness: the signed and unsigned tables share it.
#define KV_VPCOM_EQUAL(K, T)                                    \
  void vpcom_eq_##K(kv_xmm_t& a, const kv_xmm_t& b) {           \
    compare_elements<T>(a, b, [](T x, T y) { return x == y; }); \
  }                                                             \
  void vpcom_neq_##K(kv_xmm_t& a, const kv_xmm_t& b) {          \
    compare_elements<T>(a, b, [](T x, T y) { return x != y; }); \
  }

KV_VPCOM_ORDER(b, s8)
KV_VPCOM_ORDER(w, s16)
KV_VPCOM_ORDER(d, s32)
KV_VPCOM_ORDER(q, s64)
KV_VPCOM_ORDER(ub, u8)
KV_VPCOM_ORDER(uw, u16)
KV_VPCOM_ORDER(ud, u32)
KV_VPCOM_ORDER(uq, u64)
KV_VPCOM_EQUAL(b, u8)
KV_VPCOM_EQUAL(w, u16)
KV_VPCOM_EQUAL(d, u32)
KV_VPCOM_EQUAL(q, u64)
#undef KV_VPCOM_ORDER
#undef KV_VPCOM_EQUAL

}  // namespace

const vpperm_op_t vpperm_op_table[8] = {vpperm_op_copy,           vpperm_op_invert,     vpperm_op_reverse,
                                        vpperm_op_reverse_invert, vpperm_op_zero,       vpperm_op_ones,
                                        vpperm_op_sign,           vpperm_op_sign_invert};

#define KV_VPCOM_ROW(K, E)                                                                            \
  {                                                                                                   \
    vpcom_lt_##K, vpcom_le_##K, vpcom_gt_##K, vpcom_ge_##K, vpcom_eq_##E, vpcom_neq_##E, vpcom_false, \
        vpcom_true                                                                                    \
  }
const vpcom_predicate_t vpcom_tables[8][8] = {
    KV_VPCOM_ROW(b, b),  KV_VPCOM_ROW(w, w),  KV_VPCOM_ROW(d, d),  KV_VPCOM_ROW(q, q),
    KV_VPCOM_ROW(ub, b), KV_VPCOM_ROW(uw, w), KV_VPCOM_ROW(ud, d), KV_VPCOM_ROW(uq, q),
};
#undef KV_VPCOM_ROW

#endif
