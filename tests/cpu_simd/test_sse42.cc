// SSE4.2's CRC32 and packed string compares against the host, and the CRC-32C check value
// fed by every operand width.
#include <gtest/gtest.h>

#include <cstring>

#include "cpu/cpu.h"
#include "tests/cpu_simd/simd_fixture.h"

namespace {

using namespace simd_diff;

class Sse42Diff : public HostDiff {};

TEST_F(Sse42Diff, Crc32AgreesWithTheHostInEveryWidth) {
  const struct {
    const char* name;
    std::vector<u8> insn;
  } rows[] = {
      {"crc32 eax, cl", {0xF2, 0x0F, 0x38, 0xF0, modrm_reg(EAX, ECX)}},
      {"crc32 eax, ah", {0xF2, 0x0F, 0x38, 0xF0, modrm_reg(EAX, 4)}},  // rm 4 without REX is AH
      {"crc32 edx, dh", {0xF2, 0x0F, 0x38, 0xF0, modrm_reg(EDX, 6)}},
      {"crc32 eax, byte [ebx]", {0xF2, 0x0F, 0x38, 0xF0, modrm_mem(EAX)}},
      {"crc32 eax, cx", {0x66, 0xF2, 0x0F, 0x38, 0xF1, modrm_reg(EAX, ECX)}},
      {"crc32 eax, word [ebx]", {0x66, 0xF2, 0x0F, 0x38, 0xF1, modrm_mem(EAX)}},
      {"crc32 eax, ecx", {0xF2, 0x0F, 0x38, 0xF1, modrm_reg(EAX, ECX)}},
      {"crc32 esi, esi", {0xF2, 0x0F, 0x38, 0xF1, modrm_reg(ESI, ESI)}},
      {"crc32 eax, dword [ebx]", {0xF2, 0x0F, 0x38, 0xF1, modrm_mem(EAX)}},
  };
  operands gen(3071);
  for (const auto& r : rows) {
    unsigned failures = 0;
    for (unsigned n = 0; n < 300; n++) {
      const std::string d = diff_once(r.name, r.insn, gen.random_state(false));
      if (!d.empty() && failures++ < 3) ADD_FAILURE() << d;
    }
  }
}

// CRC32 from 0xFFFFFFFF over "123456789", complemented: the published CRC-32C check
// value, whatever widths feed the bytes.
TEST_F(Sse42Diff, Crc32GivesTheCheckValueFedByEveryWidth) {
  const char* digits = "123456789";
  std::vector<std::vector<unsigned>> feeds = {
      {1, 1, 1, 1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 1}, {4, 4, 1}, {1, 4, 2, 2}};
#if KV_SUPPORT_X86_64
  feeds.push_back({8, 1});  // the qword form exists in 64-bit mode only
#endif
  for (const auto& feed : feeds) {
    u32 crc = 0xFFFFFFFF;
    unsigned at = 0;
    for (unsigned width : feed) {
      state_t s;
      std::memset(&s, 0, sizeof s);
      s.gpr[EAX] = crc;
      std::memcpy(s.mem, digits + at, width);
      at += width;
      std::vector<u8> insn;
      switch (width) {
        case 1: insn = {0xF2, 0x0F, 0x38, 0xF0, modrm_mem(EAX)}; break;
        case 2: insn = {0x66, 0xF2, 0x0F, 0x38, 0xF1, modrm_mem(EAX)}; break;
        case 4: insn = {0xF2, 0x0F, 0x38, 0xF1, modrm_mem(EAX)}; break;
        default: insn = {0xF2, 0x48, 0x0F, 0x38, 0xF1, modrm_mem(EAX)}; break;  // REX.W: 64-bit mode only
      }
      outcome_t out;
      options_t opt;
      opt.long_mode = width == 8;
      run_emulated(insn, s, &out, opt);
      ASSERT_EQ(out.vector, -1);
      crc = u32(out.s.gpr[EAX]);
      EXPECT_EQ(out.s.gpr[EAX] >> 32, 0u) << "the destination is written zero-extended";
    }
    EXPECT_EQ(~crc, 0xE3069283u) << "feed of " << feed.size() << " pieces";
  }
}

// Elements from a small alphabet with zeros here and there, so that matches, ranges,
// ordered needles and early string ends all occur.
void fill_string(operands& gen, u8* v) {
  static const u8 alphabet[] = {'a', 'b', 'c', 0x80, 0xFF, 0x7F, 'a', 'b'};
  for (unsigned k = 0; k < 16; k++) {
    const u64 r = gen.next();
    v[k] = (r % 23 == 0) ? 0 : (r % 7 == 0) ? u8(r >> 8) : alphabet[(r >> 16) % 8];
  }
}

s64 string_length(operands& gen) {
  static const s64 edges[] = {0,  1,  7,  8,  9,   15,  16,   17,         100,
                              -1, -5, -8, -9, -16, -17, -100, 0x7FFFFFFF, -0x7FFFFFFF - 1};
  const u64 r = gen.next();
  return r % 3 == 0 ? edges[(r >> 8) % 18] : s64((r >> 8) % 41) - 20;
}

// All four instructions, every immediate, register and memory forms (the memory operand
// needs no alignment), XMM0 as an operand of the mask forms, and lengths of every sign
// and size for the explicit forms.
TEST_F(Sse42Diff, StringComparesAgreeForEveryImmediate) {
  const struct {
    const char* name;
    u8 opcode;
  } insns[] = {{"pcmpestrm", 0x60}, {"pcmpestri", 0x61}, {"pcmpistrm", 0x62}, {"pcmpistri", 0x63}};
  operands gen(3072);
  for (const auto& in : insns) {
    unsigned failures = 0;
    for (unsigned imm = 0; imm < 256; imm++) {
      const std::vector<u8> forms[] = {{0x66, 0x0F, 0x3A, in.opcode, modrm_reg(1, 2), u8(imm)},
                                       {0x66, 0x0F, 0x3A, in.opcode, modrm_reg(0, 0), u8(imm)},
                                       {0x66, 0x0F, 0x3A, in.opcode, modrm_mem(1), u8(imm)}};
      for (unsigned n = 0; n < 8; n++) {
        state_t s = gen.random_state(false);
        fill_string(gen, s.xmm[1]);
        fill_string(gen, s.xmm[2]);
        if (n & 1) std::memcpy(s.xmm[0], s.xmm[1], 16);
        if (n & 2) std::memcpy(s.xmm[2] + 4 * (gen.next() % 3), s.xmm[1], 4);  // a needle inside
        std::memcpy(s.mem, s.xmm[2], 16);
        s.gpr[EAX] = u32(string_length(gen));
        s.gpr[EDX] = u32(string_length(gen));
        for (const auto& f : forms) {
          const std::string d = diff_once(in.name, f, s);
          if (!d.empty() && failures++ < 3)
            ADD_FAILURE() << d << " (imm " << imm << ", eax " << s64(s32(s.gpr[EAX])) << ", edx "
                          << s64(s32(s.gpr[EDX])) << ")";
        }
      }
    }
  }
}

#if KV_SUPPORT_X86_64
// In 64-bit mode: the qword CRC32, and REX.W lengths from all of RAX and RDX, far beyond
// 32 bits (2^32 + 5 is large, not 5); the index goes to RCX zero-extended.
TEST_F(Sse42Diff, SixtyFourBitFormsAgreeWithTheHost) {
  operands gen(3073);
  options_t opt;
  opt.long_mode = true;
  unsigned failures = 0;
  for (unsigned n = 0; n < 200; n++) {
    state_t s = gen.random_state(true);
    std::memcpy(s.mem, s.xmm[2], 16);
    const std::string d = diff_once("crc32 rax, rcx", {0xF2, 0x48, 0x0F, 0x38, 0xF1, modrm_reg(EAX, ECX)}, s,
                                    16, true, 0x8D5, opt) +
                          diff_once("crc32 eax, r9b", {0xF2, 0x41, 0x0F, 0x38, 0xF0, modrm_reg(EAX, 1)}, s,
                                    16, true, 0x8D5, opt) +
                          diff_once("crc32 rax, qword [rbx]", {0xF2, 0x48, 0x0F, 0x38, 0xF1, modrm_mem(EAX)},
                                    s, 16, true, 0x8D5, opt);
    if (!d.empty() && failures++ < 3) ADD_FAILURE() << d;
  }
  static const s64 lengths[] = {5,  -5, 16, -16, 17, (s64(1) << 32) + 5, -(s64(1) << 32) - 5, s64(1) << 40,
                                -1, 0};
  for (unsigned imm = 0; imm < 256; imm += 1 + unsigned(gen.next() % 4)) {
    for (s64 l1 : lengths) {
      state_t s = gen.random_state(true);
      fill_string(gen, s.xmm[1]);
      fill_string(gen, s.xmm[9]);
      s.gpr[EAX] = u64(l1);
      s.gpr[EDX] = u64(lengths[gen.next() % 10]);
      const std::string d =
          diff_once("pcmpestri rex.w", {0x66, 0x49, 0x0F, 0x3A, 0x61, modrm_reg(1, 1), u8(imm)}, s, 16, true,
                    0x8D5, opt) +
          diff_once("pcmpestrm rex.w", {0x66, 0x49, 0x0F, 0x3A, 0x60, modrm_reg(1, 1), u8(imm)}, s, 16, true,
                    0x8D5, opt) +
          diff_once("pcmpistri xmm9", {0x66, 0x44, 0x0F, 0x3A, 0x63, modrm_reg(1, 1), u8(imm)}, s, 16, true,
                    0x8D5, opt);
      if (!d.empty() && failures++ < 6) ADD_FAILURE() << d << " (imm " << imm << ", rax " << l1 << ")";
    }
  }
}
#endif

}  // namespace
