// 32-bit data movement.
#include "cpu/cpu.h"

KV_HANDLER(MOV_ERXId) {
  cpu->set_reg32(i->dst, i->imm);
  return KV_NEXT_INSTR(i);
}
