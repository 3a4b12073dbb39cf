// The VEX integer instructions of kelvodbg without an immediate (logic, unpacks, add and
// subtract, compares, minimum and maximum, sign, horizontal forms, averages, packs,
// multiplies, VPSADBW) and the floating-point logic and unpacks, against this host: every
// operation in both lengths, register and memory forms (aligned and not), a destination
// that is also both sources, registers 8-15 in 64-bit mode, on random values and on the
// patterns that show where a lane ends. Then what the host cannot show: alignment
// checking, the operand length a memory form reads, and the AVX2 gate of the VEX.256
// integer forms.
#include <cpuid.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/cpuid_model.h"
#include "tests/cpu/test_board.h"
#include "tests/cpu_simd/fp_diff.h"
#include "tests/cpu_simd/simd_diff.h"

namespace {

using namespace fp_diff;

struct row_t {
  const char* name;
  unsigned map, pp;  // 1 = 0F, 2 = 0F38; pp 0 none, 1 = 66
  u8 op;
};

// clang-format off
const row_t kRows[] = {
    {"vpunpcklbw", 1, 1, 0x60}, {"vpunpcklwd", 1, 1, 0x61}, {"vpunpckldq", 1, 1, 0x62},
    {"vpacksswb", 1, 1, 0x63},  {"vpcmpgtb", 1, 1, 0x64},   {"vpcmpgtw", 1, 1, 0x65},
    {"vpcmpgtd", 1, 1, 0x66},   {"vpackuswb", 1, 1, 0x67},  {"vpunpckhbw", 1, 1, 0x68},
    {"vpunpckhwd", 1, 1, 0x69}, {"vpunpckhdq", 1, 1, 0x6A}, {"vpackssdw", 1, 1, 0x6B},
    {"vpunpcklqdq", 1, 1, 0x6C}, {"vpunpckhqdq", 1, 1, 0x6D}, {"vpcmpeqb", 1, 1, 0x74},
    {"vpcmpeqw", 1, 1, 0x75},   {"vpcmpeqd", 1, 1, 0x76},   {"vpaddq", 1, 1, 0xD4},
    {"vpmullw", 1, 1, 0xD5},    {"vpsubusb", 1, 1, 0xD8},   {"vpsubusw", 1, 1, 0xD9},
    {"vpminub", 1, 1, 0xDA},    {"vpand", 1, 1, 0xDB},      {"vpaddusb", 1, 1, 0xDC},
    {"vpaddusw", 1, 1, 0xDD},   {"vpmaxub", 1, 1, 0xDE},    {"vpandn", 1, 1, 0xDF},
    {"vpavgb", 1, 1, 0xE0},     {"vpavgw", 1, 1, 0xE3},     {"vpmulhuw", 1, 1, 0xE4},
    {"vpmulhw", 1, 1, 0xE5},    {"vpsubsb", 1, 1, 0xE8},    {"vpsubsw", 1, 1, 0xE9},
    {"vpminsw", 1, 1, 0xEA},    {"vpor", 1, 1, 0xEB},       {"vpaddsb", 1, 1, 0xEC},
    {"vpaddsw", 1, 1, 0xED},    {"vpmaxsw", 1, 1, 0xEE},    {"vpxor", 1, 1, 0xEF},
    {"vpmuludq", 1, 1, 0xF4},   {"vpmaddwd", 1, 1, 0xF5},   {"vpsadbw", 1, 1, 0xF6},
    {"vpsubb", 1, 1, 0xF8},     {"vpsubw", 1, 1, 0xF9},     {"vpsubd", 1, 1, 0xFA},
    {"vpsubq", 1, 1, 0xFB},     {"vpaddb", 1, 1, 0xFC},     {"vpaddw", 1, 1, 0xFD},
    {"vpaddd", 1, 1, 0xFE},
    {"vphaddw", 2, 1, 0x01},    {"vphaddd", 2, 1, 0x02},    {"vphaddsw", 2, 1, 0x03},
    {"vpmaddubsw", 2, 1, 0x04}, {"vphsubw", 2, 1, 0x05},    {"vphsubd", 2, 1, 0x06},
    {"vphsubsw", 2, 1, 0x07},   {"vpsignb", 2, 1, 0x08},    {"vpsignw", 2, 1, 0x09},
    {"vpsignd", 2, 1, 0x0A},    {"vpmulhrsw", 2, 1, 0x0B},  {"vpmuldq", 2, 1, 0x28},
    {"vpcmpeqq", 2, 1, 0x29},   {"vpackusdw", 2, 1, 0x2B},  {"vpcmpgtq", 2, 1, 0x37},
    {"vpminsb", 2, 1, 0x38},    {"vpminsd", 2, 1, 0x39},    {"vpminuw", 2, 1, 0x3A},
    {"vpminud", 2, 1, 0x3B},    {"vpmaxsb", 2, 1, 0x3C},    {"vpmaxsd", 2, 1, 0x3D},
    {"vpmaxuw", 2, 1, 0x3E},    {"vpmaxud", 2, 1, 0x3F},    {"vpmulld", 2, 1, 0x40},
    {"vandps", 1, 0, 0x54},     {"vandpd", 1, 1, 0x54},     {"vandnps", 1, 0, 0x55},
    {"vandnpd", 1, 1, 0x55},    {"vorps", 1, 0, 0x56},      {"vorpd", 1, 1, 0x56},
    {"vxorps", 1, 0, 0x57},     {"vxorpd", 1, 1, 0x57},     {"vunpcklps", 1, 0, 0x14},
    {"vunpcklpd", 1, 1, 0x14},  {"vunpckhps", 1, 0, 0x15},  {"vunpckhpd", 1, 1, 0x15},
};
// clang-format on

class VexIntDiff : public VexDiff {
 protected:
  void SetUp() override { require_host(host_has_avx2(), "AVX2"); }
};

// Random registers and memory, each 16-byte half related to the one before it (shared
// elements give the equality and ordering edges) and drawn from the saturation and sign
// patterns.
state_t random_state(simd_diff::operands& ops) {
  state_t s;
  std::memset(&s, 0, sizeof s);
  u8* prev = nullptr;
  for (unsigned r = 0; r < 16; r++)
    for (unsigned h = 0; h < 32; h += 16) {
      u8* v = s.ymm[r] + h;
      prev ? ops.fill_related(v, prev) : ops.fill(v);
      prev = v;
    }
  for (unsigned k = 0; k < kMemSize; k += 16) ops.fill_related(s.mem + k, s.ymm[2] + k % 32);
  for (unsigned r = 0; r < 16; r++) s.gpr[r] = (r == 3 || r == 4 || r == 5) ? 0 : ops.next();
  s.flags = ops.next() & 0x8D5;
  s.mxcsr = 0x1F80;
  return s;
}

// The first source (ymm3, and ymm11 in 64-bit mode) and the second (ymm2, ymm10 and the
// memory block) in the patterns where a lane's end shows: sequential elements, the
// multiply edges 0x8000, the byte extremes.
std::vector<state_t> pattern_states(simd_diff::operands& ops) {
  std::vector<state_t> out;
  auto add = [&](auto fill_a, auto fill_b) {
    state_t s = random_state(ops);
    for (unsigned r : {3u, 11u}) fill_a(s.ymm[r]);
    for (unsigned r : {2u, 10u}) fill_b(s.ymm[r]);
    std::memcpy(s.mem, s.ymm[2], 32);
    std::memcpy(s.mem + 32, s.ymm[2], 32);
    out.push_back(s);
  };
  auto bytes_from = [](unsigned base) {
    return [base](u8* v) {
      for (unsigned k = 0; k < 32; k++) v[k] = u8(base + k);
    };
  };
  auto words_from = [](unsigned base) {
    return [base](u8* v) {
      for (unsigned k = 0; k < 16; k++) {
        const u16 w = u16(base + k);
        std::memcpy(v + 2 * k, &w, 2);
      }
    };
  };
  auto all = [](u8 b) { return [b](u8* v) { std::memset(v, b, 32); }; };
  auto words_8000 = [](u8* v) {
    for (unsigned k = 0; k < 32; k++) v[k] = k & 1 ? 0x80 : 0x00;
  };
  add(bytes_from(0), bytes_from(100));
  add(words_from(1), words_from(101));
  add(words_8000, words_8000);
  add(all(0xFF), all(0x7F));
  add(all(0xFF), all(0x80));
  add(all(0x00), all(0xFF));
  add(all(0x80), words_from(0xFF00));
  return out;
}

// ModRM forms with VEX.vvvv = 3: ymm1 from ymm3 and ymm2; ymm3 from itself twice; memory
// at [ebx] and at the odd address [ebx + 5].
struct form_t {
  const char* name;
  std::vector<u8> modrm;
  unsigned vvvv;
};
const form_t kForms[] = {
    {"reg", {0xCA}, 3},
    {"dst=src1=src2", {0xDB}, 3},
    {"[ebx]", {0x0B}, 3},
    {"[ebx+5]", {0x4B, 0x05}, 3},
};

std::vector<u8> encode(const row_t& r, const form_t& f, bool l256) {
  std::vector<u8> insn = vex(r.map, r.pp, f.vvvv, l256);
  insn.push_back(r.op);
  insn.insert(insn.end(), f.modrm.begin(), f.modrm.end());
  return insn;
}

TEST_F(VexIntDiff, EveryOperationAgreesWithTheHostInBothLengths) {
  simd_diff::operands ops(0x5EED1);
  const std::vector<state_t> patterns = pattern_states(ops);
  for (const row_t& r : kRows) {
    unsigned failures = 0;
    for (bool l256 : {false, true})
      for (const form_t& f : kForms) {
        const std::vector<u8> insn = encode(r, f, l256);
        const std::string name = std::string(r.name) + (l256 ? " ymm " : " xmm ") + f.name;
        for (unsigned n = 0; n < 12 + patterns.size(); n++) {
          const state_t s = n < patterns.size() ? patterns[n] : random_state(ops);
          const std::string d = diff_once(name, insn, s);
          if (!d.empty() && failures++ < 3) ADD_FAILURE() << d;
        }
      }
  }
}

#if KV_SUPPORT_X86_64
// The same bytes with VEX.R, VEX.B and VEX.vvvv reaching registers 8-15 in the emulator's
// 64-bit mode: ymm9 from ymm11 and ymm10, or from ymm11 and [rbx].
TEST_F(VexIntDiff, Registers8To15In64BitMode) {
  simd_diff::operands ops(0x5EED2);
  const std::vector<state_t> patterns = pattern_states(ops);
  options_t opt;
  opt.long_mode = true;
  opt.wide = true;
  opt.regs = 16;
  for (const row_t& r : kRows) {
    unsigned failures = 0;
    for (bool l256 : {false, true})
      for (bool mem : {false, true}) {
        // C4, R X B map (R and B inverted), W vvvv L pp (vvvv inverted): R = 1, B = !mem, and
        // W (which these instructions ignore) set in the memory forms.
        const std::vector<u8> insn = {0xC4, u8((mem ? 0x60 : 0x40) | r.map),
                                      u8((mem ? 0x80 : 0) | ((~11u & 15) << 3) | (l256 ? 4 : 0) | r.pp), r.op,
                                      u8(mem ? 0x0B : 0xCA)};
        const std::string name = std::string(r.name) + (l256 ? " ymm9" : " xmm9") + (mem ? " [rbx]" : "");
        for (unsigned n = 0; n < 6 + patterns.size(); n++) {
          const state_t s = n < patterns.size() ? patterns[n] : random_state(ops);
          const std::string d = diff_once(name, insn, s, opt);
          if (!d.empty() && failures++ < 3) ADD_FAILURE() << d;
        }
      }
  }
}
#endif

#if KV_SUPPORT_VEX_XOP
// With alignment checking in force (as at CPL 3 with CR0.AM and EFLAGS.AC) a misaligned
// operand still raises nothing, in either length.
TEST_F(VexIntDiff, MisalignedOperandsNeverRaiseAlignmentCheck) {
  simd_diff::operands ops(0x5EED3);
  kv_processor_c* cpu = simd_diff::emulator_cpu(false);
  cpu->set_alignment_check_mask(15);
  for (bool l256 : {false, true}) {
    const std::vector<u8> vpaddd = encode({"vpaddd", 1, 1, 0xFE}, {"[ebx+1]", {0x4B, 0x01}, 3}, l256);
    const std::vector<u8> vandps = encode({"vandps", 1, 0, 0x54}, {"[ebx+3]", {0x4B, 0x03}, 3}, l256);
    EXPECT_EQ(diff_once(l256 ? "vpaddd ymm" : "vpaddd xmm", vpaddd, random_state(ops)), "");
    EXPECT_EQ(diff_once(l256 ? "vandps ymm" : "vandps xmm", vandps, random_state(ops)), "");
    EXPECT_EQ(cpu->alignment_check_mask, 15u);
  }
  cpu->set_alignment_check_mask(0);
}

// VEX.128 reads 16 bytes and VEX.256 32: with the segment ending 16 bytes into the
// operand only the 256-bit form faults (#GP), and then its destination stays as it was.
TEST_F(VexIntDiff, MemoryFormsReadTheirLengthAndFaultBeforeWriting) {
  simd_diff::operands ops(0x5EED4);
  const state_t in = random_state(ops);
  kv_processor_c* cpu = simd_diff::emulator_cpu(false);
  auto& limit = cpu->sregs[KV_SEG_REG_DS].cache.u.segment.limit_scaled;
  for (const row_t& r :
       {row_t{"vpaddb", 1, 1, 0xFC}, row_t{"vxorpd", 1, 1, 0x57}, row_t{"vpmaddwd", 1, 1, 0xF5}})
    for (bool l256 : {false, true}) {
      limit = 0x40000 + 15;  // the memory block's guest address, plus 15
      outcome_t out;
      run_emulated(encode(r, kForms[2], l256), in, &out, options_t{});
      limit = 0xFFFFFFFFu;
      EXPECT_EQ(out.vector, l256 ? 13 : -1) << r.name << (l256 ? " ymm" : " xmm");
      if (l256) {
        EXPECT_EQ(std::memcmp(out.s.ymm[1], in.ymm[1], 32), 0) << r.name;
      }
    }
}

// The VEX.256 integer forms are AVX2 instructions, the VEX.128 forms and the
// floating-point logic AVX ones: a model with AVX alone raises #UD for the first only.
TEST_F(VexIntDiff, Vex256IntegerFormsNeedAvx2) {
  simd_diff::operands ops(0x5EED5);
  kv_processor_c* cpu = simd_diff::emulator_cpu(false);
  const std::vector<opcode_handler_entry_t> generated(opcode_handler_table,
                                                      opcode_handler_table + KV_IA_COUNT);
  const u64 mask = cpu->isa_extension_mask;
  cpu->isa_extension_mask = mask & ~kv_isa_bit(KV_ISA_AVX2);
  cpu->init_FetchDecodeTables();
  const state_t in = random_state(ops);
  struct {
    row_t row;
    bool l256;
    int vector;
  } cases[] = {
      {{"vpaddb", 1, 1, 0xFC}, true, 6},  {{"vpaddb", 1, 1, 0xFC}, false, -1},
      {{"vpmulld", 2, 1, 0x40}, true, 6}, {{"vpxor", 1, 1, 0xEF}, true, 6},
      {{"vxorps", 1, 0, 0x57}, true, -1}, {{"vunpcklpd", 1, 1, 0x14}, true, -1},
  };
  for (const auto& c : cases)
    for (const form_t& f : {kForms[0], kForms[2]}) {
      outcome_t out;
      run_emulated(encode(c.row, f, c.l256), in, &out, options_t{});
      EXPECT_EQ(out.vector, c.vector) << c.row.name << (c.l256 ? " ymm " : " xmm ") << f.name;
    }
  std::copy(generated.begin(), generated.end(), opcode_handler_table);
  cpu->isa_extension_mask = mask;
}
#endif

}  // namespace
