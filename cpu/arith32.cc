// 32-bit arithmetic on general registers.
#include "cpu/cpu.h"

KV_HANDLER(INC_ERX) {
  u32 a = cpu->get_reg32(i->dst);
  u32 r = a + 1;
  cpu->set_reg32(i->dst, r);
  cpu->set_flags_inc<32>(a, r);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(DEC_ERX) {
  u32 a = cpu->get_reg32(i->dst);
  u32 r = a - 1;
  cpu->set_reg32(i->dst, r);
  cpu->set_flags_dec<32>(a, r);
  return KV_NEXT_INSTR(i);
}

// Register form; the memory form reaches it through fetch_mem_dword with rm = KV_TMP_REG.
KV_HANDLER(ADD_GdEd) {
  u32 a = cpu->get_reg32(i->dst), b = cpu->get_reg32(i->src1);
  u32 r = a + b;
  cpu->set_reg32(i->dst, r);
  cpu->set_flags_add<32>(a, b, r);
  return KV_NEXT_INSTR(i);
}
