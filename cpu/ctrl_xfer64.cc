// Near control transfer in 64-bit mode: Jcc, JMP and CALL relative and indirect, RET,
// LOOP and JRCXZ. Targets are checked for a canonical address (bits 63-47 equal) instead
// of the CS limit, and RIP changes only after the check.
#include "cpu/cpu.h"
#include "framework/debug_guard.h"

#if KV_SUPPORT_X86_64

namespace {

inline bool canonical(u64 a) { return u64(s64(a << 16) >> 16) == a; }

inline u64 relative_target(const kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  return cpu->RIP() + u64(s64(s32(i->imm)));
}

}  // namespace

[[noreturn]] static void branch_near64(kv_processor_c* cpu) {
  cpu->log.log_error("branch_near64: canonical RIP violation");
  cpu->exception(13, 0);
}

[[noreturn]] static void canonical_violation(kv_processor_c* cpu, const char* name) {
  cpu->log.log_error("%s: canonical RIP violation", name);
  cpu->exception(13, 0);
}

// A jump by record i's displacement (Jcc, JRCXZ).
static inline const kv_decoded_insn_t* jump64(kv_processor_c* cpu, const kv_decoded_insn_t* i, u64 target) {
  if (KV_UNLIKELY(!canonical(target))) branch_near64(cpu);
  cpu->RIP() = target;
  return kv_direct_branch64_taken(cpu, i);
}

#include "cpu/conditions.inc"

#define KV_JCC64(CC, COND)                                    \
  KV_HANDLER(J##CC##_Jq) {                                    \
    if (COND) return jump64(cpu, i, relative_target(cpu, i)); \
    return KV_NEXT_INSTR(i);                                  \
  }
KV_CONDITIONS(KV_JCC64)

// The unconditional forms end their trace through the decoder's mark. kDirect: the target
// is the record's displacement from RIP.
template <bool kDirect>
static inline const kv_decoded_insn_t* jump_to(kv_processor_c* cpu, const kv_decoded_insn_t* i, u64 target,
                                               const char* name) {
  if (!canonical(target)) canonical_violation(cpu, name);
  cpu->RIP() = target;
  return kDirect ? kv_direct_branch64_taken(cpu, i) : kv_branch_taken(cpu, i);
}

KV_HANDLER(JMP_Jq) { return jump_to<true>(cpu, i, relative_target(cpu, i), "JMP_Jq"); }
KV_HANDLER(JMP_Eq) { return jump_to<false>(cpu, i, cpu->gen_reg[i->dst], "JMP_Eq"); }

// CALL writes the return address below RSP first and moves RSP only after the target
// passed its check, so a failing call changes nothing but that stack slot.
template <bool kDirect>
static inline const kv_decoded_insn_t* call_to(kv_processor_c* cpu, const kv_decoded_insn_t* i, u64 target,
                                               const char* name) {
#if KV_DEBUGGER
  kv_dbg_note_show_event(cpu->cpu_id, KV_SHOW_EVENT_CALL);
#endif
  const u64 rsp = cpu->gen_reg[KV_RSP] - 8;
  cpu->stack_write_qword(rsp, cpu->RIP());
  if (!canonical(target)) canonical_violation(cpu, name);
  cpu->gen_reg[KV_RSP] = rsp;
  cpu->RIP() = target;
  return kDirect ? kv_direct_branch64_taken(cpu, i) : kv_branch_taken(cpu, i);
}

KV_HANDLER(CALL_Jq) { return call_to<true>(cpu, i, relative_target(cpu, i), "CALL_Jq"); }
KV_HANDLER(CALL_Eq) { return call_to<false>(cpu, i, cpu->gen_reg[i->dst], "CALL_Eq"); }

KV_HANDLER(RETnear64) {
#if KV_DEBUGGER
  kv_dbg_note_show_event(cpu->cpu_id, KV_SHOW_EVENT_RET);
#endif
  const u64 target = cpu->stack_read_qword(cpu->gen_reg[KV_RSP]);
  if (!canonical(target)) {
    cpu->log.log_error("RETnear64: canonical RIP violation %08x%08x", u32(target >> 32), u32(target));
    cpu->exception(13, 0);
  }
  cpu->RIP() = target;
  cpu->gen_reg[KV_RSP] += 8;
  (void)i;
  return kv_end_trace(cpu);
}

KV_HANDLER(RETnear64_Iw) {
#if KV_DEBUGGER
  kv_dbg_note_show_event(cpu->cpu_id, KV_SHOW_EVENT_RET);
#endif
  const u64 target = cpu->stack_read_qword(cpu->gen_reg[KV_RSP]);
  if (!canonical(target)) canonical_violation(cpu, "RETnear64_Iw");
  cpu->RIP() = target;
  cpu->gen_reg[KV_RSP] += 8 + u16(i->imm);
  return kv_end_trace(cpu);
}

// ---- LOOP and JRCXZ: the counter is RCX with 64-bit and ECX with 32-bit addressing,
// written back only after the target passed its check.

static inline u64 loop_count(const kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  return i->as64L() ? cpu->gen_reg[KV_RCX] - 1 : u64(u32(cpu->gen_reg[KV_RCX] - 1));
}

static inline const kv_decoded_insn_t* loop64(kv_processor_c* cpu, const kv_decoded_insn_t* i, bool take,
                                              u64 count) {
  if (take) {
    const u64 target = relative_target(cpu, i);
    if (!canonical(target)) branch_near64(cpu);
    cpu->gen_reg[KV_RCX] = count;
    cpu->RIP() = target;
    return kv_branch_taken(cpu, i);
  }
  cpu->gen_reg[KV_RCX] = count;
  return kv_end_trace(cpu);
}

KV_HANDLER(LOOP64_Jb) {
  const u64 c = loop_count(cpu, i);
  return loop64(cpu, i, c != 0, c);
}
KV_HANDLER(LOOPE64_Jb) {
  const u64 c = loop_count(cpu, i);
  return loop64(cpu, i, c != 0 && cpu->get_ZF(), c);
}
KV_HANDLER(LOOPNE64_Jb) {
  const u64 c = loop_count(cpu, i);
  return loop64(cpu, i, c != 0 && !cpu->get_ZF(), c);
}

KV_HANDLER(JRCXZ_Jb) {
  const u64 c = i->as64L() ? cpu->gen_reg[KV_RCX] : u32(cpu->gen_reg[KV_RCX]);
  if (c == 0) return jump64(cpu, i, relative_target(cpu, i));
  return kv_end_trace(cpu);
}

#endif  // KV_SUPPORT_X86_64
