// The bit-manipulation handlers against this host's own BMI1, BMI2 and ADX instructions
// (results and every flag the architecture defines, on random operands and the corner
// values), the flags the architecture leaves open as this emulator fixes them, and TBM,
// which the host lacks, against worked values.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "cpu/bmi_ops.h"
#include "tests/cpu_system/system_fixture.h"

namespace {

// Registers of the tests: G is RCX, B is RBX, E is RSI, and MULX's multiplier RDX.
enum : unsigned { G = 1, B = 3, E = 6 };

struct regs_t {
  u64 g, b, e, d, flags;
};

constexpr u32 kArith = KV_EFLAGS_ARITH;

// Runs one host instruction on the four registers with the arithmetic flags of `in`,
// below the red zone so that the pushes cannot clobber the compiler's locals.
#define KV_HOST_OP(NAME, INSN)                                             \
  regs_t NAME(regs_t r) {                                                  \
    u64 f = (r.flags & kArith) | 2;                                        \
    asm volatile("lea -128(%%rsp), %%rsp\n\tpush %[f]\n\tpopf\n\t" INSN    \
                 "\n\tpushf\n\tpop %[f]\n\tlea 128(%%rsp), %%rsp"          \
                 : "+c"(r.g), "+b"(r.b), "+S"(r.e), "+d"(r.d), [f] "+r"(f) \
                 :                                                         \
                 : "cc", "memory");                                        \
    r.flags = f & kArith;                                                  \
    return r;                                                              \
  }

KV_HOST_OP(host_adcx32, "adcx %%esi, %%ecx")
KV_HOST_OP(host_adox32, "adox %%esi, %%ecx")
#if KV_SUPPORT_X86_64
KV_HOST_OP(host_adcx64, "adcx %%rsi, %%rcx")
KV_HOST_OP(host_adox64, "adox %%rsi, %%rcx")
KV_HOST_OP(host_andn32, "andn %%esi, %%ebx, %%ecx")
KV_HOST_OP(host_andn64, "andn %%rsi, %%rbx, %%rcx")
KV_HOST_OP(host_bextr32, "bextr %%ebx, %%esi, %%ecx")
KV_HOST_OP(host_bextr64, "bextr %%rbx, %%rsi, %%rcx")
KV_HOST_OP(host_blsi32, "blsi %%esi, %%ebx")
KV_HOST_OP(host_blsi64, "blsi %%rsi, %%rbx")
KV_HOST_OP(host_blsmsk32, "blsmsk %%esi, %%ebx")
KV_HOST_OP(host_blsmsk64, "blsmsk %%rsi, %%rbx")
KV_HOST_OP(host_blsr32, "blsr %%esi, %%ebx")
KV_HOST_OP(host_blsr64, "blsr %%rsi, %%rbx")
KV_HOST_OP(host_bzhi32, "bzhi %%ebx, %%esi, %%ecx")
KV_HOST_OP(host_bzhi64, "bzhi %%rbx, %%rsi, %%rcx")
KV_HOST_OP(host_mulx32, "mulx %%esi, %%ebx, %%ecx")
KV_HOST_OP(host_mulx64, "mulx %%rsi, %%rbx, %%rcx")
KV_HOST_OP(host_pdep32, "pdep %%esi, %%ebx, %%ecx")
KV_HOST_OP(host_pdep64, "pdep %%rsi, %%rbx, %%rcx")
KV_HOST_OP(host_pext32, "pext %%esi, %%ebx, %%ecx")
KV_HOST_OP(host_pext64, "pext %%rsi, %%rbx, %%rcx")
KV_HOST_OP(host_rorx32, "rorx $13, %%esi, %%ecx")
KV_HOST_OP(host_rorx64, "rorx $45, %%rsi, %%rcx")
KV_HOST_OP(host_sarx32, "sarx %%ebx, %%esi, %%ecx")
KV_HOST_OP(host_sarx64, "sarx %%rbx, %%rsi, %%rcx")
KV_HOST_OP(host_shlx32, "shlx %%ebx, %%esi, %%ecx")
KV_HOST_OP(host_shlx64, "shlx %%rbx, %%rsi, %%rcx")
KV_HOST_OP(host_shrx32, "shrx %%ebx, %%esi, %%ecx")
KV_HOST_OP(host_shrx64, "shrx %%rbx, %%rsi, %%rcx")
#endif

typedef const kv_decoded_insn_t* (*handler_t)(kv_processor_c*, const kv_decoded_insn_t*);

// One form: the handler, its operand fields, its host twin and the flags to compare
// (those the architecture defines after it).
struct form_t {
  const char* name;
  handler_t handler;
  u8 dst, src1, src2;
  u32 imm;
  regs_t (*host)(regs_t);
  u32 defined_flags;
};

constexpr u32 CF = KV_EFLAGS_CF, ZF = KV_EFLAGS_ZF, SF = KV_EFLAGS_SF, OF = KV_EFLAGS_OF;

#define H(n) &kv_processor_c::n
const form_t kForms[] = {
    {"ADCX_GdEd", H(ADCX_GdEd), G, E, 0, 0, host_adcx32, kArith},
    {"ADOX_GdEd", H(ADOX_GdEd), G, E, 0, 0, host_adox32, kArith},
#if KV_SUPPORT_X86_64
    {"ADCX_GqEq", H(ADCX_GqEq), G, E, 0, 0, host_adcx64, kArith},
    {"ADOX_GqEq", H(ADOX_GqEq), G, E, 0, 0, host_adox64, kArith},
    {"ANDN_GdBdEd", H(ANDN_GdBdEd), G, B, E, 0, host_andn32, CF | ZF | SF | OF},
    {"ANDN_GqBqEq", H(ANDN_GqBqEq), G, B, E, 0, host_andn64, CF | ZF | SF | OF},
    {"BEXTR_GdEdBd", H(BEXTR_GdEdBd), G, E, B, 0, host_bextr32, CF | ZF | OF},
    {"BEXTR_GqEqBq", H(BEXTR_GqEqBq), G, E, B, 0, host_bextr64, CF | ZF | OF},
    {"BLSI_BdEd", H(BLSI_BdEd), B, E, 0, 0, host_blsi32, CF | ZF | SF | OF},
    {"BLSI_BqEq", H(BLSI_BqEq), B, E, 0, 0, host_blsi64, CF | ZF | SF | OF},
    {"BLSMSK_BdEd", H(BLSMSK_BdEd), B, E, 0, 0, host_blsmsk32, CF | ZF | SF | OF},
    {"BLSMSK_BqEq", H(BLSMSK_BqEq), B, E, 0, 0, host_blsmsk64, CF | ZF | SF | OF},
    {"BLSR_BdEd", H(BLSR_BdEd), B, E, 0, 0, host_blsr32, CF | ZF | SF | OF},
    {"BLSR_BqEq", H(BLSR_BqEq), B, E, 0, 0, host_blsr64, CF | ZF | SF | OF},
    {"BZHI_GdEdBd", H(BZHI_GdEdBd), G, B, E, 0, host_bzhi32, CF | ZF | SF | OF},
    {"BZHI_GqEqBq", H(BZHI_GqEqBq), G, B, E, 0, host_bzhi64, CF | ZF | SF | OF},
    {"MULX_GdBdEd", H(MULX_GdBdEd), G, B, E, 0, host_mulx32, kArith},
    {"MULX_GqBqEq", H(MULX_GqBqEq), G, B, E, 0, host_mulx64, kArith},
    {"PDEP_GdEdBd", H(PDEP_GdEdBd), G, B, E, 0, host_pdep32, kArith},
    {"PDEP_GqEqBq", H(PDEP_GqEqBq), G, B, E, 0, host_pdep64, kArith},
    {"PEXT_GdEdBd", H(PEXT_GdEdBd), G, B, E, 0, host_pext32, kArith},
    {"PEXT_GqEqBq", H(PEXT_GqEqBq), G, B, E, 0, host_pext64, kArith},
    {"RORX_GdEdIb", H(RORX_GdEdIb), G, E, 0, 13, host_rorx32, kArith},
    {"RORX_GqEqIb", H(RORX_GqEqIb), G, E, 0, 45, host_rorx64, kArith},
    {"SARX_GdEdBd", H(SARX_GdEdBd), G, E, B, 0, host_sarx32, kArith},
    {"SARX_GqEqBq", H(SARX_GqEqBq), G, E, B, 0, host_sarx64, kArith},
    {"SHLX_GdEdBd", H(SHLX_GdEdBd), G, E, B, 0, host_shlx32, kArith},
    {"SHLX_GqEqBq", H(SHLX_GqEqBq), G, E, B, 0, host_shlx64, kArith},
    {"SHRX_GdEdBd", H(SHRX_GdEdBd), G, E, B, 0, host_shrx32, kArith},
    {"SHRX_GqEqBq", H(SHRX_GqEqBq), G, E, B, 0, host_shrx64, kArith},
#endif
};

class BmiTest : public CpuSystemTest {
 protected:
  // Runs a handler on the registers and answers them with the folded flags.
  regs_t emulate(handler_t h, u8 dst, u8 src1, u8 src2, u32 imm, regs_t in) {
    kv_processor_c* c = cpu();
    c->gen_reg[G] = kv_reg_t(in.g);
    c->gen_reg[B] = kv_reg_t(in.b);
    c->gen_reg[E] = kv_reg_t(in.e);
    c->gen_reg[2] = kv_reg_t(in.d);
    c->set_arith_flags(u32(in.flags) & kArith);
    kv_decoded_insn_t rec[2] = {};
    rec[0].dst = dst;
    rec[0].src1 = src1;
    rec[0].src2 = src2;
    rec[0].imm = imm;
    c->async_event = 1;  // a chained handler then stops after this one record
    h(c, rec);
    c->async_event = 0;
    return {u64(c->gen_reg[G]), u64(c->gen_reg[B]), u64(c->gen_reg[E]), u64(c->gen_reg[2]),
            c->fold_eflags() & kArith};
  }
  regs_t emulate(const form_t& f, regs_t in) { return emulate(f.handler, f.dst, f.src1, f.src2, f.imm, in); }
};

// Operands that reach the corners: zero, all ones, single bits, BEXTR controls and BZHI
// indices around the widths.
u64 interesting(std::mt19937_64& rng) {
  static const u64 corners[] = {0,          1,      ~u64(0), 0xFFFFFFFFu, 0x80000000u, 0x8000000000000000ull,
                                0x7FFFFFFF, 0x0804, 0x2000,  0x3F20,      0x4000,      31,
                                32,         33,     63,      64,          65,          255,
                                0x100};
  const u64 pick = rng();
  if (pick % 3 == 0) return corners[(pick >> 8) % std::size(corners)];
  if (pick % 3 == 1) return rng() & ((u64(1) << (rng() % 64)) - 1);
  return rng();
}

TEST_F(BmiTest, AgreeWithTheHostCpu) {
  std::mt19937_64 rng(12345);
  for (const form_t& f : kForms) {
    SCOPED_TRACE(f.name);
    for (unsigned n = 0; n < 3000; n++) {
      // kelvo's registers are 32 bits wide.
      const u64 m = kv_build::x86_64 ? ~u64(0) : 0xFFFFFFFFu;
      const regs_t in = {interesting(rng) & m, interesting(rng) & m, interesting(rng) & m,
                         interesting(rng) & m, rng() & kArith};
      const regs_t want = f.host(in), got = emulate(f, in);
      ASSERT_EQ(got.g, want.g) << std::hex << "g " << in.g << " b " << in.b << " e " << in.e << " d " << in.d;
      ASSERT_EQ(got.b, want.b) << std::hex << "g " << in.g << " b " << in.b << " e " << in.e;
      ASSERT_EQ(got.flags & f.defined_flags, want.flags & f.defined_flags)
          << std::hex << "g " << in.g << " b " << in.b << " e " << in.e << " flags " << in.flags;
    }
  }
}

// ADCX and ADOX carry through one flag and leave the other five as they were.
TEST_F(BmiTest, AddsThroughOneFlag) {
  const u32 others = KV_EFLAGS_PF | KV_EFLAGS_AF | ZF | SF;
  regs_t r = emulate(H(ADCX_GdEd), G, E, 0, 0, {0, 0, 0xFFFFFFFF, 0, CF | others});
  EXPECT_EQ(r.g, 0u);
  EXPECT_EQ(r.flags, CF | others);
  r = emulate(H(ADOX_GdEd), G, E, 0, 0, {0, 0, 0xFFFFFFFF, 0, OF});
  EXPECT_EQ(r.g, 0u);
  EXPECT_EQ(r.flags, OF);
  r = emulate(H(ADOX_GdEd), G, E, 0, 0, {0x7FFFFFFF, 0, 1, 0, CF});
  EXPECT_EQ(r.g, 0x80000000u);
  EXPECT_EQ(r.flags, CF);
  r = emulate(H(ADCX_GdEd), G, E, 0, 0, {0xFFFFFFFF00000005ull, 0, 1, 0, 0});
  EXPECT_EQ(r.g, 6u);  // a 32-bit result clears the upper half
}

#if KV_SUPPORT_X86_64
// The flags the architecture leaves open: BMI1's forms keep PF, BEXTR takes SF and PF
// from its result, AF is always clear.
TEST_F(BmiTest, UndefinedFlagsAsFixedHere) {
  const u32 PF = KV_EFLAGS_PF, AF = KV_EFLAGS_AF;
  regs_t r = emulate(H(ANDN_GdBdEd), G, B, E, 0, {0, 0xFF, 0x0F, 0, PF | AF | CF | OF});
  EXPECT_EQ(r.g, 0u);
  EXPECT_EQ(r.flags, ZF | PF);
  r = emulate(H(ANDN_GdBdEd), G, B, E, 0, {0, 0, 0x0F, 0, 0});
  EXPECT_EQ(r.flags, 0u);  // PF stays clear although 0x0F has even parity
  r = emulate(H(BLSR_BdEd), B, E, 0, 0, {0, 0, 0x10, 0, 0});
  EXPECT_EQ(r.b, 0u);
  EXPECT_EQ(r.flags, ZF);
  r = emulate(H(BLSMSK_BdEd), B, E, 0, 0, {0, 0, 0, 0, PF});
  EXPECT_EQ(r.b, 0xFFFFFFFFu);
  EXPECT_EQ(r.flags, CF | SF | PF);
  r = emulate(H(BEXTR_GdEdBd), G, E, B, 0, {0, 0x0804, 0x12345678, 0, 0});
  EXPECT_EQ(r.g, 0x67u);
  EXPECT_EQ(r.flags, 0u);  // 0x67 has odd parity
  r = emulate(H(BEXTR_GqEqBq), G, E, B, 0, {0, 0x0100 | 63, 0x8000000000000000ull, 0, 0});
  EXPECT_EQ(r.g, 1u);
  r = emulate(H(BEXTR_GdEdBd), G, E, B, 0, {0, 0x1020, 0xFFFFFFFF, 0, 0});
  EXPECT_EQ(r.g, 0u);  // start 32 in the 32-bit form
  EXPECT_EQ(r.flags, ZF | PF);
  r = emulate(H(BZHI_GdEdBd), G, B, E, 0, {0, 40, 0x87654321, 0, 0});
  EXPECT_EQ(r.g, 0x87654321u);
  EXPECT_EQ(r.flags, CF | SF);
  // MULX with one register for both halves keeps the high half there.
  r = emulate(H(MULX_GqBqEq), G, G, E, 0, {0, 0, 0x100000000ull, 0x300000000ull, 0});
  EXPECT_EQ(r.g, 3u);
}

// TBM: worked values on 0xF0 (lowest set bit 4, lowest clear bit 0) and the corners, with
// PF, SF and ZF from the result.
TEST_F(BmiTest, TrailingBitManipulation) {
  struct tbm_case {
    const char* name;
    handler_t h32, h64;
    u64 of_f0, cf_source;  // the result for 0xF0 (32-bit), and the source that sets CF
  } cases[] = {
      {"BLCFILL", H(BLCFILL_BdEd), H(BLCFILL_BqEq), 0xF0, ~u64(0)},
      {"BLCI", H(BLCI_BdEd), H(BLCI_BqEq), 0xFFFFFFFE, ~u64(0)},
      {"BLCIC", H(BLCIC_BdEd), H(BLCIC_BqEq), 0x01, ~u64(0)},
      {"BLCMSK", H(BLCMSK_BdEd), H(BLCMSK_BqEq), 0x01, ~u64(0)},
      {"BLCS", H(BLCS_BdEd), H(BLCS_BqEq), 0xF1, ~u64(0)},
      {"T1MSKC", H(T1MSKC_BdEd), H(T1MSKC_BqEq), 0xFFFFFFFF, ~u64(0)},
      {"BLSFILL", H(BLSFILL_BdEd), H(BLSFILL_BqEq), 0xFF, 0},
      {"BLSIC", H(BLSIC_BdEd), H(BLSIC_BqEq), 0xFFFFFFEF, 0},
      {"TZMSK", H(TZMSK_BdEd), H(TZMSK_BqEq), 0x0F, 0},
  };
  for (const tbm_case& t : cases) {
    SCOPED_TRACE(t.name);
    regs_t r = emulate(t.h32, B, E, 0, 0, {0, 0xFFFFFFFF00000000ull, 0xF0, 0, CF});
    EXPECT_EQ(r.b, t.of_f0);
    u32 want =
        (t.of_f0 & 0x80000000u ? SF : 0) | (kv_lazy::even_parity(u32(t.of_f0)) ? u32(KV_EFLAGS_PF) : 0u);
    EXPECT_EQ(r.flags, want);
    r = emulate(t.h32, B, E, 0, 0, {0, 0, t.cf_source & 0xFFFFFFFF, 0, 0});
    EXPECT_TRUE(r.flags & CF);
    // The 64-bit form on the same value, with the upper half set: the whole qword counts.
    r = emulate(t.h64, B, E, 0, 0, {0, 0, 0xF0 | (u64(1) << 40), 0, 0});
    EXPECT_EQ(r.b, kv_bmi::unary<64>(kv_bmi::unary_op(&t - cases + kv_bmi::BLCFILL), 0xF0 | (u64(1) << 40)));
    r = emulate(t.h64, B, E, 0, 0, {0, 0, t.cf_source, 0, 0});
    EXPECT_TRUE(r.flags & CF);
  }
  regs_t r = emulate(H(BLCFILL_BdEd), B, E, 0, 0, {0, 0, 0xFFFFFFFF, 0, 0});
  EXPECT_EQ(r.b, 0u);
  EXPECT_EQ(r.flags, CF | ZF | KV_EFLAGS_PF);
  r = emulate(H(TZMSK_BqEq), B, E, 0, 0, {0, 0, 0, 0, 0});
  EXPECT_EQ(r.b, ~u64(0));
  EXPECT_EQ(r.flags, CF | SF | KV_EFLAGS_PF);
  r = emulate(H(BEXTR_GdEdId), G, E, 0, 0x0408, {0, 0, 0x12345678, 0, 0});
  EXPECT_EQ(r.g, 0x6u);
  r = emulate(H(BEXTR_GqEqId), G, E, 0, 0x0000, {0, 0, 0x12345678, 0, 0});
  EXPECT_EQ(r.g, 0u);
  EXPECT_EQ(r.flags, ZF | KV_EFLAGS_PF);
}
#endif

}  // namespace

namespace {

// The handler table as generated: fitting it to a model removes what the model lacks
// for the rest of the process, and the model tests fit it to the oldest processors.
const std::vector<opcode_handler_entry_t> pristine_table(opcode_handler_table,
                                                         opcode_handler_table + KV_IA_COUNT);

// The legacy-encoded forms through the decoder in 16-bit code: ADCX and ADOX with their
// mandatory prefixes (a register and a memory operand), RDRAND at both operand sizes.
TEST_F(BmiTest, DecodedFromGuestCode) {
  kv_processor_c* c = cpu();
  std::copy(pristine_table.begin(), pristine_table.end(), opcode_handler_table);
  c->isa_extension_mask |= kv_isa_bit(KV_ISA_ADX) | kv_isa_bit(KV_ISA_RDRAND);
  c->init_FetchDecodeTables();
  const u8 code[] = {0xF9,                          // stc
                     0x66, 0x0F, 0x38, 0xF6, 0xC3,  // adcx eax, ebx
                     0xF3, 0x0F, 0x38, 0xF6, 0x0F,  // adox ecx, [bx]
                     0x66, 0x0F, 0xC7, 0xF2,        // rdrand edx
                     0x0F, 0xC7, 0xF6,              // rdrand si
                     0xF4};                         // hlt
  test_board::guest_write(0x1000, code, sizeof code);
  const u32 operand = 0x10;
  test_board::guest_write(0x3000, &operand, 4);
  c->gen_reg[0] = 0xCFFF;
  c->gen_reg[3] = 0xFFFF3000u;  // EBX; BX also addresses the operand below
  c->gen_reg[1] = 5;
  c->gen_reg[6] = 0xABCD0000u;
  c->set_arith_flags(0);
  test_board::kill_at_tick = 100;
  while (!test_board::kill) c->execution_loop();
  EXPECT_EQ(c->get_reg32(0), 0u);  // 0xCFFF + 0xFFFF3000 + CF
  EXPECT_EQ(c->get_reg32(1), 0x15u);
  EXPECT_EQ(c->get_reg32(6) & 0xFFFF0000u, 0xABCD0000u);  // RDRAND SI keeps the rest
  EXPECT_EQ(c->fold_eflags() & KV_EFLAGS_ARITH, u32(KV_EFLAGS_CF));
  EXPECT_EQ(u32(c->RIP()), 0x1000u + sizeof code) << take_log();
}

}  // namespace

#if KV_SUPPORT_VEX_XOP
namespace {

// The VEX and XOP encodings through the decoder: each form of bmi_forms.asm in flat
// 32-bit protected mode (and, assembled for 64-bit code, in 64-bit mode), with a register
// or a memory E operand, against the host CPU.
class BmiGuestTest : public BmiTest {
 protected:
  static constexpr u32 kCode = 0x10000, kOperand = 0x20000;
  void load(bool long_mode) {
    long_mode_ = long_mode;
    kv_processor_c* c = cpu();
    std::copy(pristine_table.begin(), pristine_table.end(), opcode_handler_table);
    c->isa_extension_mask |= kv_isa_bit(KV_ISA_BMI1) | kv_isa_bit(KV_ISA_BMI2) | kv_isa_bit(KV_ISA_TBM);
    c->init_FetchDecodeTables();
    c->CR0 |= KV_CR0_PE;
    for (unsigned s = 0; s < 6; s++) {
      c->sregs[s].cache.u.segment.limit_scaled = 0xFFFFFFFFu;
      c->sregs[s].cache.u.segment.d_b = !long_mode;
    }
    if (long_mode) {
      // The first 2 MB identity-mapped: PML4 at 0x30000, PDPT at 0x31000, a 2 MB PDE.
      const u64 tables[3] = {0x31000 | 3, 0x32000 | 3, 0x83};
      for (unsigned k = 0; k < 3; k++) test_board::guest_write(0x30000 + 0x1000 * k, &tables[k], 8);
      c->CR3 = 0x30000;
      c->cr4_allow_mask |= KV_CR4_PAE;
      c->CR4 |= KV_CR4_PAE;
      c->EFER = KV_EFER_LME | KV_EFER_LMA;
      c->CR0 |= KV_CR0_PG;
      c->sregs[KV_SEG_REG_CS].cache.u.segment.l = true;
      c->tlb_flush_all();
    }
    std::ifstream f(long_mode ? KV_BMI_FORMS64 : KV_BMI_FORMS, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    test_board::guest_write(kCode, bytes.data(), unsigned(bytes.size()));
  }
  // Runs slot `n` to its HLT and answers the registers with the folded flags.
  regs_t run_slot(unsigned n, regs_t in, bool memory) {
    kv_processor_c* c = cpu();
    c->gen_reg[G] = kv_reg_t(in.g);
    c->gen_reg[B] = kv_reg_t(in.b);
    c->gen_reg[E] = memory ? 0 : kv_reg_t(in.e);
    c->gen_reg[2] = kv_reg_t(in.d);
    c->gen_reg[7] = kOperand;
    test_board::guest_write(kOperand, &in.e, 8);
    c->set_arith_flags(u32(in.flags) & kArith);
    c->activity_state = KV_ACT_ACTIVE;
    test_board::set_code(c, kCode + 32 * n, !long_mode_);
    EXPECT_EQ(c->cpu_mode, long_mode_ ? u32(KV_MODE_LONG_64) : u32(KV_MODE_IA32_PROTECTED));
    test_board::kill = false;
    test_board::kill_at_tick = test_board::ticks + 20;
    while (!test_board::kill) c->execution_loop();
    EXPECT_EQ(u32(c->RIP()), kCode + 32 * n + slot_length(n)) << "slot " << n << " did not reach its HLT";
    return {u64(c->gen_reg[G]), u64(c->gen_reg[B]), u64(c->gen_reg[E]), u64(c->gen_reg[2]),
            c->fold_eflags() & kArith};
  }
  // The HLT's end: the instruction and the HLT byte.
  unsigned slot_length(unsigned n) {
    for (unsigned k = 0; k < 32; k++)
      if (test_board::ram[kCode + 32 * n + k] == 0xF4) return k + 1;
    return 0;
  }
  bool long_mode_ = false;
};

struct guest_form_t {
  const char* name;
  bool memory;
  regs_t (*host)(regs_t);
  u32 defined_flags;
};

#define KV_GUEST_FORMS(W)                                                                                   \
  {                                                                                                         \
    {"andn", false, host_andn##W, CF | ZF | SF | OF}, {"andn mem", true, host_andn##W, CF | ZF | SF | OF},  \
        {"bextr", false, host_bextr##W, CF | ZF | OF}, {"bextr mem", true, host_bextr##W, CF | ZF | OF},    \
        {"blsi", false, host_blsi##W, CF | ZF | SF | OF},                                                   \
        {"blsmsk mem", true, host_blsmsk##W, CF | ZF | SF | OF},                                            \
        {"blsr", false, host_blsr##W, CF | ZF | SF | OF}, {"bzhi", false, host_bzhi##W, CF | ZF | SF | OF}, \
        {"bzhi mem", true, host_bzhi##W, CF | ZF | SF | OF}, {"mulx", false, host_mulx##W, kArith},         \
        {"mulx mem", true, host_mulx##W, kArith}, {"pdep", false, host_pdep##W, kArith},                    \
        {"pext mem", true, host_pext##W, kArith}, {"rorx", false, host_rorx##W, kArith},                    \
        {"rorx mem", true, host_rorx##W, kArith}, {"sarx", false, host_sarx##W, kArith},                    \
        {"shlx mem", true, host_shlx##W, kArith}, {                                                         \
      "shrx", false, host_shrx##W, kArith                                                                   \
    }                                                                                                       \
  }

TEST_F(BmiGuestTest, VexFormsAgreeWithTheHostCpu) {
  const guest_form_t forms32[] = KV_GUEST_FORMS(32), forms64[] = KV_GUEST_FORMS(64);
  std::mt19937_64 rng(777);
  for (bool long_mode : {false, true}) {
    load(long_mode);
    const u64 m = long_mode ? ~u64(0) : 0xFFFFFFFFu;
    for (unsigned n = 0; n < std::size(forms32); n++) {
      const guest_form_t& f = long_mode ? forms64[n] : forms32[n];
      SCOPED_TRACE(std::string(f.name) + (long_mode ? " (64-bit)" : ""));
      for (unsigned k = 0; k < 40; k++) {
        const regs_t in = {interesting(rng) & m, interesting(rng) & m, interesting(rng) & m,
                           interesting(rng) & m, rng() & kArith};
        const regs_t want = f.host(in), got = run_slot(n, in, f.memory);
        ASSERT_EQ(got.g, want.g) << std::hex << "b " << in.b << " e " << in.e;
        ASSERT_EQ(got.b, want.b) << std::hex << "b " << in.b << " e " << in.e;
        ASSERT_EQ(got.flags & f.defined_flags, want.flags & f.defined_flags);
      }
    }
  }
}

TEST_F(BmiGuestTest, XopFormsFollowTheirDefinitions) {
  const struct {
    kv_bmi::unary_op op;
    bool memory;
  } forms[] = {{kv_bmi::BLCFILL, false}, {kv_bmi::BLCI, true},    {kv_bmi::BLCIC, false},
               {kv_bmi::BLCMSK, false},  {kv_bmi::BLCS, false},   {kv_bmi::BLSFILL, false},
               {kv_bmi::BLSIC, true},    {kv_bmi::T1MSKC, false}, {kv_bmi::TZMSK, false}};
  const unsigned first = 18;
  load(false);
  for (unsigned n = 0; n < std::size(forms); n++) {
    SCOPED_TRACE(n);
    for (u64 e : {u64(0), u64(0xF0), u64(0xFFFFFFFF), u64(0x80000001)}) {
      const regs_t got = run_slot(first + n, {0, 0xFFFFFFFF00000000ull, e, 0, 0}, forms[n].memory);
      EXPECT_EQ(got.b, kv_bmi::unary<32>(forms[n].op, e));
      EXPECT_EQ(bool(got.flags & CF), kv_bmi::unary_cf<32>(forms[n].op, e));
    }
  }
  EXPECT_EQ(run_slot(first + std::size(forms), {0, 0, 0x12345678, 0, 0}, true).g, 0x67u);  // control 0x0804
  // The 64-bit forms take the whole quadword, also from memory.
  load(true);
  for (unsigned n = 0; n < std::size(forms); n++) {
    SCOPED_TRACE(n);
    for (u64 e : {u64(0xF0) | u64(1) << 40, ~u64(0), u64(0xFFFFFFFF), u64(0x8000000000000000ull)}) {
      const regs_t got = run_slot(first + n, {0, 0, e, 0, 0}, forms[n].memory);
      EXPECT_EQ(got.b, kv_bmi::unary<64>(forms[n].op, e));
      EXPECT_EQ(bool(got.flags & CF), kv_bmi::unary_cf<64>(forms[n].op, e));
    }
  }
  EXPECT_EQ(run_slot(first + std::size(forms), {0, 0, 0x1234567800000000ull, 0, 0}, true).g, 0u);
}

}  // namespace
#endif
