// The VEX data movement of kelvodbg against this host: whole-register, scalar and
// half-register moves, duplicates, sign masks, VPTEST, shuffles, permutes, blends, lane
// inserts, extracts, broadcasts and the masked moves, in register and memory forms and
// both vector lengths; then the edges the host cannot show (registers 8-15 outside
// 64-bit mode, alignment checking around a masked move that faults).
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "cpu/cpu.h"
#include "tests/cpu/test_board.h"
#include "tests/cpu_simd/fp_diff.h"
#include "tests/cpu_simd/simd_diff.h"

namespace {

using namespace fp_diff;

enum : unsigned { REG = 1, MEM = 2, BOTH = 3 };
enum imm_t { NONE, IMM, IS4 };

struct row_t {
  const char* name;
  unsigned map, pp;
  u8 op;
  bool two_operand;  // VEX.vvvv must be 1111
  unsigned forms;
  imm_t imm;
  bool l128 = true, l256 = true;
};

class VexMoveDiff : public VexDiff {
 protected:
  void SetUp() override { require_host(host_has_avx_f16c(), "AVX"); }
};

state_t random_state(std::mt19937_64& rng) {
  state_t s;
  std::memset(&s, 0, sizeof s);
  for (unsigned r = 0; r < 16; r++)
    for (unsigned b = 0; b < 32; b += 8) {
      u64 v = rng();
      if (rng() % 3 == 0) v &= 0x7FFFFFFF7FFFFFFFull;  // a mix of positive and negative elements
      std::memcpy(s.ymm[r] + b, &v, 8);
    }
  for (unsigned r = 0; r < 16; r++) s.gpr[r] = (r == 3 || r == 4 || r == 5) ? 0 : rng();
  for (unsigned b = 0; b < kMemSize; b += 8) {
    const u64 v = rng();
    std::memcpy(s.mem + b, &v, 8);
  }
  s.flags = rng() & 0x8D5;
  s.mxcsr = 0x1F80;
  return s;
}

TEST_F(VexMoveDiff, MovesPermutesAndBlendsAgreeWithTheHost) {
  const row_t rows[] = {
      {"vmovaps load", 1, 0, 0x28, true, BOTH, NONE},
      {"vmovaps store", 1, 0, 0x29, true, BOTH, NONE},
      {"vmovups load", 1, 0, 0x10, true, BOTH, NONE},
      {"vmovups store", 1, 0, 0x11, true, BOTH, NONE},
      {"vmovapd load", 1, 1, 0x28, true, BOTH, NONE},
      {"vmovupd store", 1, 1, 0x11, true, BOTH, NONE},
      {"vmovdqa load", 1, 1, 0x6F, true, BOTH, NONE},
      {"vmovdqa store", 1, 1, 0x7F, true, BOTH, NONE},
      {"vmovdqu load", 1, 2, 0x6F, true, BOTH, NONE},
      {"vmovdqu store", 1, 2, 0x7F, true, BOTH, NONE},
      {"vlddqu", 1, 3, 0xF0, true, MEM, NONE},
      {"vmovntps", 1, 0, 0x2B, true, MEM, NONE},
      {"vmovss reg", 1, 2, 0x10, false, REG, NONE, true, false},
      {"vmovss load", 1, 2, 0x10, true, MEM, NONE, true, false},
      {"vmovss store", 1, 2, 0x11, true, MEM, NONE, true, false},
      {"vmovsd reg", 1, 3, 0x11, false, REG, NONE, true, false},
      {"vmovsd load", 1, 3, 0x10, true, MEM, NONE, true, false},
      {"vmovlps/vmovhlps", 1, 0, 0x12, false, BOTH, NONE, true, false},
      {"vmovhps/vmovlhps", 1, 0, 0x16, false, BOTH, NONE, true, false},
      {"vmovlpd load", 1, 1, 0x12, false, MEM, NONE, true, false},
      {"vmovhpd load", 1, 1, 0x16, false, MEM, NONE, true, false},
      {"vmovlps store", 1, 0, 0x13, true, MEM, NONE, true, false},
      {"vmovhps store", 1, 0, 0x17, true, MEM, NONE, true, false},
      {"vmovd load", 1, 1, 0x6E, true, BOTH, NONE, true, false},
      {"vmovd store", 1, 1, 0x7E, true, BOTH, NONE, true, false},
      {"vmovq load", 1, 2, 0x7E, true, BOTH, NONE, true, false},
      {"vmovq store", 1, 1, 0xD6, true, BOTH, NONE, true, false},
      {"vmovddup", 1, 3, 0x12, true, BOTH, NONE},
      {"vmovsldup", 1, 2, 0x12, true, BOTH, NONE},
      {"vmovshdup", 1, 2, 0x16, true, BOTH, NONE},
      {"vmovmskps", 1, 0, 0x50, true, REG, NONE},
      {"vmovmskpd", 1, 1, 0x50, true, REG, NONE},
      {"vpmovmskb", 1, 1, 0xD7, true, REG, NONE},
      {"vptest", 2, 1, 0x17, true, BOTH, NONE},
      {"vshufps", 1, 0, 0xC6, false, BOTH, IMM},
      {"vshufpd", 1, 1, 0xC6, false, BOTH, IMM},
      {"vblendps", 3, 1, 0x0C, false, BOTH, IMM},
      {"vblendpd", 3, 1, 0x0D, false, BOTH, IMM},
      {"vpblendd", 3, 1, 0x02, false, BOTH, IMM},
      {"vblendvps", 3, 1, 0x4A, false, BOTH, IS4},
      {"vblendvpd", 3, 1, 0x4B, false, BOTH, IS4},
      {"vpblendvb", 3, 1, 0x4C, false, BOTH, IS4},
      {"vpermilps", 2, 1, 0x0C, false, BOTH, NONE},
      {"vpermilpd", 2, 1, 0x0D, false, BOTH, NONE},
      {"vpermilps imm", 3, 1, 0x04, true, BOTH, IMM},
      {"vpermilpd imm", 3, 1, 0x05, true, BOTH, IMM},
      {"vpshufd", 1, 1, 0x70, true, BOTH, IMM},
      {"vbroadcastf128", 2, 1, 0x1A, true, MEM, NONE, false, true},
      {"vinsertf128", 3, 1, 0x18, false, BOTH, IMM, false, true},
      {"vextractf128", 3, 1, 0x19, true, BOTH, IMM, false, true},
      {"vperm2f128", 3, 1, 0x06, false, BOTH, IMM, false, true},
      {"vmaskmovps load", 2, 1, 0x2C, false, MEM, NONE},
      {"vmaskmovpd load", 2, 1, 0x2D, false, MEM, NONE},
      {"vmaskmovps store", 2, 1, 0x2E, false, MEM, NONE},
      {"vmaskmovpd store", 2, 1, 0x2F, false, MEM, NONE},
      {"vpmaskmovd load", 2, 1, 0x8C, false, MEM, NONE},
      {"vpmaskmovq store", 2, 1, 0x8E, false, MEM, NONE},
  };
  std::mt19937_64 rng(7321);
  options_t opt;
  for (const row_t& r : rows) {
    unsigned failures = 0;
    for (int l = 0; l < 2; l++) {
      if ((l == 0 && !r.l128) || (l == 1 && !r.l256)) continue;
      const bool wq = std::string(r.name).find("vpmaskmovq") == 0;
      for (unsigned n = 0; n < 40; n++) {
        const bool mem = r.forms == MEM || (r.forms == BOTH && n % 2);
        std::vector<u8> insn = vex(r.map, r.pp, r.two_operand ? 0 : 3, l, wq);
        insn.push_back(r.op);
        insn.push_back(mem ? 0x0B : 0xCA);  // xmm1/ecx, [ebx] or xmm2/edx
        if (r.imm == IMM) insn.push_back(u8(rng()));
        if (r.imm == IS4) insn.push_back(u8(((rng() % 8) << 4) | (rng() % 16)));
        const std::string d =
            diff_once(std::string(r.name) + (l ? " ymm" : " xmm"), insn, random_state(rng), opt);
        if (!d.empty() && failures++ < 3) ADD_FAILURE() << d;
      }
    }
  }
}

TEST_F(VexMoveDiff, ClearingAgreesWithTheHost) {
  std::mt19937_64 rng(99);
  options_t opt;
  EXPECT_EQ(diff_once("vzeroupper", {0xC5, 0xF8, 0x77}, random_state(rng), opt), "");
  EXPECT_EQ(diff_once("vzeroall", {0xC5, 0xFC, 0x77}, random_state(rng), opt), "");
}

#if KV_SUPPORT_VEX_XOP
// Runs one instruction on the emulator's test board at the state the caller set up.
int run_on_board(kv_processor_c* cpu, const std::vector<u8>& insn) {
  std::vector<u8> code = insn;
  code.push_back(0xF4);
  test_board::guest_write(0x10000, code.data(), unsigned(code.size()));
  kv_decoded_insn_t rec[2];
  std::memset(rec, 0, sizeof rec);
  rec[1].execute1 = &kv_processor_c::end_of_trace;  // where a chaining handler goes on
#if KV_SUPPORT_X86_64
  if (cpu->cpu_mode == KV_MODE_LONG_64)
    cpu->fetchdecode64(&test_board::ram[0x10000], &rec[0], 15);
  else
#endif
    cpu->fetchdecode32(&test_board::ram[0x10000], &rec[0], 15);
  cpu->prev_rip = 0x10000;
  cpu->RIP() = 0x10000 + rec[0].ilen;
  if (setjmp(cpu->exception_jump)) return int(cpu->last_exception_vector);
  rec[0].execute1(cpu, &rec[0]);
  return -1;
}

kv_processor_c* avx_board(bool long_mode) { return avx_emulator(long_mode); }

TEST_F(VexMoveDiff, VzeroupperLeavesRegisters8To15OutsideLongMode) {
  for (bool long_mode : {false, true}) {
    kv_processor_c* cpu = avx_board(long_mode);
    for (unsigned r = 0; r < 16; r++) std::memset(cpu->vmm[r].bytes, 0x5A, 32);
    ASSERT_EQ(run_on_board(cpu, {0xC5, 0xF8, 0x77}), -1);
    for (unsigned r = 0; r < 16; r++) {
      const bool cleared = r < 8 || long_mode;
      EXPECT_EQ(cpu->vmm[r].bytes[16], cleared ? 0 : 0x5A) << "ymm" << r << " long mode " << long_mode;
      EXPECT_EQ(cpu->vmm[r].bytes[15], 0x5A);
    }
    simd_diff::release_emulator();
  }
}

// A masked load reads misaligned elements with alignment checking on and no #AC; when an
// element beyond the segment limit faults, the destination stays and alignment checking
// is back on for the next instruction.
TEST_F(VexMoveDiff, MaskedMovesSuspendAlignmentCheckingOnlyForThemselves) {
  kv_processor_c* cpu = avx_board(false);
  const u32 data = 0x40001;  // misaligned for dwords
  cpu->gen_reg[3] = data;
  for (unsigned k = 0; k < 8; k++) cpu->vmm[3].dwords[k] = 0x80000000u;  // the mask: every element
  std::memset(cpu->vmm[1].bytes, 0x77, 32);
  cpu->set_alignment_check_mask(15);
  // vmaskmovps ymm1, ymm3, [ebx]
  EXPECT_EQ(run_on_board(cpu, {0xC4, 0xE2, 0x65, 0x2C, 0x0B}), -1);
  EXPECT_EQ(cpu->alignment_check_mask, 15u);
  EXPECT_NE(cpu->vmm[1].dwords[0], 0x77777777u);

  std::memset(cpu->vmm[1].bytes, 0x77, 32);
  cpu->sregs[KV_SEG_REG_DS].cache.u.segment.limit_scaled = data + 11;  // elements 3-7 beyond
  kv_update_flat_bits(cpu->sregs[KV_SEG_REG_DS].cache);  // no longer flat
  EXPECT_EQ(run_on_board(cpu, {0xC4, 0xE2, 0x65, 0x2C, 0x0B}), 13);
  // The saved mask went back before the delivery, which then set the handler's own
  // (CPL 0: off); nothing is left suspended.
  EXPECT_EQ(cpu->fault_restore_ac_valid, 0u);
  cpu->set_alignment_check_mask(15);
  for (unsigned k = 0; k < 8; k++) EXPECT_EQ(cpu->vmm[1].dwords[k], 0x77777777u);

  // With no element selected nothing is touched, whatever the limit, and the destination
  // becomes zero.
  for (unsigned k = 0; k < 8; k++) cpu->vmm[3].dwords[k] = 0;
  EXPECT_EQ(run_on_board(cpu, {0xC4, 0xE2, 0x65, 0x2C, 0x0B}), -1);
  for (unsigned k = 0; k < 8; k++) EXPECT_EQ(cpu->vmm[1].dwords[k], 0u);
  EXPECT_EQ(cpu->alignment_check_mask, 15u);
  cpu->sregs[KV_SEG_REG_DS].cache.u.segment.limit_scaled = 0xFFFFFFFFu;
  kv_update_flat_bits(cpu->sregs[KV_SEG_REG_DS].cache);
}

// The store probes every selected element before the first write: with the highest one
// beyond the limit, memory stays as it was.
TEST_F(VexMoveDiff, MaskedStoreProbesBeforeItWrites) {
  kv_processor_c* cpu = avx_board(false);
  const u32 data = 0x40000;
  cpu->gen_reg[3] = data;
  for (unsigned k = 0; k < 8; k++) cpu->vmm[3].dwords[k] = 0x80000000u;
  for (unsigned k = 0; k < 8; k++) cpu->vmm[1].dwords[k] = 0x11111111u * (k + 1);
  const u8 before[32] = {};
  test_board::guest_write(data, before, 32);
  cpu->sregs[KV_SEG_REG_DS].cache.u.segment.limit_scaled = data + 27;  // element 7 beyond
  // vmaskmovps [ebx], ymm3, ymm1
  EXPECT_EQ(run_on_board(cpu, {0xC4, 0xE2, 0x65, 0x2E, 0x0B}), 13);
  EXPECT_EQ(std::memcmp(&test_board::ram[data], before, 32), 0);
  cpu->sregs[KV_SEG_REG_DS].cache.u.segment.limit_scaled = 0xFFFFFFFFu;
  EXPECT_EQ(run_on_board(cpu, {0xC4, 0xE2, 0x65, 0x2E, 0x0B}), -1);
  u32 got[8];
  std::memcpy(got, &test_board::ram[data], 32);
  for (unsigned k = 0; k < 8; k++) EXPECT_EQ(got[k], 0x11111111u * (k + 1));
}
#endif

}  // namespace
