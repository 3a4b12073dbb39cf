// Unsigned and signed division at 8, 16 and 32 bits. Every divide error is raised before
// any register is written, and the flags are never touched.
#include "cpu/cpu.h"

KV_HANDLER(DIV_ALEb) {
  u32 d = cpu->get_reg8(i->src1, i), n = cpu->get_reg16(KV_EAX);
  // Testing d first keeps n / d from running with a zero divisor, and exception() leaves by
  // longjmp, so nothing below runs after an error. AX=0x1234 by 0x20 gives quotient 0x91 and
  // remainder 0x14, stored as 0x1491.
  if (d == 0 || n / d > 0xFF) cpu->exception(0, 0);
  cpu->set_reg16(KV_EAX, u16(((n % d) << 8) | (n / d)));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(IDIV_ALEb) {
  s32 n = s16(cpu->get_reg16(KV_EAX));
  s32 d = s8(cpu->get_reg8(i->src1, i));
  // No divisor in -128..127 brings the quotient of -32768 into range: even -128 gives 256.
  if (n == -0x8000 || d == 0) cpu->exception(0, 0);
  s32 q = n / d, r = n % d;
  // Narrowing and widening again changes a quotient outside -128..127: 200 comes back as -56.
  if (q != s8(q)) cpu->exception(0, 0);
  cpu->set_reg16(KV_EAX, u16((u8(r) << 8) | u8(q)));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(DIV_AXEw) {
  u32 d = cpu->get_reg16(i->src1), n = (u32(cpu->get_reg16(KV_EDX)) << 16) | cpu->get_reg16(KV_EAX);
  if (d == 0 || n / d > 0xFFFF) cpu->exception(0, 0);
  cpu->set_reg16(KV_EAX, u16(n / d));
  cpu->set_reg16(KV_EDX, u16(n % d));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(IDIV_AXEw) {
  s32 n = s32((u32(cpu->get_reg16(KV_EDX)) << 16) | cpu->get_reg16(KV_EAX));
  s32 d = s16(cpu->get_reg16(i->src1));
  // This dividend overflows for each 16-bit divisor, and by -1 the host's own division would be
  // undefined.
  if (n == s32(0x80000000u) || d == 0) cpu->exception(0, 0);
  s32 q = n / d, r = n % d;
  if (q != s16(q)) cpu->exception(0, 0);
  cpu->set_reg16(KV_EAX, u16(q));
  cpu->set_reg16(KV_EDX, u16(r));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(DIV_EAXEd) {
  // With 64-bit operands an oversized quotient stays visible: EDX:EAX=1:0 by 1 gives 0x100000000
  // and raises.
  u64 d = cpu->get_reg32(i->src1), n = (u64(cpu->get_reg32(KV_EDX)) << 32) | cpu->get_reg32(KV_EAX);
  if (d == 0 || n / d > 0xFFFFFFFFu) cpu->exception(0, 0);
  cpu->set_reg32(KV_EAX, u32(n / d));
  cpu->set_reg32(KV_EDX, u32(n % d));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(IDIV_EAXEd) {
  s64 n = s64((u64(cpu->get_reg32(KV_EDX)) << 32) | cpu->get_reg32(KV_EAX));
  s64 d = s32(cpu->get_reg32(i->src1));
  if (n == s64(0x8000000000000000ull) || d == 0) cpu->exception(0, 0);
  s64 q = n / d, r = n % d;
  if (q != s32(q)) cpu->exception(0, 0);
  cpu->set_reg32(KV_EAX, u32(q));
  cpu->set_reg32(KV_EDX, u32(r));
  return KV_NEXT_INSTR(i);
}
