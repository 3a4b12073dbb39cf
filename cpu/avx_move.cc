// The VEX-encoded data movement of kelvodbg: VZEROUPPER and VZEROALL, whole-register
// moves, scalar and half-register moves, the duplicating moves, the sign-mask
// extractions, VPTEST, the in-lane shuffles and permutes, the immediate and variable
// blends, the 128-bit lane insert, extract, broadcast and permute, and the masked loads
// and stores.
//
// Every handler copies its sources whole before it writes (so a destination may be a
// source), builds VEX.L + 1 lanes, and writes all 256 bits of its destination, the upper
// lane zero for VEX.128 (cpu/avx_ops.h).
#include "cpu/avx_ops.h"

#if KV_SUPPORT_VEX_XOP

#include "cpu/access.h"

using namespace kv_sse;

// ---- the 32-byte accesses; the aligned ones raise #GP(0) unless the linear address is a
// multiple of 32, before anything is read or written

void kv_processor_c::read_virtual_ymmword_aligned_32(unsigned seg, u32 off, void* data) {
  if ((u32(sregs[seg].cache.u.segment.base) + off) & 31) {
    log.log_error("read_virtual_ymmword_aligned_32(): #GP misaligned access");
    exception(13, 0);
  }
  read_slow_32(seg, off, 32, data, KV_READ);
}
void kv_processor_c::read_virtual_ymmword_aligned_64(unsigned seg, u64 off, void* data) {
  read_slow_64(seg, off, 32, data, KV_READ, true);
}
void kv_processor_c::write_virtual_ymmword_32(unsigned seg, u32 off, const void* data) {
  write_slow_32(seg, off, 32, data);
}
void kv_processor_c::write_virtual_ymmword_aligned_32(unsigned seg, u32 off, const void* data) {
  if ((u32(sregs[seg].cache.u.segment.base) + off) & 31) {
    log.log_error("write_virtual_ymmword_aligned_32(): #GP misaligned access");
    exception(13, 0);
  }
  write_slow_32(seg, off, 32, data);
}
void kv_processor_c::write_virtual_ymmword_64(unsigned seg, u64 off, const void* data) {
  write_slow_64(seg, off, 32, data, false);
}
void kv_processor_c::write_virtual_ymmword_aligned_64(unsigned seg, u64 off, const void* data) {
  write_slow_64(seg, off, 32, data, true);
}

namespace {

// `lanes` 128-bit lanes at seg:ea, by the access family of the current mode.
void read_lanes(kv_processor_c* cpu, const kv_decoded_insn_t* i, kv_address_t ea, void* data, unsigned lanes,
                bool aligned) {
  if (lanes == 1) return simd_read_xmm(cpu, i->seg, ea, data, aligned);
  if ((cpu->cpu_mode == KV_MODE_LONG_64)) {
    if (aligned)
      cpu->read_virtual_ymmword_aligned_64(i->seg, ea, data);
    else
      cpu->read_virtual_ymmword_64(i->seg, ea, data);
  } else {
    if (aligned)
      cpu->read_virtual_ymmword_aligned_32(i->seg, u32(ea), data);
    else
      cpu->read_virtual_ymmword_32(i->seg, u32(ea), data);
  }
}
void write_ymm(kv_processor_c* cpu, const kv_decoded_insn_t* i, kv_address_t ea, const void* data,
               bool aligned) {
  if ((cpu->cpu_mode == KV_MODE_LONG_64)) {
    if (aligned)
      cpu->write_virtual_ymmword_aligned_64(i->seg, ea, data);
    else
      cpu->write_virtual_ymmword_64(i->seg, ea, data);
  } else {
    if (aligned)
      cpu->write_virtual_ymmword_aligned_32(i->seg, u32(ea), data);
    else
      cpu->write_virtual_ymmword_32(i->seg, u32(ea), data);
  }
}

// Element k of the lane from b where sel(k) holds, else from a.
template <typename T, typename S>
kv_xmm_t blend(const kv_xmm_t& a, const kv_xmm_t& b, S sel) {
  kv_xmm_t r;
  for (unsigned k = 0; k < lanes<T>(); k++) r.put<T>(k, sel(k) ? b.e<T>(k) : a.e<T>(k));
  return r;
}

template <typename T>
u32 lane_sign_bits(const kv_ymm_t& v, unsigned lanes) {
  u32 m = 0;
  for (unsigned l = 0; l < lanes; l++)
    for (unsigned k = 0; k < kv_sse::lanes<T>(); k++)
      m |= u32(v.lane[l].e<T>(k) >> (8 * sizeof(T) - 1)) << (l * kv_sse::lanes<T>() + k);
  return m;
}

}  // namespace

// ---- clearing
KV_HANDLER(VZEROUPPER) {
  for (unsigned r = 0; r < simd_register_count(cpu); r++) std::memset(cpu->vmm[r].bytes + 16, 0, 16);
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(VZEROALL) {
  for (unsigned r = 0; r < simd_register_count(cpu); r++) std::memset(cpu->vmm[r].bytes, 0, 32);
  return KV_NEXT_INSTR(i);
}

// ---- whole-register moves
KV_HANDLER(V128_VMOVAPS_VpsWps_reg) {
  ymm_put(cpu, i->dst, ymm_get(cpu, i->src1), i->vex_vl());
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(V128_VMOVAPS_VpsWps_mem) {
  kv_ymm_t v;
  read_lanes(cpu, i, kv_effective_address(cpu, i), &v, i->vex_vl(), true);
  ymm_put(cpu, i->dst, v, i->vex_vl());
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(V128_VMOVUPS_VpsWps_mem) {
  kv_ymm_t v;
  read_lanes(cpu, i, kv_effective_address(cpu, i), &v, i->vex_vl(), false);
  ymm_put(cpu, i->dst, v, i->vex_vl());
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(V256_VMOVUPS_WpsVps_mem) {
  write_ymm(cpu, i, kv_effective_address(cpu, i), cpu->vmm[i->src1].bytes, false);
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(V256_VMOVAPS_WpsVps_mem) {
  write_ymm(cpu, i, kv_effective_address(cpu, i), cpu->vmm[i->src1].bytes, true);
  return KV_NEXT_INSTR(i);
}

// ---- scalar and half-register moves between registers (VEX.128 only)
KV_HANDLER(V128_VMOVSS_VssHpsWss_reg) {
  kv_ymm_t r = {{xmm_get(cpu, i->src2), kv_xmm_t::zero()}};
  r.lane[0].put<u32>(0, xmm_get(cpu, i->src1).e<u32>(0));
  ymm_put(cpu, i->dst, r, 1);
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(V128_VMOVSD_VsdHpdWsd_reg) {
  ymm_put(cpu, i->dst,
          {{kv_xmm_t::of(xmm_get(cpu, i->src1).q(0), xmm_get(cpu, i->src2).q(1)), kv_xmm_t::zero()}}, 1);
  return KV_NEXT_INSTR(i);
}
// VMOVHLPS and VMOVLHPS, the register forms of VMOVLPS and VMOVHPS.
KV_HANDLER(V128_VMOVLPS_VpsHpsMq_reg) {
  ymm_put(cpu, i->dst,
          {{kv_xmm_t::of(xmm_get(cpu, i->src2).q(1), xmm_get(cpu, i->src1).q(1)), kv_xmm_t::zero()}}, 1);
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(V128_VMOVHPS_VpsHpsMq_reg) {
  ymm_put(cpu, i->dst,
          {{kv_xmm_t::of(xmm_get(cpu, i->src1).q(0), xmm_get(cpu, i->src2).q(0)), kv_xmm_t::zero()}}, 1);
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(V128_VMOVLPS_VpsHpsMq_mem) {
  const u64 m = kv_mem_read<u64>(cpu, i->seg, kv_effective_address(cpu, i));
  ymm_put(cpu, i->dst, {{kv_xmm_t::of(m, xmm_get(cpu, i->src1).q(1)), kv_xmm_t::zero()}}, 1);
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(V128_VMOVHPS_VpsHpsMq_mem) {
  const u64 m = kv_mem_read<u64>(cpu, i->seg, kv_effective_address(cpu, i));
  ymm_put(cpu, i->dst, {{kv_xmm_t::of(xmm_get(cpu, i->src1).q(0), m), kv_xmm_t::zero()}}, 1);
  return KV_NEXT_INSTR(i);
}

// ---- duplicating moves
KV_HANDLER(V128_VMOVDDUP_VpdWpd) {
  return per_lane(cpu, i, i->src1, i->src1,
                  [](const kv_xmm_t& a, const kv_xmm_t&, unsigned) { return kv_xmm_t::of(a.q(0), a.q(0)); });
}
KV_HANDLER(VMOVSLDUP_VpsWps) {
  return per_lane(cpu, i, i->src1, i->src1, [](const kv_xmm_t& a, const kv_xmm_t&, unsigned) {
    kv_xmm_t r;
    for (unsigned k = 0; k < 4; k++) r.put<u32>(k, a.e<u32>(k & ~1u));
    return r;
  });
}
KV_HANDLER(VMOVSHDUP_VpsWps) {
  return per_lane(cpu, i, i->src1, i->src1, [](const kv_xmm_t& a, const kv_xmm_t&, unsigned) {
    kv_xmm_t r;
    for (unsigned k = 0; k < 4; k++) r.put<u32>(k, a.e<u32>(k | 1u));
    return r;
  });
}

// ---- sign masks, zero-extended to all 64 bits of the general register
KV_HANDLER(VMOVMSKPS_GdVRps) {
  cpu->gen_reg[i->dst] = lane_sign_bits<u32>(ymm_get(cpu, i->src1), i->vex_vl());
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(VMOVMSKPD_GdVRpd) {
  cpu->gen_reg[i->dst] = lane_sign_bits<u64>(ymm_get(cpu, i->src1), i->vex_vl());
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(V128_VPMOVMSKB_GdUdq) {
  cpu->gen_reg[i->dst] = lane_sign_bits<u8>(ymm_get(cpu, i->src1), i->vex_vl());
  return KV_NEXT_INSTR(i);
}

// ---- VPTEST: ZF from dst AND src, CF from src AND NOT dst; OF, SF, AF, PF cleared
KV_HANDLER(VPTEST_VdqWdq) {
  const kv_ymm_t a = ymm_get(cpu, i->dst), b = ymm_get(cpu, i->src1);
  u64 both = 0, src_only = 0;
  for (unsigned l = 0; l < i->vex_vl(); l++)
    for (unsigned k = 0; k < 2; k++) {
      both |= a.lane[l].q(k) & b.lane[l].q(k);
      src_only |= ~a.lane[l].q(k) & b.lane[l].q(k);
    }
  cpu->put_status_flags((both ? 0u : u32(KV_EFLAGS_ZF)) | (src_only ? 0u : u32(KV_EFLAGS_CF)));
  return KV_NEXT_INSTR(i);
}

// ---- shuffles and permutes within a lane
KV_HANDLER(VSHUFPS_VpsHpsWpsIb) {
  const unsigned imm = i->imm & 0xFF;
  return per_lane(cpu, i, i->src1, i->src2, [imm](const kv_xmm_t& a, const kv_xmm_t& b, unsigned) {
    kv_xmm_t r;
    for (unsigned k = 0; k < 4; k++) r.put<u32>(k, (k < 2 ? a : b).e<u32>((imm >> (2 * k)) & 3));
    return r;
  });
}
KV_HANDLER(VSHUFPD_VpdHpdWpdIb) {
  const unsigned imm = i->imm & 0xFF;
  return per_lane(cpu, i, i->src1, i->src2, [imm](const kv_xmm_t& a, const kv_xmm_t& b, unsigned l) {
    return kv_xmm_t::of(a.q((imm >> (2 * l)) & 1), b.q((imm >> (2 * l + 1)) & 1));
  });
}
KV_HANDLER(VPERMILPS_VpsHpsWps) {
  return per_lane(cpu, i, i->src1, i->src2, [](const kv_xmm_t& a, const kv_xmm_t& b, unsigned) {
    kv_xmm_t r;
    for (unsigned k = 0; k < 4; k++) r.put<u32>(k, a.e<u32>(b.e<u32>(k) & 3));
    return r;
  });
}
KV_HANDLER(VPERMILPD_VpdHpdWpd) {
  return per_lane(cpu, i, i->src1, i->src2, [](const kv_xmm_t& a, const kv_xmm_t& b, unsigned) {
    return kv_xmm_t::of(a.q((b.q(0) >> 1) & 1), a.q((b.q(1) >> 1) & 1));
  });
}
// Also VPERMILPS with an immediate and the 256-bit VPSHUFD.
KV_HANDLER(V128_VPSHUFD_VdqWdqIb) {
  const unsigned imm = i->imm & 0xFF;
  return per_lane(cpu, i, i->src1, i->src1, [imm](const kv_xmm_t& a, const kv_xmm_t&, unsigned) {
    kv_xmm_t r;
    for (unsigned k = 0; k < 4; k++) r.put<u32>(k, a.e<u32>((imm >> (2 * k)) & 3));
    return r;
  });
}
KV_HANDLER(VPERMILPD_VpdWpdIb) {
  const unsigned imm = i->imm & 0xFF;
  return per_lane(cpu, i, i->src1, i->src1, [imm](const kv_xmm_t& a, const kv_xmm_t&, unsigned l) {
    return kv_xmm_t::of(a.q((imm >> (2 * l)) & 1), a.q((imm >> (2 * l + 1)) & 1));
  });
}

// ---- blends: from src2 where the immediate bit, or the sign of the selector
// register's element (src3, from imm8 bits 7:4), is set
KV_HANDLER(VBLENDPS_VpsHpsWpsIb) {
  const unsigned imm = i->imm & 0xFF;
  return per_lane(cpu, i, i->src1, i->src2, [imm](const kv_xmm_t& a, const kv_xmm_t& b, unsigned l) {
    return blend<u32>(a, b, [imm, l](unsigned k) { return (imm >> (4 * l + k)) & 1; });
  });
}
KV_HANDLER(VBLENDPD_VpdHpdWpdIb) {
  const unsigned imm = i->imm & 0xFF;
  return per_lane(cpu, i, i->src1, i->src2, [imm](const kv_xmm_t& a, const kv_xmm_t& b, unsigned l) {
    return blend<u64>(a, b, [imm, l](unsigned k) { return (imm >> (2 * l + k)) & 1; });
  });
}
namespace {
template <typename T>
const kv_decoded_insn_t* variable_blend(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const kv_ymm_t m = ymm_get(cpu, i->src3);
  return per_lane(cpu, i, i->src1, i->src2, [&m](const kv_xmm_t& a, const kv_xmm_t& b, unsigned l) {
    return blend<T>(a, b, [&m, l](unsigned k) { return m.lane[l].e<T>(k) >> (8 * sizeof(T) - 1); });
  });
}
}  // namespace
KV_HANDLER(VBLENDVPS_VpsHpsWpsIb) { return variable_blend<u32>(cpu, i); }
KV_HANDLER(VBLENDVPD_VpdHpdWpdIb) { return variable_blend<u64>(cpu, i); }
KV_HANDLER(V128_VPBLENDVB_VdqHdqWdqIb) { return variable_blend<u8>(cpu, i); }

// ---- 128-bit lanes
KV_HANDLER(V256_VBROADCASTF128_VdqMdq) {
  kv_ymm_t v;
  simd_read_xmm(cpu, i->seg, kv_effective_address(cpu, i), &v.lane[0], false);
  v.lane[1] = v.lane[0];
  ymm_put(cpu, i->dst, v, i->vex_vl());
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(V256_VINSERTF128_VdqHdqWdqIb) {
  kv_ymm_t r = ymm_get(cpu, i->src1);
  r.lane[i->imm & 1] = xmm_get(cpu, i->src2);
  ymm_put(cpu, i->dst, r, 2);
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(V256_VEXTRACTF128_WdqVdqIb_mem) {
  const kv_ymm_t v = ymm_get(cpu, i->src1);
  simd_write_xmm(cpu, i->seg, kv_effective_address(cpu, i), &v.lane[i->imm & 1], false);
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(V256_VEXTRACTF128_WdqVdqIb_reg) {
  const kv_ymm_t v = ymm_get(cpu, i->src1);
  ymm_put(cpu, i->dst, {{v.lane[i->imm & 1], kv_xmm_t::zero()}}, 1);
  return KV_NEXT_INSTR(i);
}
// Each half of the immediate picks a lane of src1 or src2 (bits 1:0), or zero (bit 3).
KV_HANDLER(V256_VPERM2F128_VdqHdqWdqIb) {
  const kv_ymm_t a = ymm_get(cpu, i->src1), b = ymm_get(cpu, i->src2);
  const unsigned imm = i->imm & 0xFF;
  kv_ymm_t r{};
  for (unsigned l = 0; l < 2; l++) {
    const unsigned c = (imm >> (4 * l)) & 0xF;
    r.lane[l] = (c & 8) ? kv_xmm_t::zero() : ((c & 2) ? b : a).lane[c & 1];
  }
  ymm_put(cpu, i->dst, r, 2);
  return KV_NEXT_INSTR(i);
}

// ---- masked loads and stores
//
// Only the elements whose mask element (src1) has its top bit set are touched. Alignment
// checking is suspended for the element accesses and resumed on every way out: a fault of
// an access leaves through exception(), which puts the saved mask back (a longjmp passes
// no destructor).
namespace {

void suspend_alignment_check(kv_processor_c* cpu) {
  cpu->fault_restore_ac_mask = cpu->alignment_check_mask;
  cpu->fault_restore_ac_valid = 1;
  cpu->set_alignment_check_mask(0);
}
void resume_alignment_check(kv_processor_c* cpu) {
  cpu->set_alignment_check_mask(cpu->fault_restore_ac_mask);
  if (cpu->alignment_check_mask) cpu->stack_window_size = 0;  // its hits check no alignment
  cpu->fault_restore_ac_valid = 0;
}

inline bool canonical(u64 a) { return u64(s64(a << 16) >> 16) == a; }

// The selection and addresses of the elements; in 64-bit addressing every selected
// element's address must be canonical before any access.
template <typename T>
struct masked_elements {
  unsigned n;
  u32 selected;  // bit k: element k is selected
  kv_address_t addr[8];

  masked_elements(kv_processor_c* cpu, const kv_decoded_insn_t* i)
      : n(i->vex_vl() * 16 / sizeof(T)), selected(0) {
    const kv_ymm_t m = ymm_get(cpu, i->src1);
    const kv_address_t ea = kv_effective_address(cpu, i);
    for (unsigned k = 0; k < n; k++) {
      const unsigned per = 16 / sizeof(T);
      if (m.lane[k / per].e<T>(k % per) >> (8 * sizeof(T) - 1)) selected |= 1u << k;
      addr[k] = i->as64L() ? kv_address_t(ea + k * sizeof(T)) : kv_address_t(u32(ea + k * sizeof(T)));
    }
#if KV_SUPPORT_X86_64
    if (i->as64L()) {
      u64 base = 0;
      if (i->seg == KV_SEG_REG_FS || i->seg == KV_SEG_REG_GS) base = cpu->sregs[i->seg].cache.u.segment.base;
      for (unsigned k = 0; k < n; k++)
        if (((selected >> k) & 1) && !canonical(u64(addr[k]) + base))
          cpu->exception(kv_processor_c::segment_fault_vector(i->seg), 0);
    }
#endif
  }
};

template <typename T>
const kv_decoded_insn_t* masked_load(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const masked_elements<T> e(cpu, i);
  kv_ymm_t r{};
  std::memset(&r, 0, sizeof r);
  const unsigned per = 16 / sizeof(T);
  suspend_alignment_check(cpu);
  for (unsigned k = e.n; k-- > 0;)
    if ((e.selected >> k) & 1) r.lane[k / per].put<T>(k % per, kv_mem_read<T>(cpu, i->seg, e.addr[k]));
  resume_alignment_check(cpu);
  ymm_put(cpu, i->dst, r, i->vex_vl());
  return KV_NEXT_INSTR(i);
}

// Every selected element is probed for writing, highest first, before the first store, so
// a fault leaves memory as it was.
template <typename T>
const kv_decoded_insn_t* masked_store(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const masked_elements<T> e(cpu, i);
  const kv_ymm_t v = ymm_get(cpu, i->src2);
  suspend_alignment_check(cpu);
  for (unsigned k = e.n; k-- > 0;)
    if ((e.selected >> k) & 1) (void)kv_mem_read_rmw<T>(cpu, i->seg, e.addr[k]);
  const unsigned per = 16 / sizeof(T);
  for (unsigned k = 0; k < e.n; k++)
    if ((e.selected >> k) & 1) kv_mem_write<T>(cpu, i->seg, e.addr[k], v.lane[k / per].e<T>(k % per));
  resume_alignment_check(cpu);
  return KV_NEXT_INSTR(i);
}

}  // namespace

KV_HANDLER(VMASKMOVPS_VpsHpsMps) { return masked_load<u32>(cpu, i); }
KV_HANDLER(VMASKMOVPD_VpdHpdMpd) { return masked_load<u64>(cpu, i); }
KV_HANDLER(VMASKMOVPS_MpsHpsVps) { return masked_store<u32>(cpu, i); }
KV_HANDLER(VMASKMOVPD_MpdHpdVpd) { return masked_store<u64>(cpu, i); }

#endif  // KV_SUPPORT_VEX_XOP
