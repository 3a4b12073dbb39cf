// The VEX shifts, shuffles, blends, absolute values, broadcasts, 256-bit extensions,
// VPALIGNR and the cross-lane permutes of kelvodbg against this host: every row in its
// register forms (distinct registers and the destination as a source) and its memory
// form at an odd address, in each vector length it has; the rows with an immediate sweep
// all 256 values, the shifts their counts through the element width and far beyond. Then
// what the host cannot show without faulting: the #UD of the encodings that do not exist
// and of the AVX2 forms on a processor with AVX alone.
#include <cpuid.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "tests/cpu/test_board.h"
#include "tests/cpu_simd/fp_diff.h"
#include "tests/cpu_simd/simd_diff.h"

namespace {

using namespace fp_diff;

class VexShuffleDiff : public VexDiff {
 protected:
  void SetUp() override { require_host(host_has_avx2(), "AVX2"); }
};

// The operand layouts: dst, VEX.vvvv, ModRM.rm (THREE); dst, ModRM.rm with VEX.vvvv
// 1111 (TWO); the shifts by an immediate, which write VEX.vvvv from ModRM.rm with
// ModRM.reg as the opcode extension (VVVV_DST).
enum layout_t { THREE, TWO, VVVV_DST };
// What the row's counts are: none, one count in the low qword of the second source, or a
// count per element of that width.
enum count_t { NO_COUNT, QWORD_COUNT, DWORD_COUNTS, QWORD_COUNTS };
enum : unsigned { L128 = 1, L256 = 2, BOTH = 3 };

struct row_t {
  const char* name;
  unsigned map, pp;
  u8 op;
  layout_t layout;
  bool imm;
  unsigned lengths = BOTH;
  count_t count = NO_COUNT;
  bool w = false;
  u8 ext = 0;       // ModRM.reg of VVVV_DST
  bool mem = true;  // has a memory form
  bool reg = true;  // has a register form
};

const std::vector<row_t>& rows() {
  static const std::vector<row_t> r = {
      // shifts by the low qword of a register or memory count
      {"vpsrlw", 1, 1, 0xD1, THREE, false, BOTH, QWORD_COUNT},
      {"vpsrld", 1, 1, 0xD2, THREE, false, BOTH, QWORD_COUNT},
      {"vpsrlq", 1, 1, 0xD3, THREE, false, BOTH, QWORD_COUNT},
      {"vpsraw", 1, 1, 0xE1, THREE, false, BOTH, QWORD_COUNT},
      {"vpsrad", 1, 1, 0xE2, THREE, false, BOTH, QWORD_COUNT},
      {"vpsllw", 1, 1, 0xF1, THREE, false, BOTH, QWORD_COUNT},
      {"vpslld", 1, 1, 0xF2, THREE, false, BOTH, QWORD_COUNT},
      {"vpsllq", 1, 1, 0xF3, THREE, false, BOTH, QWORD_COUNT},
      // shifts by an immediate, and the byte shifts of each lane
      {"vpsrlw imm", 1, 1, 0x71, VVVV_DST, true, BOTH, NO_COUNT, false, 2, false},
      {"vpsraw imm", 1, 1, 0x71, VVVV_DST, true, BOTH, NO_COUNT, false, 4, false},
      {"vpsllw imm", 1, 1, 0x71, VVVV_DST, true, BOTH, NO_COUNT, false, 6, false},
      {"vpsrld imm", 1, 1, 0x72, VVVV_DST, true, BOTH, NO_COUNT, false, 2, false},
      {"vpsrad imm", 1, 1, 0x72, VVVV_DST, true, BOTH, NO_COUNT, false, 4, false},
      {"vpslld imm", 1, 1, 0x72, VVVV_DST, true, BOTH, NO_COUNT, false, 6, false},
      {"vpsrlq imm", 1, 1, 0x73, VVVV_DST, true, BOTH, NO_COUNT, false, 2, false},
      {"vpsrldq", 1, 1, 0x73, VVVV_DST, true, BOTH, NO_COUNT, false, 3, false},
      {"vpsllq imm", 1, 1, 0x73, VVVV_DST, true, BOTH, NO_COUNT, false, 6, false},
      {"vpslldq", 1, 1, 0x73, VVVV_DST, true, BOTH, NO_COUNT, false, 7, false},
      // shifts by a count per element
      {"vpsrlvd", 2, 1, 0x45, THREE, false, BOTH, DWORD_COUNTS},
      {"vpsrlvq", 2, 1, 0x45, THREE, false, BOTH, QWORD_COUNTS, true},
      {"vpsravd", 2, 1, 0x46, THREE, false, BOTH, DWORD_COUNTS},
      {"vpsllvd", 2, 1, 0x47, THREE, false, BOTH, DWORD_COUNTS},
      {"vpsllvq", 2, 1, 0x47, THREE, false, BOTH, QWORD_COUNTS, true},
      // absolute values, shuffles, sums of differences, blends
      {"vpabsb", 2, 1, 0x1C, TWO, false},
      {"vpabsw", 2, 1, 0x1D, TWO, false},
      {"vpabsd", 2, 1, 0x1E, TWO, false},
      {"vpshufhw", 1, 2, 0x70, TWO, true},
      {"vpshuflw", 1, 3, 0x70, TWO, true},
      {"vpshufb", 2, 1, 0x00, THREE, false},
      {"vmpsadbw", 3, 1, 0x42, THREE, true},
      {"vpblendw", 3, 1, 0x0E, THREE, true},
      {"vpalignr", 3, 1, 0x0F, THREE, true},
      // broadcasts (the register forms of the floating-point ones are AVX2's)
      {"vpbroadcastb", 2, 1, 0x78, TWO, false},
      {"vpbroadcastw", 2, 1, 0x79, TWO, false},
      {"vpbroadcastd", 2, 1, 0x58, TWO, false},
      {"vpbroadcastq", 2, 1, 0x59, TWO, false},
      {"vbroadcastss", 2, 1, 0x18, TWO, false},
      {"vbroadcastsd", 2, 1, 0x19, TWO, false, L256},
      // sign and zero extensions to 256 bits
      {"vpmovsxbw", 2, 1, 0x20, TWO, false, L256},
      {"vpmovsxbd", 2, 1, 0x21, TWO, false, L256},
      {"vpmovsxbq", 2, 1, 0x22, TWO, false, L256},
      {"vpmovsxwd", 2, 1, 0x23, TWO, false, L256},
      {"vpmovsxwq", 2, 1, 0x24, TWO, false, L256},
      {"vpmovsxdq", 2, 1, 0x25, TWO, false, L256},
      {"vpmovzxbw", 2, 1, 0x30, TWO, false, L256},
      {"vpmovzxbd", 2, 1, 0x31, TWO, false, L256},
      {"vpmovzxbq", 2, 1, 0x32, TWO, false, L256},
      {"vpmovzxwd", 2, 1, 0x33, TWO, false, L256},
      {"vpmovzxwq", 2, 1, 0x34, TWO, false, L256},
      {"vpmovzxdq", 2, 1, 0x35, TWO, false, L256},
      // permutes across the lanes
      {"vpermd", 2, 1, 0x36, THREE, false, L256},
      {"vpermps", 2, 1, 0x16, THREE, false, L256},
      {"vpermq", 3, 1, 0x00, TWO, true, L256, NO_COUNT, true},
      {"vpermpd", 3, 1, 0x01, TWO, true, L256, NO_COUNT, true},
      // the AVX2 lane moves that share the AVX handlers
      {"vperm2i128", 3, 1, 0x46, THREE, true, L256},
      {"vinserti128", 3, 1, 0x38, THREE, true, L256},
      {"vextracti128", 3, 1, 0x39, TWO, true, L256},
      {"vbroadcasti128", 2, 1, 0x5A, TWO, false, L256, NO_COUNT, false, 0, true, false},
  };
  return r;
}

// Random vectors with the elements that matter to these instructions: the sign edges
// 0x80.. and 0x7F.., all ones, zero and small values, per byte, word, dword or qword.
void fill_vector(std::mt19937_64& rng, u8* v, unsigned bytes) {
  static const u64 edges[] = {0,
                              ~0ull,
                              0x8000000000000000ull,
                              0x7FFFFFFFFFFFFFFFull,
                              1,
                              0x8080808080808080ull,
                              0x7F7F7F7F7F7F7F7Full,
                              0x8000800080008000ull,
                              0x8000000080000000ull};
  for (unsigned b = 0; b < bytes; b += 8) {
    u64 x = rng();
    if (rng() % 4 == 0) x = edges[rng() % (sizeof edges / sizeof edges[0])];
    std::memcpy(v + b, &x, 8);
  }
}

state_t random_state(std::mt19937_64& rng) {
  state_t s;
  std::memset(&s, 0, sizeof s);
  for (unsigned r = 0; r < 16; r++) fill_vector(rng, s.ymm[r], 32);
  for (unsigned r = 0; r < 16; r++) s.gpr[r] = (r == 3 || r == 4 || r == 5) ? 0 : rng();
  fill_vector(rng, s.mem, kMemSize);
  s.flags = rng() & 0x8D5;
  s.mxcsr = 0x1F80;
  return s;
}

// The counts worth trying: every one through the widest element, the limits, and the
// large ones (bit 32 alone makes a qword count large).
u64 pick_count(unsigned n) {
  static const u64 large[] = {127,        128,        200,  255, 256, 1ull << 32, (1ull << 32) + 1,
                              1ull << 40, 1ull << 63, ~0ull};
  if (n < 67) return n;
  return large[(n - 67) % (sizeof large / sizeof large[0])];
}

// The second source's counts, in the register and at the memory operand.
void place_counts(std::mt19937_64& rng, count_t kind, unsigned n, state_t* s, unsigned count_reg,
                  unsigned mem_offset) {
  if (kind == NO_COUNT) return;
  u8 v[32];
  if (kind == QWORD_COUNT) {
    fill_vector(rng, v, 32);
    const u64 c = pick_count(n);
    std::memcpy(v, &c, 8);
  } else {
    const bool dw = kind == DWORD_COUNTS;
    for (unsigned k = 0; k < 32; k += dw ? 4 : 8) {
      u64 c = rng() % 4 ? rng() % (dw ? 36 : 68) : pick_count(67 + unsigned(rng() % 10));
      if (rng() % 8 == 0) c = dw ? 0xFFFFFFFFu : (0x100000000ull | (rng() % 64));  // upper dword set
      std::memcpy(v + k, &c, dw ? 4 : 8);
    }
  }
  std::memcpy(s->ymm[count_reg], v, 32);
  std::memcpy(s->mem + mem_offset, v, 32);
}

// One encoding of a row: `form` 0 distinct registers (xmm1 := xmm3 op xmm2), 1 every
// operand xmm1, 2 the memory operand [ebx+1].
std::vector<u8> encode(const row_t& r, bool l256, unsigned form, int imm) {
  const unsigned vvvv = r.layout == TWO ? 0 : r.layout == VVVV_DST ? 1 : (form == 1 ? 1 : 3);
  std::vector<u8> b = vex(r.map, r.pp, vvvv, l256, r.w);
  b.push_back(r.op);
  const unsigned reg = r.layout == VVVV_DST ? r.ext : 1;
  const unsigned rm = form == 1 ? 1 : 2;
  if (form == 2) {
    b.push_back(u8(0x43 | (reg << 3)));  // [ebx + disp8]
    b.push_back(1);
  } else {
    b.push_back(u8(0xC0 | (reg << 3) | rm));
  }
  if (imm >= 0) b.push_back(u8(imm));
  return b;
}

TEST_F(VexShuffleDiff, EveryRowAgreesWithTheHostInBothLengths) {
  std::mt19937_64 rng(11302);
  for (const row_t& r : rows()) {
    unsigned failures = 0;
    for (unsigned l = 0; l < 2; l++) {
      if (!(r.lengths & (1u << l))) continue;
      // An immediate row: all 256 values, a few states each; the count rows: every count.
      const unsigned runs = r.imm ? 256 * 3 : r.count == QWORD_COUNT ? 77 * 2 : 160;
      for (unsigned n = 0; n < runs && failures < 3; n++) {
        const int imm = r.imm ? int(n % 256) : -1;
        state_t s = random_state(rng);
        place_counts(rng, r.count, n % 77, &s, 2, 1);
        if (r.count == NO_COUNT) std::memcpy(s.mem + 1, s.ymm[2], 32);
        for (unsigned form = 0; form < 3; form++) {
          if ((form == 2 && !r.mem) || (form < 2 && !r.reg)) continue;
          const std::string d =
              diff_once(std::string(r.name) + (l ? " ymm" : " xmm") + " form " + std::to_string(form),
                        encode(r, l, form, imm), s);
          if (!d.empty() && failures++ < 3) ADD_FAILURE() << d << " (imm " << imm << ")";
        }
      }
    }
  }
}

// The same handlers with registers 8-15 in 64-bit mode (VEX.R, VEX.B and the fourth bit
// of VEX.vvvv), so that each operand field reaches its register.
TEST_F(VexShuffleDiff, HighRegistersAgreeInLongMode) {
#if KV_SUPPORT_X86_64
  // C4 [~R ~X ~B mmmmm] [W ~vvvv L pp]
  auto vex3 = [](unsigned map, unsigned pp, unsigned reg, unsigned vvvv, unsigned rm, bool l256, bool w) {
    return std::vector<u8>{0xC4, u8(((reg & 8) ? 0 : 0x80) | 0x40 | ((rm & 8) ? 0 : 0x20) | map),
                           u8((w ? 0x80 : 0) | ((~vvvv & 15) << 3) | (l256 ? 4 : 0) | pp)};
  };
  struct case_t {
    const char* name;
    unsigned map, pp;
    u8 op;
    unsigned reg, vvvv, rm;
    bool imm, w;
  };
  const case_t cases[] = {
      {"vpsrlw ymm11, ymm9, xmm14", 1, 1, 0xD1, 11, 9, 14, false, false},
      {"vpsraw ymm12 := ymm15 >> imm", 1, 1, 0x71, 4, 12, 15, true, false},
      {"vpslldq ymm8 := ymm10 << imm", 1, 1, 0x73, 7, 8, 10, true, false},
      {"vpsravd ymm13, ymm2, ymm10", 2, 1, 0x46, 13, 2, 10, false, false},
      {"vpshufb ymm9, ymm12, ymm10", 2, 1, 0x00, 9, 12, 10, false, false},
      {"vpshufhw ymm14, ymm11", 1, 2, 0x70, 14, 0, 11, true, false},
      {"vpalignr ymm10, ymm11, ymm12", 3, 1, 0x0F, 10, 11, 12, true, false},
      {"vmpsadbw ymm15, ymm8, ymm1", 3, 1, 0x42, 15, 8, 1, true, false},
      {"vpbroadcastw ymm8, xmm13", 2, 1, 0x79, 8, 0, 13, false, false},
      {"vpmovsxwd ymm12, xmm9", 2, 1, 0x23, 12, 0, 9, false, false},
      {"vpermd ymm9, ymm14, ymm15", 2, 1, 0x36, 9, 14, 15, false, false},
      {"vpermq ymm13, ymm9", 3, 1, 0x00, 13, 0, 9, true, true},
  };
  std::mt19937_64 rng(11303);
  options_t opt;
  opt.long_mode = true;
  opt.regs = 16;
  opt.wide = true;
  for (const case_t& c : cases) {
    unsigned failures = 0;
    for (unsigned n = 0; n < 256 && failures < 3; n++) {
      std::vector<u8> insn = vex3(c.map, c.pp, c.reg, c.vvvv, c.rm, true, c.w);
      insn.push_back(c.op);
      insn.push_back(u8(0xC0 | ((c.reg & 7) << 3) | (c.rm & 7)));
      if (c.imm) insn.push_back(u8(n));
      state_t s = random_state(rng);
      if (c.op == 0xD1) place_counts(rng, QWORD_COUNT, n % 77, &s, 14, 0);
      if (c.op == 0x46) place_counts(rng, DWORD_COUNTS, n, &s, 10, 0);
      const std::string d = diff_once(c.name, insn, s, opt);
      if (!d.empty() && failures++ < 3) ADD_FAILURE() << d;
    }
  }
#endif
}

#if KV_SUPPORT_VEX_XOP
class VexShuffleEmulator : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu = simd_diff::emulator_cpu(false);
    cpu->CR4 |= KV_CR4_OSFXSR | KV_CR4_OSXSAVE | KV_CR4_OSXMMEXCPT;
    cpu->XCR0 = 7;
    cpu->recompute_sse_gate();
    cpu->recompute_avx_gate();
    cpu->gen_reg[3] = 0x40000;
    for (unsigned r = 0; r < 8; r++) std::memset(cpu->vmm[r].bytes, 0x5A + r, 32);
  }
  void TearDown() override { simd_diff::release_emulator(); }
  int run(const std::vector<u8>& insn) { return simd_diff::execute_one(cpu, insn, false); }
  kv_processor_c* cpu = nullptr;
};

// A shift by an immediate has no memory form, in either length: #UD before any read, so
// an address beyond the segment limit raises #UD, not #GP.
TEST_F(VexShuffleEmulator, ShiftsByAnImmediateWithAMemoryOperandAreUndefined) {
  const u8 groups[][2] = {{0x71, 2}, {0x71, 4}, {0x71, 6}, {0x72, 2}, {0x72, 4},
                          {0x72, 6}, {0x73, 2}, {0x73, 3}, {0x73, 6}, {0x73, 7}};
  cpu->sregs[KV_SEG_REG_DS].cache.u.segment.limit_scaled = 0x3FFFF;
  for (bool l256 : {false, true})
    for (const auto& g : groups) {
      std::vector<u8> insn = vex(1, 1, 1, l256, false);
      insn.insert(insn.end(), {g[0], u8(0x03 | (g[1] << 3)), 3});  // [ebx], imm 3
      EXPECT_EQ(run(insn), 6) << "opcode " << int(g[0]) << " /" << int(g[1]) << " L" << l256;
      EXPECT_EQ(cpu->vmm[1].bytes[0], 0x5B);
    }
  cpu->sregs[KV_SEG_REG_DS].cache.u.segment.limit_scaled = 0xFFFFFFFFu;
}

// The permutes across lanes and VBROADCASTSD exist only as VEX.256 forms, the variable
// dword shifts and the broadcasts only with VEX.W0, VPERMQ and VPERMPD only with W1.
TEST_F(VexShuffleEmulator, EncodingsWithoutAnInstructionAreUndefined) {
  struct case_t {
    const char* name;
    unsigned map;
    u8 op;
    bool l256, w, imm;
  };
  const case_t cases[] = {
      {"vpermd xmm", 2, 0x36, false, false, false},     {"vpermps xmm", 2, 0x16, false, false, false},
      {"vpermq xmm", 3, 0x00, false, true, true},       {"vpermpd xmm", 3, 0x01, false, true, true},
      {"vpermq W0", 3, 0x00, true, false, true},        {"vbroadcastsd xmm", 2, 0x19, false, false, false},
      {"vpsravd W1", 2, 0x46, true, true, false},       {"vpbroadcastd W1", 2, 0x58, true, true, false},
      {"vpbroadcastb W1", 2, 0x78, false, true, false}, {"vbroadcastss W1", 2, 0x18, true, true, false},
  };
  for (const case_t& c : cases) {
    const bool two = c.op != 0x36 && c.op != 0x16 && c.op != 0x46;
    std::vector<u8> insn = vex(c.map, 1, two ? 0 : 3, c.l256, c.w);
    insn.push_back(c.op);
    insn.push_back(0xCA);
    if (c.imm) insn.push_back(0x1B);
    EXPECT_EQ(run(insn), 6) << c.name;
    EXPECT_EQ(cpu->vmm[1].bytes[0], 0x5B) << c.name;
  }
}

// A memory operand is read at its own width, whatever the vector length: a broadcast its
// element, an extension the narrow elements, a shift count 16 bytes even with VEX.256. An
// operand that ends at the segment limit completes; one byte further it faults, and the
// destination stays as it was.
TEST_F(VexShuffleEmulator, MemoryOperandsAreReadAtTheirOwnWidth) {
  struct case_t {
    const char* name;
    unsigned map;
    u8 op;
    unsigned vvvv, size;
  };
  const case_t cases[] = {
      {"vpbroadcastb", 2, 0x78, 0, 1},      {"vpbroadcastw", 2, 0x79, 0, 2},
      {"vpbroadcastd", 2, 0x58, 0, 4},      {"vpbroadcastq", 2, 0x59, 0, 8},
      {"vbroadcastss", 2, 0x18, 0, 4},      {"vbroadcastsd", 2, 0x19, 0, 8},
      {"vpmovsxbq", 2, 0x22, 0, 4},         {"vpmovzxwq", 2, 0x34, 0, 8},
      {"vpmovsxbw", 2, 0x20, 0, 16},        {"vpsrlw ymm count", 1, 0xD1, 3, 16},
      {"vpslld ymm count", 1, 0xF2, 3, 16},
  };
  const u8 pattern[16] = {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8,
                          0x01, 0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78};
  for (const case_t& c : cases) {
    cpu->gen_reg[3] = 0x40000;
    test_board::guest_write(0x40000, pattern, 16);
    cpu->sregs[KV_SEG_REG_DS].cache.u.segment.limit_scaled = 0x40000 + c.size - 1;
    std::vector<u8> insn = vex(c.map, 1, c.vvvv, true, false);
    insn.insert(insn.end(), {c.op, 0x0B});  // ymm1, [ebx]
    ASSERT_EQ(run(insn), -1) << c.name;
    if (c.map == 2 && c.op < 0x20) {
      for (unsigned b = 0; b < 32; b++) EXPECT_EQ(cpu->vmm[1].bytes[b], pattern[b % c.size]) << c.name;
    }
    cpu->gen_reg[3] = 0x40001;
    std::memset(cpu->vmm[1].bytes, 0x5B, 32);
    EXPECT_EQ(run(insn), 13) << c.name;
    EXPECT_EQ(cpu->vmm[1].bytes[0], 0x5B) << c.name << ": a fault leaves the destination";
  }
  cpu->sregs[KV_SEG_REG_DS].cache.u.segment.limit_scaled = 0xFFFFFFFFu;
}

// A processor with AVX but not AVX2 has the VEX.128 shifts, shuffles and VPALIGNR and the
// broadcasts of a float from memory; the same broadcasts from a register, the VEX.256
// integer forms, the variable shifts and the other broadcasts are #UD there.
TEST_F(VexShuffleEmulator, AvxWithoutAvx2LeavesTheAvx2FormsUndefined) {
  std::vector<opcode_handler_entry_t> saved(opcode_handler_table, opcode_handler_table + KV_IA_COUNT);
  cpu->isa_extension_mask &= ~(u64(1) << KV_ISA_AVX2);
  cpu->init_FetchDecodeTables();
  struct case_t {
    const char* name;
    std::vector<u8> insn;
    int vector;
  };
  auto with = [](std::vector<u8> p, std::initializer_list<u8> rest) {
    p.insert(p.end(), rest);
    return p;
  };
  const case_t cases[] = {
      {"vbroadcastss ymm1, [ebx]", with(vex(2, 1, 0, true), {0x18, 0x0B}), -1},
      {"vbroadcastss ymm1, xmm2", with(vex(2, 1, 0, true), {0x18, 0xCA}), 6},
      {"vbroadcastsd ymm1, [ebx]", with(vex(2, 1, 0, true), {0x19, 0x0B}), -1},
      {"vbroadcastsd ymm1, xmm2", with(vex(2, 1, 0, true), {0x19, 0xCA}), 6},
      {"vpbroadcastb xmm1, xmm2", with(vex(2, 1, 0, false), {0x78, 0xCA}), 6},
      {"vpsrlw xmm1, xmm3, xmm2", with(vex(1, 1, 3, false), {0xD1, 0xCA}), -1},
      {"vpsrlw ymm1, ymm3, xmm2", with(vex(1, 1, 3, true), {0xD1, 0xCA}), 6},
      {"vpsrldq xmm1, xmm2, 3", with(vex(1, 1, 1, false), {0x73, 0xDA, 3}), -1},
      {"vpsrldq ymm1, ymm2, 3", with(vex(1, 1, 1, true), {0x73, 0xDA, 3}), 6},
      {"vpalignr xmm1, xmm3, xmm2, 5", with(vex(3, 1, 3, false), {0x0F, 0xCA, 5}), -1},
      {"vpalignr ymm1, ymm3, ymm2, 5", with(vex(3, 1, 3, true), {0x0F, 0xCA, 5}), 6},
      {"vpshufb ymm1, ymm3, ymm2", with(vex(2, 1, 3, true), {0x00, 0xCA}), 6},
      {"vpsllvd xmm1, xmm3, xmm2", with(vex(2, 1, 3, false), {0x47, 0xCA}), 6},
      {"vpmovzxbw ymm1, xmm2", with(vex(2, 1, 0, true), {0x30, 0xCA}), 6},
  };
  for (const case_t& c : cases) EXPECT_EQ(run(c.insn), c.vector) << c.name;
  std::copy(saved.begin(), saved.end(), opcode_handler_table);
}
#endif

}  // namespace
