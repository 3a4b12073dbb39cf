// The VEX.128 twins of the SSE handlers (element inserts and extracts, VPHMINPOSUW, the
// sign and zero extensions, the string compares, AES and carry-less multiply) and
// VLDMXCSR/VSTMXCSR against this host: one handler serves both encodings, so what the
// VEX form adds is its three-operand order, its unaligned memory operand and the zeroed
// bits 128-255 of the destination, all of which the 256-bit comparison sees.
#include <gtest/gtest.h>

#include <cpuid.h>

#include <cstring>
#include <random>

#include "cpu/cpu.h"
#include "tests/cpu_simd/fp_diff.h"

namespace {

using namespace fp_diff;

enum : unsigned { REG = 1, MEM = 2, BOTH = 3 };

struct row_t {
  const char* name;
  unsigned map, pp;
  u8 op;
  bool two_operand;  // VEX.vvvv must be 1111
  unsigned forms;
  bool imm;
  bool w = false;    // VEX.W = 1: the qword forms, 64-bit mode only
  u8 modrm_reg = 1;  // ModRM.reg of both forms
};

class Vex128TwinsDiff : public VexDiff {
 protected:
  void SetUp() override {
    require_host(host_has_avx_f16c() && host_has_aes_pclmul(), "AVX, AES or PCLMULQDQ");
  }
};

// Bytes drawn from a small alphabet with zeros among them, so that the string compares
// find matches and implicit ends, mixed with fully random registers.
state_t twin_state(std::mt19937_64& rng) {
  state_t s = random_state(rng);
  if (rng() % 2)
    for (unsigned r = 0; r < 16; r++)
      for (unsigned b = 0; b < 32; b++) s.ymm[r][b] = u8("\0abcabcxyz\x80\xff"[rng() % 12]);
  // Lengths for the explicit string compares: small, negative, huge.
  for (unsigned r : {0u, 2u})
    if (rng() % 4) s.gpr[r] = u64(s64(int(rng() % 41) - 20));
  return s;
}

TEST_F(Vex128TwinsDiff, AgreeWithTheHostInBothForms) {
  const row_t rows[] = {
      {"vphminposuw", 2, 1, 0x41, true, BOTH, false},
      {"vpmovsxbw", 2, 1, 0x20, true, BOTH, false},
      {"vpmovsxbd", 2, 1, 0x21, true, BOTH, false},
      {"vpmovsxbq", 2, 1, 0x22, true, BOTH, false},
      {"vpmovsxwd", 2, 1, 0x23, true, BOTH, false},
      {"vpmovsxwq", 2, 1, 0x24, true, BOTH, false},
      {"vpmovsxdq", 2, 1, 0x25, true, BOTH, false},
      {"vpmovzxbw", 2, 1, 0x30, true, BOTH, false},
      {"vpmovzxbd", 2, 1, 0x31, true, BOTH, false},
      {"vpmovzxbq", 2, 1, 0x32, true, BOTH, false},
      {"vpmovzxwd", 2, 1, 0x33, true, BOTH, false},
      {"vpmovzxwq", 2, 1, 0x34, true, BOTH, false},
      {"vpmovzxdq", 2, 1, 0x35, true, BOTH, false},
      {"vinsertps", 3, 1, 0x21, false, BOTH, true},
      {"vextractps", 3, 1, 0x17, true, BOTH, true},
      {"vpinsrb", 3, 1, 0x20, false, BOTH, true},
      {"vpinsrw", 1, 1, 0xC4, false, BOTH, true},
      {"vpinsrd", 3, 1, 0x22, false, BOTH, true},
      {"vpextrw GdUdq", 1, 1, 0xC5, true, REG, true},
      {"vpextrb", 3, 1, 0x14, true, BOTH, true},
      {"vpextrw", 3, 1, 0x15, true, BOTH, true},
      {"vpextrd", 3, 1, 0x16, true, BOTH, true},
      {"vpcmpestrm", 3, 1, 0x60, true, BOTH, true},
      {"vpcmpestri", 3, 1, 0x61, true, BOTH, true},
      {"vpcmpistrm", 3, 1, 0x62, true, BOTH, true},
      {"vpcmpistri", 3, 1, 0x63, true, BOTH, true},
      {"vaesimc", 2, 1, 0xDB, true, BOTH, false},
      {"vaesenc", 2, 1, 0xDC, false, BOTH, false},
      {"vaesenclast", 2, 1, 0xDD, false, BOTH, false},
      {"vaesdec", 2, 1, 0xDE, false, BOTH, false},
      {"vaesdeclast", 2, 1, 0xDF, false, BOTH, false},
      {"vaeskeygenassist", 3, 1, 0xDF, true, BOTH, true},
      {"vpclmulqdq", 3, 1, 0x44, false, BOTH, true},
      {"vstmxcsr", 1, 0, 0xAE, true, MEM, false, false, 3},
      // The qword forms, in 64-bit mode.
      {"vpinsrq", 3, 1, 0x22, false, BOTH, true, true},
      {"vpextrq", 3, 1, 0x16, true, BOTH, true, true},
      {"vpcmpestri rax/rdx", 3, 1, 0x61, true, BOTH, true, true},
  };
  std::mt19937_64 rng(4129);
  for (const row_t& r : rows) {
    unsigned failures = 0;
    options_t opt;
    opt.long_mode = r.w;
    opt.wide = r.w;
    for (unsigned n = 0; n < 48; n++) {
      const bool mem = r.forms == MEM || (r.forms == BOTH && n % 2);
      // The destination is also the first source in a quarter of the runs.
      const unsigned vvvv = r.two_operand ? 0 : (n % 4 == 0 ? r.modrm_reg : 3);
      std::vector<u8> insn = vex(r.map, r.pp, vvvv, false, r.w);
      insn.push_back(r.op);
      insn.push_back(u8((mem ? 0x03 : 0xC2) | (r.modrm_reg << 3)));  // [ebx] or xmm2/edx
      if (r.imm) insn.push_back(u8(rng()));
      state_t s = twin_state(rng);
      s.mxcsr = 0x1F80 | (rng() & 0x3F) | (rng() % 2 ? 0x6000 : 0);
      const std::string d = diff_once(r.name, insn, s, opt);
      if (!d.empty() && failures++ < 3) ADD_FAILURE() << d;
    }
  }
}

// VLDMXCSR of values the mask accepts (the board's model leaves DAZ out of it): rounding,
// flags, masks and flush-to-zero arrive whole.
TEST_F(Vex128TwinsDiff, VldmxcsrLoadsWhatTheHostLoads) {
  std::mt19937_64 rng(77);
  for (unsigned n = 0; n < 16; n++) {
    state_t s = twin_state(rng);
    const u32 value = u32(rng()) & 0xFFBF;
    std::memcpy(s.mem, &value, 4);
    EXPECT_EQ(diff_once("vldmxcsr", {0xC5, 0xF8, 0xAE, 0x13}, s), "");
  }
}

}  // namespace
