// The 256-bit value of the VEX handlers (kelvodbg) and the frame's register access: a
// handler copies its sources whole before it writes, and a VEX.128 form leaves bits
// 128-255 of its destination zero.
#pragma once

#include "cpu/sse_ops.h"

#if KV_SUPPORT_VEX_XOP
// A whole vector register's value.
struct kv_ymm_t {
  kv_xmm_t lane[2];
};
inline kv_ymm_t ymm_get(const kv_processor_c* cpu, unsigned r) {
  kv_ymm_t v;
  std::memcpy(&v, cpu->vmm[r].bytes, 32);
  return v;
}
// All 256 bits; a VEX.128 form (`lanes` 1) leaves the upper lane zero.
inline void ymm_put(kv_processor_c* cpu, unsigned r, const kv_ymm_t& v, unsigned lanes) {
  std::memcpy(cpu->vmm[r].bytes, &v, 16);
  if (lanes == 2)
    std::memcpy(cpu->vmm[r].bytes + 16, &v.lane[1], 16);
  else
    std::memset(cpu->vmm[r].bytes + 16, 0, 16);
}

// dst := f(lane of a, lane of b, lane index) for VEX.L + 1 lanes, both sources read whole
// before the write.
template <typename F>
inline const kv_decoded_insn_t* per_lane(kv_processor_c* cpu, const kv_decoded_insn_t* i, unsigned a_reg,
                                         unsigned b_reg, F f) {
  const kv_ymm_t a = ymm_get(cpu, a_reg), b = ymm_get(cpu, b_reg);
  const unsigned lanes = i->vex_vl();
  kv_ymm_t r{};
  r.lane[1] = kv_xmm_t::zero();
  for (unsigned l = 0; l < lanes; l++) r.lane[l] = f(a.lane[l], b.lane[l], l);
  ymm_put(cpu, i->dst, r, lanes);
  return KV_NEXT_INSTR(i);
}
#endif
