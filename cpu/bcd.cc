// The ASCII and decimal adjust instructions (AAA, AAS, AAM, AAD, DAA, DAS), outside
// 64-bit mode only. They write the lazy-flag words directly: the result word gives ZF,
// SF and PF, the carry word CF and AF with OF always clear. The flags the architecture
// leaves undefined come out the same way every time: SF, ZF and PF of AAA and AAS follow
// the new AL, CF, OF and AF of AAM and AAD are clear, OF of DAA and DAS is clear.
#include "cpu/cpu.h"

namespace {

// Carry words: CF and AF both set, CF alone (bits 31 and 30 together keep OF clear).
constexpr u32 kCarryAndAux = 0xC0000008u;
constexpr u32 kCarryOnly = 0xC0000000u;

inline void set_bcd_flags(kv_processor_c* cpu, u64 result, u32 carry) {
  cpu->lazy_result = result;
  cpu->lazy_aux = carry;
}

inline u64 sign_extended_al(u8 al) { return u64(s64(s8(al))); }

}  // namespace

KV_HANDLER(AAA) {
  u16 ax = cpu->get_reg16(KV_EAX);
  const u8 al = u8(ax);
  u32 carry = 0;
  if ((al & 0x0F) > 9 || cpu->get_AF()) {
    ax = u16(ax + 0x106);
    ax = u16((ax & 0xFF00) | ((al + 6) & 0x0F));
    carry = kCarryAndAux;
  } else {
    ax = u16((ax & 0xFF00) | (al & 0x0F));
  }
  cpu->set_reg16(KV_EAX, ax);
  set_bcd_flags(cpu, u8(ax), carry);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(AAS) {
  u16 ax = cpu->get_reg16(KV_EAX);
  const u8 al = u8(ax);
  u32 carry = 0;
  if ((al & 0x0F) > 9 || cpu->get_AF()) {
    ax = u16(ax - 0x106);
    ax = u16((ax & 0xFF00) | ((al - 6) & 0x0F));
    carry = kCarryAndAux;
  } else {
    ax = u16((ax & 0xFF00) | (al & 0x0F));
  }
  cpu->set_reg16(KV_EAX, ax);
  set_bcd_flags(cpu, u8(ax), carry);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(AAM) {
  const u8 base = u8(i->imm);
  if (base == 0) cpu->exception(0, 0);
  const u8 al = u8(cpu->gen_reg[KV_EAX]);
  const u8 q = al / base, r = al % base;
  cpu->set_reg16(KV_EAX, u16((q << 8) | r));
  set_bcd_flags(cpu, sign_extended_al(r), 0);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(AAD) {
  const u8 base = u8(i->imm);
  const u16 ax = cpu->get_reg16(KV_EAX);
  const u8 al = u8((ax & 0xFF) + (ax >> 8) * base);
  cpu->set_reg16(KV_EAX, al);
  set_bcd_flags(cpu, sign_extended_al(al), 0);
  return KV_NEXT_INSTR(i);
}

// DAA and DAS: the low-digit step may carry (or borrow) out of AL; the high-digit step
// then decides CF, and when it does not apply CF is that low step's carry.
template <bool Subtract>
static void decimal_adjust(kv_processor_c* cpu) {
  const u8 old = u8(cpu->gen_reg[KV_EAX]);
  const bool old_cf = cpu->get_CF(), old_af = cpu->get_AF();
  u8 al = old;
  u32 carry = kCarryOnly;
  bool c1 = false;
  if ((old & 0x0F) > 9 || old_af) {
    c1 = (Subtract ? old <= 5 : old >= 0xFA) || old_cf;
    al = u8(Subtract ? old - 6 : old + 6);
    carry = kCarryAndAux;
  }
  if (old > 0x99 || old_cf) {
    al = u8(Subtract ? al - 0x60 : al + 0x60);
  } else {
    carry = (c1 ? kCarryOnly : 0) | (carry & 0xFF);
  }
  cpu->set_reg16(KV_EAX, u16((cpu->get_reg16(KV_EAX) & 0xFF00) | al));
  set_bcd_flags(cpu, sign_extended_al(al), carry);
}

KV_HANDLER(DAA) {
  decimal_adjust<false>(cpu);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(DAS) {
  decimal_adjust<true>(cpu);
  return KV_NEXT_INSTR(i);
}
