// Data movement: MOV in all its forms, LEA, MOVZX/MOVSX, XCHG, CMOVcc, XLAT and the moves
// to and from segment registers. A load writes its register only after the read
// returned; XCHG with memory writes the register only after the write-back.
#include "cpu/cpu.h"
#include "cpu/fused.h"
#include "framework/debug_hooks.h"

// ---- immediates

KV_HANDLER(MOV_RLIb) {
  // The quiet ending below appears in this file only after pure register work or a hit on a
  // call-free memory path. Whatever went through the full accessors ends in KV_NEXT_INSTR instead.
  cpu->set_reg8(i->dst, u8(i->imm), i);
  return KV_NEXT_INSTR_QUIET(i);
}

KV_HANDLER(MOV_RHIb) {
  // x86 numbers the high-byte registers AH, CH, DH and BH as 4 to 7, so the low two bits select
  // the register that contains the byte: BH is 7, and 7 & 3 = 3 is EBX.
  unsigned r = i->dst & 3;
  // Only bits 8 to 15 change: with EAX = 0x11223344 and an immediate of 0xAB the result is
  // 0x1122AB44. The mask is widened to kv_reg_t before it is complemented, so its ones reach the
  // top of the register and the upper bits survive.
  cpu->gen_reg[r] = (cpu->gen_reg[r] & ~kv_reg_t(0xFF00)) | (kv_reg_t(i->imm & 0xFF) << 8);
  return KV_NEXT_INSTR_QUIET(i);
}

KV_HANDLER(MOV_RXIw) {
  cpu->set_reg16(i->dst, u16(i->imm));
  return KV_NEXT_INSTR_QUIET(i);
}

// The body never mentions kv_next_handler itself, but the name is in scope where the closing macro
// expands, and the pair forms at the end of the file pass a handler through it. Keep the name when
// changing this or the other step templates. The plain handler leaves it null.
template <kv_handler_fn kv_next_handler = nullptr>
static inline const kv_decoded_insn_t* mov_imm32(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  cpu->set_reg32(i->dst, i->imm);
  return KV_NEXT_INSTR_QUIET(i);
}

KV_HANDLER(MOV_EdId_reg) { return mov_imm32(cpu, i); }

// The stores of an immediate try the call-free path; a miss runs the whole store out of
// line.
template <typename T>
KV_SLOW_PATH static const kv_decoded_insn_t* store_imm_slow(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  // The address is computed again from the record with the general function, not the one fixed to
  // a form F, so one slow store per operand size serves every address form.
  kv_mem_write<T>(cpu, i->seg, kv_effective_address(cpu, i), T(i->imm));
  return KV_NEXT_INSTR(i);
}

// F fixes the address form at compile time and T the operand size. T(i->imm) keeps the low bits
// only, so an immediate of 0x1234 stores 0x34 when T is u8.
template <unsigned F, typename T>
static inline const kv_decoded_insn_t* store_imm(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  // The slow path repeats the store from the start, which relies on a failed try having written
  // nothing.
  if (KV_UNLIKELY(!kv_mem_try_write<T>(cpu, i->seg, kv_effective_address_of<F>(cpu, i), T(i->imm))))
    return store_imm_slow<T>(cpu, i);
  return KV_NEXT_INSTR_QUIET(i);
}

// The macro supplies F as the first template argument and passes on the rest, so a body used here
// must take F first. The forms get suffixes that the pair table relies on: _bd goes with
// KV_EA_BASE_DISP32 and _bi with KV_EA_BASE_INDEX32.
KV_HANDLER_EA_FORMS(MOV_EbIb_mem, store_imm, u8)
KV_HANDLER_EA_FORMS(MOV_EwIw_mem, store_imm, u16)
KV_HANDLER_EA_FORMS(MOV_EdId_mem, store_imm, u32)

// ---- register and memory moves

KV_HANDLER(MOV_GbEb_reg) {
  // The byte accessors take the record as well as the number, unlike the 16-bit and 32-bit ones.
  // On x86 a byte register number of 4 to 7 means AH to BH without a REX prefix but SPL to DIL
  // with one, so the number alone is ambiguous.
  cpu->set_reg8(i->dst, cpu->get_reg8(i->src1, i), i);
  return KV_NEXT_INSTR_QUIET(i);
}

KV_HANDLER(MOV_GwEw_reg) {
  cpu->set_reg16(i->dst, cpu->get_reg16(i->src1));
  return KV_NEXT_INSTR_QUIET(i);
}

template <kv_handler_fn kv_next_handler = nullptr>
static inline const kv_decoded_insn_t* mov32_reg(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  // This one body serves both the plain handler and the "move" pair forms, so a change here
  // reaches both.
  cpu->set_reg32(i->dst, cpu->get_reg32(i->src1));
  return KV_NEXT_INSTR_QUIET(i);
}

KV_HANDLER(MOV32_GdEd_reg) { return mov32_reg(cpu, i); }

// The loads and stores try the call-free path and hand a miss to the shared slow forms,
// which end as the register form (loads) or as the store would.
template <unsigned F, unsigned W, kv_handler_fn kv_next_handler = nullptr>
static inline const kv_decoded_insn_t* mov_load(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  typename kv_width_type<W>::type v;
  // The value lands in a local, and the destination is still intact on a miss. That matters for
  // MOV EAX,[EAX+4]: the slow form gets only cpu and the record and has to work out the address
  // from the old EAX.
  if (KV_UNLIKELY(!kv_mem_try_read(cpu, i->seg, kv_effective_address_of<F>(cpu, i), &v))) {
    // W is a constant, so one of the three returns remains in each instance. Anything other than 8
    // or 16 ends at the dword form, so W must be 8, 16 or 32. The slow forms don't receive
    // kv_next_handler, which ties a paired successor to the hit path.
    if constexpr (W == 8) return kv_processor_c::fetch_mem_byte_slow(cpu, i);
    if constexpr (W == 16) return kv_processor_c::fetch_mem_word_slow(cpu, i);
    return kv_processor_c::fetch_mem_dword_slow(cpu, i);
  }
  kv_reg_write<W>(cpu, i->dst, v, i);
  return KV_NEXT_INSTR_QUIET(i);
}

template <unsigned F, unsigned W, kv_handler_fn kv_next_handler = nullptr>
static inline const kv_decoded_insn_t* mov_store(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  typedef typename kv_width_type<W>::type T;
  // The source register is read here only for the attempt. On a miss nothing is handed over but
  // the record, and the slow form for the width fetches the register and the address itself.
  if (KV_UNLIKELY(!kv_mem_try_write<T>(cpu, i->seg, kv_effective_address_of<F>(cpu, i),
                                       T(kv_reg_read<W>(cpu, i->src1, i))))) {
    if constexpr (W == 8) return kv_processor_c::store_reg_byte_slow(cpu, i);
    if constexpr (W == 16) return kv_processor_c::store_reg_word_slow(cpu, i);
    return kv_processor_c::store_reg_dword_slow(cpu, i);
  }
  return KV_NEXT_INSTR_QUIET(i);
}

KV_HANDLER_EA_FORMS(MOV_GbEb_mem, mov_load, 8)
KV_HANDLER_EA_FORMS(MOV_EbGb_mem, mov_store, 8)
KV_HANDLER_EA_FORMS(MOV_GwEw_mem, mov_load, 16)
KV_HANDLER_EA_FORMS(MOV_EwGw_mem, mov_store, 16)
KV_HANDLER_EA_FORMS(MOV32_GdEd_mem, mov_load, 32)
KV_HANDLER_EA_FORMS(MOV32_EdGd_mem, mov_store, 32)

// An SS access outside the stack window tries the data windows, then the TLB's own fast
// path before the stack's accessors, which would move the window: code that keeps a
// pointer to its data in EBP (a decompressor's state, spread over several pages) then
// leaves the window on the stack, where the pushes and pops find it. A TLB hit gives the
// data's page a data window for the accesses after it.
KV_SLOW_PATH static const kv_decoded_insn_t* mov32_gded_ss_slow(kv_processor_c* cpu,
                                                                const kv_decoded_insn_t* i) {
  // The cast wraps the offset at 4 GB: a base of 0xFFFFFFFC with a displacement of 8 gives offset
  // 4.
  const u32 off = u32(kv_effective_address(cpu, i));
  u32 v;
  // Just one of the two branches fills v. A TLB hit moves a data window to this page, while a miss
  // leaves the data windows alone and lets stack_read_dword do the whole access, including raising
  // any fault.
  if (kv_access::try_read(cpu, KV_SEG_REG_SS, off, &v))
    cpu->set_data_window(off);
  else
    v = cpu->stack_read_dword(off);
  // This comes after both reads, so an access that faults leaves the destination as it was and the
  // instruction can be restarted.
  cpu->set_reg32(i->dst, v);
  return KV_NEXT_INSTR(i);
}

KV_SLOW_PATH static const kv_decoded_insn_t* mov32_edgd_ss_slow(kv_processor_c* cpu,
                                                                const kv_decoded_insn_t* i) {
  const u32 off = u32(kv_effective_address(cpu, i));
  // Read once, before the attempt, because either branch may be the one that stores it.
  const u32 v = cpu->get_reg32(i->src1);
  // A failed try must leave memory unchanged, since stack_write_dword then performs the complete
  // store. As with the load, only the TLB hit sets a data window.
  if (kv_access::try_write(cpu, KV_SEG_REG_SS, off, v))
    cpu->set_data_window(off);
  else
    cpu->stack_write_dword(off, v);
  return KV_NEXT_INSTR(i);
}

// The data windows' hits, a jump away from the handlers, whose own paths then stay as
// they were (inside them the compiler would call some forms out of line, and keeping the
// offset for the jump costs each hit of the stack window an instruction).
__attribute__((noinline)) static const kv_decoded_insn_t* mov32_gded_ss_miss(kv_processor_c* cpu,
                                                                             const kv_decoded_insn_t* i) {
  // Reached when the stack window missed. The offset wasn't passed along, so it is derived again
  // from the record, which works because no register has been written yet.
  const u32 off = u32(kv_effective_address(cpu, i));
  u32 v;
  // v stays unused when the data windows miss too. The slow form starts over from the record, as
  // the third and last stage after the stack window and the data windows.
  if (KV_UNLIKELY(!kv_access::data_window_read<u32>(cpu, off, &v))) return mov32_gded_ss_slow(cpu, i);
  cpu->set_reg32(i->dst, v);
  return KV_NEXT_INSTR_QUIET(i);
}

__attribute__((noinline)) static const kv_decoded_insn_t* mov32_edgd_ss_miss(kv_processor_c* cpu,
                                                                             const kv_decoded_insn_t* i) {
  const u32 off = u32(kv_effective_address(cpu, i));
  // The same order of stages as for the load: a hit completes the store here, and a miss leaves
  // all of it to the slow form, which reads src1 again.
  if (KV_UNLIKELY(!kv_access::data_window_try_write<u32>(cpu, off, cpu->get_reg32(i->src1))))
    return mov32_edgd_ss_slow(cpu, i);
  return KV_NEXT_INSTR_QUIET(i);
}

// The window call gets no segment, and the slow form names SS outright, so i->seg is never
// consulted on this path. The handler is therefore right only for records whose operand lies in
// SS.
template <unsigned F, kv_handler_fn kv_next_handler = nullptr>
static inline const kv_decoded_insn_t* mov32_load_ss(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  u32 v;
  // The stack window is tried first and is the only test on the hit path. Everything else sits
  // behind a single call that takes the same arguments as the handler.
  if (KV_UNLIKELY(!kv_access::stack_window_read<u32>(cpu, u32(kv_effective_address_of<F>(cpu, i)), &v)))
    return mov32_gded_ss_miss(cpu, i);
  cpu->set_reg32(i->dst, v);
  return KV_NEXT_INSTR_QUIET(i);
}

template <unsigned F, kv_handler_fn kv_next_handler = nullptr>
static inline const kv_decoded_insn_t* mov32_store_ss(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  // The counterpart of mov32_load_ss, with the same restriction to SS operands. The value is read
  // from src1 for the attempt, and a miss passes on only the record.
  if (KV_UNLIKELY(!kv_access::stack_window_try_write<u32>(cpu, u32(kv_effective_address_of<F>(cpu, i)),
                                                          cpu->get_reg32(i->src1))))
    return mov32_edgd_ss_miss(cpu, i);
  return KV_NEXT_INSTR_QUIET(i);
}

KV_HANDLER_EA_FORMS(MOV32_GdEd_mem_ss, mov32_load_ss)
KV_HANDLER_EA_FORMS(MOV32_EdGd_mem_ss, mov32_store_ss)

// ---- the accumulator and a memory offset

KV_HANDLER(MOV_ALOd) {
  // In these six handlers i->imm is the memory offset and not a value to move. The register is an
  // implied operand, so dst and src1 play no part.
  cpu->set_reg8(KV_AL, cpu->read_virtual_byte_32(i->seg, i->imm), i);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_AXOd) {
  cpu->set_reg16(KV_EAX, cpu->read_virtual_word_32(i->seg, i->imm));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_EAXOd) {
  // The read is an argument of the register write, so it is complete before EAX changes. A
  // faulting read leaves the accumulator alone.
  cpu->set_reg32(KV_EAX, cpu->read_virtual_dword_32(i->seg, i->imm));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_OdAL) {
  // The narrowing cast picks the part of the accumulator to store: with EAX = 0x11223344 this
  // writes 0x44, MOV_OdAX writes 0x3344 and MOV_OdEAX writes all four bytes.
  cpu->write_virtual_byte_32(i->seg, i->imm, u8(cpu->gen_reg[KV_EAX]));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_OdAX) {
  cpu->write_virtual_word_32(i->seg, i->imm, u16(cpu->gen_reg[KV_EAX]));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_OdEAX) {
  cpu->write_virtual_dword_32(i->seg, i->imm, u32(cpu->gen_reg[KV_EAX]));
  return KV_NEXT_INSTR(i);
}

// ---- LEA: the effective address only, no memory

KV_HANDLER(LEA_GwM) {
  // The address is computed in full and then cut to 16 bits, so 0x12345678 loads 0x5678. Neither
  // i->seg nor any limit is looked at, because LEA doesn't access the operand.
  cpu->set_reg16(i->dst, u16(kv_effective_address(cpu, i)));
  return KV_NEXT_INSTR_QUIET(i);
}

template <unsigned F, kv_handler_fn kv_next_handler = nullptr>
static inline const kv_decoded_insn_t* lea32(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  // Results wrap at 32 bits: a base of 0xFFFFFFFF plus a displacement of 2 gives 1. The flags stay
  // untouched, which is what lets programs use LEA for plain addition.
  cpu->set_reg32(i->dst, u32(kv_effective_address_of<F>(cpu, i)));
  return KV_NEXT_INSTR_QUIET(i);
}

KV_HANDLER_EA_FORMS(LEA_GdM, lea32)

// ---- zero and sign extension

#define KV_EXTEND(NAME, DW, SW, EXPR)                                                                   \
  template <kv_handler_fn kv_next_handler = nullptr>                                                    \
  static inline const kv_decoded_insn_t* NAME##_step(kv_processor_c* cpu, const kv_decoded_insn_t* i) { \
    u32 s = kv_reg_read<SW>(cpu, i->src1, i);                                                           \
    kv_reg_write<DW>(cpu, i->dst, EXPR, i);                                                             \
    return KV_NEXT_INSTR_QUIET(i);                                                                      \
  }                                                                                                     \
  KV_HANDLER(NAME##_reg) { return NAME##_step(cpu, i); }                                                \
  template <unsigned F, kv_handler_fn kv_next_handler = nullptr>                                        \
  static inline const kv_decoded_insn_t* NAME##_load(kv_processor_c* cpu, const kv_decoded_insn_t* i) { \
    kv_width_type<SW>::type v;                                                                          \
    if (KV_UNLIKELY(!kv_mem_try_read(cpu, i->seg, kv_effective_address_of<F>(cpu, i), &v)))             \
      return SW == 8 ? kv_processor_c::fetch_mem_byte_slow(cpu, i)                                      \
                     : kv_processor_c::fetch_mem_word_slow(cpu, i);                                     \
    u32 s = v;                                                                                          \
    kv_reg_write<DW>(cpu, i->dst, EXPR, i);                                                             \
    return KV_NEXT_INSTR_QUIET(i);                                                                      \
  }                                                                                                     \
  KV_HANDLER_EA_FORMS(NAME##_mem, NAME##_load)

KV_EXTEND(MOVZX_GwEb, 16, 8, s)
KV_EXTEND(MOVZX_GdEb, 32, 8, s)
KV_EXTEND(MOVZX_GdEw, 32, 16, s)
KV_EXTEND(MOVSX_GwEb, 16, 8, u32(s16(s8(s))))
KV_EXTEND(MOVSX_GdEb, 32, 8, u32(s32(s8(s))))
KV_EXTEND(MOVSX_GdEw, 32, 16, u32(s32(s16(s))))

// ---- exchange

// In kelvodbg, 66 87 DB (XCHG BX,BX) with magic breakpoints on swaps nothing and stops the
// debugger after the instruction.
template <unsigned W>
static inline void xchg_reg(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
#if KV_DEBUGGER
  // The W test is constant, so the 8-bit and 32-bit forms lose the whole condition. Returning
  // early skips no visible work, as exchanging BX with itself changes nothing.
  if (W == 16 && i->dst == KV_EBX && i->src1 == KV_EBX && kv_dbg.magic_break_enabled) {
    cpu->dbg_magic_break = 1;
    // The bit is ORed in so that other pending events in async_event are kept.
    cpu->async_event |= KV_ASYNC_END_TRACE;  // the trace asks the debugger after this one
    return;
  }
#endif
  // Both values are read before either write. With W = 8 the operands may share one register: XCHG
  // AL,AH with AX = 0x3344 reads 0x44 and 0x33, then writes each byte separately, giving 0x4433.
  u32 a = kv_reg_read<W>(cpu, i->dst, i), b = kv_reg_read<W>(cpu, i->src1, i);
  kv_reg_write<W>(cpu, i->src1, a, i);
  kv_reg_write<W>(cpu, i->dst, b, i);
}

// In the memory form, rmw_writeback gets no address: it completes the access begun by
// kv_mem_read_rmw, so no other memory access may come between them. The address is taken before
// src1 changes, which keeps XCHG [EBX],EBX correct, and src1 is written last because its old value
// is what goes to memory.
#define KV_XCHG(W, EG)                                         \
  KV_HANDLER(XCHG_##EG##_reg) {                                \
    xchg_reg<W>(cpu, i);                                       \
    return KV_NEXT_INSTR(i);                                   \
  }                                                            \
  KV_HANDLER(XCHG_##EG##_mem) {                                \
    typedef kv_width_type<W>::type T;                          \
    kv_address_t ea = kv_effective_address(cpu, i);            \
    u32 old = kv_mem_read_rmw<T>(cpu, i->seg, ea);             \
    cpu->rmw_writeback<T>(T(kv_reg_read<W>(cpu, i->src1, i))); \
    kv_reg_write<W>(cpu, i->src1, old, i);                     \
    return KV_NEXT_INSTR(i);                                   \
  }

KV_XCHG(8, EbGb)
KV_XCHG(16, EwGw)
KV_XCHG(32, EdGd)

KV_HANDLER(XCHG_RXAX) {
  // Both halves are read first, as the first write destroys the old AX. With register 0 the two
  // writes just put back the same value.
  u16 a = cpu->get_reg16(KV_EAX), b = cpu->get_reg16(i->dst);
  cpu->set_reg16(KV_EAX, b);
  cpu->set_reg16(i->dst, a);
  return KV_NEXT_INSTR(i);
}

// With register 0 this is 90 in 32-bit code, which changes nothing at all.
KV_HANDLER(XCHG_ERXEAX) {
  // The test matters wherever a 32-bit write clears the upper half of a 64-bit register, as x86
  // does in 64-bit mode: writing EAX back to itself would then not be a no-op.
  if (i->dst != KV_EAX) {
    u32 a = cpu->get_reg32(KV_EAX), b = cpu->get_reg32(i->dst);
    cpu->set_reg32(KV_EAX, b);
    cpu->set_reg32(i->dst, a);
  }
  return KV_NEXT_INSTR(i);
}

// The offset is RBX + AL at the address size: 64 bits only in 64-bit mode.
KV_HANDLER(XLAT) {
#if KV_SUPPORT_X86_64
  if (cpu->cpu_mode == KV_MODE_LONG_64) {
    // AL is added as an unsigned byte: RBX = 0x1000 and AL = 0xF0 give 0x10F0, never an offset
    // below RBX.
    u64 off = cpu->gen_reg[KV_EBX] + u8(cpu->gen_reg[KV_EAX]);
    // With 32-bit addressing in 64-bit mode the sum is truncated after the addition, so a carry
    // out of bit 31 is dropped.
    if (!i->as64L()) off = u32(off);
    cpu->set_reg8(KV_AL, cpu->read_virtual_byte_64(i->seg, off), i);
    return KV_NEXT_INSTR(i);
  }
#endif
  u32 off = u32(cpu->gen_reg[KV_EBX]) + u8(cpu->gen_reg[KV_EAX]);
  // With 16-bit addressing the sum wraps inside 64 KB: BX = 0xFFF0 and AL = 0x20 make 0x10010,
  // which becomes 0x0010. The mask also removes the upper half of EBX, so BX needs no separate
  // cut.
  if (!i->as32L()) off &= 0xFFFF;
  // AL is both index and result. It is overwritten only once the byte has been read, so a faulting
  // XLAT can run again with the same index.
  cpu->set_reg8(KV_AL, cpu->read_virtual_byte_32(i->seg, off), i);
  return KV_NEXT_INSTR(i);
}

// ---- conditional moves: register form only; the loader reads the memory operand first,
// so it can fault whatever the condition.

#define KV_CMOV(CC, COND)                                              \
  KV_HANDLER(CMOV##CC##_GwEw) {                                        \
    if (COND) cpu->set_reg16(i->dst, cpu->get_reg16(i->src1));         \
    return KV_NEXT_INSTR_QUIET(i);                                     \
  }                                                                    \
  KV_HANDLER(CMOV##CC##_GdEd) {                                        \
    u32 v = (COND) ? cpu->get_reg32(i->src1) : cpu->get_reg32(i->dst); \
    cpu->set_reg32(i->dst, v);                                         \
    return KV_NEXT_INSTR_QUIET(i);                                     \
  }

#include "cpu/conditions.inc"
// The two sizes differ on a false condition. The 16-bit form writes nothing, while the 32-bit form
// writes the destination back to itself, because in 64-bit mode x86 clears bits 63-32 of the
// destination even when the move isn't taken.
KV_CONDITIONS(KV_CMOV)

// ---- segment registers

KV_HANDLER(MOV_EwSw_reg) {
  // There are six segment registers, 0 to 5, but the encoding has room for 6 and 7. These raise
  // the invalid-opcode exception, vector 6, and exception() doesn't return, so sregs is never
  // indexed past the last one.
  if (i->src1 > 5) {
    KV_LOG_INFO(&cpu->log, "MOV_EwSw: using of nonexisting segment register %d", int(i->src1));
    cpu->exception(6, 0);
  }
  u16 sel = cpu->sregs[i->src1].selector.value;
  // The operand size decides what happens to the upper half. With EAX = 0xFFFFFFFF and a selector
  // of 0x0023, the 32-bit form gives 0x00000023 and the 16-bit form 0xFFFF0023.
  if (i->os32L())
    cpu->set_reg32(i->dst, sel);
  else
    cpu->set_reg16(i->dst, sel);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_EwSw_mem) {
  // Tested before the address is used, so a bad register number raises vector 6 even if the memory
  // operand would fault as well.
  if (i->src1 > 5) {
    KV_LOG_INFO(&cpu->log, "MOV_EwSw: using of nonexisting segment register %d", int(i->src1));
    cpu->exception(6, 0);
  }
  // The store is 16 bits wide whatever the operand size; os32L() matters only to the register
  // form.
  kv_mem_write<u16>(cpu, i->seg, kv_effective_address(cpu, i), cpu->sregs[i->src1].selector.value);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_SwEw) {
  // MOV can't load CS, which only control transfers change, so CS is refused along with the
  // numbers 6 and 7. This precedes the operand read, so a bad encoding takes priority over a
  // memory fault.
  if (i->dst > 5 || i->dst == KV_SEG_REG_CS) cpu->exception(6, 0);
  u16 sel = i->is_register_form() ? cpu->get_reg16(i->src1)
                                  : kv_mem_read<u16>(cpu, i->seg, kv_effective_address(cpu, i));
  cpu->load_seg_reg(i->dst, sel);
  // x86 holds off interrupts for one instruction after a load of SS, so that a following load of
  // ESP completes the stack switch undisturbed. It is set after load_seg_reg, so a load that
  // faults leaves no shadow behind.
  if (i->dst == KV_SEG_REG_SS) cpu->set_interrupt_shadow(3);
  return KV_NEXT_INSTR(i);
}

#if KV_HANDLER_CHAINING
// ---- pair forms (cpu/fused.h): the moves and their commonest next handlers

namespace {

using kv_fused::alu_flags_dead;
using kv_fused::cmp_jcc;
using kv_fused::imul_flags_dead;
using kv_fused::shift_reg_flags_dead;
typedef kv_processor_c P;

// Each entry ties a short name to a plain handler and to the same body instantiated with
// kv_next_handler. The handler and the address form must agree, here _bd with KV_EA_BASE_DISP32,
// or the pair would compute a different address than the single handler. The outer parentheses
// keep the commas of the template arguments from splitting the macro's arguments.
KV_PAIR_FIRST(load_ss, &P::MOV32_GdEd_mem_ss_bd, (mov32_load_ss<KV_EA_BASE_DISP32, kv_next_handler>(cpu, i)))
KV_PAIR_FIRST(store_ss, &P::MOV32_EdGd_mem_ss_bd,
              (mov32_store_ss<KV_EA_BASE_DISP32, kv_next_handler>(cpu, i)))
KV_PAIR_FIRST(load_bd, &P::MOV32_GdEd_mem_bd, (mov_load<KV_EA_BASE_DISP32, 32, kv_next_handler>(cpu, i)))
KV_PAIR_FIRST(load_bi, &P::MOV32_GdEd_mem_bi, (mov_load<KV_EA_BASE_INDEX32, 32, kv_next_handler>(cpu, i)))
KV_PAIR_FIRST(store_bd, &P::MOV32_EdGd_mem_bd, (mov_store<KV_EA_BASE_DISP32, 32, kv_next_handler>(cpu, i)))
KV_PAIR_FIRST(store_bi, &P::MOV32_EdGd_mem_bi, (mov_store<KV_EA_BASE_INDEX32, 32, kv_next_handler>(cpu, i)))
KV_PAIR_FIRST(move, &P::MOV32_GdEd_reg, (mov32_reg<kv_next_handler>(cpu, i)))
KV_PAIR_FIRST(move_imm, &P::MOV_EdId_reg, (mov_imm32<kv_next_handler>(cpu, i)))
KV_PAIR_FIRST(lea_bd, &P::LEA_GdM_bd, (lea32<KV_EA_BASE_DISP32, kv_next_handler>(cpu, i)))
KV_PAIR_FIRST(lea_bi, &P::LEA_GdM_bi, (lea32<KV_EA_BASE_INDEX32, kv_next_handler>(cpu, i)))
KV_PAIR_FIRST(movzx_w, &P::MOVZX_GdEw_reg, (MOVZX_GdEw_step<kv_next_handler>(cpu, i)))
KV_PAIR_FIRST(movzx_w_bd, &P::MOVZX_GdEw_mem_bd,
              (MOVZX_GdEw_load<KV_EA_BASE_DISP32, kv_next_handler>(cpu, i)))

const kv_pair_form_t pair_forms[] = {
    KV_PAIR(load_ss, &P::MOV32_GdEd_mem_ss_bd),
    KV_PAIR(load_ss, &P::MOV32_GdEd_mem_bi),
    KV_PAIR(load_ss, (&alu_flags_dead<32, 0, true>)),
    KV_PAIR(load_ss, &P::CMP_EdGd_reg),
    KV_PAIR(load_ss, &P::LEA_GdM_bi),
    KV_PAIR(load_ss, &P::MOV32_EdGd_mem_ss_bd),
    KV_PAIR(load_ss, &P::ADC_EdGd_reg),
    KV_PAIR(load_ss, &P::SETB_Eb_reg),
    KV_PAIR(load_ss, &P::ADD_EdGd_reg),
    KV_PAIR(load_ss, &P::ADD_GdEd_mem_bi),
    KV_PAIR(load_ss, &P::MOV32_GdEd_reg),
    KV_PAIR(load_ss, (&imul_flags_dead<32, false>)),
    KV_PAIR(load_ss, &P::MOVZX_GdEw_reg),
    KV_PAIR(load_ss, (&cmp_jcc<32, 7, 0, 2, true>)),
    KV_PAIR(load_ss, (&cmp_jcc<32, 7, 0, 5, true>)),
    KV_PAIR(load_ss, (&alu_flags_dead<32, 0, false>)),
    KV_PAIR(load_ss, &P::AND_EdGd_reg),
    KV_PAIR(move, &P::MOVZX_GdEw_reg),
    KV_PAIR(move, &P::MOV32_GdEd_reg),
    KV_PAIR(move, &P::MOV32_GdEd_mem_ss_bd),
    KV_PAIR(move, &P::LEA_GdM_bi),
    KV_PAIR(move, &P::end_of_trace),
    KV_PAIR(move, &P::ADD_EdGd_reg),
    KV_PAIR(move, &P::fetch_mem_dword_bd),
    KV_PAIR(move, (&shift_reg_flags_dead<32, 5, false>)),
    KV_PAIR(move, &P::SBB_EdGd_reg),
    KV_PAIR(move, &P::SHR_EdIb_reg),
    KV_PAIR(move, &P::MOV32_GdEd_mem_bd),
    KV_PAIR(move, &P::PUSH_Ed_reg),
    KV_PAIR(move, (&shift_reg_flags_dead<16, 5, false>)),
    KV_PAIR(move, &P::CALL_Jd),
    KV_PAIR(move, (&shift_reg_flags_dead<32, 4, false>)),
    KV_PAIR(move, &P::MOV_EdId_reg),
    KV_PAIR(move, &P::XOR_GbEb_mem_bd),
    KV_PAIR(move, &P::SETB_Eb_reg),
    KV_PAIR(store_ss, &P::MOV32_GdEd_reg),
    KV_PAIR(store_ss, &P::MOV32_EdGd_mem_ss_bd),
    KV_PAIR(store_ss, &P::MOV32_GdEd_mem_ss_bd),
    KV_PAIR(store_ss, &P::JNZ_Jd),
    KV_PAIR(store_ss, &P::SUB_GdEd_mem_bd),
    KV_PAIR(store_ss, &P::NOP),
    KV_PAIR(store_ss, &P::RETnear32),
    KV_PAIR(store_ss, &P::ADD_EdGd_reg),
    KV_PAIR(store_ss, &P::RDTSC),
    KV_PAIR(store_ss, &P::MOV_EAXOd),
    KV_PAIR(store_ss, &P::MOV32_GdEd_mem_bd),
    KV_PAIR(load_bd, &P::MOV32_GdEd_mem_bd),
    KV_PAIR(load_bd, (&cmp_jcc<32, 7, 2, 5, true>)),
    KV_PAIR(load_bd, &P::LEA_GdM_bd),
    KV_PAIR(load_bd, &P::MOV32_EdGd_mem_ss_bd),
    KV_PAIR(load_bd, &P::MOV32_GdEd_mem_ss_bd),
    KV_PAIR(load_bd, &P::DEC_Ed_reg),
    KV_PAIR(load_bd, (&cmp_jcc<32, 7, 1, 7, true>)),
    KV_PAIR(movzx_w, (&shift_reg_flags_dead<32, 5, false>)),
    KV_PAIR(movzx_w, &P::MOV32_GdEd_reg),
    KV_PAIR(movzx_w, (&alu_flags_dead<32, 0, false>)),
    KV_PAIR(lea_bi, &P::ADD_EAXId),
    KV_PAIR(lea_bi, &P::MOV32_GdEd_mem_ss_bd),
    KV_PAIR(lea_bi, (&alu_flags_dead<32, 0, false>)),
    KV_PAIR(lea_bi, (&cmp_jcc<32, 7, 1, 7, true>)),
    KV_PAIR(store_bd, &P::SUB_EdGd_reg),
    KV_PAIR(store_bd, &P::MOV32_GdEd_mem_bd),
    KV_PAIR(store_bd, &P::MOVZX_GdEw_mem_bd),
    KV_PAIR(store_bd, &P::MOV_GwEw_mem_bd),
    KV_PAIR(store_bd, &P::MOV_GbEb_mem_bi),
    KV_PAIR(load_bi, &P::MOV32_GdEd_reg),
    KV_PAIR(load_bi, &P::SUB_EdGd_reg),
    KV_PAIR(load_bi, &P::MOV32_GdEd_mem_ss_bd),
    KV_PAIR(lea_bd, &P::PUSH_Ed_reg),
    KV_PAIR(lea_bd, &P::MOV32_EdGd_mem_bd),
    KV_PAIR(lea_bd, &P::LEA_GdM_bd),
    KV_PAIR(lea_bd, &P::JNZ_Jd),
    KV_PAIR(move_imm, (&alu_flags_dead<32, 5, false>)),
    KV_PAIR(move_imm, &P::SUB_EdGd_reg),
    KV_PAIR(move_imm, &P::SBB_EdGd_reg),
    KV_PAIR(store_bi, &P::MOV32_GdEd_reg),
    KV_PAIR(store_bi, (&alu_flags_dead<32, 0, false>)),
    KV_PAIR(movzx_w_bd, (&imul_flags_dead<32, false>)),
    KV_PAIR(movzx_w_bd, &P::MOV32_GdEd_reg),
};

}  // namespace

// The table has internal linkage, and this function is the way to it from other files. It has
// static storage, so the span stays valid for the whole run. It exists only when
// KV_HANDLER_CHAINING is on.
std::span<const kv_pair_form_t> kv_data_xfer_pair_forms() { return pair_forms; }
#endif
