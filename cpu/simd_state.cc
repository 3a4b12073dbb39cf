// The vector register file and MXCSR: reset, the SIMD floating-point exception merge,
// LDMXCSR and STMXCSR, the register dumps and the 16-byte stores of 64-bit mode.
#include <cstring>

#include "cpu/cpuid_model.h"
#include "cpu/simd.h"
#include "framework/pc_system.h"

void mxcsr_to_fp_control(fp_control_t& ctl, u32 mxcsr) {
  ctl.rounding = (mxcsr >> 13) & 3;
  ctl.flags = 0;
  ctl.masks = (mxcsr >> 7) & 0x3F;
  ctl.nan_rule = 1;
  ctl.flush_to_zero = (mxcsr & KV_MXCSR_FZ) && (mxcsr & KV_MXCSR_UM);
  ctl.denormals_are_zero = (mxcsr >> 6) & 1;
}

// The hardware reports the pre-computation faults (invalid, denormal, divide by zero)
// without the post-computation flags of the same operation: those flags are dropped when
// one of the first three is unmasked. Flags set before the operation play no part.
void kv_processor_c::check_simd_fp_exceptions(u32 flags) {
  const u32 raised = flags & 0x3F;
  const u32 unmasked = raised & ~((mxcsr >> 7) & 0x3F);
  if (unmasked & 7) {
    mxcsr |= raised & 7;
  } else {
    mxcsr |= raised;
    if (!unmasked) return;
  }
  exception((CR4 & KV_CR4_OSXMMEXCPT) ? 19 : 6, 0);
}

void kv_processor_c::reset_simd_state(unsigned kind) {
  XCR0 = 1;
  xcr0_allow_mask = (kv_build::vex_xop && ((isa_extension_mask >> KV_ISA_AVX) & 1)) ? 7 : 3;
  if (kind != KV_RESET_KIND_HARD) return;
  std::memset(vmm, 0, sizeof vmm);
  mxcsr = KV_MXCSR_RESET;
  mxcsr_mask = ((isa_extension_mask >> KV_ISA_SSE2) & 1) ? 0xFFFF : 0xFFBF;
  if ((cpu_extension_mask >> KV_FEAT_MISALIGNED_SSE) & 1) mxcsr_mask |= KV_MXCSR_MM;
}

// A value with a bit outside mxcsr_mask is refused with #GP(0) and changes nothing.
KV_HANDLER(LDMXCSR) {
  const u32 value = x87_read<u32>(cpu, i->seg, kv_effective_address(cpu, i));
  if (value & ~cpu->mxcsr_mask) cpu->exception(13, 0);
  cpu->mxcsr = value;
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(STMXCSR) {
  x87_write<u32>(cpu, i->seg, kv_effective_address(cpu, i), cpu->mxcsr & cpu->mxcsr_mask);
  return KV_NEXT_INSTR(i);
}

// The dumps show the sixteen architectural registers whatever the mode; in kelvo the
// register file ends at XMM7.
void kv_processor_c::dump_sse_state() {
  log.log_debug("MXCSR: 0x%08x\n", mxcsr);
  for (unsigned n = 0; n < KV_GENERAL_REGS; n++) {
    const u32* d = vmm[n].dwords;
    log.log_debug("XMM%02u: %08x%08x:%08x%08x\n", n, d[3], d[2], d[1], d[0]);
  }
}

#if KV_SUPPORT_VEX_XOP
void kv_processor_c::dump_avx_state() {
  log.log_debug("MXCSR: 0x%08x\n", mxcsr);
  for (unsigned n = 0; n < KV_GENERAL_REGS; n++) {
    const u32* d = vmm[n].dwords;
    log.log_debug("VMM%02u: %08x%08x:%08x%08x:%08x%08x:%08x%08x\n", n, d[7], d[6], d[5], d[4], d[3], d[2],
                  d[1], d[0]);
  }
}
#endif

#if KV_SUPPORT_X86_64
void kv_processor_c::write_virtual_xmmword_64(unsigned seg, u64 off, const void* data) {
  write_slow_64(seg, off, 16, data, false);
}
void kv_processor_c::write_virtual_xmmword_aligned_64(unsigned seg, u64 off, const void* data) {
  write_slow_64(seg, off, 16, data, true);
}
#endif
