// XCR0 and the XSAVE family: XSETBV, XGETBV, XSAVE (XSAVEOPT is the same: nothing
// tracks modified or initial state) and XRSTOR over the standard, non-compacted area.
//
// Area offsets: 0-159 the x87 part of the FXSAVE image, 24 MXCSR and 28 MXCSR_MASK (with
// SSE or AVX), 160 + 16i XMMi, 512 XSTATE_BV, 520 and 528 header words that must be 0,
// 576 + 16i bits 128-255 of register i (kelvodbg's AVX).
#include <cstring>

#include "cpu/simd.h"

namespace {

enum : u32 { KV_XSTATE_X87 = 1, KV_XSTATE_SSE = 2, KV_XSTATE_AVX = 4 };
enum : unsigned { KV_XSAVE_HEADER = 512, KV_XSAVE_AVX_AREA = 576 };

// The tests every memory form makes first; answers the requested-feature bitmap (XCR0
// AND EAX) and the area's offset.
u32 xsave_entry(kv_processor_c* cpu, const kv_decoded_insn_t* i, const char* name, kv_address_t* ea) {
  if (!(cpu->CR4 & KV_CR4_OSXSAVE)) cpu->exception(6, 0);
  if (cpu->CR0 & KV_CR0_TS) cpu->exception(7, 0);
  KV_LOG_DEBUG(&cpu->log, "%s: %s processor state XCR0=0x%08x", name,
               std::strcmp(name, "XRSTOR") == 0 ? "restore" : "save", cpu->XCR0);
  *ea = kv_effective_address(cpu, i);
  // In 64-bit mode only FS and GS have a base.
  u32 base = u32(cpu->sregs[i->seg].cache.u.segment.base);
  if (cpu->cpu_mode == KV_MODE_LONG_64 && i->seg != KV_SEG_REG_FS && i->seg != KV_SEG_REG_GS) base = 0;
  if ((base + u32(*ea)) & 63) {
    cpu->log.log_error("%s: access not aligned to 64-byte", name);
    cpu->exception(13, 0);
  }
  return cpu->XCR0 & cpu->get_reg32(KV_EAX);
}

kv_address_t at(const kv_decoded_insn_t* i, kv_address_t ea, unsigned offset) {
  return x87_wrap(i, u64(ea) + offset);
}

#if KV_SUPPORT_VEX_XOP
// Bits 128-255 of the registers of the current mode, 16 bytes each from offset 576.
void save_upper_halves(kv_processor_c* cpu, const kv_decoded_insn_t* i, kv_address_t ea) {
  for (unsigned n = 0; n < simd_register_count(cpu); n++)
    simd_write_xmm(cpu, i->seg, at(i, ea, KV_XSAVE_AVX_AREA + 16 * n), cpu->vmm[n].bytes + 16, false);
}
void load_upper_halves(kv_processor_c* cpu, const kv_decoded_insn_t* i, kv_address_t ea, bool from_area) {
  for (unsigned n = 0; n < simd_register_count(cpu); n++) {
    if (from_area)
      simd_read_xmm(cpu, i->seg, at(i, ea, KV_XSAVE_AVX_AREA + 16 * n), cpu->vmm[n].bytes + 16, false);
    else
      std::memset(cpu->vmm[n].bytes + 16, 0, 16);
  }
}
#endif

// The x87 unit as XRSTOR leaves it for a component the area holds no data for: the
// FNINIT state with every register cleared.
void x87_initial_state(x87_state_t& f) {
  x87_init(f);
  for (extended80_t& r : f.st) r = extended80_t{0, 0};
}

}  // namespace

KV_HANDLER(XSAVE) {
  kv_address_t ea;
  const u32 rfbm = xsave_entry(cpu, i, "XSAVE", &ea);
  u64 bv = x87_read<u64>(cpu, i->seg, at(i, ea, KV_XSAVE_HEADER));
  if (rfbm & KV_XSTATE_X87) {
    u8 head[24];
    x87_image_control(cpu, i, head);
    simd_write_xmm(cpu, i->seg, ea, head, false);
    u64 pointer;
    std::memcpy(&pointer, head + 16, 8);
    x87_write<u64>(cpu, i->seg, at(i, ea, 16), pointer);
    x87_image_save_registers(cpu, i, ea);
    bv |= KV_XSTATE_X87;
  }
  if (rfbm & (KV_XSTATE_SSE | KV_XSTATE_AVX)) {
    x87_write<u32>(cpu, i->seg, at(i, ea, 24), cpu->mxcsr);
    x87_write<u32>(cpu, i->seg, at(i, ea, 28), cpu->mxcsr_mask);
  }
  if (rfbm & KV_XSTATE_SSE) {
    simd_image_save_xmm(cpu, i, ea);
    bv |= KV_XSTATE_SSE;
  }
#if KV_SUPPORT_VEX_XOP
  if (rfbm & KV_XSTATE_AVX) {
    save_upper_halves(cpu, i, ea);
    bv |= KV_XSTATE_AVX;
  }
#endif
  x87_write<u64>(cpu, i->seg, at(i, ea, KV_XSAVE_HEADER), bv);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(XRSTOR) {
  kv_address_t ea;
  const u32 rfbm = xsave_entry(cpu, i, "XRSTOR", &ea);
  const u32 bv = u32(x87_read<u64>(cpu, i->seg, at(i, ea, KV_XSAVE_HEADER)));
  const u64 header1 = x87_read<u64>(cpu, i->seg, at(i, ea, KV_XSAVE_HEADER + 8));
  const u64 header2 = x87_read<u64>(cpu, i->seg, at(i, ea, KV_XSAVE_HEADER + 16));
  if (bv & ~cpu->XCR0) {
    cpu->log.log_error("XRSTOR: Broken header state");
    cpu->exception(13, 0);
  }
  // A compacted area (bit 63 of the word at 520) is refused here too.
  if (header1 || header2) {
    cpu->log.log_error("XRSTOR: Reserved header state is not '0");
    cpu->exception(13, 0);
  }
  if (rfbm & KV_XSTATE_X87) {
    if (bv & KV_XSTATE_X87) {
      u8 head[24];
      simd_read_xmm(cpu, i->seg, ea, head, false);
      const u64 pointer = x87_read<u64>(cpu, i->seg, at(i, ea, 16));
      std::memcpy(head + 16, &pointer, 8);
      const u8 abridged = x87_image_load_control(cpu, i, head);
      x87_image_load_registers(cpu, i, ea, abridged);
    } else {
      x87_initial_state(cpu->x87);
    }
  }
  // MXCSR comes from the area whatever XSTATE_BV says.
  if (rfbm & (KV_XSTATE_SSE | KV_XSTATE_AVX)) {
    const u32 mxcsr = x87_read<u32>(cpu, i->seg, at(i, ea, 24));
    if (mxcsr & ~cpu->mxcsr_mask) cpu->exception(13, 0);
    cpu->mxcsr = mxcsr;
  }
  if (rfbm & KV_XSTATE_SSE) {
    if (bv & KV_XSTATE_SSE) {
      simd_image_load_xmm(cpu, i, ea);
    } else {
      for (unsigned n = 0; n < simd_register_count(cpu); n++) std::memset(cpu->vmm[n].bytes, 0, 16);
    }
  }
#if KV_SUPPORT_VEX_XOP
  if (rfbm & KV_XSTATE_AVX) load_upper_halves(cpu, i, ea, bv & KV_XSTATE_AVX);
#endif
  return KV_NEXT_INSTR(i);
}

// There is no XCR but XCR0; no privilege test and no VM exit.
KV_HANDLER(XGETBV) {
  if (!(cpu->CR4 & KV_CR4_OSXSAVE)) {
    cpu->log.log_error("XGETBV: OSXSAVE feature is not enabled in CR4!");
    cpu->exception(6, 0);
  }
  const u32 index = cpu->get_reg32(KV_ECX);
  if (index != 0) {
    cpu->log.log_error("XGETBV: Invalid XCR register %d", int(index));
    cpu->exception(13, 0);
  }
  cpu->gen_reg[KV_EAX] = cpu->XCR0;
  cpu->gen_reg[KV_EDX] = 0;
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(XSETBV) {
  if (!(cpu->CR4 & KV_CR4_OSXSAVE)) {
    cpu->log.log_error("XSETBV: OSXSAVE feature is not enabled in CR4!");
    cpu->exception(6, 0);
  }
  if (cpu->cpl() != 0) {
    cpu->log.log_error("XSETBV: The current priveledge level is not 0");
    cpu->exception(13, 0);
  }
#if KV_SUPPORT_VMX
  if (cpu->in_vmx_guest) cpu->perform_vmexit(KV_VMX_EXIT_XSETBV, 0);
#endif
  const u32 index = cpu->get_reg32(KV_ECX);
  if (index != 0) {
    cpu->log.log_error("XSETBV: Invalid XCR register %d", int(index));
    cpu->exception(13, 0);
  }
  const u32 value = cpu->get_reg32(KV_EAX);
  if (cpu->get_reg32(KV_EDX) != 0 || (value & ~cpu->xcr0_allow_mask) || !(value & KV_XSTATE_X87)) {
    cpu->log.log_error("XSETBV: Attempting to change reserved bits!");
    cpu->exception(13, 0);
  }
#if KV_SUPPORT_VEX_XOP
  if ((value & KV_XSTATE_AVX) && !(value & KV_XSTATE_SSE)) {
    cpu->log.log_error("XSETBV: Attempting to set AVX without SSE!");
    cpu->exception(13, 0);
  }
  cpu->XCR0 = value;
  cpu->recompute_avx_gate();
#else
  cpu->XCR0 = value;
#endif
  return KV_NEXT_INSTR(i);
}
