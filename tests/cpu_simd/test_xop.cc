// XOP on the test board, which this host cannot run: a case table of vectors worked out by
// hand, one or more rows for every instruction, covering each predicate of VPCOM, each
// byte operation of VPPERM, each zeroing control of VPERMIL2, both XOP.W operand orders
// where the encoding has them, and the clearing of bits 128-255; then VFRCZ's rounding and
// exception cases and the encodings that raise #UD.
#include <gtest/gtest.h>

#include <cstring>

#include "cpu/cpu.h"
#include "tests/cpu/test_board.h"
#include "tests/cpu_simd/fp_diff.h"
#include "tests/cpu_simd/simd_diff.h"

// kelvo decodes no XOP: nothing to run there.
#if KV_SUPPORT_VEX_XOP
namespace {

// dst xmm1; the operands: xmm2 (XOP.vvvv), xmm3 (ModRM.rm), xmm4 (imm8 bits 7-4).
constexpr u8 kModrm = 0xCB;
// The memory form: xmm1, [ebx], where the ModRM.rm operand's value is put instead.
constexpr u8 kModrmMem = 0x0B;
constexpr u32 kData = 0x40000;
constexpr u8 kIs4 = 0x40;

struct v128 {
  u64 lo, hi;
};

// One instruction: the XOP map (8, 9) or VEX map 3 (VPERMIL2), its opcode, the operand
// encoding, the values of xmm2, xmm3, xmm4 (their upper lanes are 0x55.., 0x66.., 0xF0..)
// and the expected xmm1, all 256 bits (the upper lane is zero unless given).
struct row_t {
  const char* name;
  unsigned map;
  u8 op;
  bool w, l256;
  bool two_operand;  // vvvv must be 1111
  int imm;           // -1: none
  v128 a, b, c, want;
  v128 want_upper = {0, 0};
};

std::vector<u8> encode(const row_t& r, bool mem) {
  std::vector<u8> bytes;
  const unsigned vvvv = r.two_operand ? 0 : 2;
  if (r.map == 3) {
    bytes = fp_diff::vex(3, 1, vvvv, r.l256, r.w);
  } else {
    bytes = {0x8F, u8(0xE0 | r.map), u8((r.w ? 0x80 : 0) | ((~vvvv & 15) << 3) | (r.l256 ? 4 : 0))};
  }
  bytes.push_back(r.op);
  bytes.push_back(mem ? kModrmMem : kModrm);
  if (r.imm >= 0) bytes.push_back(u8(r.imm));
  return bytes;
}

kv_processor_c* xop_board() {
  kv_processor_c* cpu = simd_diff::emulator_cpu(false);
  cpu->CR0 &= ~u32(KV_CR0_EM | KV_CR0_TS);
  cpu->CR4 |= KV_CR4_OSFXSR | KV_CR4_OSXSAVE | KV_CR4_OSXMMEXCPT;
  cpu->XCR0 = 7;
  cpu->recompute_sse_gate();
  cpu->recompute_avx_gate();
  return cpu;
}

void put(kv_processor_c* cpu, unsigned r, v128 v, u8 upper) {
  std::memcpy(cpu->vmm[r].bytes, &v.lo, 8);
  std::memcpy(cpu->vmm[r].bytes + 8, &v.hi, 8);
  std::memset(cpu->vmm[r].bytes + 16, upper, 16);
}
v128 get(const kv_processor_c* cpu, unsigned r, unsigned lane) {
  v128 v;
  std::memcpy(&v.lo, cpu->vmm[r].bytes + 16 * lane, 8);
  std::memcpy(&v.hi, cpu->vmm[r].bytes + 16 * lane + 8, 8);
  return v;
}

class XopCases : public ::testing::Test {
 protected:
  void TearDown() override { simd_diff::release_emulator(); }
};

// Runs the row; "" when xmm1 holds what it should. The memory form reads the value of
// xmm3 (and its upper lane) from memory and leaves other bytes in xmm3.
std::string run_row(const row_t& r, u32 mxcsr = 0x1F80, bool mem = false) {
  kv_processor_c* cpu = xop_board();
  cpu->mxcsr = mxcsr;
  put(cpu, 1, {0xA5A5A5A5A5A5A5A5, 0xA5A5A5A5A5A5A5A5}, 0xA5);
  put(cpu, 2, r.a, 0x55);
  put(cpu, 3, r.b, 0x66);
  put(cpu, 4, r.c, 0xF0);
  if (mem) {
    test_board::guest_write(kData, cpu->vmm[3].bytes, 32);
    std::memset(cpu->vmm[3].bytes, 0xEE, 32);
    cpu->gen_reg[3] = kData;
  }
  const int vector = simd_diff::execute_one(cpu, encode(r, mem), false);
  const v128 lo = get(cpu, 1, 0), hi = get(cpu, 1, 1);
  char buf[256];
  if (vector != -1) {
    std::snprintf(buf, sizeof buf, "%s: exception %d", r.name, vector);
    return buf;
  }
  if (lo.lo == r.want.lo && lo.hi == r.want.hi && hi.lo == r.want_upper.lo && hi.hi == r.want_upper.hi)
    return "";
  std::snprintf(buf, sizeof buf,
                "%s: got %016llx:%016llx upper %016llx:%016llx, want %016llx:%016llx upper %016llx:%016llx",
                r.name, (unsigned long long)lo.hi, (unsigned long long)lo.lo, (unsigned long long)hi.hi,
                (unsigned long long)hi.lo, (unsigned long long)r.want.hi, (unsigned long long)r.want.lo,
                (unsigned long long)r.want_upper.hi, (unsigned long long)r.want_upper.lo);
  return buf;
}

// Every row in its register and its memory form.
template <size_t N>
void check(const row_t (&rows)[N]) {
  for (const row_t& r : rows)
    for (bool mem : {false, true}) EXPECT_EQ(run_row(r, 0x1F80, mem), "") << (mem ? "memory form" : "");
}

constexpr v128 kZero = {0, 0};
constexpr v128 kOnes = {~0ull, ~0ull};

TEST_F(XopCases, SelectAndPermute) {
  const v128 a = {0x1111111111111111, 0x2222222222222222}, b = {0x3333333333333333, 0x4444444444444444};
  const v128 sel = {0xFF00FF00F0F0F0F0, 0};
  // VPPERM: every byte operation and both sources (selector bit 4 set: the second).
  const v128 pa = {0x0706050483020100, 0x0F0E0D0C0B0A0908}, pb = {0x17161514F3121110, 0x1F1E1D1C1B1A1918};
  const v128 psel = {0x614121D3A08F0010, 0x15F053330F1FC3E3};
  const v128 pwant = {0x7788EEFFFF001000, 0x05FFC17C1F0FFF00};
  // clang-format off
  const row_t rows[] = {
      {"vpcmov", 8, 0xA2, false, false, false, kIs4, a, b, sel, {0x1133113313131313, 0x4444444444444444}},
      // 256 bits: the upper lanes 0x55 / 0x66 under the selector 0xF0
      {"vpcmov ymm", 8, 0xA2, false, true, false, kIs4, a, b, sel,
       {0x1133113313131313, 0x4444444444444444}, {0x5656565656565656, 0x5656565656565656}},
      // W1: the selector is ModRM.rm, the second source the imm8 register
      {"vpcmov W1", 8, 0xA2, true, false, false, kIs4, a, b, sel, {0xDD11DD11D1D1D1D1, 0}},
      {"vpperm", 8, 0xA3, false, false, false, kIs4, pb, pa, psel, pwant},
      {"vpperm L1 still 128 bits", 8, 0xA3, false, true, false, kIs4, pb, pa, psel, pwant},
      {"vpperm W1", 8, 0xA3, true, false, false, kIs4, pb, psel, pa, pwant},
  };
  // clang-format on
  check(rows);
}

TEST_F(XopCases, ShiftsAndRotatesByVector) {
  // data in xmm3 (ModRM.rm), counts in xmm2 (vvvv) with XOP.W = 0
  const v128 bd = {0x8080808080808080, 0x4141414141414141}, bc = {0x01F90700F80803FD, 0x7F80F907FE02FF01};
  const v128 wd = {0x8001123480008000, 0x00018000F00F00FF}, wc = {0x00FF01040010FFFF, 0x000F00F0FFFC0008};
  const v128 dd = {0x0000000180000000, 0xF000000012345678}, dc = {0x0000001F000000FF, 0x000000E000000024};
  const v128 qd = {0x8000000000000000, 3}, qc = {0xFE, 0x7FFFFFFFFFFFFFFF};
  // clang-format off
  const row_t rows[] = {
      {"vpshab", 9, 0x98, false, false, false, -1, bc, bd, kZero, {0x00FF0080808000F0, 0x8041008010042082}},
      {"vpshlb", 9, 0x94, false, false, false, -1, bc, bd, kZero, {0x0001008080800010, 0x8041008010042082}},
      {"vprotb", 9, 0x90, false, false, false, -1, bc, bd, kZero, {0x0101408080800410, 0xA04182A05005A082}},
      {"vpshaw", 9, 0x99, false, false, false, -1, wc, wd, kZero, {0xC00023408000C000, 0x80008000FF00FF00}},
      {"vpshlw", 9, 0x95, false, false, false, -1, wc, wd, kZero, {0x4000234080004000, 0x800080000F00FF00}},
      {"vprotw", 9, 0x91, false, false, false, -1, wc, wd, kZero, {0xC000234180004000, 0x80008000FF00FF00}},
      {"vpshad", 9, 0x9A, false, false, false, -1, dc, dd, kZero, {0x80000000C0000000, 0xF000000023456780}},
      {"vpshld", 9, 0x96, false, false, false, -1, dc, dd, kZero, {0x8000000040000000, 0xF000000023456780}},
      {"vprotd", 9, 0x92, false, false, false, -1, dc, dd, kZero, {0x8000000040000000, 0xF000000023456781}},
      {"vpshaq", 9, 0x9B, false, false, false, -1, qc, qd, kZero, {0xE000000000000000, 1}},
      {"vpshlq", 9, 0x97, false, false, false, -1, qc, qd, kZero, {0x2000000000000000, 1}},
      {"vprotq", 9, 0x93, false, false, false, -1, qc, qd, kZero, {0x2000000000000000, 0x8000000000000001}},
      // XOP.W = 1 exchanges the operands: data in vvvv, counts in ModRM.rm
      {"vpshlw W1", 9, 0x95, true, false, false, -1, wd, wc, kZero, {0x4000234080004000, 0x800080000F00FF00}},
      // XOP.L = 1 still computes 128 bits and clears the upper half
      {"vpshab L1", 9, 0x98, false, true, false, -1, bc, bd, kZero, {0x00FF0080808000F0, 0x8041008010042082}},
  };
  // clang-format on
  check(rows);
}

TEST_F(XopCases, RotatesByImmediate) {
  // clang-format off
  const row_t rows[] = {
      // 0xFF rotates bytes left by 7, a rotate right by 1
      {"vprotb 0xFF", 8, 0xC0, false, false, true, 0xFF, kZero,
       {0x0000000000038001, 0xFF000000000000FF}, kZero, {0x0000000000814080, 0xFF000000000000FF}},
      {"vprotw 19", 8, 0xC1, false, false, true, 19, kZero, {0x0000000012348001, 0}, kZero,
       {0x0000000091A0000C, 0}},
      {"vprotd 33", 8, 0xC2, false, false, true, 33, kZero,
       {0x4000000080000001, 0x00000000FFFFFFFF}, kZero, {0x8000000000000003, 0x00000000FFFFFFFF}},
      {"vprotq 68", 8, 0xC3, false, false, true, 68, kZero,
       {0xF000000000000001, 0x0123456789ABCDEF}, kZero, {0x000000000000001F, 0x123456789ABCDEF0}},
  };
  // clang-format on
  check(rows);
}

TEST_F(XopCases, MultiplyAccumulate) {
  // factors xmm2, xmm3; accumulator xmm4
  const v128 ww_a = {0xFFFF000280007FFF, 0}, ww_b = {0x0001000380007FFF, 0},
             ww_c = {0x8000000500007FFF, 0x0001000100010001};
  const v128 wd_a = {0x7FFF111180001111, 0xFFFE111100031111}, wd_b = {0x7FFF222280002222, 0x00042222FFFF2222},
             wd_c = {0x000000017FFFFFFF, 0x8000000000000010};
  const v128 dd_a = {0x800000007FFFFFFF, 0xFFFFFFFF00000003}, dd_b = {0x8000000000000002, 0x7FFFFFFF00000005},
             dd_c = {0, 0x00000001FFFFFFF6};
  const v128 ql_a = {0x1111111180000000, 0x22222222FFFFFFFB}, ql_b = {0x3333333380000000, 0x4444444400000007};
  const v128 qh_a = {0x8000000011111111, 0xFFFFFFFB22222222}, qh_b = {0x8000000033333333, 0x0000000744444444};
  const v128 q_c = {0x7FFFFFFFFFFFFFFF, 0x8000000000000000};
  const v128 mad_a = {0x0003000280008000, 0x000000007FFF7FFF},
             mad_b = {0xFFFF000480008000, 0x0000000080008000},
             mad_c = {0x0000006400000000, 0xFFFFFFFF80000000};
  // clang-format off
  const row_t rows[] = {
      {"vpmacssww", 8, 0x85, false, false, false, kIs4, ww_a, ww_b, ww_c,
       {0x8000000B7FFF7FFF, 0x0001000100010001}},
      {"vpmacsww", 8, 0x95, false, false, false, kIs4, ww_a, ww_b, ww_c,
       {0x7FFF000B00008000, 0x0001000100010001}},
      {"vpmacsswd", 8, 0x86, false, false, false, kIs4, wd_a, wd_b, wd_c,
       {0x3FFF00027FFFFFFF, 0x800000000000000D}},
      {"vpmacswd", 8, 0x96, false, false, false, kIs4, wd_a, wd_b, wd_c,
       {0x3FFF0002BFFFFFFF, 0x7FFFFFF80000000D}},
      {"vpmacssdd", 8, 0x8E, false, false, false, kIs4, dd_a, dd_b, dd_c,
       {0x7FFFFFFF7FFFFFFF, 0x8000000200000005}},
      {"vpmacsdd", 8, 0x9E, false, false, false, kIs4, dd_a, dd_b, dd_c,
       {0x00000000FFFFFFFE, 0x8000000200000005}},
      {"vpmacssdql", 8, 0x87, false, false, false, kIs4, ql_a, ql_b, q_c,
       {0x7FFFFFFFFFFFFFFF, 0x8000000000000000}},
      {"vpmacsdql", 8, 0x97, false, false, false, kIs4, ql_a, ql_b, q_c,
       {0xBFFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFDD}},
      {"vpmacssdqh", 8, 0x8F, false, false, false, kIs4, qh_a, qh_b, q_c,
       {0x7FFFFFFFFFFFFFFF, 0x8000000000000000}},
      {"vpmacsdqh", 8, 0x9F, false, false, false, kIs4, qh_a, qh_b, q_c,
       {0xBFFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFDD}},
      {"vpmadcsswd", 8, 0xA6, false, false, false, kIs4, mad_a, mad_b, mad_c,
       {0x000000697FFFFFFF, 0xFFFFFFFF80000000}},
      {"vpmadcswd", 8, 0xB6, false, false, false, kIs4, mad_a, mad_b, mad_c,
       {0x0000006980000000, 0xFFFFFFFF00010000}},
  };
  // clang-format on
  check(rows);
}

// Every predicate on bytes (signed and unsigned differ where the sign bit is set), and
// one or two per wider kind; the upper five bits of the immediate are ignored.
TEST_F(XopCases, Compares) {
  const v128 ba = {0xFE050101FF007F80, 0x3333333333333333}, bb = {0xFF0402010100807F, 0x3333333333333334};
  const v128 wa = {0xFFFF12347FFF8000, 0}, wb = {0x0001123480007FFF, 0};
  const v128 da = {0x0000000580000000, 0x00000007FFFFFFFF}, db = {0x0000000500000001, 0x0000000800000000};
  const v128 qa = {0x00000000FFFFFFFF, 0xFFFFFFFF00000000}, qb = {0x0000000100000000, 0};
  // clang-format off
  const row_t rows[] = {
      {"vpcomltb", 8, 0xCC, false, false, false, 0, ba, bb, kZero, {0xFF00FF00FF0000FF, 0x00000000000000FF}},
      {"vpcomleb", 8, 0xCC, false, false, false, 1, ba, bb, kZero, {0xFF00FFFFFFFF00FF, ~0ull}},
      {"vpcomgtb", 8, 0xCC, false, false, false, 2, ba, bb, kZero, {0x00FF00000000FF00, 0}},
      {"vpcomgeb", 8, 0xCC, false, false, false, 3, ba, bb, kZero, {0x00FF00FF00FFFF00, 0xFFFFFFFFFFFFFF00}},
      {"vpcomeqb", 8, 0xCC, false, false, false, 4, ba, bb, kZero, {0x000000FF00FF0000, 0xFFFFFFFFFFFFFF00}},
      {"vpcomneqb", 8, 0xCC, false, false, false, 5, ba, bb, kZero, {0xFFFFFF00FF00FFFF, 0x00000000000000FF}},
      {"vpcomfalseb", 8, 0xCC, false, false, false, 0xFE, ba, bb, kZero, kZero},
      {"vpcomtrueb", 8, 0xCC, false, false, false, 0x0F, ba, bb, kZero, kOnes},
      {"vpcomgtub", 8, 0xEC, false, false, false, 2, ba, bb, kZero, {0x00FF0000FF0000FF, 0}},
      {"vpcomltub", 8, 0xEC, false, false, false, 0, ba, bb, kZero, {0xFF00FF000000FF00, 0x00000000000000FF}},
      {"vpcomgew", 8, 0xCD, false, false, false, 3, wa, wb, kZero, {0x0000FFFFFFFF0000, ~0ull}},
      {"vpcomgeuw", 8, 0xED, false, false, false, 3, wa, wb, kZero, {0xFFFFFFFF0000FFFF, ~0ull}},
      {"vpcomltd", 8, 0xCE, false, false, false, 0, da, db, kZero, {0x00000000FFFFFFFF, ~0ull}},
      {"vpcomgtud", 8, 0xEE, false, false, false, 2, da, db, kZero, {0x00000000FFFFFFFF, 0x00000000FFFFFFFF}},
      {"vpcomneqd", 8, 0xCE, false, false, false, 5, da, db, kZero, {0x00000000FFFFFFFF, ~0ull}},
      {"vpcomltq", 8, 0xCF, false, false, false, 0, qa, qb, kZero, kOnes},
      {"vpcomltuq", 8, 0xEF, false, false, false, 0, qa, qb, kZero, {~0ull, 0}},
      {"vpcomgeuq", 8, 0xEF, false, false, false, 3, qa, qb, kZero, {0, ~0ull}},
      {"vpcomequq", 8, 0xEF, false, false, false, 4, qa, qa, kZero, kOnes},
  };
  // clang-format on
  check(rows);
}

TEST_F(XopCases, HorizontalAddsAndSubtracts) {
  // the source is ModRM.rm (xmm3)
  const v128 b = {0x201001FF80807F7F, 0x0000FEFE04030201};
  const v128 w = {0x800080007FFF7FFF, 0x000112340001FFFF};
  const v128 d = {0xFFFFFFFFFFFFFFFF, 0x000000017FFFFFFF};
  // clang-format off
  const row_t rows[] = {
      {"vphaddbw", 9, 0xC1, false, false, true, -1, kZero, b, kZero,
       {0x00300000FF0000FE, 0x0000FFFC00070003}},
      {"vphaddubw", 9, 0xD1, false, false, true, -1, kZero, b, kZero,
       {0x00300100010000FE, 0x000001FC00070003}},
      {"vphsubbw", 9, 0xE1, false, false, true, -1, kZero, b, kZero,
       {0xFFF0FFFE00000000, 0x00000000FFFFFFFF}},
      {"vphaddbd", 9, 0xC2, false, false, true, -1, kZero, b, kZero,
       {0x00000030FFFFFFFE, 0xFFFFFFFC0000000A}},
      {"vphaddubd", 9, 0xD2, false, false, true, -1, kZero, b, kZero,
       {0x00000130000001FE, 0x000001FC0000000A}},
      {"vphaddbq", 9, 0xC3, false, false, true, -1, kZero, b, kZero, {0x2E, 6}},
      {"vphaddubq", 9, 0xD3, false, false, true, -1, kZero, b, kZero, {0x32E, 0x206}},
      {"vphaddwd", 9, 0xC6, false, false, true, -1, kZero, w, kZero,
       {0xFFFF00000000FFFE, 0x0000123500000000}},
      {"vphadduwd", 9, 0xD6, false, false, true, -1, kZero, w, kZero,
       {0x000100000000FFFE, 0x0000123500010000}},
      {"vphsubwd", 9, 0xE2, false, false, true, -1, kZero, w, kZero, {0, 0x00001233FFFFFFFE}},
      {"vphaddwq", 9, 0xC7, false, false, true, -1, kZero, w, kZero, {0xFFFFFFFFFFFFFFFE, 0x1235}},
      {"vphadduwq", 9, 0xD7, false, false, true, -1, kZero, w, kZero, {0x1FFFE, 0x11235}},
      {"vphadddq", 9, 0xCB, false, false, true, -1, kZero, d, kZero, {0xFFFFFFFFFFFFFFFE, 0x80000000}},
      {"vphaddudq", 9, 0xDB, false, false, true, -1, kZero, d, kZero, {0x1FFFFFFFE, 0x80000000}},
      {"vphsubdq", 9, 0xE3, false, false, true, -1, kZero, d, kZero, {0, 0x7FFFFFFE}},
  };
  // clang-format on
  check(rows);
}

TEST_F(XopCases, FractionParts) {
  // clang-format off
  const row_t rows[] = {
      // 2.75, -2.75, 0.5, 2^23 -> 0.75, -0.75, 0.5, +0
      {"vfrczps", 9, 0x80, false, false, true, -1, kZero, {0xC030000040300000, 0x4B0000003F000000}, kZero,
       {0xBF4000003F400000, 0x000000003F000000}},
      // the upper lane 0x66666666 is 2.7e23, integral: +0
      {"vfrczps ymm", 9, 0x80, false, true, true, -1, kZero,
       {0xC030000040300000, 0x4B0000003F000000}, kZero, {0xBF4000003F400000, 0x000000003F000000}},
      // 2.75 -> 0.75, -3.0 -> +0
      {"vfrczpd", 9, 0x81, false, false, true, -1, kZero, {0x4006000000000000, 0xC008000000000000}, kZero,
       {0x3FE8000000000000, 0}},
      // -1.25 -> -0.25; the destination keeps nothing else
      {"vfrczss", 9, 0x82, false, false, true, -1, kZero, {0x12345678BFA00000, 0x1111111111111111}, kZero,
       {0x00000000BE800000, 0}},
      {"vfrczsd", 9, 0x83, false, false, true, -1, kZero, {0x3FF8000000000000, 0x1111111111111111}, kZero,
       {0x3FE0000000000000, 0}},
  };
  // clang-format on
  check(rows);

  // 3.0 rounding down: -0
  row_t down = {"vfrczss round down", 9,     0x82,           false, false, true, -1, kZero,
                {0x40400000, 0},      kZero, {0x80000000, 0}};
  EXPECT_EQ(run_row(down, 0x1F80 | 0x2000), "");
  down.want = {0, 0};
  down.name = "vfrczss -3.0 nearest";
  down.b = {0xC0400000, 0};
  EXPECT_EQ(run_row(down), "");
  // the smallest denormal: itself with DE; +0 under DAZ; a signed zero with UE and PE under FTZ
  row_t tiny = {"vfrczss denormal", 9,     0x82,           false, false, true, -1, kZero,
                {0x80000001, 0},    kZero, {0x80000001, 0}};
  EXPECT_EQ(run_row(tiny), "");
  EXPECT_EQ(xop_board()->mxcsr & 0x3F, 0x02u);
  tiny.want = {0, 0};
  EXPECT_EQ(run_row(tiny, 0x1F80 | 0x40), "");
  EXPECT_EQ(xop_board()->mxcsr & 0x3F, 0u);
  tiny.want = {0x80000000, 0};
  EXPECT_EQ(run_row(tiny, 0x1F80 | 0x8000), "");
  EXPECT_EQ(xop_board()->mxcsr & 0x30, 0x30u);
}

// An infinity is invalid: the default NaN when masked; #XM (OSXMMEXCPT) leaving the
// destination and setting IE when not.
TEST_F(XopCases, FractionOfInfinityIsInvalid) {
  const row_t r = {"vfrczpd inf",
                   9,
                   0x81,
                   false,
                   false,
                   true,
                   -1,
                   kZero,
                   {0x7FF0000000000000, 0x4006000000000000},
                   kZero,
                   {0xFFF8000000000000, 0x3FE8000000000000}};
  EXPECT_EQ(run_row(r), "");
  EXPECT_EQ(xop_board()->mxcsr & 1, 1u);
  EXPECT_EQ(run_row(r, 0x1F80 & ~0x80u), "vfrczpd inf: exception 19");
  kv_processor_c* cpu = xop_board();
  EXPECT_EQ(cpu->mxcsr & 1, 1u);
  EXPECT_EQ(cpu->vmm[1].qwords[0], 0xA5A5A5A5A5A5A5A5ull);
}

TEST_F(XopCases, TwoSourcePermutes) {
  const v128 a = {0x000000A1000000A0, 0x000000A3000000A2}, b = {0x000000B1000000B0, 0x000000B3000000B2};
  const v128 sel = {0x0000000300000004, 0x000000090000000E};
  const v128 pa = {0xA0, 0xA1}, pb = {0xB0, 0xB1};
  // clang-format off
  const row_t rows[] = {
      {"vpermil2ps m2z 0", 3, 0x48, false, false, false, kIs4 | 0, b, a, sel,
       {0x000000B3000000A0, 0x000000B1000000A2}},
      {"vpermil2ps m2z 1", 3, 0x48, false, false, false, kIs4 | 1, b, a, sel,
       {0x000000B3000000A0, 0x000000B1000000A2}},
      {"vpermil2ps m2z 2", 3, 0x48, false, false, false, kIs4 | 2, b, a, sel, {0x000000B3000000A0, 0}},
      {"vpermil2ps m2z 3", 3, 0x48, false, false, false, kIs4 | 3, b, a, sel, {0, 0x000000B1000000A2}},
      // W1: the selectors come from ModRM.rm, the second source from the imm8 register
      {"vpermil2ps W1", 3, 0x48, true, false, false, kIs4, b, sel, a,
       {0x000000B3000000A0, 0x000000B1000000A2}},
      // the upper lane's selectors 0xF0F0F0F0 take element 0 of the first source's upper lane
      {"vpermil2ps ymm", 3, 0x48, false, true, false, kIs4, b, a, sel,
       {0x000000B3000000A0, 0x000000B1000000A2}, {0x5555555555555555, 0x5555555555555555}},
      // bit 1 is the index, bit 0 ignored
      {"vpermil2pd", 3, 0x49, false, false, false, kIs4, pb, pa, {3, 6}, {0xB1, 0xA1}},
      {"vpermil2pd m2z 2", 3, 0x49, false, false, false, kIs4 | 2, pb, pa, {3, 0x0E}, {0xB1, 0}},
  };
  // clang-format on
  check(rows);
}

// In 64-bit mode XOP.R, XOP.B, vvvv and imm8 bits 7-4 reach XMM8-15:
// vpperm xmm9, xmm10, xmm11, xmm12.
TEST_F(XopCases, HighRegistersInLongMode) {
#if KV_SUPPORT_X86_64
  kv_processor_c* cpu = simd_diff::emulator_cpu(true);
  cpu->CR4 |= KV_CR4_OSFXSR | KV_CR4_OSXSAVE;
  cpu->XCR0 = 7;
  cpu->recompute_sse_gate();
  cpu->recompute_avx_gate();
  put(cpu, 9, {0xA5A5A5A5A5A5A5A5, 0xA5A5A5A5A5A5A5A5}, 0xA5);
  put(cpu, 10, {0x17161514F3121110, 0x1F1E1D1C1B1A1918}, 0x55);
  put(cpu, 11, {0x0706050483020100, 0x0F0E0D0C0B0A0908}, 0x66);
  put(cpu, 12, {0x614121D3A08F0010, 0x15F053330F1FC3E3}, 0xF0);
  ASSERT_EQ(simd_diff::execute_one(cpu, {0x8F, 0x48, 0x28, 0xA3, 0xCB, 0xC0}, true), -1);
  const v128 lo = get(cpu, 9, 0), hi = get(cpu, 9, 1);
  EXPECT_EQ(lo.lo, 0x7788EEFFFF001000u);
  EXPECT_EQ(lo.hi, 0x05FFC17C1F0FFF00u);
  EXPECT_EQ(hi.lo | hi.hi, 0u);
#endif
}

// XOP.W = 1 is #UD for the multiply-accumulates, the compares, the rotates by immediate,
// the horizontal forms and VFRCZ; and a two-operand form with vvvv other than 1111 too.
TEST_F(XopCases, InvalidEncodings) {
  // clang-format off
  const row_t rows[] = {
      {"vprotb imm W1", 8, 0xC0, true, false, true, 1, kZero, kZero, kZero, kZero},
      {"vpcomb W1", 8, 0xCC, true, false, false, 0, kZero, kZero, kZero, kZero},
      {"vpmacssww W1", 8, 0x85, true, false, false, kIs4, kZero, kZero, kZero, kZero},
      {"vphaddbw W1", 9, 0xC1, true, false, true, -1, kZero, kZero, kZero, kZero},
      {"vfrczps W1", 9, 0x80, true, false, true, -1, kZero, kZero, kZero, kZero},
      {"vphaddbw vvvv", 9, 0xC1, false, false, false, -1, kZero, kZero, kZero, kZero},
  };
  // clang-format on
  for (const row_t& r : rows)
    for (bool mem : {false, true})
      EXPECT_EQ(run_row(r, 0x1F80, mem), std::string(r.name) + ": exception 6") << (mem ? "memory form" : "");
}

}  // namespace
#endif
