// The frame every x87 instruction handler runs in: the device-not-available and
// pending-error checks, the last-instruction pointers, the stack-fault responses and the
// merge of the software arithmetic's flags into the status word.
//
// These are plain functions of the processor rather than members, so the CPU object only
// carries the state record; the handlers themselves are members bound by the opcode
// tables.
#pragma once

#include "cpu/cpu.h"
#include "fpu/softfloat.h"
#include "fpu/x87_state.h"

class kv_list_c;

// Status-word bits.
enum : u16 {
  KV_SW_IE = 0x0001,
  KV_SW_DE = 0x0002,
  KV_SW_ZE = 0x0004,
  KV_SW_OE = 0x0008,
  KV_SW_UE = 0x0010,
  KV_SW_PE = 0x0020,
  KV_SW_SF = 0x0040,
  KV_SW_ES = 0x0080,
  KV_SW_C0 = 0x0100,
  KV_SW_C1 = 0x0200,
  KV_SW_C2 = 0x0400,
  KV_SW_C3 = 0x4000,
  KV_SW_B = 0x8000,
  KV_SW_CC = KV_SW_C0 | KV_SW_C1 | KV_SW_C2 | KV_SW_C3,
};

// The raised bits of a stack fault a handler detects itself: IE with SF.
inline constexpr u32 KV_X87_STACK_FAULT = 0x41;

// The read-only x87 constants, in the order of x87_constant_index.
enum x87_constant_index : unsigned {
  KV_X87_CONST_ONE,
  KV_X87_CONST_ZERO,
  KV_X87_CONST_L2T,
  KV_X87_CONST_L2E,
  KV_X87_CONST_PI,
  KV_X87_CONST_LG2,
  KV_X87_CONST_LN2,
  KV_X87_CONST_DEFAULT_NAN,
  KV_X87_CONST_INFINITY,
  KV_X87_CONST_COUNT
};
extern const extended80_t x87_constant_table[KV_X87_CONST_COUNT];

// ---- the handler frame
void raise_nm(kv_processor_c* cpu);
// #NM for CR0.EM or CR0.TS: the only check of the non-waiting instructions.
inline void fpu_nm_check(kv_processor_c* cpu) {
  if (KV_UNLIKELY(cpu->CR0 & (KV_CR0_EM | KV_CR0_TS))) raise_nm(cpu);
}
// A pending unmasked exception: #MF with CR0.NE, else the MS-DOS compatible report on
// IRQ 13, after which the instruction runs on.
void report_pending_fpu_error(kv_processor_c* cpu);
inline void check_pending_fpu_error(kv_processor_c* cpu) {
  if (KV_UNLIKELY(cpu->x87.swd & KV_SW_ES)) report_pending_fpu_error(cpu);
}
inline void fpu_entry_check(kv_processor_c* cpu) {
  fpu_nm_check(cpu);
  check_pending_fpu_error(cpu);
}
inline unsigned fpu_opcode(const kv_decoded_insn_t* i) { return i->imm & 0x7FF; }
inline void update_fpu_pointers(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  x87_state_t& f = cpu->x87;
  f.foo = u16(fpu_opcode(i));
  f.fcs = cpu->sregs[KV_SEG_REG_CS].selector.value;
  cpu->sync_chain();
  f.fip = kv_address_t(cpu->prev_rip);
  if (!i->is_register_form()) {
    f.fds = cpu->sregs[i->seg].selector.value;
    f.fdp = kv_address_t(cpu->last_operand_offset);
  }
}
inline void clear_c1(kv_processor_c* cpu) { cpu->x87.swd &= u16(~KV_SW_C1); }
void fpu_stack_overflow(kv_processor_c* cpu);
void fpu_stack_underflow(kv_processor_c* cpu, unsigned i, bool pop);
u32 fpu_report_exceptions(kv_processor_c* cpu, u32 raised, bool store);
void cwd_to_fp_control(fp_control_t& ctl, u16 cwd);
inline fp_control_t x87_control(const kv_processor_c* cpu) {
  fp_control_t c;
  cwd_to_fp_control(c, cpu->x87.cwd);
  return c;
}
unsigned classify_for_tag(extended80_t a);
// The condition bits C0-C3 replaced by `code` (a KV_SW_CC subset).
inline void set_condition_codes(kv_processor_c* cpu, u16 code) {
  cpu->x87.swd = u16((cpu->x87.swd & 0xB8FF) | code);
}
// A compare relation to EFLAGS (FCOMI and the SSE scalar compares).
void write_eflags(kv_processor_c* cpu, int relation);

// ---- reset, saved state, debugger
void x87_reset_hard(x87_state_t& f);
void x87_init(x87_state_t& f);  // the FNINIT state, registers kept
void x87_register_state(kv_list_c* parent, x87_state_t& f);
void dump_fpu_state(kv_processor_c* cpu);

// ---- the memory operand
// Resolves the operand's offset and records it for the data pointer.
inline kv_address_t x87_resolve(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  kv_address_t a = kv_effective_address(cpu, i);
  cpu->last_operand_offset = a;
  return a;
}
inline kv_address_t x87_wrap(const kv_decoded_insn_t* i, u64 a) {
  return kv_address_t(a & address_size_masks[i->address_size()]);
}

// Reads and writes through the 64-bit access paths in 64-bit mode, else the 32-bit ones.
template <typename T>
inline T x87_read(kv_processor_c* cpu, unsigned seg, kv_address_t off) {
#if KV_SUPPORT_X86_64
  if (cpu->cpu_mode == KV_MODE_LONG_64) {
    if constexpr (sizeof(T) == 2)
      return cpu->read_virtual_word_64(seg, off);
    else if constexpr (sizeof(T) == 4)
      return cpu->read_virtual_dword_64(seg, off);
    else
      return cpu->read_virtual_qword_64(seg, off);
  }
#endif
  if constexpr (sizeof(T) == 2)
    return cpu->read_virtual_word_32(seg, u32(off));
  else if constexpr (sizeof(T) == 4)
    return cpu->read_virtual_dword_32(seg, u32(off));
  else
    return cpu->read_virtual_qword_32(seg, u32(off));
}

template <typename T>
inline void x87_write(kv_processor_c* cpu, unsigned seg, kv_address_t off, T v) {
#if KV_SUPPORT_X86_64
  if (cpu->cpu_mode == KV_MODE_LONG_64) {
    if constexpr (sizeof(T) == 2)
      cpu->write_virtual_word_64(seg, off, v);
    else if constexpr (sizeof(T) == 4)
      cpu->write_virtual_dword_64(seg, off, v);
    else
      cpu->write_virtual_qword_64(seg, off, v);
    return;
  }
#endif
  if constexpr (sizeof(T) == 2)
    cpu->write_virtual_word_32(seg, u32(off), v);
  else if constexpr (sizeof(T) == 4)
    cpu->write_virtual_dword_32(seg, u32(off), v);
  else
    cpu->write_virtual_qword_32(seg, u32(off), v);
}

// A converting store's write with the status word of the instruction's entry in place, so
// that a faulting write leaves the status word as it was.
template <typename T>
inline void x87_protected_write(kv_processor_c* cpu, unsigned seg, kv_address_t off, T v, u16 entry_swd) {
  u16 now = cpu->x87.swd;
  cpu->x87.swd = entry_swd;
  x87_write<T>(cpu, seg, off, v);
  cpu->x87.swd = now;
}

// ---- value tests on the 80-bit format
inline unsigned ext_exponent(extended80_t a) { return a.exp & 0x7FFF; }
inline unsigned ext_sign(extended80_t a) { return a.exp >> 15; }
inline bool ext_is_unsupported(extended80_t a) { return ext_exponent(a) != 0 && !(a.fraction >> 63); }
inline bool ext_is_nan(extended80_t a) { return ext_exponent(a) == 0x7FFF && (a.fraction << 1) != 0; }
inline bool ext_is_signalling(extended80_t a) { return ext_is_nan(a) && !((a.fraction >> 62) & 1); }

// The board's external FPU-error line (IRQ 13 on the interrupt controller) for MS-DOS
// compatible error reporting. The board fills it in (machine/board.cc); a board without
// an interrupt controller leaves it empty.
extern void (*kv_x87_error_line)();
