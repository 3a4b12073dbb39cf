// Multiply and divide on 64-bit operands (kelvodbg, 64-bit mode). A memory source comes
// through the qword loader into the temporary register, so these are register forms only.
// Every divide error is raised before any register is written.
#include "cpu/cpu.h"
#include "cpu/u128.h"

#if KV_SUPPORT_X86_64

namespace {

// The signed product's high half is the sign extension of its low half.
inline bool fits_signed(const u128_t& p) { return p.hi + (p.lo >> 63) == 0; }

inline void imul64_into(kv_processor_c* cpu, unsigned dst, u64 a, u64 b) {
  u128_t p;
  u128_smul(&p, a, b);
  cpu->gen_reg[dst] = p.lo;
  cpu->set_flags_mul<64>(p.lo, !fits_signed(p));
}

}  // namespace

KV_HANDLER(MUL_RAXEq) {
  u128_t p;
  u128_mul(&p, cpu->gen_reg[KV_RAX], cpu->gen_reg[i->src1]);
  cpu->gen_reg[KV_RAX] = p.lo;
  cpu->gen_reg[KV_RDX] = p.hi;
  cpu->set_flags_mul<64>(p.lo, p.hi != 0);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(IMUL_RAXEq) {
  u128_t p;
  u128_smul(&p, cpu->gen_reg[KV_RAX], cpu->gen_reg[i->src1]);
  cpu->gen_reg[KV_RAX] = p.lo;
  cpu->gen_reg[KV_RDX] = p.hi;
  cpu->set_flags_mul<64>(p.lo, !fits_signed(p));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(IMUL_GqEq) {
  imul64_into(cpu, i->dst, cpu->gen_reg[i->dst], cpu->gen_reg[i->src1]);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(IMUL_GqEqId) {
  imul64_into(cpu, i->dst, cpu->gen_reg[i->src1], u64(s64(s32(i->imm))));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(DIV_RAXEq) {
  const u64 d = cpu->gen_reg[i->src1];
  if (d == 0) cpu->exception(0, 0);
  u128_t q;
  u64 r;
  u128_div(&q, &r, u128_t{cpu->gen_reg[KV_RAX], cpu->gen_reg[KV_RDX]}, d);
  if (q.hi != 0) cpu->exception(0, 0);
  cpu->gen_reg[KV_RAX] = q.lo;
  cpu->gen_reg[KV_RDX] = r;
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(IDIV_RAXEq) {
  const u64 d = cpu->gen_reg[i->src1];
  const u128_t n{cpu->gen_reg[KV_RAX], cpu->gen_reg[KV_RDX]};
  // The most negative dividend faults whatever the divisor, before any division.
  if ((n.hi == u64(1) << 63 && n.lo == 0) || d == 0) cpu->exception(0, 0);
  u128_t q;
  u64 r;
  u128_sdiv(&q, &r, n, d);
  if (!fits_signed(q)) cpu->exception(0, 0);
  cpu->gen_reg[KV_RAX] = q.lo;
  cpu->gen_reg[KV_RDX] = r;
  return KV_NEXT_INSTR(i);
}

#endif  // KV_SUPPORT_X86_64
