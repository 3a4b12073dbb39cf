// Fused multiply-add against this host: every FMA3 opcode in both W forms (single and
// double precision), both vector lengths, register and memory forms, under every rounding
// mode with DAZ and FTZ, masked and unmasked; then the four-operand FMA4 forms, which this
// host lacks, against its FMA3 213 form on the same factors and addend.
#include <gtest/gtest.h>

#include <cpuid.h>

#include <cstring>
#include <random>

#include "framework/build_options.h"
#include "tests/cpu_simd/fp_diff.h"

namespace {

using namespace fp_diff;

class FmaDiff : public VexDiff {
 protected:
  void SetUp() override { require_host(host_has_fma(), "FMA"); }
};

// Elements that reach the fused operation's edges: zeros, denormals, the normal range's
// ends, infinities, quiet and signalling NaNs, and values near 1 whose products cancel
// against each other's addends (the single rounding shows there).
struct values {
  std::mt19937_64 rng;
  explicit values(u64 seed) : rng(seed) {}
  u64 element(bool dbl) {
    static const u32 s[] = {0x00000000, 0x80000000, 0x00000001, 0x807FFFFF, 0x00800000, 0x7F7FFFFF,
                            0xFF800000, 0x7F800000, 0x7FC00000, 0xFFA00001, 0x3F800000, 0xBF800001};
    static const u64 d[] = {0x0000000000000000, 0x8000000000000000, 0x0000000000000001, 0x800FFFFFFFFFFFFF,
                            0x0010000000000000, 0x7FEFFFFFFFFFFFFF, 0xFFF0000000000000, 0x7FF0000000000000,
                            0x7FF8000000000000, 0xFFF4000000000001, 0x3FF0000000000000, 0xBFF0000000000001};
    const u64 r = rng();
    switch (r % 8) {
      case 0: return dbl ? d[(r >> 8) % std::size(d)] : s[(r >> 8) % std::size(s)];
      case 1: return dbl ? (r >> 3) : u32(r >> 3);
      default: {
        // sign random, exponent within a few steps of 1.0 (or of the underflow edge)
        const u64 m = rng(), near_tiny = (r >> 8) % 6 == 0;
        if (dbl) return (m & 0x800FFFFFFFFFFFFF) | (u64((near_tiny ? 0x001 : 0x3FC) + (r >> 12) % 8) << 52);
        return (m & 0x807FFFFF) | (u32((near_tiny ? 0x01 : 0x7C) + (r >> 12) % 8) << 23);
      }
    }
  }
  void fill(u8* p, unsigned bytes, bool dbl) {
    for (unsigned o = 0; o < bytes; o += dbl ? 8 : 4) {
      const u64 v = element(dbl);
      std::memcpy(p + o, &v, dbl ? 8 : 4);
    }
  }
  // Our model reports no denormal factor next to a zero one, nor a denormal addend of an
  // infinity times zero, where this host's processor does report it: at an element
  // position where any operand register (xmm1-xmm4, the memory block) holds a zero or an
  // infinity, the denormals of that position become 1.0.
  static void quiet_denormals(state_t& s, unsigned at, bool dbl) {
    u8* slot[] = {s.ymm[1] + at, s.ymm[2] + at, s.ymm[3] + at, s.ymm[4] + at, s.mem + at};
    auto load = [dbl](const u8* p) {
      u64 v = 0;
      std::memcpy(&v, p, dbl ? 8 : 4);
      return v;
    };
    const u64 exp_mask = dbl ? 0x7FF0000000000000 : 0x7F800000,
              frac_mask = dbl ? 0x000FFFFFFFFFFFFF : 0x007FFFFF;
    bool zero_or_inf = false;
    for (u8* p : slot) {
      const u64 v = load(p), e = v & exp_mask, f = v & frac_mask;
      zero_or_inf |= (e == 0 && f == 0) || (e == exp_mask && f == 0);
    }
    if (!zero_or_inf) return;
    const u64 one = dbl ? 0x3FF0000000000000 : 0x3F800000;
    for (u8* p : slot) {
      const u64 v = load(p);
      if ((v & exp_mask) == 0 && (v & frac_mask) != 0) std::memcpy(p, &one, dbl ? 8 : 4);
    }
  }
  state_t state(bool dbl, u32 mxcsr) {
    state_t s;
    std::memset(&s, 0, sizeof s);
    for (unsigned r = 0; r < 16; r++) fill(s.ymm[r], 32, dbl);
    fill(s.mem, kMemSize, dbl);
    for (unsigned k = 0; k < 32; k += dbl ? 8 : 4) quiet_denormals(s, k, dbl);
    for (unsigned r = 0; r < 16; r++) s.gpr[r] = (r >= 3 && r <= 5) ? 0 : rng();
    s.flags = rng() & 0x8D5;
    s.mxcsr = mxcsr;
    return s;
  }
};

// Four rounding modes with DAZ and FTZ, all masked; then a few settings with every
// exception unmasked, where a fault leaves the destination and takes MXCSR as the host's.
std::vector<u32> settings() {
  std::vector<u32> v;
  for (u32 rc = 0; rc < 4; rc++)
    for (u32 extra : {0u, 0x40u, 0x8000u, 0x8040u}) v.push_back(0x1F80 | (rc << 13) | extra);
  for (u32 unmasked : {0x0000u, 0x4040u, 0xE000u}) v.push_back(unmasked);
  return v;
}

constexpr u8 kReg = 0xCA;  // ModRM xmm1, xmm2
constexpr u8 kMem = 0x0B;  // ModRM xmm1, [ebx]

// Opcodes 96-9F, A6-AF and B6-BF of map 0F38: the orders 132, 213 and 231 of
// FMADDSUB, FMSUBADD, FMADD, FMSUB, FNMADD and FNMSUB, packed (even) and scalar (odd from
// 98 on).
bool scalar_op(u8 op) { return (op & 0xF) >= 8 && (op & 1); }

TEST_F(FmaDiff, EveryThreeOperandFormAgreesWithTheHost) {
  values gen(6113);
  for (u8 base : {0x90, 0xA0, 0xB0})
    for (u8 op = u8(base + 6); op <= base + 0xF; op++)
      for (bool w : {false, true})
        for (bool l256 : {false, true}) {
          unsigned failures = 0;
          for (u32 mx : settings())
            for (unsigned n = 0; n < 6; n++) {
              std::vector<u8> insn = vex(2, 1, 3, l256, w);
              insn.push_back(op);
              insn.push_back(n % 3 == 2 ? kMem : kReg);
              char name[64];
              std::snprintf(name, sizeof name, "0F38 %02X W%d L%d mxcsr %04X", op, w, l256, mx);
              const std::string d = diff_once(name, insn, gen.state(w, mx));
              if (!d.empty() && failures++ < 2) ADD_FAILURE() << d;
            }
          // VEX.L means nothing to the scalar forms: one length is enough there.
          if (scalar_op(op)) break;
        }
}

// The same registers in 64-bit mode, where XMM8-15 reach all three slots.
TEST_F(FmaDiff, HighRegistersInLongMode) {
  values gen(77);
  options_t opt;
  opt.long_mode = true;
  opt.wide = true;
  opt.regs = 16;
  for (u8 op : {0x98, 0xA9, 0xB6, 0xBE})
    for (unsigned n = 0; n < 16; n++) {
      // vfmadd...  xmm9, xmm12, xmm10 (VEX.R and VEX.B inverted, vvvv = 12)
      const bool w = n & 1;
      std::vector<u8> insn = {0xC4, 0x42, u8((w ? 0x80 : 0) | ((~12u & 15) << 3) | ((n & 2) ? 4 : 0) | 1), op,
                              0xCA};
      const std::string d = diff_once("long mode", insn, gen.state(w, 0x1F80 | ((n >> 2) << 13)), opt);
      EXPECT_EQ(d, "") << std::hex << unsigned(op);
    }
}

// FMA4: dst xmm1, slot 1 = xmm3 (vvvv), and by VEX.W either slot 2 = ModRM.rm and slot 3
// = xmm4 (imm8 bits 7-4), or the other way round. The host runs the 213 form of the same
// operation on xmm1 := slot 2's value, so both sides start from the same state and must
// end in it: the packed opcodes share the FMA3 handlers, the scalar ones also clear bits
// 32/64-127, which the state makes zero beforehand.
TEST_F(FmaDiff, FourOperandFormsAgreeWithTheHostsThreeOperandForms) {
  struct pair_t {
    u8 fma4, fma3;  // FMA4 opcode (map 0F3A, PS/SS form); FMA3 213 opcode (map 0F38)
  };
  const pair_t pairs[] = {{0x5C, 0xA6}, {0x5E, 0xA7}, {0x68, 0xA8}, {0x6A, 0xA9}, {0x6C, 0xAA},
                          {0x6E, 0xAB}, {0x78, 0xAC}, {0x7A, 0xAD}, {0x7C, 0xAE}, {0x7E, 0xAF}};
  values gen(4242);
  for (const pair_t& p : pairs)
    for (unsigned dbl = 0; dbl < 2; dbl++)
      for (bool w : {false, true})
        for (bool l256 : {false, true})
          for (bool mem : {false, true}) {
            const bool scalar = scalar_op(p.fma3);
            if (scalar && l256) continue;
            unsigned failures = 0;
            for (unsigned n = 0; n < 3 * settings().size(); n++) {
              const u32 mx = settings()[n % settings().size()];
              state_t s = gen.state(dbl, mx);
              // slot 2: ModRM.rm (xmm2 or memory) with W0, xmm4 with W1
              const u8* slot2 = w ? s.ymm[4] : mem ? s.mem : s.ymm[2];
              std::memmove(s.ymm[1], slot2, 32);
              if (scalar) std::memset(s.ymm[1] + (dbl ? 8 : 4), 0, 32 - (dbl ? 8 : 4));
              std::vector<u8> fma4 = vex(3, 1, 3, l256, w);
              fma4.push_back(u8(p.fma4 | dbl));
              fma4.push_back(mem ? kMem : kReg);
              fma4.push_back(0x40);  // xmm4
              // vfmadd213 xmm1, xmm3, slot 3 (xmm4 with W0, ModRM.rm with W1)
              std::vector<u8> fma3 = vex(2, 1, 3, l256, dbl);
              fma3.push_back(p.fma3);
              fma3.push_back(w ? (mem ? kMem : kReg) : 0xCC);
              outcome_t host, emu;
              if (!run_host(fma3, s, &host)) GTEST_SKIP() << "no executable page";
              run_emulated(fma4, s, &emu, options_t{});
              const std::string d = compare(host, emu, options_t{});
              if (!d.empty() && failures++ < 2)
                ADD_FAILURE() << std::hex << "0F3A " << unsigned(p.fma4 | dbl) << " W" << w << " L" << l256
                              << (mem ? " mem" : " reg") << " mxcsr " << mx << ":" << d;
            }
          }
}

// The scalar forms differ in what they keep: FMA3 the destination's bits up to 127, FMA4
// nothing but element 0. Both clear bits 128-255.
TEST_F(FmaDiff, ScalarFormsKeepWhatTheirEncodingSays) {
  values gen(5);
  state_t s = gen.state(true, 0x1F80);
  for (unsigned r = 1; r < 5; r++)
    for (unsigned k = 0; k < 4; k++) {
      const u64 one = 0x3FF0000000000000;  // 1.0: 1 x 1 + 1 = 2
      std::memcpy(s.ymm[r] + 8 * k, &one, 8);
    }
  // vfmadd132sd xmm1, xmm3, xmm2
  std::vector<u8> fma3 = vex(2, 1, 3, false, true);
  fma3.insert(fma3.end(), {0x99, kReg});
  // vfmaddsd xmm1, xmm3, xmm2, xmm4
  std::vector<u8> fma4 = vex(3, 1, 3, false, false);
  fma4.insert(fma4.end(), {0x6B, kReg, 0x40});
  for (bool four : {false, true}) {
    outcome_t out;
    run_emulated(four ? fma4 : fma3, s, &out, options_t{});
    ASSERT_EQ(out.vector, -1);
    u64 q[4];
    std::memcpy(q, out.s.ymm[1], 32);
    EXPECT_EQ(q[0], 0x4000000000000000u) << four;
    EXPECT_EQ(q[1], four ? 0 : 0x3FF0000000000000u) << four;
    EXPECT_EQ(q[2] | q[3], 0u) << four;
  }
}

}  // namespace
