// The 128-bit integer instructions against the host: each row runs in its register form
// (xmm1, xmm2 and xmm1, xmm1) and its memory form ([EBX], 16 bytes aligned) over random
// and edge operands; the rows with an immediate sweep all 256 values, and the shifts
// sweep their counts through the element width and far beyond it.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/cpu_simd/simd_fixture.h"

namespace {

using namespace simd_diff;

// Decides whether encode appends a byte after ModRM, and which of the first two tests takes the
// row.
enum imm_kind { NO_IMM, SWEEP_IMM };

// The insert and extract test stores the ModRM byte in op as well, since its operands differ from
// row to row; those rows must not go through encode, which would add a second one.
struct row_t {
  const char* name;
  std::vector<u8> op;  // prefix and opcode bytes, up to the ModRM byte
  imm_kind imm;
};

// Built on the first call and handed out by reference. The first two tests split it by imm, so a
// new row needs just the right kind to be run by exactly one of them.
const std::vector<row_t>& integer_rows() {
  // Some rows have operands that the encoding does not show: pblendvb, blendvps and blendvpd take
  // their mask from XMM0, and ptest leaves its result in EFLAGS. mpsadbw stands among the plain
  // rows but carries an immediate, so it runs with the sweeps.
  static const std::vector<row_t> rows = {
      // logic (the SSE and SSE2 spellings share one handler each)
      {"andps", {0x0F, 0x54}, NO_IMM},
      {"andnps", {0x0F, 0x55}, NO_IMM},
      {"orps", {0x0F, 0x56}, NO_IMM},
      {"xorps", {0x0F, 0x57}, NO_IMM},
      {"andpd", {0x66, 0x0F, 0x54}, NO_IMM},
      {"pand", {0x66, 0x0F, 0xDB}, NO_IMM},
      {"pandn", {0x66, 0x0F, 0xDF}, NO_IMM},
      {"por", {0x66, 0x0F, 0xEB}, NO_IMM},
      {"pxor", {0x66, 0x0F, 0xEF}, NO_IMM},
      // add and subtract, plain and saturating
      {"paddb", {0x66, 0x0F, 0xFC}, NO_IMM},
      {"paddw", {0x66, 0x0F, 0xFD}, NO_IMM},
      {"paddd", {0x66, 0x0F, 0xFE}, NO_IMM},
      {"paddq", {0x66, 0x0F, 0xD4}, NO_IMM},
      {"psubb", {0x66, 0x0F, 0xF8}, NO_IMM},
      {"psubw", {0x66, 0x0F, 0xF9}, NO_IMM},
      {"psubd", {0x66, 0x0F, 0xFA}, NO_IMM},
      {"psubq", {0x66, 0x0F, 0xFB}, NO_IMM},
      {"paddsb", {0x66, 0x0F, 0xEC}, NO_IMM},
      {"paddsw", {0x66, 0x0F, 0xED}, NO_IMM},
      {"paddusb", {0x66, 0x0F, 0xDC}, NO_IMM},
      {"paddusw", {0x66, 0x0F, 0xDD}, NO_IMM},
      {"psubsb", {0x66, 0x0F, 0xE8}, NO_IMM},
      {"psubsw", {0x66, 0x0F, 0xE9}, NO_IMM},
      {"psubusb", {0x66, 0x0F, 0xD8}, NO_IMM},
      {"psubusw", {0x66, 0x0F, 0xD9}, NO_IMM},
      // horizontal, sign and absolute value
      {"phaddw", {0x66, 0x0F, 0x38, 0x01}, NO_IMM},
      {"phaddd", {0x66, 0x0F, 0x38, 0x02}, NO_IMM},
      {"phaddsw", {0x66, 0x0F, 0x38, 0x03}, NO_IMM},
      {"phsubw", {0x66, 0x0F, 0x38, 0x05}, NO_IMM},
      {"phsubd", {0x66, 0x0F, 0x38, 0x06}, NO_IMM},
      {"phsubsw", {0x66, 0x0F, 0x38, 0x07}, NO_IMM},
      {"psignb", {0x66, 0x0F, 0x38, 0x08}, NO_IMM},
      {"psignw", {0x66, 0x0F, 0x38, 0x09}, NO_IMM},
      {"psignd", {0x66, 0x0F, 0x38, 0x0A}, NO_IMM},
      {"pabsb", {0x66, 0x0F, 0x38, 0x1C}, NO_IMM},
      {"pabsw", {0x66, 0x0F, 0x38, 0x1D}, NO_IMM},
      {"pabsd", {0x66, 0x0F, 0x38, 0x1E}, NO_IMM},
      // compares
      {"pcmpeqb", {0x66, 0x0F, 0x74}, NO_IMM},
      {"pcmpeqw", {0x66, 0x0F, 0x75}, NO_IMM},
      {"pcmpeqd", {0x66, 0x0F, 0x76}, NO_IMM},
      {"pcmpeqq", {0x66, 0x0F, 0x38, 0x29}, NO_IMM},
      {"pcmpgtb", {0x66, 0x0F, 0x64}, NO_IMM},
      {"pcmpgtw", {0x66, 0x0F, 0x65}, NO_IMM},
      {"pcmpgtd", {0x66, 0x0F, 0x66}, NO_IMM},
      {"pcmpgtq", {0x66, 0x0F, 0x38, 0x37}, NO_IMM},
      // minimum and maximum
      {"pminub", {0x66, 0x0F, 0xDA}, NO_IMM},
      {"pminsw", {0x66, 0x0F, 0xEA}, NO_IMM},
      {"pmaxub", {0x66, 0x0F, 0xDE}, NO_IMM},
      {"pmaxsw", {0x66, 0x0F, 0xEE}, NO_IMM},
      {"pminsb", {0x66, 0x0F, 0x38, 0x38}, NO_IMM},
      {"pminsd", {0x66, 0x0F, 0x38, 0x39}, NO_IMM},
      {"pminuw", {0x66, 0x0F, 0x38, 0x3A}, NO_IMM},
      {"pminud", {0x66, 0x0F, 0x38, 0x3B}, NO_IMM},
      {"pmaxsb", {0x66, 0x0F, 0x38, 0x3C}, NO_IMM},
      {"pmaxsd", {0x66, 0x0F, 0x38, 0x3D}, NO_IMM},
      {"pmaxuw", {0x66, 0x0F, 0x38, 0x3E}, NO_IMM},
      {"pmaxud", {0x66, 0x0F, 0x38, 0x3F}, NO_IMM},
      // averages and multiplies
      {"pavgb", {0x66, 0x0F, 0xE0}, NO_IMM},
      {"pavgw", {0x66, 0x0F, 0xE3}, NO_IMM},
      {"pmullw", {0x66, 0x0F, 0xD5}, NO_IMM},
      {"pmulhw", {0x66, 0x0F, 0xE5}, NO_IMM},
      {"pmulhuw", {0x66, 0x0F, 0xE4}, NO_IMM},
      {"pmuludq", {0x66, 0x0F, 0xF4}, NO_IMM},
      {"pmaddwd", {0x66, 0x0F, 0xF5}, NO_IMM},
      {"pmulld", {0x66, 0x0F, 0x38, 0x40}, NO_IMM},
      {"pmuldq", {0x66, 0x0F, 0x38, 0x28}, NO_IMM},
      {"pmulhrsw", {0x66, 0x0F, 0x38, 0x0B}, NO_IMM},
      {"pmaddubsw", {0x66, 0x0F, 0x38, 0x04}, NO_IMM},
      // sums of absolute differences, minimum search
      {"psadbw", {0x66, 0x0F, 0xF6}, NO_IMM},
      {"mpsadbw", {0x66, 0x0F, 0x3A, 0x42}, SWEEP_IMM},
      {"phminposuw", {0x66, 0x0F, 0x38, 0x41}, NO_IMM},
      // packs and unpacks
      {"packsswb", {0x66, 0x0F, 0x63}, NO_IMM},
      {"packuswb", {0x66, 0x0F, 0x67}, NO_IMM},
      {"packssdw", {0x66, 0x0F, 0x6B}, NO_IMM},
      {"packusdw", {0x66, 0x0F, 0x38, 0x2B}, NO_IMM},
      {"punpcklbw", {0x66, 0x0F, 0x60}, NO_IMM},
      {"punpcklwd", {0x66, 0x0F, 0x61}, NO_IMM},
      {"punpckldq", {0x66, 0x0F, 0x62}, NO_IMM},
      {"punpckhbw", {0x66, 0x0F, 0x68}, NO_IMM},
      {"punpckhwd", {0x66, 0x0F, 0x69}, NO_IMM},
      {"punpckhdq", {0x66, 0x0F, 0x6A}, NO_IMM},
      {"punpcklqdq", {0x66, 0x0F, 0x6C}, NO_IMM},
      {"punpckhqdq", {0x66, 0x0F, 0x6D}, NO_IMM},
      {"unpcklps", {0x0F, 0x14}, NO_IMM},
      {"unpckhps", {0x0F, 0x15}, NO_IMM},
      {"unpcklpd", {0x66, 0x0F, 0x14}, NO_IMM},
      {"unpckhpd", {0x66, 0x0F, 0x15}, NO_IMM},
      // shuffles, alignment, blends, test
      {"pshufd", {0x66, 0x0F, 0x70}, SWEEP_IMM},
      {"pshufhw", {0xF3, 0x0F, 0x70}, SWEEP_IMM},
      {"pshuflw", {0xF2, 0x0F, 0x70}, SWEEP_IMM},
      {"shufps", {0x0F, 0xC6}, SWEEP_IMM},
      {"shufpd", {0x66, 0x0F, 0xC6}, SWEEP_IMM},
      {"pshufb", {0x66, 0x0F, 0x38, 0x00}, NO_IMM},
      {"palignr", {0x66, 0x0F, 0x3A, 0x0F}, SWEEP_IMM},
      {"blendps", {0x66, 0x0F, 0x3A, 0x0C}, SWEEP_IMM},
      {"blendpd", {0x66, 0x0F, 0x3A, 0x0D}, SWEEP_IMM},
      {"pblendw", {0x66, 0x0F, 0x3A, 0x0E}, SWEEP_IMM},
      {"pblendvb", {0x66, 0x0F, 0x38, 0x10}, NO_IMM},
      {"blendvps", {0x66, 0x0F, 0x38, 0x14}, NO_IMM},
      {"blendvpd", {0x66, 0x0F, 0x38, 0x15}, NO_IMM},
      {"ptest", {0x66, 0x0F, 0x38, 0x17}, NO_IMM},
  };
  return rows;
}

// A negative imm means that the instruction has no immediate byte. Zero cannot serve for that,
// because 0 is a real immediate that a sweep must encode.
std::vector<u8> encode(const std::vector<u8>& op, u8 modrm, int imm) {
  std::vector<u8> b = op;
  b.push_back(modrm);
  if (imm >= 0) b.push_back(u8(imm));
  return b;
}

// Runs the three forms of one row on `runs` states per immediate; stops a row after a few
// reported differences.
void check_rows(const std::vector<row_t>& rows, unsigned runs, u64 seed) {
  // One generator serves all rows of a call, so adding or moving a row changes the operands of
  // those behind it; the fixed seed repeats them from run to run.
  operands gen(seed);
  for (const row_t& r : rows) {
    unsigned failures = 0;
    const int imms = r.imm == SWEEP_IMM ? 256 : 1;
    // The failure count is part of both loop conditions, so a broken row ends early instead of
    // reporting up to 256 immediates.
    for (int imm = 0; imm < imms && failures < 3; imm++) {
      // Rows without an immediate make a single pass with -1, which is also the value their
      // failure message prints.
      const int v = r.imm == SWEEP_IMM ? imm : -1;
      // The form with xmm1 as both operands catches a handler that writes destination elements
      // before it has read all of its source: an unpack done in place would pick up its own
      // results.
      const std::vector<u8> forms[3] = {encode(r.op, modrm_reg(1, 2), v), encode(r.op, modrm_reg(1, 1), v),
                                        encode(r.op, modrm_mem(1), v)};
      for (unsigned n = 0; n < runs && failures < 3; n++) {
        state_t s = gen.random_state(false);
        // The memory operand gets the bytes of xmm2, so the first and third forms compute the same
        // thing. A difference in the memory form alone then points at the load and not at the
        // operation.
        std::memcpy(s.mem, s.xmm[2], 16);
        // All three forms run on a state even when the limit is reached in between, so a row can
        // print up to five differences: two from earlier states and three from the last.
        for (const auto& f : forms) {
          const std::string d = diff_once(r.name, f, s);
          if (!d.empty()) {
            ADD_FAILURE() << d << " (imm " << v << ")";
            failures++;
          }
        }
      }
    }
  }
}

class SseIntDiff : public HostDiff {};

TEST_F(SseIntDiff, ElementOperationsAgreeWithTheHost) {
  std::vector<row_t> rows;
  for (const row_t& r : integer_rows())
    if (r.imm == NO_IMM) rows.push_back(r);
  // Each row gets 200 states in three forms, 600 comparisons.
  check_rows(rows, 200, 1061);
}

TEST_F(SseIntDiff, EveryImmediateOfTheShufflesBlendsAndAlignmentsAgrees) {
  std::vector<row_t> rows;
  for (const row_t& r : integer_rows())
    if (r.imm == SWEEP_IMM) rows.push_back(r);
  // Six states per immediate are enough to keep the sweep affordable: 6 x 256 x 3 = 4608
  // comparisons a row.
  check_rows(rows, 6, 1062);
}

// The counts of the register and memory forms: every count through the widest element
// and the large ones (a count is the whole low qword, so bit 32 alone counts as large).
TEST_F(SseIntDiff, ShiftsByRegisterAgreeForEveryCount) {
  // There is no arithmetic right shift of qwords in SSE, so the table has eight rows and not nine.
  const row_t shifts[] = {
      {"psrlw", {0x66, 0x0F, 0xD1}, NO_IMM}, {"psrld", {0x66, 0x0F, 0xD2}, NO_IMM},
      {"psrlq", {0x66, 0x0F, 0xD3}, NO_IMM}, {"psraw", {0x66, 0x0F, 0xE1}, NO_IMM},
      {"psrad", {0x66, 0x0F, 0xE2}, NO_IMM}, {"psllw", {0x66, 0x0F, 0xF1}, NO_IMM},
      {"pslld", {0x66, 0x0F, 0xF2}, NO_IMM}, {"psllq", {0x66, 0x0F, 0xF3}, NO_IMM},
  };
  std::vector<u64> counts;
  // 0 to 66 passes the limits of 16, 32 and 64 bits on both sides. At the limit the kinds part:
  // psrlw by 16 gives 0, while psraw by 16 fills each word with its sign.
  for (u64 c = 0; c <= 66; c++) counts.push_back(c);
  // Each large count exposes a particular truncation: 256 looks like 0 if just a byte is read,
  // 2^32 looks like 0 and 2^32 + 1 like 1 if 32 bits are read, and 2^63 and all ones look negative
  // if the count is signed.
  for (u64 c : {127ull, 128ull, 200ull, 255ull, 256ull, 1ull << 32, (1ull << 32) + 1, 1ull << 63, ~0ull})
    counts.push_back(c);
  operands gen(1063);
  for (const row_t& r : shifts) {
    unsigned failures = 0;
    for (u64 c : counts) {
      state_t s = gen.random_state(false);
      // Just the low qword is replaced. The high qword stays random and must have no influence on
      // the count.
      std::memcpy(s.xmm[2], &c, 8);
      // Copies all 16 bytes, so the memory form sees the same count and the same random upper half
      // as the register form.
      std::memcpy(s.mem, s.xmm[2], 16);
      for (const auto& f : {encode(r.op, modrm_reg(1, 2), -1), encode(r.op, modrm_mem(1), -1)}) {
        const std::string d = diff_once(r.name, f, s);
        // Counts each difference but prints the first three; unlike in check_rows, the remaining
        // counts still run.
        if (!d.empty() && failures++ < 3) ADD_FAILURE() << d << " (count " << c << ")";
      }
    }
  }
}

TEST_F(SseIntDiff, ShiftsByImmediateAgreeForEveryCount) {
  // These shifts share three opcodes, and ext, placed in the reg field of ModRM, tells them apart:
  // 0x71 with 2 is psrlw, with 4 psraw and with 6 psllw.
  struct imm_shift_t {
    const char* name;
    u8 opcode, ext;
  };
  // psrldq and pslldq move the whole register by bytes, not bits, so their results become zero
  // from 16 on, where the qword shifts last until 64.
  const imm_shift_t shifts[] = {
      {"psrlw", 0x71, 2}, {"psraw", 0x71, 4}, {"psllw", 0x71, 6},  {"psrld", 0x72, 2}, {"psrad", 0x72, 4},
      {"pslld", 0x72, 6}, {"psrlq", 0x73, 2}, {"psrldq", 0x73, 3}, {"psllq", 0x73, 6}, {"pslldq", 0x73, 7}};
  operands gen(1064);
  for (const imm_shift_t& r : shifts) {
    unsigned failures = 0;
    for (unsigned imm = 0; imm < 256; imm++) {
      const state_t s = gen.random_state(false);
      // With the reg field taken by the extension, the rm field names the one operand, and xmm3 is
      // both source and destination.
      const std::vector<u8> insn = {0x66, 0x0F, r.opcode, modrm_reg(r.ext, 3), u8(imm)};
      const std::string d = diff_once(r.name, insn, s);
      if (!d.empty() && failures++ < 3) ADD_FAILURE() << d << " (imm " << imm << ")";
    }
  }
}

// The element moves between XMM registers, general registers and memory, over every
// immediate (the index masks take the low bits), from EAX/ECX and into EDX/[EBX].
TEST_F(SseIntDiff, InsertsAndExtractsAgreeForEveryImmediate) {
  // Which ModRM field holds the XMM register depends on the opcode: the 0F 3A extracts put it in
  // reg with the target in rm, while pextrw C5 has the general register in reg. The insertps self
  // row reads its element from the register it also zeroes and overwrites, and its memory row
  // loads one dword whatever the source index in bits 6-7 says.
  const row_t rows[] = {
      {"pextrb r", {0x66, 0x0F, 0x3A, 0x14, modrm_reg(1, EDX)}, SWEEP_IMM},
      {"pextrb m", {0x66, 0x0F, 0x3A, 0x14, modrm_mem(1)}, SWEEP_IMM},
      {"pextrw r", {0x66, 0x0F, 0x3A, 0x15, modrm_reg(1, EDX)}, SWEEP_IMM},
      {"pextrw m", {0x66, 0x0F, 0x3A, 0x15, modrm_mem(1)}, SWEEP_IMM},
      {"pextrw (C5)", {0x66, 0x0F, 0xC5, modrm_reg(EDX, 1)}, SWEEP_IMM},
      {"pextrd r", {0x66, 0x0F, 0x3A, 0x16, modrm_reg(1, EDX)}, SWEEP_IMM},
      {"pextrd m", {0x66, 0x0F, 0x3A, 0x16, modrm_mem(1)}, SWEEP_IMM},
      {"extractps r", {0x66, 0x0F, 0x3A, 0x17, modrm_reg(1, EDX)}, SWEEP_IMM},
      {"extractps m", {0x66, 0x0F, 0x3A, 0x17, modrm_mem(1)}, SWEEP_IMM},
      {"pinsrb r", {0x66, 0x0F, 0x3A, 0x20, modrm_reg(1, ECX)}, SWEEP_IMM},
      {"pinsrb m", {0x66, 0x0F, 0x3A, 0x20, modrm_mem(1)}, SWEEP_IMM},
      {"pinsrw r", {0x66, 0x0F, 0xC4, modrm_reg(1, ECX)}, SWEEP_IMM},
      {"pinsrw m", {0x66, 0x0F, 0xC4, modrm_mem(1)}, SWEEP_IMM},
      {"pinsrd r", {0x66, 0x0F, 0x3A, 0x22, modrm_reg(1, ECX)}, SWEEP_IMM},
      {"pinsrd m", {0x66, 0x0F, 0x3A, 0x22, modrm_mem(1)}, SWEEP_IMM},
      {"insertps r", {0x66, 0x0F, 0x3A, 0x21, modrm_reg(1, 2)}, SWEEP_IMM},
      {"insertps self", {0x66, 0x0F, 0x3A, 0x21, modrm_reg(1, 1)}, SWEEP_IMM},
      {"insertps m", {0x66, 0x0F, 0x3A, 0x21, modrm_mem(1)}, SWEEP_IMM},
  };
  operands gen(1065);
  for (const row_t& r : rows) {
    unsigned failures = 0;
    // Sweeping past the largest index checks the masking: pextrb uses four bits, so immediate 0x13
    // must extract byte 3, as 0x03 does.
    for (unsigned imm = 0; imm < 256; imm++) {
      const state_t s = gen.random_state(false);
      std::vector<u8> insn = r.op;
      insn.push_back(u8(imm));
      const std::string d = diff_once(r.name, insn, s);
      if (!d.empty() && failures++ < 3) ADD_FAILURE() << d << " (imm " << imm << ")";
    }
  }
}

// SSE4a's bit fields, with the field inside the qword (longer fields are cut at bit 63 by
// this system's rule; the host leaves them undefined). The upper qword of the destination
// is undefined as well (this host clears it); here it keeps its value.
TEST_F(SseIntDiff, Sse4aBitFieldsAgreeWithTheHost) {
  // The host needs this extension besides what the fixture asks for, so the test makes its own
  // check.
  if (!host_has_sse4a()) GTEST_SKIP() << "this host lacks SSE4a";
  operands gen(1066);
  // Never reset in the loops, so the limit of five reports holds for the whole test and not for
  // each instruction.
  unsigned failures = 0;
  // A length of 0 means 64 bits.
  for (unsigned length = 0; length < 64; length++) {
    // The condition keeps index + length within 64, so length 0 runs with index 0 alone and length
    // 8 reaches at most index 56. The step is a random 1 to 5, which thins out the pairs; index 0
    // is tried for each length.
    for (unsigned index = 0; index + (length ? length : 64) <= 64; index += 1 + unsigned(gen.next() % 5)) {
      state_t s = gen.random_state(false);
      // The length goes in bits 0-5 and the index in bits 8-13. The bits outside 0x3F3F are
      // random, since the instructions must ignore them.
      const u64 control = length | (index << 8) | (gen.next() & ~u64(0x3F3F));
      std::memcpy(s.xmm[2], &control, 8);      // EXTRQ xmm1, xmm2
      // INSERTQ takes its control from the upper qword of the source and its data from the lower
      // one, so the lower half of xmm3 stays random.
      std::memcpy(s.xmm[3] + 8, &control, 8);  // INSERTQ xmm1, xmm3
      // The immediate forms take two bytes, length first and then index. EXTRQ with immediates has
      // its register in rm and an extension of 0 in reg, whereas INSERTQ has the destination in
      // reg and the source in rm.
      const std::vector<u8> insns[] = {
          {0x66, 0x0F, 0x78, modrm_reg(0, 1), u8(length), u8(index)},  // EXTRQ
          {0x66, 0x0F, 0x79, modrm_reg(1, 2)},
          {0xF2, 0x0F, 0x78, modrm_reg(1, 3), u8(length), u8(index)},  // INSERTQ
          {0xF2, 0x0F, 0x79, modrm_reg(1, 3)},
      };
      for (const auto& insn : insns) {
        outcome_t host, emu;
        // Without a host result there is nothing to compare, so a failure here ends the whole test
        // and not just this instruction.
        ASSERT_TRUE(run_host(insn, s, &host));
        run_emulated(insn, s, &emu);
        // Overwrites the upper qword of the host's result with the input's, which the emulator is
        // expected to keep. This patch between run and comparison is why the two sides are run
        // separately here and not through diff_once.
        std::memcpy(host.s.xmm[1] + 8, s.xmm[1] + 8, 8);
        // 0x8D5 is the set of arithmetic flags CF, PF, AF, ZF, SF and OF.
        const std::string d = compare(host, emu, 8, false, 0x8D5);
        if (!d.empty() && failures++ < 5)
          ADD_FAILURE() << d << " (length " << length << " index " << index << ", " << std::hex
                        << int(insn[0]) << " 0F " << int(insn[2]) << ")";
      }
    }
  }
}

}  // namespace
