// The SIMD unit's shared plumbing: the 128-bit value type, register accessors, the
// mode-dependent memory pieces, MXCSR and the MMX view of the x87 registers.
//
// For SSE handlers:
//   - Bind the identifier in cpu/opcodes.list with `flags=sse` (`ready`, `mem=`, `reg=`).
//     While CR0.EM, CR0.TS or CR4.OSFXSR forbid SSE the decoder puts sse_state_fault in
//     its place, so an SSE handler tests none of those bits itself.
//   - Memory forms that only read a source name a shared loader as `mem=`:
//     fetch_mem_xmm (16 bytes, #GP unless 16-byte aligned, lifted by MXCSR.MM),
//     fetch_mem_xmm_unaligned, fetch_mem_sd (8), fetch_mem_ss (4), fetch_mem_word_vec (2),
//     fetch_mem_byte_vec (1), or fetch_mem_byte/word/dword(/qword) for a general-register
//     operand. The loader fills the low bytes of vmm[KV_TMP_REG] (or gen_reg[KV_TMP_REG])
//     and runs the register form, whose rm operand the decoder has set to KV_TMP_REG.
//   - vmm[n] has the views bytes, words, dwords and qwords (cpu/cpu.h).
//   - Own memory forms: `kv_address_t ea = kv_effective_address(cpu, i);` then
//     simd_read_xmm/simd_write_xmm below (16 bytes, aligned or not) or x87_read<T> and
//     x87_write<T> of fpu/x87.h (2, 4, 8 bytes); each picks the 64-bit access family in
//     64-bit mode. Multi-part images wrap each piece's offset with x87_wrap(i, ea + offset).
//   - Floating point: fp_control_t c; mxcsr_to_fp_control(c, cpu->mxcsr); compute every
//     element with c; cpu->check_simd_fp_exceptions(c.flags); only then write the result.
//   - MMX registers: mmx_get(cpu, n) / mmx_set(cpu, n, v) (n taken modulo 8; the write
//     sets the sign-and-exponent word to 0xFFFF), enter_mmx_mode(cpu) after all reads,
//     mmx_entry_check(cpu) for the #UD/#NM/pending-x87-error tests of an MMX instruction.
#pragma once

#include <cstring>

#include "cpu/cpu.h"
#include "fpu/x87.h"

// MXCSR bits.
enum : u32 {
  KV_MXCSR_IE = 1u << 0,
  KV_MXCSR_DE = 1u << 1,
  KV_MXCSR_ZE = 1u << 2,
  KV_MXCSR_OE = 1u << 3,
  KV_MXCSR_UE = 1u << 4,
  KV_MXCSR_PE = 1u << 5,
  KV_MXCSR_DAZ = 1u << 6,
  KV_MXCSR_IM = 1u << 7,
  KV_MXCSR_DM = 1u << 8,
  KV_MXCSR_ZM = 1u << 9,
  KV_MXCSR_OM = 1u << 10,
  KV_MXCSR_UM = 1u << 11,
  KV_MXCSR_PM = 1u << 12,
  KV_MXCSR_RC = 3u << 13,
  KV_MXCSR_FZ = 1u << 15,
  KV_MXCSR_MM = 1u << 17,
  KV_MXCSR_RESET = 0x1F80
};

// ---- vector memory operands

// 16 bytes at seg:off, through the access family of the current mode. `aligned` raises
// #GP(0) unless the linear address is a multiple of 16.
inline void simd_read_xmm(kv_processor_c* cpu, unsigned seg, kv_address_t off, void* data, bool aligned) {
#if KV_SUPPORT_X86_64
  if (cpu->cpu_mode == KV_MODE_LONG_64) {
    if (aligned)
      cpu->read_virtual_xmmword_aligned_64(seg, off, data);
    else
      cpu->read_virtual_xmmword_64(seg, off, data);
    return;
  }
#endif
  if (aligned)
    cpu->read_virtual_xmmword_aligned_32(seg, u32(off), data);
  else
    cpu->read_virtual_xmmword_32(seg, u32(off), data);
}

inline void simd_write_xmm(kv_processor_c* cpu, unsigned seg, kv_address_t off, const void* data,
                           bool aligned) {
#if KV_SUPPORT_X86_64
  if (cpu->cpu_mode == KV_MODE_LONG_64) {
    if (aligned)
      cpu->write_virtual_xmmword_aligned_64(seg, off, data);
    else
      cpu->write_virtual_xmmword_64(seg, off, data);
    return;
  }
#endif
  if (aligned)
    cpu->write_virtual_xmmword_aligned_32(seg, u32(off), data);
  else
    cpu->write_virtual_xmmword_32(seg, u32(off), data);
}

// The architectural vector registers of the current mode: XMM8-15 exist in 64-bit mode only.
inline unsigned simd_register_count(const kv_processor_c* cpu) {
#if KV_SUPPORT_X86_64
  if (cpu->cpu_mode == KV_MODE_LONG_64) return 16;
#endif
  (void)cpu;
  return 8;
}

// ---- MXCSR

// The software floating point's settings from MXCSR; FZ acts only with UM set.
void mxcsr_to_fp_control(fp_control_t& ctl, u32 mxcsr);

// ---- the MMX view of the x87 registers: MMX register n is physical register n's
// significand, whatever TOP is.

inline u64 mmx_get(const kv_processor_c* cpu, unsigned n) { return cpu->x87.st[n & 7].fraction; }
inline void mmx_set(kv_processor_c* cpu, unsigned n, u64 v) {
  cpu->x87.st[n & 7].fraction = v;
  cpu->x87.st[n & 7].exp = 0xFFFF;
}
// Every MMX instruction but EMMS: all registers valid, TOP 0.
inline void enter_mmx_mode(kv_processor_c* cpu) {
  cpu->x87.twd = 0;
  cpu->x87.tos = 0;
}
// The entry tests of an MMX instruction: #UD with CR0.EM, #NM with CR0.TS, then a pending
// unmasked x87 exception.
inline void mmx_entry_check(kv_processor_c* cpu) {
  if (KV_UNLIKELY(cpu->CR0 & KV_CR0_EM)) cpu->exception(6, 0);
  if (KV_UNLIKELY(cpu->CR0 & KV_CR0_TS)) cpu->exception(7, 0);
  check_pending_fpu_error(cpu);
}

// ---- the save images (cpu/fxsave.cc): the x87 part that FXSAVE and the XSAVE family share

// The abridged tag of the image: bit p set when physical register p is not empty.
u8 pack_abridged_tag(u16 twd);
// The tag word back from an abridged tag, with the tags of the used registers computed
// from their current contents.
u16 unpack_abridged_tag(const kv_processor_c* cpu, u8 tag);
// Bytes 0-23 of the image (control, status, tag, opcode and both pointers) in the form of
// the operand size: 64-bit pointers with REX.W, else offsets and selectors.
void x87_image_control(const kv_processor_c* cpu, const kv_decoded_insn_t* i, u8 out[24]);
// Loads those bytes back (FCW masked, TOP from FSW, FOP to 11 bits); answers the abridged tag.
u8 x87_image_load_control(kv_processor_c* cpu, const kv_decoded_insn_t* i, const u8 in[24]);
// ST(0)-ST(7) at offset 32 of the image at `ea`, 16 bytes a slot.
void x87_image_save_registers(kv_processor_c* cpu, const kv_decoded_insn_t* i, kv_address_t ea);
// Loads them into the physical registers from the loaded TOP on, then rebuilds the tag
// word and the error-summary bits.
void x87_image_load_registers(kv_processor_c* cpu, const kv_decoded_insn_t* i, kv_address_t ea, u8 abridged);
// XMM0-7 (XMM0-15 in 64-bit mode) at offset 160 of the image.
void simd_image_save_xmm(kv_processor_c* cpu, const kv_decoded_insn_t* i, kv_address_t ea);
void simd_image_load_xmm(kv_processor_c* cpu, const kv_decoded_insn_t* i, kv_address_t ea);
