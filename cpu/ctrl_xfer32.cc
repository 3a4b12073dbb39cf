// Near conditional branches.
#include "cpu/cpu.h"

// A taken near branch: the new EIP must lie within the CS limit.
static inline const kv_decoded_insn_t* branch_near32(kv_processor_c* cpu, const kv_decoded_insn_t* i, u32 eip) {
  if (eip > cpu->sregs[KV_SEG_REG_CS].cache.u.segment.limit_scaled) {
    cpu->log.log_error("branch_near32: offset outside of CS limits");
    cpu->exception(13, 0);
  }
  cpu->RIP() = eip;
  return kv_branch_taken(cpu, i);
}

KV_HANDLER(JNZ_Jd) {
  if (!cpu->get_ZF()) return branch_near32(cpu, i, u32(cpu->RIP()) + i->imm);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(JNZ_Jw) {
  if (!cpu->get_ZF()) return branch_near32(cpu, i, u16(cpu->RIP() + i->imm));
  return KV_NEXT_INSTR(i);
}
