// The AVX2 gathers of kelvodbg: VGATHERDPS/DD, VGATHERQPS/QD, VGATHERDPD/DQ and
// VGATHERQPD/QQ. The floating-point and integer opcodes of one index and data width share
// a handler, since a gather moves bit patterns only.
//
// A gather reads its elements itself, one at a time, from addresses built of the base
// register, the displacement and the elements of a vector index register (the VSIB form),
// under a mask register. The order is the hardware's restartable one: the whole mask is
// first normalised (each element all ones when its top bit is set, else zero), then
// element 0 upwards is read and its mask element cleared. A fault on element k therefore
// leaves elements 0..k-1 loaded with their mask elements zero and the rest of the mask
// normalised, so re-running the instruction after the fault is handled loads just the
// remainder. The upper part of both registers is cleared only when the gather completes.
#include "cpu/cpu.h"
#include "fpu/x87.h"

#if KV_SUPPORT_VEX_XOP

namespace {

// The element address: 64-bit addressing sign-extends a dword index and adds in 64 bits;
// 32-bit addressing adds modulo 2^32 (a qword index contributes its low half) and the
// offset is zero-extended.
inline kv_address_t gather_dword_index_address(const kv_processor_c* cpu, const kv_decoded_insn_t* i,
                                               u32 index) {
#if KV_SUPPORT_X86_64
  if (i->as64L())
    return cpu->gen_reg[i->sib_base] + (u64(s64(s32(index))) << i->sib_scale) + u64(s64(s32(i->disp)));
#endif
  return u32(u32(cpu->gen_reg[i->sib_base]) + (index << i->sib_scale) + i->disp);
}

inline kv_address_t gather_qword_index_address(const kv_processor_c* cpu, const kv_decoded_insn_t* i,
                                               u64 index) {
#if KV_SUPPORT_X86_64
  if (i->as64L()) return cpu->gen_reg[i->sib_base] + (index << i->sib_scale) + u64(s64(s32(i->disp)));
#endif
  return gather_dword_index_address(cpu, i, u32(index)) & 0xFFFFFFFFu;
}

template <typename T>
inline T& element(kv_processor_c* cpu, unsigned reg, unsigned k) {
  if constexpr (sizeof(T) == 4)
    return cpu->vmm[reg].dwords[k];
  else
    return cpu->vmm[reg].qwords[k];
}

// Index type I (u32 or u64) and data type T (u32 or u64). VL = 1 gathers 16 / max(I, T)
// elements, VL = 2 twice as many.
template <typename I, typename T>
const kv_decoded_insn_t* gather(kv_processor_c* cpu, const kv_decoded_insn_t* i, const char* name) {
  if (!i->as32L() && !i->as64L()) {
    cpu->log.log_error("%s: Gather with 16-bit address size", name);
    cpu->exception(6, 0);
  }
  const unsigned dst = i->dst, mask = i->src1, index = i->sib_index;
  if (index == KV_NO_REG || index == mask || index == dst || mask == dst) {
    cpu->log.log_error("%s: incorrect source operands", name);
    cpu->exception(6, 0);
  }
  constexpr unsigned widest = sizeof(I) > sizeof(T) ? sizeof(I) : sizeof(T);
  const unsigned n = i->vex_vl() * 16 / widest;

  for (unsigned k = 0; k < n; k++) {
    T& m = element<T>(cpu, mask, k);
    m = (m >> (8 * sizeof(T) - 1)) ? ~T(0) : T(0);
  }
  for (unsigned k = 0; k < n; k++) {
    if (element<T>(cpu, mask, k)) {
      const I ix = element<I>(cpu, index, k);
      const kv_address_t addr = sizeof(I) == 4 ? gather_dword_index_address(cpu, i, u32(ix))
                                               : gather_qword_index_address(cpu, i, u64(ix));
      element<T>(cpu, dst, k) = x87_read<T>(cpu, i->seg, addr);
    }
    element<T>(cpu, mask, k) = 0;
  }

  // The elements beyond those gathered, up to bit 255, are cleared in both registers.
  for (unsigned b = n * sizeof(T); b < 32; b++) {
    cpu->vmm[dst].bytes[b] = 0;
    cpu->vmm[mask].bytes[b] = 0;
  }
  return KV_NEXT_INSTR(i);
}

}  // namespace

// The handlers name themselves in their messages.
KV_HANDLER(VGATHERDPS_VpsHps) { return gather<u32, u32>(cpu, i, "VGATHERDPS_VpsHps"); }
KV_HANDLER(VGATHERQPS_VpsHps) { return gather<u64, u32>(cpu, i, "VGATHERQPS_VpsHps"); }
KV_HANDLER(VGATHERDPD_VpdHpd) { return gather<u32, u64>(cpu, i, "VGATHERDPD_VpdHpd"); }
KV_HANDLER(VGATHERQPD_VpdHpd) { return gather<u64, u64>(cpu, i, "VGATHERQPD_VpdHpd"); }

#endif  // KV_SUPPORT_VEX_XOP
