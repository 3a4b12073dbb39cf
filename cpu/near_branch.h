// The checked near jump of the 16- and 32-bit Jcc and JMP forms, shared by their handlers
// and by the fused compare-and-branch records. The fault paths are out of line so that
// the hot conditional jump has no call in it.
#pragma once

#include "cpu/cpu.h"

[[noreturn]] static void branch_near16(kv_processor_c* cpu) {
  cpu->log.log_error("branch_near16: offset outside of CS limits");
  cpu->exception(13, 0);
}

[[noreturn]] static void branch_near32(kv_processor_c* cpu) {
  cpu->log.log_error("branch_near32: offset outside of CS limits");
  cpu->exception(13, 0);
}

// The checked move of IP or EIP to a near target; the branch is not yet counted.
static inline void set_near_ip16(kv_processor_c* cpu, u16 ip) {
  if (KV_UNLIKELY(ip > cpu->sregs[KV_SEG_REG_CS].cache.u.segment.limit_scaled)) branch_near16(cpu);
  cpu->RIP() = ip;
}

static inline void set_near_ip32(kv_processor_c* cpu, u32 eip) {
  if (KV_UNLIKELY(eip > cpu->sregs[KV_SEG_REG_CS].cache.u.segment.limit_scaled)) branch_near32(cpu);
  cpu->RIP() = eip;
}

static inline const kv_decoded_insn_t* jump16(kv_processor_c* cpu, const kv_decoded_insn_t* i, u16 ip) {
  set_near_ip16(cpu, ip);
  return kv_branch_taken(cpu, i);
}

static inline const kv_decoded_insn_t* jump32(kv_processor_c* cpu, const kv_decoded_insn_t* i, u32 eip) {
  set_near_ip32(cpu, eip);
  return kv_branch_taken(cpu, i);
}

// A jump by record i's displacement from the end of the instruction, RIP.
static inline const kv_decoded_insn_t* jump32_relative(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const u32 next = u32(cpu->RIP());
  set_near_ip32(cpu, next + i->imm);
  return kv_direct_branch_taken(cpu, i, next - i->ilen);
}
