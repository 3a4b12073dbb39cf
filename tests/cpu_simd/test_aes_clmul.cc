// The AES instructions and PCLMULQDQ against the host, and the FIPS-197 AES-128 example
// (key expansion, encryption and the equivalent inverse cipher) run instruction by
// instruction in the emulator.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "tests/cpu_simd/simd_fixture.h"

namespace {

using namespace simd_diff;

class AesClmulDiff : public HostDiff {};

// Register, same-register (the key is the state before the round) and memory forms; the
// instructions with an immediate sweep all 256 values.
TEST_F(AesClmulDiff, AgreesWithTheHost) {
  const struct {
    const char* name;
    std::vector<u8> op;
    bool imm;
  } rows[] = {
      {"aesimc", {0x66, 0x0F, 0x38, 0xDB}, false},     {"aesenc", {0x66, 0x0F, 0x38, 0xDC}, false},
      {"aesenclast", {0x66, 0x0F, 0x38, 0xDD}, false}, {"aesdec", {0x66, 0x0F, 0x38, 0xDE}, false},
      {"aesdeclast", {0x66, 0x0F, 0x38, 0xDF}, false}, {"aeskeygenassist", {0x66, 0x0F, 0x3A, 0xDF}, true},
      {"pclmulqdq", {0x66, 0x0F, 0x3A, 0x44}, true},
  };
  operands gen(4141);
  for (const auto& r : rows) {
    unsigned failures = 0;
    const unsigned imms = r.imm ? 256 : 1;
    for (unsigned imm = 0; imm < imms; imm++) {
      for (u8 modrm : {modrm_reg(1, 2), modrm_reg(1, 1), modrm_mem(1)}) {
        std::vector<u8> insn = r.op;
        insn.push_back(modrm);
        if (r.imm) insn.push_back(u8(imm));
        for (unsigned n = 0; n < (r.imm ? 3u : 100u); n++) {
          state_t s = gen.random_state(false);
          std::memcpy(s.mem, s.xmm[2], 16);
          const std::string d = diff_once(r.name, insn, s);
          if (!d.empty() && failures++ < 3) ADD_FAILURE() << d << " (imm " << imm << ")";
        }
      }
    }
  }
}

void set_bytes(u8* dst, const char* hex) {
  for (unsigned k = 0; k < 16; k++) {
    unsigned v;
    std::sscanf(hex + 2 * k, "%2x", &v);
    dst[k] = u8(v);
  }
}

class AesVectors : public EmulatorOnly {
 protected:
  // Runs the instructions one after the other, each on the state the last one left.
  static void run(state_t& s, const std::vector<std::vector<u8>>& program) {
    for (const auto& insn : program) {
      outcome_t out;
      run_emulated(insn, s, &out);
      ASSERT_EQ(out.vector, -1);
      s = out.s;
    }
  }
};

// FIPS-197, appendix C.1: key 000102..0f, plaintext 00112233..ff, ciphertext 69c4e0d8..5a;
// its last round key is 13111d7fe3944a17f307a78b4d2b30c5.
TEST_F(AesVectors, Aes128EncryptsAndDecryptsTheStandardsExample) {
  state_t s;
  std::memset(&s, 0, sizeof s);
  set_bytes(s.xmm[0], "00112233445566778899aabbccddeeff");  // state
  set_bytes(s.xmm[1], "000102030405060708090a0b0c0d0e0f");  // round key
  u8 round_keys[11][16];
  std::memcpy(round_keys[0], s.xmm[1], 16);
  run(s, {{0x66, 0x0F, 0xEF, modrm_reg(0, 1)}});  // pxor xmm0, xmm1
  const u8 rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};
  for (unsigned r = 1; r <= 10; r++) {
    run(s, {
               {0x66, 0x0F, 0x3A, 0xDF, modrm_reg(2, 1), rcon[r - 1]},  // aeskeygenassist xmm2, xmm1, rcon
               {0x66, 0x0F, 0x70, modrm_reg(2, 2), 0xFF},               // pshufd xmm2, xmm2, 0xff
               {0x66, 0x0F, 0x6F, modrm_reg(3, 1)},                     // movdqa xmm3, xmm1
               {0x66, 0x0F, 0x73, modrm_reg(7, 3), 4},                  // pslldq xmm3, 4
               {0x66, 0x0F, 0xEF, modrm_reg(1, 3)},                     // pxor xmm1, xmm3
               {0x66, 0x0F, 0x73, modrm_reg(7, 3), 4},
               {0x66, 0x0F, 0xEF, modrm_reg(1, 3)},
               {0x66, 0x0F, 0x73, modrm_reg(7, 3), 4},
               {0x66, 0x0F, 0xEF, modrm_reg(1, 3)},
               {0x66, 0x0F, 0xEF, modrm_reg(1, 2)},  // pxor xmm1, xmm2
               // aesenc xmm0, xmm1 (aesenclast in the last round)
               {0x66, 0x0F, 0x38, u8(r == 10 ? 0xDD : 0xDC), modrm_reg(0, 1)},
           });
    std::memcpy(round_keys[r], s.xmm[1], 16);
  }
  u8 want[16];
  set_bytes(want, "13111d7fe3944a17f307a78b4d2b30c5");
  EXPECT_EQ(std::memcmp(round_keys[10], want, 16), 0) << "the last round key";
  set_bytes(want, "69c4e0d86a7b0430d8cdb78070b4c55a");
  EXPECT_EQ(std::memcmp(s.xmm[0], want, 16), 0) << "the ciphertext";

  // The equivalent inverse cipher: the middle round keys through AESIMC.
  std::memcpy(s.xmm[1], round_keys[10], 16);
  run(s, {{0x66, 0x0F, 0xEF, modrm_reg(0, 1)}});
  for (unsigned r = 9; r >= 1; r--) {
    std::memcpy(s.xmm[1], round_keys[r], 16);
    run(s, {{0x66, 0x0F, 0x38, 0xDB, modrm_reg(1, 1)}, {0x66, 0x0F, 0x38, 0xDE, modrm_reg(0, 1)}});
  }
  std::memcpy(s.xmm[1], round_keys[0], 16);
  run(s, {{0x66, 0x0F, 0x38, 0xDF, modrm_reg(0, 1)}});
  set_bytes(want, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(std::memcmp(s.xmm[0], want, 16), 0) << "the plaintext again";
}

}  // namespace
