// The per-element operations that the XOP handlers of kelvodbg take from tables: the
// eight byte operations of VPPERM and the eight predicates of VPCOM for each of the eight
// element kinds (cpu/xop_tables.cc).
#pragma once

#include "cpu/sse_ops.h"

#if KV_SUPPORT_VEX_XOP

// VPPERM: a result byte from the chosen source byte, by selector bits 7-5.
typedef u8 (*vpperm_op_t)(u8 v);
extern const vpperm_op_t vpperm_op_table[8];

// VPCOM: replaces every element of `a` by all ones where the predicate holds for it and
// the element of `b` at the same position, by zero elsewhere. One call does the whole
// 128-bit operand.
typedef void (*vpcom_predicate_t)(kv_xmm_t& a, const kv_xmm_t& b);
// [kind][immediate & 7]: kinds signed byte, word, dword, qword, then the unsigned ones;
// predicates LT, LE, GT, GE, EQ, NEQ, FALSE, TRUE.
extern const vpcom_predicate_t vpcom_tables[8][8];

#endif
