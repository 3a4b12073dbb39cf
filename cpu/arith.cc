// Arithmetic and logic at 8, 16 and 32 bits: one operation table crossed with the
// operand shapes (register, read-modify-write memory, register-destination memory,
// compare-only memory, accumulator or group immediate). Each handler is one instance of
// that product; every read comes before the first write, so a faulting instruction
// leaves no trace.
#include "cpu/alu.h"
#include "cpu/fused.h"

using namespace kv_alu;

// The register forms: E,G and the accumulator with an immediate.
template <unsigned W, unsigned OP, kv_handler_fn kv_next_handler = nullptr>
static inline const kv_decoded_insn_t* alu_reg_form(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  // The plain handlers leave kv_next_handler null; the pair forms at the end of the file
  // instantiate the same body with a known successor, so a change here reaches both.
  alu_reg<W, OP>(cpu, i, reg_read<W>(cpu, i->src1, i));
  return KV_NEXT_INSTR_QUIET(i);
}

template <unsigned W, unsigned OP, kv_handler_fn kv_next_handler = nullptr>
static inline const kv_decoded_insn_t* alu_acc_form(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  // Differs from alu_reg_form only in its source: the immediate takes the place of src1, and the
  // destination is still the one the decoder chose.
  alu_reg<W, OP>(cpu, i, imm_value<W>(i));
  return KV_NEXT_INSTR_QUIET(i);
}

// One operation at one width. The last macro argument of the memory forms tells a register source
// (false) from an immediate (true). For ADD at 8 bits the names start with ADD_EbGb, ADD_EbIb and
// ADD_ALIb. GE is accepted but not expanded here; KV_ALU_GE makes those handlers.
#define KV_ALU_WIDTH(NAME, OP, W, EG, GE, EI, ACC)                       \
  KV_HANDLER(NAME##_##EG##_reg) { return alu_reg_form<W, OP>(cpu, i); }  \
  KV_HANDLER_EA_FORMS(NAME##_##EG##_mem, alu_mem_dst_step, W, OP, false) \
  KV_HANDLER_EA_FORMS(NAME##_##EI##_mem, alu_mem_dst_step, W, OP, true)  \
  KV_HANDLER(NAME##_##ACC) { return alu_acc_form<W, OP>(cpu, i); }

// Kept out of KV_ALU_WIDTH because TEST has no form with a register destination and a memory
// source: its three rows below use KV_ALU_WIDTH alone.
#define KV_ALU_GE(NAME, OP, W, GE) KV_HANDLER_EA_FORMS(NAME##_##GE##_mem, alu_mem_src_step, W, OP)

#define KV_ALU_FAMILY(NAME, OP)                       \
  KV_ALU_WIDTH(NAME, OP, 8, EbGb, GbEb, EbIb, ALIb)   \
  KV_ALU_WIDTH(NAME, OP, 16, EwGw, GwEw, EwIw, AXIw)  \
  KV_ALU_WIDTH(NAME, OP, 32, EdGd, GdEd, EdId, EAXId) \
  KV_ALU_GE(NAME, OP, 8, GbEb)                        \
  KV_ALU_GE(NAME, OP, 16, GwEw)                       \
  KV_ALU_GE(NAME, OP, 32, GdEd)

// The operand part of each name is pasted into the handler's identifier, and the pair table refers
// to some of the results, such as ADD_EdGd_reg and ADD_EAXId, so the two must be renamed together.
KV_ALU_FAMILY(ADD, OP_ADD)
KV_ALU_FAMILY(OR, OP_OR)
KV_ALU_FAMILY(ADC, OP_ADC)
KV_ALU_FAMILY(SBB, OP_SBB)
KV_ALU_FAMILY(AND, OP_AND)
KV_ALU_FAMILY(SUB, OP_SUB)
KV_ALU_FAMILY(XOR, OP_XOR)
KV_ALU_FAMILY(CMP, OP_CMP)
KV_ALU_WIDTH(TEST, OP_TEST, 8, EbGb, GbEb, EbIb, ALIb)
KV_ALU_WIDTH(TEST, OP_TEST, 16, EwGw, GwEw, EwIw, AXIw)
KV_ALU_WIDTH(TEST, OP_TEST, 32, EdGd, GdEd, EdId, EAXId)

// ---- unary members

#define KV_UNARY_WIDTH(NAME, OP, W, E) \
  KV_HANDLER(NAME##_##E##_reg) {       \
    unary_reg<W, OP>(cpu, i);          \
    return KV_NEXT_INSTR_QUIET(i);     \
  }                                    \
  KV_HANDLER_EA_FORMS(NAME##_##E##_mem, unary_mem_step, W, OP)

#define KV_UNARY_FAMILY(NAME, OP)  \
  KV_UNARY_WIDTH(NAME, OP, 8, Eb)  \
  KV_UNARY_WIDTH(NAME, OP, 16, Ew) \
  KV_UNARY_WIDTH(NAME, OP, 32, Ed)

KV_UNARY_FAMILY(INC, OP_INC)
KV_UNARY_FAMILY(DEC, OP_DEC)
KV_UNARY_FAMILY(NEG, OP_NEG)
KV_UNARY_FAMILY(NOT, OP_NOT)

// ---- exchange-and-add and compare-and-exchange

#define KV_XADD_WIDTH(W, EG)       \
  KV_HANDLER(XADD_##EG##_reg) {    \
    xadd_reg<W>(cpu, i);           \
    return KV_NEXT_INSTR(i);       \
  }                                \
  KV_HANDLER(XADD_##EG##_mem) {    \
    xadd_mem<W>(cpu, i);           \
    return KV_NEXT_INSTR(i);       \
  }                                \
  KV_HANDLER(CMPXCHG_##EG##_reg) { \
    cmpxchg_reg<W>(cpu, i);        \
    return KV_NEXT_INSTR(i);       \
  }                                \
  KV_HANDLER(CMPXCHG_##EG##_mem) { \
    cmpxchg_mem<W>(cpu, i);        \
    return KV_NEXT_INSTR(i);       \
  }

KV_XADD_WIDTH(8, EbGb)
KV_XADD_WIDTH(16, EwGw)
KV_XADD_WIDTH(32, EdGd)

KV_HANDLER(CMPXCHG8B) {
  kv_address_t ea = kv_effective_address(cpu, i);
  // Read for write even though the comparison may fail, so that a page that can't be written
  // faults before any register or flag has changed.
  u64 v = kv_mem_read_rmw<u64>(cpu, i->seg, ea);
  // EDX is the high half: EDX = 1 and EAX = 2 compare against 0x0000000100000002.
  u64 cmp = (u64(cpu->get_reg32(KV_EDX)) << 32) | cpu->get_reg32(KV_EAX);
  if (v == cmp) {
    // The write-back takes no address; it stores where the read above left off, so no other guest
    // memory access may come between the two.
    cpu->rmw_writeback<u64>((u64(cpu->get_reg32(KV_ECX)) << 32) | cpu->get_reg32(KV_EBX));
    cpu->set_ZF(true);
  } else {
    // On a mismatch the value found goes to EDX:EAX, so a guest loop can retry without reading it
    // again. Of the flags, only ZF is set or cleared on either path.
    cpu->set_reg32(KV_EAX, u32(v));
    cpu->set_reg32(KV_EDX, u32(v >> 32));
    cpu->set_ZF(false);
  }
  return KV_NEXT_INSTR(i);
}

// ---- sign extension within the accumulator

KV_HANDLER(CBW) {
  // The s8 cast keeps AL alone and carries its sign upwards: AL = 0x80 gives AX = 0xFF80, and 0x7F
  // gives 0x007F.
  cpu->set_reg16(KV_EAX, u16(s16(s8(cpu->gen_reg[KV_EAX]))));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(CWDE) {
  // AX = 0x8000 gives EAX = 0xFFFF8000.
  cpu->set_reg32(KV_EAX, u32(s32(s16(cpu->gen_reg[KV_EAX]))));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(CWD) {
  // Spreads the sign of AX over DX and leaves AX as it is, making DX:AX the signed 32-bit value:
  // AX = 0x8000 gives DX = 0xFFFF.
  cpu->set_reg16(KV_EDX, (cpu->gen_reg[KV_EAX] & 0x8000) ? 0xFFFF : 0);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(CDQ) {
  // Bit 31 is tested by mask, so anything a wider register holds above EAX has no say in the
  // result.
  cpu->set_reg32(KV_EDX, (cpu->gen_reg[KV_EAX] & 0x80000000u) ? 0xFFFFFFFFu : 0);
  return KV_NEXT_INSTR(i);
}

#if KV_HANDLER_CHAINING
// ---- pair forms (cpu/fused.h): the register forms and their commonest next handlers

namespace {

using kv_fused::alu_flags_dead;
typedef kv_processor_c P;

// The extra parentheses round the third argument are needed: the preprocessor would otherwise
// split it at the commas of the template argument list. The underscore in xor_ is needed too, as
// xor is an operator token in C++.
KV_PAIR_FIRST(add, &P::ADD_EdGd_reg, (alu_reg_form<32, OP_ADD, kv_next_handler>(cpu, i)))
KV_PAIR_FIRST(adc, &P::ADC_EdGd_reg, (alu_reg_form<32, OP_ADC, kv_next_handler>(cpu, i)))
KV_PAIR_FIRST(sub, &P::SUB_EdGd_reg, (alu_reg_form<32, OP_SUB, kv_next_handler>(cpu, i)))
KV_PAIR_FIRST(sbb, &P::SBB_EdGd_reg, (alu_reg_form<32, OP_SBB, kv_next_handler>(cpu, i)))
KV_PAIR_FIRST(xor_, &P::XOR_EdGd_reg, (alu_reg_form<32, OP_XOR, kv_next_handler>(cpu, i)))
KV_PAIR_FIRST(cmp, &P::CMP_EdGd_reg, (alu_reg_form<32, OP_CMP, kv_next_handler>(cpu, i)))
KV_PAIR_FIRST(add_acc, &P::ADD_EAXId, (alu_acc_form<32, OP_ADD, kv_next_handler>(cpu, i)))

const kv_pair_form_t pair_forms[] = {
    KV_PAIR(add, &P::MOV32_GdEd_mem_ss_bd),
    KV_PAIR(add, &P::MOV32_EdGd_mem_ss_bd),
    KV_PAIR(add, &P::MOV32_GdEd_reg),
    KV_PAIR(add, &P::MOV_EwGw_mem_bd),
    KV_PAIR(add, &P::LEA_GdM_bi),
    KV_PAIR(add, &P::MOV32_EdGd_mem_bd),
    KV_PAIR(cmp, &P::MOV32_GdEd_reg),
    KV_PAIR(cmp, &P::SETB_Eb_reg),
    KV_PAIR(cmp, &P::fetch_mem_dword_bd),
    KV_PAIR(cmp, &P::MOV_EdId_reg),
    KV_PAIR(sub, &P::MOV32_GdEd_mem_ss_bd),
    KV_PAIR(sub, &P::MOV32_EdGd_mem_bd),
    KV_PAIR(sub, &P::INC_Ed_reg),
    KV_PAIR(sub, (&alu_flags_dead<32, OP_SBB, false>)),
    KV_PAIR(sub, &P::MOV32_GdEd_reg),
    KV_PAIR(add_acc, &P::MOV32_EdGd_mem_ss_bd),
    KV_PAIR(add_acc, &P::JNZ_Jd),
    KV_PAIR(add_acc, &P::POP_Ed_reg),
    KV_PAIR(adc, &P::MOV32_EdGd_mem_bi),
    KV_PAIR(sbb, &P::JB_Jd),
    KV_PAIR(xor_, &P::MOV32_EdGd_mem_ss_bd),
};

}  // namespace

// The span refers to an array of static lifetime, so a caller may keep it. The function exists
// only under KV_HANDLER_CHAINING, and its callers need the same condition.
std::span<const kv_pair_form_t> kv_arith_pair_forms() { return pair_forms; }
#endif
