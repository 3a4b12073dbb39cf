// The SSE and AVX floating-point instructions against this host, bit for bit in the
// destination, MXCSR and EFLAGS: TestFloat-style operand tables (zeros, denormal extremes,
// the normal range's ends, one ulp around overflow, underflow and rounding ties,
// infinities, quiet and signalling NaNs with payloads, integer range edges) under every
// rounding mode with DAZ and FTZ on and off, all exceptions masked, and then with all of
// them unmasked, where a fault must leave the destination alone and MXCSR as the host's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "cpu/simd_fp.h"
#include "tests/cpu_simd/fp_diff.h"

namespace {

using namespace fp_diff;

// Values are kept as bit patterns because a signalling NaN carried as a float could be quieted on
// the way. Neighbours matter: 0x4EFFFFFF is the last single below 2^31, 0x4F000000 is 2^31 itself,
// and 0xCF000001 is one ulp beyond -2^31. 0x33800000 is 2^-24, half an ulp of 1.0, so adding it to
// 0x3F800000 makes a rounding tie.
const u32 kSingles[] = {
    0x00000000, 0x80000000, 0x00000001, 0x80000001, 0x007FFFFF, 0x807FFFFF, 0x00800000, 0x80800000,
    0x00800001, 0x7F7FFFFF, 0xFF7FFFFF, 0x7F7FFFFE, 0x7F000000, 0x3F800000, 0xBF800000, 0x3F800001,
    0x3F7FFFFF, 0x3FC00000, 0x40400000, 0x3F000000, 0x40200000, 0xC0200000, 0x4B000000, 0x4B7FFFFF,
    0x4EFFFFFF, 0x4F000000, 0xCF000000, 0xCF000001, 0x5F000000, 0xDF000000, 0x33800000, 0x0C000000,
    0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000, 0x7FC12345, 0x7F800001, 0xFFA00001, 0x7FBFFFFF,
    0x00400000, 0x1F800000, 0x5F800000, 0x3EAAAAAB, 0x40490FDB, 0xC0490FDB, 0x34000000, 0x3F800002,
};
// Several entries exist for narrowing. 0x47EFFFFFE0000000 is the largest finite single and
// 0x47EFFFFFF0000000 lies halfway from it to 2^128, so it becomes infinity under round-to-nearest;
// 0x36A0000000000000 is 2^-149, the smallest denormal single. For integers, 0x41DFFFFFFFE00000 is
// 2^31 - 0.5, which truncates into range but rounds to nearest out of it, and 0xC1E00000001FFFFF
// still truncates to -2^31.
const u64 kDoubles[] = {
    0x0000000000000000, 0x8000000000000000, 0x0000000000000001, 0x8000000000000001, 0x000FFFFFFFFFFFFF,
    0x800FFFFFFFFFFFFF, 0x0010000000000000, 0x8010000000000000, 0x7FEFFFFFFFFFFFFF, 0xFFEFFFFFFFFFFFFF,
    0x7FEFFFFFFFFFFFFE, 0x7FE0000000000000, 0x3FF0000000000000, 0xBFF0000000000000, 0x3FF0000000000001,
    0x3FEFFFFFFFFFFFFF, 0x3FF8000000000000, 0x4008000000000000, 0x3FE0000000000000, 0x4004000000000000,
    0xC004000000000000, 0x4330000000000000, 0x41DFFFFFFFC00000, 0x41E0000000000000, 0xC1E0000000000000,
    0xC1E0000000200000, 0x43E0000000000000, 0xC3E0000000000000, 0x47EFFFFFE0000000, 0x47EFFFFFF0000000,
    0x3810000000000000, 0x380FFFFFF0000000, 0x36A0000000000000, 0x7FF0000000000000, 0xFFF0000000000000,
    0x7FF8000000000000, 0xFFF8000000000000, 0x7FF8000000012345, 0x7FF0000000000001, 0xFFF4000000000001,
    0x0008000000000000, 0x3FD5555555555555, 0x400921FB54442D18, 0x3CA0000000000000, 0x3FF0000000000002,
    0x41DFFFFFFFE00000, 0xC1E00000001FFFFF, 0x0010000000000001,
};
// 16777217 is 2^24 + 1 and needs 25 significant bits, so its conversion to single is a tie between
// 16777216 and 16777218 that the rounding mode decides; 0x00FFFFFF still converts exactly.
const s32 kInts[] = {0,          1,          -1,       0x7FFFFFFF, int(0x80000000),
                     0x01000001, 0x00FFFFFF, 16777217, -16777217,  12345678};

// The MXCSR settings of the masked runs: four rounding modes, DAZ and FTZ.
std::vector<u32> masked_settings() {
  // 0x1F80 sets the six exception masks and leaves the sticky flags clear. The rounding control
  // sits in bits 13-14, DAZ in bit 6 and FTZ in bit 15, giving 4 x 4 = 16 settings; the last is
  // 0x1F80 | 0x6000 | 0x8040 = 0xFFC0.
  std::vector<u32> v;
  for (u32 rc = 0; rc < 4; rc++)
    for (u32 daz_ftz : {0u, 0x40u, 0x8000u, 0x8040u}) v.push_back(0x1F80 | (rc << 13) | daz_ftz);
  return v;
}
// With every exception unmasked, a few of the same.
const u32 kUnmasked[] = {0x0000, 0x2000, 0x4040, 0x6000 | 0x8000, 0x8040};

// The host's own execution is the reference for each row, so a host without the instructions skips
// the test. The check sits in the shared fixture and therefore holds for the legacy SSE tests too.
class FpDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!host_has_avx_f16c()) GTEST_SKIP() << "this host lacks AVX or F16C";
  }
  // gtest calls TearDown even when SetUp has skipped, so this also runs for a test that executed
  // no row.
  void TearDown() override { release_emulator(); }
};

// Selects the operand table and element size: PD fills 8-byte elements, PS and INT fill 4-byte
// ones. For a conversion the kind follows the source operand, so cvtpd2ps is PD and cvtdq2ps is
// INT.
enum kind_t { PS, PD, INT };

// A state whose registers are filled with table elements of the kind (and random
// integers in the general registers, for CVTSI2xx), the memory block likewise.
struct generator {
  // A single stream feeds operands, flags and immediates alike, so one more or one fewer draw
  // anywhere changes all the values that come after it.
  std::mt19937_64 rng;
  explicit generator(u64 seed) : rng(seed) {}
  // Seven draws in eight come from the table, so two special values often meet in one operation;
  // the eighth is raw random bits, which reach ordinary magnitudes the table lacks.
  u32 single() { return rng() % 8 == 0 ? u32(rng()) : kSingles[rng() % std::size(kSingles)]; }
  u64 dbl() { return rng() % 8 == 0 ? rng() : kDoubles[rng() % std::size(kDoubles)]; }
  // Writes whole elements until the offset reaches the size, so the byte count must be a multiple
  // of 8 for PD and of 4 otherwise, or the last copy would run past the end. A 32-byte register
  // takes four doubles or eight singles.
  void fill(u8* p, unsigned bytes, kind_t k) {
    for (unsigned o = 0; o < bytes;) {
      if (k == PD) {
        const u64 v = dbl();
        std::memcpy(p + o, &v, 8);
        o += 8;
      } else {
        const u32 v = k == PS
                          ? single()
                          : u32(kInts[rng() % std::size(kInts)] + (rng() % 4 == 0 ? int(rng() % 3) - 1 : 0));
        std::memcpy(p + o, &v, 4);
        o += 4;
      }
    }
  }
  state_t state(kind_t k, u32 mxcsr) {
    state_t s;
    // Clears padding and whatever the lines below do not set, so no leftover stack bytes can enter
    // a run.
    std::memset(&s, 0, sizeof s);
    for (unsigned r = 0; r < 16; r++) fill(s.ymm[r], 32, k);
    // Registers 3, 4 and 5 are EBX, ESP and EBP. EBX is the base of the memory form and ESP the
    // stack pointer, so they get 0 and no random value; the others get a sign-extended table
    // integer or 64 random bits, half the time each.
    for (unsigned r = 0; r < 16; r++)
      s.gpr[r] =
          (r == 4 || r == 5 || r == 3) ? 0 : (rng() % 2 ? u64(s64(kInts[rng() % std::size(kInts)])) : rng());
    fill(s.mem, kMemSize, k);
    // 0x8D5 covers CF, PF, AF, ZF, SF and OF. Random starting values show whether an instruction
    // that should leave the flags alone does so, while TF, IF and DF stay 0.
    s.flags = rng() & 0x8D5;
    s.mxcsr = mxcsr;
    return s;
  }
};

// An aggregate whose last member has a default, so rows that run in 32-bit mode can stop after
// four initialisers.
struct row_t {
  // Not owned: the string must outlive the row, which is why tests that compose names keep them in
  // a static vector.
  const char* name;
  std::vector<u8> op;  // everything before the ModRM byte
  kind_t kind;
  bool imm_sweep;     // an immediate byte follows: all predicates / rounding controls
  bool wide = false;  // a 64-bit mode row
};

// 0xCA is 11 001 010 in binary. The same byte serves rows with general registers: reg 1 is then
// ECX as the destination of cvtss2si, and rm 2 is EDX as the source of cvtsi2ss.
constexpr u8 kReg = 0xCA;  // ModRM xmm1, xmm2 (reg 1, rm 2)
// 0x0B is 00 001 011: mod 0 with rm 3 needs neither a SIB byte nor a displacement, so an immediate
// can follow the ModRM byte directly.
constexpr u8 kMem = 0x0B;  // ModRM xmm1, [ebx]

// Runs the row in its register and memory forms over every setting; reports the first
// few differences.
void run_rows(const std::vector<row_t>& rows, unsigned per_setting) {
  // The seed is fixed and the generator is made anew in each call, so one test's operands do not
  // depend on which tests ran before it. Inserting a row does change the operands of the rows
  // after it.
  generator gen(2801);
  const std::vector<u32> masked = masked_settings();
  for (const row_t& r : rows) {
    // Counted per row, so one broken instruction does not silence the reports of the next.
    unsigned failures = 0;
    options_t opt;
    opt.long_mode = r.wide;
    opt.wide = r.wide;
    // Registers 8-15 exist in 64-bit mode alone.
    opt.regs = r.wide ? 16 : 8;
    std::vector<u32> settings = masked;
    // The long-mode test board has no gate for #XM: its rows run masked.
    if (!r.wide) settings.insert(settings.end(), std::begin(kUnmasked), std::end(kUnmasked));
    for (u32 mx : settings)
      for (unsigned n = 0; n < per_setting; n++) {
        // Byte order is fixed by the encoding: prefixes and opcode, then ModRM, then the
        // immediate.
        std::vector<u8> insn = r.op;
        // One state in three uses the memory form: with 24 states per setting, 16 run on registers
        // and 8 on memory.
        insn.push_back(n % 3 == 2 ? kMem : kReg);
        // The immediate is drawn at random for each state, not counted through. A 32-bit row with
        // 24 states per setting gets 21 x 24 = 504 draws from the 256 values.
        if (r.imm_sweep) insn.push_back(u8(gen.rng() % 256));
        const state_t in = gen.state(r.kind, mx);
        const std::string d = diff_once(r.name, insn, in, opt);
        // The count rises only on a difference, because && stops at an empty string. After the
        // third report the row keeps running without printing.
        if (!d.empty() && failures++ < 3) {
          // The message shows the inputs as they were before the instruction, high qword first. It
          // covers the low 16 bytes: the upper halves of the ymm registers and register 3, the
          // first source of many VEX rows, are not printed.
          u64 a[2], b[2], m[2];
          std::memcpy(a, in.ymm[1], 16);
          std::memcpy(b, in.ymm[2], 16);
          std::memcpy(m, in.mem, 16);
          ADD_FAILURE() << d << std::hex << " (mxcsr " << mx << "; xmm1 " << a[1] << ":" << a[0] << " xmm2 "
                        << b[1] << ":" << b[0] << " mem " << m[1] << ":" << m[0] << ")";
        }
      }
  }
}

TEST_F(FpDiff, LegacyArithmeticAgreesWithTheHost) {
  std::vector<row_t> rows;
  const struct {
    const char* name;
    u8 op;
  } ops[] = {{"add", 0x58}, {"mul", 0x59}, {"sub", 0x5C}, {"min", 0x5D},
             {"div", 0x5E}, {"max", 0x5F}, {"sqrt", 0x51}};
  // The rows hold c_str() pointers into these strings, so the vector must neither die nor
  // reallocate while they are in use: short strings may live inside the string object, and moving
  // it would leave the pointers dangling. The 7 x 4 = 28 names fit in the 32 reserved.
  static std::vector<std::string> names;
  // The static vector survives a repeated run of the test in one process; clearing it keeps the
  // reserve sufficient.
  names.clear();
  names.reserve(32);
  for (const auto& o : ops) {
    // The mandatory prefix picks the type for one opcode: with 0x58, no prefix is addps, F3 addss,
    // 66 addpd and F2 addsd.
    const struct {
      const char* suffix;
      std::vector<u8> prefix;
      kind_t kind;
    } forms[] = {{"ps", {}, PS}, {"ss", {0xF3}, PS}, {"pd", {0x66}, PD}, {"sd", {0xF2}, PD}};
    for (const auto& f : forms) {
      names.push_back(std::string(o.name) + f.suffix);
      std::vector<u8> op = f.prefix;
      op.push_back(0x0F);
      op.push_back(o.op);
      rows.push_back({names.back().c_str(), op, f.kind, false});
    }
  }
  run_rows(rows, 24);
}

TEST_F(FpDiff, LegacyHorizontalCompareRoundAndDotAgreeWithTheHost) {
  // The immediates mean different things here. Legacy compares use the low three bits as
  // predicate; in the round rows bit 2 hands the choice back to MXCSR.RC, so the rounding setting
  // counts just for those values; the dot products take the high bits as the elements to multiply
  // and the low bits as the places to store the sum. The comis and ucomis rows deliver their
  // result in EFLAGS.
  const std::vector<row_t> rows = {
      {"haddps", {0xF2, 0x0F, 0x7C}, PS, false},
      {"hsubps", {0xF2, 0x0F, 0x7D}, PS, false},
      {"haddpd", {0x66, 0x0F, 0x7C}, PD, false},
      {"hsubpd", {0x66, 0x0F, 0x7D}, PD, false},
      {"addsubps", {0xF2, 0x0F, 0xD0}, PS, false},
      {"addsubpd", {0x66, 0x0F, 0xD0}, PD, false},
      {"cmpps", {0x0F, 0xC2}, PS, true},
      {"cmpss", {0xF3, 0x0F, 0xC2}, PS, true},
      {"cmppd", {0x66, 0x0F, 0xC2}, PD, true},
      {"cmpsd", {0xF2, 0x0F, 0xC2}, PD, true},
      {"comiss", {0x0F, 0x2F}, PS, false},
      {"ucomiss", {0x0F, 0x2E}, PS, false},
      {"comisd", {0x66, 0x0F, 0x2F}, PD, false},
      {"ucomisd", {0x66, 0x0F, 0x2E}, PD, false},
      {"roundps", {0x66, 0x0F, 0x3A, 0x08}, PS, true},
      {"roundpd", {0x66, 0x0F, 0x3A, 0x09}, PD, true},
      {"roundss", {0x66, 0x0F, 0x3A, 0x0A}, PS, true},
      {"roundsd", {0x66, 0x0F, 0x3A, 0x0B}, PD, true},
      {"dpps", {0x66, 0x0F, 0x3A, 0x40}, PS, true},
      {"dppd", {0x66, 0x0F, 0x3A, 0x41}, PD, true},
  };
  run_rows(rows, 24);
}

TEST_F(FpDiff, LegacyConversionsAgreeWithTheHost) {
  // Opcodes 2A, 2C and 2D appear with F3 or F2 alone, because without a prefix or with 66 they use
  // MMX registers. Out-of-range sources such as 2^31 must give the integer indefinite value
  // 0x80000000 and raise invalid.
  const std::vector<row_t> rows = {
      {"cvtps2pd", {0x0F, 0x5A}, PS, false},        {"cvtpd2ps", {0x66, 0x0F, 0x5A}, PD, false},
      {"cvtss2sd", {0xF3, 0x0F, 0x5A}, PS, false},  {"cvtsd2ss", {0xF2, 0x0F, 0x5A}, PD, false},
      {"cvtdq2ps", {0x0F, 0x5B}, INT, false},       {"cvtps2dq", {0x66, 0x0F, 0x5B}, PS, false},
      {"cvttps2dq", {0xF3, 0x0F, 0x5B}, PS, false}, {"cvtpd2dq", {0xF2, 0x0F, 0xE6}, PD, false},
      {"cvttpd2dq", {0x66, 0x0F, 0xE6}, PD, false}, {"cvtdq2pd", {0xF3, 0x0F, 0xE6}, INT, false},
      {"cvtsi2ss", {0xF3, 0x0F, 0x2A}, INT, false}, {"cvtsi2sd", {0xF2, 0x0F, 0x2A}, INT, false},
      {"cvtss2si", {0xF3, 0x0F, 0x2D}, PS, false},  {"cvttss2si", {0xF3, 0x0F, 0x2C}, PS, false},
      {"cvtsd2si", {0xF2, 0x0F, 0x2D}, PD, false},  {"cvttsd2si", {0xF2, 0x0F, 0x2C}, PD, false},
  };
  run_rows(rows, 24);
}

TEST_F(FpDiff, VexArithmeticAgreesWithTheHost) {
#if !KV_SUPPORT_VEX_XOP
  // The skip macro returns from the test at run time, so the code below must still compile in a
  // build without VEX.
  GTEST_SKIP() << "kelvo decodes no VEX";
#endif
  static std::vector<std::string> names;
  names.clear();
  // Room for more than the 71 names added below; growing past the reserve would invalidate the
  // name pointers already stored in rows.
  names.reserve(256);
  std::vector<row_t> rows;
  // The two-operand forms must have VEX.vvvv = 1111 (#UD otherwise); the others take
  // register 3 as their first source.
  auto add = [&](std::string name, unsigned map, unsigned pp, u8 op, kind_t kind, bool imm, bool both_lengths,
                 bool two_operand = false) {
    // The loop variable is VEX.L: 0 gives the xmm form, 1 the ymm form. Scalar rows and vdppd,
    // which has no 256-bit form, stay at 0.
    for (int l = 0; l < (both_lengths ? 2 : 1); l++) {
      names.push_back(name + (l ? " ymm" : " xmm"));
      // The map is 1 for 0F, 2 for 0F 38 and 3 for 0F 3A; pp is 0 for no prefix, 1 for 66, 2 for
      // F3 and 3 for F2.
      std::vector<u8> bytes = vex(map, pp, two_operand ? 0 : 3, l);
      bytes.push_back(op);
      rows.push_back({names.back().c_str(), bytes, kind, imm});
    }
  };
  const struct {
    const char* name;
    u8 op;
  } ops[] = {{"vadd", 0x58}, {"vmul", 0x59}, {"vsub", 0x5C}, {"vmin", 0x5D},
             {"vdiv", 0x5E}, {"vmax", 0x5F}, {"vsqrt", 0x51}};
  for (const auto& o : ops) {
    // Packed vsqrt has one source, hence the test for 0x51. The scalar forms below pass no such
    // flag, since vsqrtss and vsqrtsd copy their upper bits from a first source.
    add(std::string(o.name) + "ps", 1, 0, o.op, PS, false, true, o.op == 0x51);
    add(std::string(o.name) + "pd", 1, 1, o.op, PD, false, true, o.op == 0x51);
    add(std::string(o.name) + "ss", 1, 2, o.op, PS, false, false);
    add(std::string(o.name) + "sd", 1, 3, o.op, PD, false, false);
  }
  add("vhaddps", 1, 3, 0x7C, PS, false, true);
  add("vhsubpd", 1, 1, 0x7D, PD, false, true);
  add("vaddsubps", 1, 3, 0xD0, PS, false, true);
  add("vaddsubpd", 1, 1, 0xD0, PD, false, true);
  // VEX compares read five bits of the immediate, so 32 predicates are reachable where the legacy
  // rows have 8.
  add("vcmpps", 1, 0, 0xC2, PS, true, true);
  add("vcmppd", 1, 1, 0xC2, PD, true, true);
  add("vcmpss", 1, 2, 0xC2, PS, true, false);
  add("vcmpsd", 1, 3, 0xC2, PD, true, false);
  add("vroundps", 3, 1, 0x08, PS, true, true, true);
  add("vroundpd", 3, 1, 0x09, PD, true, true, true);
  // Unlike the packed rounds, the scalar ones merge into a first source, so VEX.vvvv names
  // register 3.
  add("vroundss", 3, 1, 0x0A, PS, true, false);
  add("vroundsd", 3, 1, 0x0B, PD, true, false);
  add("vdpps", 3, 1, 0x40, PS, true, true);
  add("vdppd", 3, 1, 0x41, PD, true, false);
  // These look at sign bits and write EFLAGS alone, so NaNs and denormals are plain bits here and
  // MXCSR must come through unchanged.
  add("vtestps", 2, 1, 0x0E, PS, false, true, true);
  add("vtestpd", 2, 1, 0x0F, PD, false, true, true);
  add("vcomiss", 1, 0, 0x2F, PS, false, false, true);
  add("vucomisd", 1, 1, 0x2E, PD, false, false, true);
  run_rows(rows, 12);
}

TEST_F(FpDiff, VexConversionsAgreeWithTheHost) {
#if !KV_SUPPORT_VEX_XOP
  GTEST_SKIP() << "kelvo decodes no VEX";
#endif
  static std::vector<std::string> names;
  names.clear();
  names.reserve(64);
  std::vector<row_t> rows;
  auto add = [&](std::string name, unsigned map, unsigned pp, u8 op, kind_t kind, bool imm, bool both,
                 unsigned vvvv) {
    for (int l = 0; l < (both ? 2 : 1); l++) {
      names.push_back(name + (l ? " ymm" : " xmm"));
      // Here the caller passes the register number itself: 3 where a first source supplies the
      // upper bits, 0 for the two-operand forms.
      std::vector<u8> bytes = vex(map, pp, vvvv, l);
      bytes.push_back(op);
      rows.push_back({names.back().c_str(), bytes, kind, imm});
    }
  };
  // Two-operand forms have VEX.vvvv = 1111 (vvvv 0 here).
  add("vcvtps2pd", 1, 0, 0x5A, PS, false, true, 0);
  add("vcvtpd2ps", 1, 1, 0x5A, PD, false, true, 0);
  add("vcvtdq2ps", 1, 0, 0x5B, INT, false, true, 0);
  add("vcvtps2dq", 1, 1, 0x5B, PS, false, true, 0);
  add("vcvttps2dq", 1, 2, 0x5B, PS, false, true, 0);
  add("vcvtpd2dq", 1, 3, 0xE6, PD, false, true, 0);
  add("vcvttpd2dq", 1, 1, 0xE6, PD, false, true, 0);
  add("vcvtdq2pd", 1, 2, 0xE6, INT, false, true, 0);
  add("vcvtss2sd", 1, 2, 0x5A, PS, false, false, 3);
  add("vcvtsd2ss", 1, 3, 0x5A, PD, false, false, 3);
  add("vcvtsi2ss", 1, 2, 0x2A, INT, false, false, 3);
  add("vcvtsi2sd", 1, 3, 0x2A, INT, false, false, 3);
  add("vcvtss2si", 1, 2, 0x2D, PS, false, false, 0);
  add("vcvttsd2si", 1, 3, 0x2C, PD, false, false, 0);
  // The half-precision sources are 16-bit pieces of table singles: 0x7F800001 supplies 0x0001, the
  // smallest denormal half, and 0x7F80, a NaN.
  add("vcvtph2ps", 2, 1, 0x13, PS, false, true, 0);
  // The direction is reversed: reg (xmm1) is the source and rm the destination, so the memory form
  // is a store. Bit 2 of the immediate selects MXCSR.RC over the immediate's own rounding mode.
  add("vcvtps2ph", 3, 1, 0x1D, PS, true, true, 0);
  run_rows(rows, 16);
}

// 64-bit mode: the qword forms that REX.W (VEX.W) selects and registers 8-15.
TEST_F(FpDiff, QwordFormsAgreeWithTheHostInLongMode) {
#if !KV_SUPPORT_X86_64
  GTEST_SKIP() << "kelvo has no 64-bit mode";
#endif
  // The REX byte must stand directly before 0F, after the mandatory prefix, or the processor
  // ignores it; 0x48 is REX.W and 0x44 is REX.R, which turns reg 1 into 9. In the VEX rows R and
  // vvvv are stored inverted: in C4 61 2C, 0x61 has R clear, hence register 9, and map 1, while
  // 0x2C holds vvvv 0101, hence register 10, with L = 1.
  const std::vector<row_t> rows = {
    {"cvtsi2ss rax", {0xF3, 0x48, 0x0F, 0x2A}, INT, false, true},
    {"cvtsi2sd rax", {0xF2, 0x48, 0x0F, 0x2A}, INT, false, true},
    {"cvtss2si r64", {0xF3, 0x48, 0x0F, 0x2D}, PS, false, true},
    {"cvttss2si r64", {0xF3, 0x48, 0x0F, 0x2C}, PS, false, true},
    {"cvtsd2si r64", {0xF2, 0x48, 0x0F, 0x2D}, PD, false, true},
    {"cvttsd2si r64", {0xF2, 0x48, 0x0F, 0x2C}, PD, false, true},
    {"addpd xmm9", {0x66, 0x44, 0x0F, 0x58}, PD, false, true},
#if KV_SUPPORT_VEX_XOP
    // VEX with REX-like R and vvvv bits: ymm9 := op(ymm10, ymm2 or [rbx])
    {"vaddps ymm9, ymm10", {0xC4, 0x61, 0x2C, 0x58}, PS, false, true},
    {"vdivsd xmm9, xmm10", {0xC4, 0x61, 0x2B, 0x5E}, PD, false, true},
    {"vcmppd ymm9, ymm10", {0xC4, 0x61, 0x2D, 0xC2}, PD, true, true},
    {"vcvtsi2sd xmm9, xmm10, r64", {0xC4, 0x61, 0xAB, 0x2A}, INT, false, true},
    {"vcvttsd2si r9, xmm", {0xC4, 0x61, 0xFB, 0x2C}, PD, false, true},
    {"vmovups ymm9", {0xC4, 0x61, 0x7C, 0x10}, PS, false, true},
    {"vpermilps ymm9, ymm10", {0xC4, 0x62, 0x2D, 0x0C}, PS, false, true},
    {"vblendvps ymm9, ymm10, is4", {0xC4, 0x63, 0x2D, 0x4A}, PS, true, true},
    {"vperm2f128 ymm9, ymm10", {0xC4, 0x63, 0x2D, 0x06}, PS, true, true},
#endif
  };
  run_rows(rows, 16);
}

// The estimates are the tables' own: their rows, the worked values, and the error bound
// over every fraction of an odd and an even exponent (the result depends on nothing else).
TEST(SimdEstimates, TablesAndBounds) {
  struct case_t {
    u32 in, rcp, rsqrt;
  };
  // Copies the representation, so the comparisons below are exact to the bit and also tell -0 from
  // +0.
  auto bits = [](float f) {
    u32 v;
    std::memcpy(&v, &f, 4);
    return v;
  };
  // The expected value is 1 - 2^-12, not 1: the estimate must reproduce the table and not the true
  // reciprocal.
  EXPECT_EQ(single_rcp_estimate(bits(1.0f)), bits(0.999755859375f));
  EXPECT_EQ(single_rcp_estimate(bits(2.0f)), bits(0.4998779296875f));
  EXPECT_EQ(single_rcp_estimate(bits(3.0f)), bits(0.333251953125f));
  // The result is 2^-125 x (1 - 2^-12), still a normal number. One power of two further the
  // estimate would fall below 2^-126, and zero with the input's sign is expected instead.
  EXPECT_EQ(single_rcp_estimate(0x7E000000), 0x00FFF000u);  // 2^125
  EXPECT_EQ(single_rcp_estimate(0x7E800000), 0u);           // 2^126
  EXPECT_EQ(single_rcp_estimate(0xFE800000), 0x80000000u);
  // A signalling NaN comes back quieted with its payload kept.
  EXPECT_EQ(single_rcp_estimate(0x7F800001), 0x7FC00001u);
  EXPECT_EQ(single_rcp_estimate(0x80000000), 0xFF800000u);
  // A denormal input counts as a zero of its sign, so its reciprocal is infinity.
  EXPECT_EQ(single_rcp_estimate(0x00000001), 0x7F800000u);
  EXPECT_EQ(single_rsqrt_estimate(bits(1.0f)), bits(0.999755859375f));
  EXPECT_EQ(single_rsqrt_estimate(bits(4.0f)), bits(0.4998779296875f));
  EXPECT_EQ(single_rsqrt_estimate(bits(2.0f)), bits(0.7069091796875f));
  EXPECT_EQ(single_rsqrt_estimate(bits(0.5f)), bits(1.413818359375f));
  EXPECT_EQ(single_rsqrt_estimate(bits(3.0f)), bits(0.5772705078125f));
  // Negative inputs, -infinity included, give the default NaN, but -0 below gives -infinity.
  EXPECT_EQ(single_rsqrt_estimate(bits(-1.0f)), 0xFFC00000u);
  EXPECT_EQ(single_rsqrt_estimate(0xFF800000), 0xFFC00000u);
  EXPECT_EQ(single_rsqrt_estimate(0x80000000), 0xFF800000u);
  EXPECT_EQ(single_rsqrt_estimate(0x7F800000), 0u);

  // First, second, middle and last entries of each table, one row per table: 2048 entries for the
  // reciprocal, 1024 each for the odd and even root tables.
  const u16 rows[3][4] = {{32752, 32720, 10912, 8}, {32752, 32720, 20736, 13576}, {13560, 13536, 5064, 8}};
  EXPECT_EQ(rcp_estimate_table[0], rows[0][0]);
  EXPECT_EQ(rcp_estimate_table[1], rows[0][1]);
  EXPECT_EQ(rcp_estimate_table[1024], rows[0][2]);
  EXPECT_EQ(rcp_estimate_table[2047], rows[0][3]);
  EXPECT_EQ(rsqrt_estimate_table_odd[0], rows[1][0]);
  EXPECT_EQ(rsqrt_estimate_table_odd[1], rows[1][1]);
  EXPECT_EQ(rsqrt_estimate_table_odd[512], rows[1][2]);
  EXPECT_EQ(rsqrt_estimate_table_odd[1023], rows[1][3]);
  EXPECT_EQ(rsqrt_estimate_table_even[0], rows[2][0]);
  EXPECT_EQ(rsqrt_estimate_table_even[1], rows[2][1]);
  EXPECT_EQ(rsqrt_estimate_table_even[512], rows[2][2]);
  EXPECT_EQ(rsqrt_estimate_table_even[1023], rows[2][3]);

  // 1.5 x 2^-12 is about 0.000366; the estimate of 1.0 alone is already 2^-12, about 0.000244,
  // off.
  const double bound = 1.5 * std::ldexp(1.0, -12);
  double worst_rcp = 0, worst_rsqrt = 0;
  // Biased exponents 126 and 127 cover 0.5 up to 2, which makes 2^24 inputs. The worst error is
  // collected and checked once after the loop, sparing millions of assertions.
  for (u32 e : {126u, 127u})
    for (u32 f = 0; f < (1u << 23); f++) {
      const u32 x = (e << 23) | f;
      float xf, rf, sf;
      std::memcpy(&xf, &x, 4);
      const u32 r = single_rcp_estimate(x), s = single_rsqrt_estimate(x);
      std::memcpy(&rf, &r, 4);
      std::memcpy(&sf, &s, 4);
      // The product of two singles has at most 48 significant bits and is exact in double, so the
      // estimate times x, minus 1, is the relative error without rounding in the product.
      worst_rcp = std::fmax(worst_rcp, std::fabs(double(rf) * xf - 1.0));
      worst_rsqrt = std::fmax(worst_rsqrt, std::fabs(double(sf) * std::sqrt(double(xf)) - 1.0));
    }
  EXPECT_LT(worst_rcp, bound);
  EXPECT_LT(worst_rsqrt, bound);
}

}  // namespace
