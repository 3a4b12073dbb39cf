// The legacy SSE and SSE2 conversions between single precision, double precision and
// 32- and 64-bit integers in general registers, XMM registers and MMX registers.
//
// dst is the destination (an XMM register, a general register for CVT(T)xx2SI, an MMX
// register modulo 8 for CVT(T)Px2PI); src1 the source (an XMM register, a general
// register for CVTSI2xx, an MMX register for CVTPI2Px, or the temporary register of a
// loader). The conversions to integers return the integer indefinite for a NaN or an
// out-of-range value; the ...T... forms truncate whatever MXCSR.RC says.
#include "cpu/simd_fp.h"

using namespace kv_sse;

// The conversions into XMM registers run the frame of cpu/simd_fp.h with the destination
// as the lane's first value.
namespace {

// A scalar conversion into a general register: 32-bit results zero-extend.
template <typename T, typename V>
const kv_decoded_insn_t* convert_to_gpr(kv_processor_c* cpu, const kv_decoded_insn_t* i,
                                        V (*f)(T, fp_control_t&)) {
  const T s = xmm_get(cpu, i->src1).e<T>(0);
  fp_control_t c = simd_fp_control(cpu);
  const V v = f(s, c);
  cpu->check_simd_fp_exceptions(c.flags);
  if constexpr (sizeof(V) == 4)
    cpu->set_reg32(i->dst, u32(v));
  else
    cpu->gen_reg[i->dst] = kv_reg_t(v);
  return KV_NEXT_INSTR(i);
}

// The 8-byte MMX or memory source of CVTPS2PI/CVTTPS2PI, the 16-byte one of
// CVTPD2PI/CVTTPD2PI (aligned unless MXCSR.MM).
kv_xmm_t mmx_conversion_source(kv_processor_c* cpu, const kv_decoded_insn_t* i, unsigned bytes) {
  if (i->is_register_form()) return xmm_get(cpu, i->src1);
  const kv_address_t ea = kv_effective_address(cpu, i);
  if (bytes == 8) return kv_xmm_t::of(x87_read<u64>(cpu, i->seg, ea), 0);
  kv_xmm_t v;
  simd_read_xmm(cpu, i->seg, ea, v.b, !(cpu->mxcsr & KV_MXCSR_MM));
  return v;
}

// Two elements to the MMX register dst: the switch to MMX use comes before the merge, so
// a fault finds TOP 0 and every tag valid.
template <typename T>
const kv_decoded_insn_t* convert_to_mmx(kv_processor_c* cpu, const kv_decoded_insn_t* i,
                                        s32 (*f)(T, fp_control_t&)) {
  check_pending_fpu_error(cpu);
  const kv_xmm_t s = mmx_conversion_source(cpu, i, 2 * sizeof(T));
  fp_control_t c = simd_fp_control(cpu);
  const u32 lo = u32(f(s.e<T>(0), c)), hi = u32(f(s.e<T>(1), c));
  enter_mmx_mode(cpu);
  cpu->check_simd_fp_exceptions(c.flags);
  mmx_set(cpu, i->dst, u64(lo) | (u64(hi) << 32));
  return KV_NEXT_INSTR(i);
}

}  // namespace

// ---- integers in general registers to floating point
KV_HANDLER(CVTSI2SS_VssEd) {
  const s32 v = s32(cpu->get_reg32(i->src1));
  return sse_fp_frame(cpu, i, [v](kv_xmm_t d, const kv_xmm_t&, fp_control_t& c) {
    d.put<u32>(0, int32_to_single(v, c));
    return d;
  });
}
KV_HANDLER(CVTSI2SD_VsdEd) {
  // Exact: no flag can arise, so MXCSR stays as it is.
  kv_xmm_t d = xmm_get(cpu, i->dst);
  d.put<u64>(0, int32_to_double(s32(cpu->get_reg32(i->src1))));
  xmm_put(cpu, i->dst, d);
  return KV_NEXT_INSTR(i);
}
#if KV_SUPPORT_X86_64
KV_HANDLER(CVTSI2SS_VssEq) {
  const s64 v = s64(cpu->gen_reg[i->src1]);
  return sse_fp_frame(cpu, i, [v](kv_xmm_t d, const kv_xmm_t&, fp_control_t& c) {
    d.put<u32>(0, int64_to_single(v, c));
    return d;
  });
}
KV_HANDLER(CVTSI2SD_VsdEq) {
  const s64 v = s64(cpu->gen_reg[i->src1]);
  return sse_fp_frame(cpu, i, [v](kv_xmm_t d, const kv_xmm_t&, fp_control_t& c) {
    d.put<u64>(0, int64_to_double(v, c));
    return d;
  });
}
#endif

// ---- floating point to integers in general registers (also the VEX forms)
KV_HANDLER(CVTSS2SI_GdWss) { return convert_to_gpr<u32, s32>(cpu, i, single_to_int32); }
KV_HANDLER(CVTTSS2SI_GdWss) { return convert_to_gpr<u32, s32>(cpu, i, single_to_int32_trunc); }
KV_HANDLER(CVTSD2SI_GdWsd) { return convert_to_gpr<u64, s32>(cpu, i, double_to_int32); }
KV_HANDLER(CVTTSD2SI_GdWsd) { return convert_to_gpr<u64, s32>(cpu, i, double_to_int32_trunc); }
#if KV_SUPPORT_X86_64
KV_HANDLER(CVTSS2SI_GqWss) { return convert_to_gpr<u32, s64>(cpu, i, single_to_int64); }
KV_HANDLER(CVTTSS2SI_GqWss) { return convert_to_gpr<u32, s64>(cpu, i, single_to_int64_trunc); }
KV_HANDLER(CVTSD2SI_GqWsd) { return convert_to_gpr<u64, s64>(cpu, i, double_to_int64); }
KV_HANDLER(CVTTSD2SI_GqWsd) { return convert_to_gpr<u64, s64>(cpu, i, double_to_int64_trunc); }
#endif

// ---- between single and double precision
KV_HANDLER(CVTPS2PD_VpdWps) {
  return sse_fp_frame(cpu, i, [](const kv_xmm_t&, const kv_xmm_t& s, fp_control_t& c) {
    kv_xmm_t r;
    for (unsigned k = 0; k < 2; k++) r.put<u64>(k, single_to_double(s.e<u32>(k), c));
    return r;
  });
}
KV_HANDLER(CVTPD2PS_VpsWpd) {
  return sse_fp_frame(cpu, i, [](const kv_xmm_t&, const kv_xmm_t& s, fp_control_t& c) {
    kv_xmm_t r = kv_xmm_t::zero();
    for (unsigned k = 0; k < 2; k++) r.put<u32>(k, double_to_single(s.e<u64>(k), c));
    return r;
  });
}
KV_HANDLER(CVTSS2SD_VsdWss) {
  return sse_fp_frame(cpu, i, [](kv_xmm_t d, const kv_xmm_t& s, fp_control_t& c) {
    d.put<u64>(0, single_to_double(s.e<u32>(0), c));
    return d;
  });
}
KV_HANDLER(CVTSD2SS_VssWsd) {
  return sse_fp_frame(cpu, i, [](kv_xmm_t d, const kv_xmm_t& s, fp_control_t& c) {
    d.put<u32>(0, double_to_single(s.e<u64>(0), c));
    return d;
  });
}

// ---- packed 32-bit integers in XMM registers
KV_HANDLER(CVTDQ2PS_VpsWdq) {
  return sse_fp_frame(cpu, i, [](const kv_xmm_t&, const kv_xmm_t& s, fp_control_t& c) {
    kv_xmm_t r;
    for (unsigned k = 0; k < 4; k++) r.put<u32>(k, int32_to_single(s.e<s32>(k), c));
    return r;
  });
}
namespace {
template <typename T>
kv_xmm_t to_int32(const kv_xmm_t& s, fp_control_t& c, s32 (*f)(T, fp_control_t&)) {
  kv_xmm_t r = kv_xmm_t::zero();
  for (unsigned k = 0; k < lanes<T>(); k++) r.put<s32>(k, f(s.e<T>(k), c));
  return r;
}
}  // namespace
KV_HANDLER(CVTPS2DQ_VdqWps) {
  return sse_fp_frame(cpu, i, [](const kv_xmm_t&, const kv_xmm_t& s, fp_control_t& c) {
    return to_int32<u32>(s, c, single_to_int32);
  });
}
KV_HANDLER(CVTTPS2DQ_VdqWps) {
  return sse_fp_frame(cpu, i, [](const kv_xmm_t&, const kv_xmm_t& s, fp_control_t& c) {
    return to_int32<u32>(s, c, single_to_int32_trunc);
  });
}
KV_HANDLER(CVTPD2DQ_VqWpd) {
  return sse_fp_frame(cpu, i, [](const kv_xmm_t&, const kv_xmm_t& s, fp_control_t& c) {
    return to_int32<u64>(s, c, double_to_int32);
  });
}
KV_HANDLER(CVTTPD2DQ_VqWpd) {
  return sse_fp_frame(cpu, i, [](const kv_xmm_t&, const kv_xmm_t& s, fp_control_t& c) {
    return to_int32<u64>(s, c, double_to_int32_trunc);
  });
}
KV_HANDLER(CVTDQ2PD_VpdWq) {
  const kv_xmm_t s = xmm_get(cpu, i->src1);
  xmm_put(cpu, i->dst, kv_xmm_t::of(int32_to_double(s.e<s32>(0)), int32_to_double(s.e<s32>(1))));
  return KV_NEXT_INSTR(i);
}

// ---- MMX sources
KV_HANDLER(CVTPI2PS_VpsQq_reg) {
  check_pending_fpu_error(cpu);
  const u64 m = mmx_get(cpu, i->src1);
  kv_xmm_t d = xmm_get(cpu, i->dst);
  fp_control_t c = simd_fp_control(cpu);
  d.put<u32>(0, int32_to_single(s32(u32(m)), c));
  d.put<u32>(1, int32_to_single(s32(u32(m >> 32)), c));
  enter_mmx_mode(cpu);
  cpu->check_simd_fp_exceptions(c.flags);
  xmm_put(cpu, i->dst, d);
  return KV_NEXT_INSTR(i);
}
// The memory form leaves the x87 unit alone.
KV_HANDLER(CVTPI2PS_VpsQq_mem) {
  const u64 m = x87_read<u64>(cpu, i->seg, kv_effective_address(cpu, i));
  kv_xmm_t d = xmm_get(cpu, i->dst);
  fp_control_t c = simd_fp_control(cpu);
  d.put<u32>(0, int32_to_single(s32(u32(m)), c));
  d.put<u32>(1, int32_to_single(s32(u32(m >> 32)), c));
  cpu->check_simd_fp_exceptions(c.flags);
  xmm_put(cpu, i->dst, d);
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(CVTPI2PD_VpdQq_reg) {
  check_pending_fpu_error(cpu);
  enter_mmx_mode(cpu);
  const u64 m = mmx_get(cpu, i->src1);
  xmm_put(cpu, i->dst, kv_xmm_t::of(int32_to_double(s32(u32(m))), int32_to_double(s32(u32(m >> 32)))));
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(CVTPI2PD_VpdQq_mem) {
  const u64 m = x87_read<u64>(cpu, i->seg, kv_effective_address(cpu, i));
  xmm_put(cpu, i->dst, kv_xmm_t::of(int32_to_double(s32(u32(m))), int32_to_double(s32(u32(m >> 32)))));
  return KV_NEXT_INSTR(i);
}

// ---- MMX destinations
KV_HANDLER(CVTPS2PI_PqWps) { return convert_to_mmx<u32>(cpu, i, single_to_int32); }
KV_HANDLER(CVTTPS2PI_PqWps) { return convert_to_mmx<u32>(cpu, i, single_to_int32_trunc); }
KV_HANDLER(CVTPD2PI_PqWpd) { return convert_to_mmx<u64>(cpu, i, double_to_int32); }
KV_HANDLER(CVTTPD2PI_PqWpd) { return convert_to_mmx<u64>(cpu, i, double_to_int32_trunc); }
