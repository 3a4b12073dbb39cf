// The 64-bit decoder: REX rules, RIP-relative and extended-register addressing, the cells
// that change meaning in 64-bit mode, and instruction lengths against ndisasm -b 64 over
// nasm-assembled forms and random bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "tests/cpu_long/long_mode_cpu.h"

namespace {

// Feeds raw machine-code bytes to the decoder of one CPU in 64-bit mode and checks what comes
// back. The byte strings go through fetchdecode, which fills a kv_decoded_insn_t with identifier,
// length, operands and handler; some tests carry the record on into kv_resolve or its own execute1
// to check the address or the register written. The fixture has to build the CPU and enter long
// mode before a test body runs, because the same bytes mean other instructions in other modes. The
// last two tests take their expected lengths from an external disassembler and are skipped where
// it is not installed.
class Decode64Test : public ::testing::Test {
 protected:
  // The CPU must exist before long_mode::enter can switch it.
  void SetUp() override {
    test_board::make_cpus(1, true, true);
    cpu = test_board::cpus[0];
    long_mode::enter(cpu);
    // Both gates are set by hand after the mode switch, so their values do not depend on what the
    // setup calls left there.
    cpu->sse_gate_open = 1;
    cpu->avx_gate_open = 1;
  }
  void TearDown() override { test_board::destroy_cpus(); }

  // Clears the record first, so a field checked afterwards cannot be left over from an earlier
  // decode into the same variable. The result is fetchdecode's own code: negative when the bytes
  // run out, 0 or more otherwise.
  int decode(const std::vector<u8>& bytes, kv_decoded_insn_t* i) {
    *i = kv_decoded_insn_t{};
    // The exact byte count is passed on, which is what lets a test cut an instruction short and
    // expect -1.
    return cpu->fetchdecode(bytes.data(), i, unsigned(bytes.size()));
  }
  // Borrowed from test_board::cpus; TearDown destroys the CPUs, so the pointer is valid just
  // between SetUp and TearDown.
  kv_processor_c* cpu = nullptr;
};

// One row of the golden table: the input bytes and what decoding them must give.
struct Case {
  const char* what;
  std::vector<u8> bytes;
  // Expected return code. In the table 0 is an instruction after which the trace goes on, 1 goes
  // with jumps, calls, system instructions and errors, and 2 with the LOCK CMPXCHG16B row.
  int rc;
  unsigned ia;
  // Length in bytes with prefixes counted, even ignored ones: 26 48 8B 04 24 is 5 although the ES
  // override has no effect.
  unsigned ilen;
  int seg;  // -1: don't care
};

TEST_F(Decode64Test, GoldenCases) {
  // The expected identifiers hold for 64-bit mode alone, so the test stops here if the fixture did
  // not reach it.
  ASSERT_EQ(cpu->cpu_mode, KV_MODE_LONG_64);
  // The segment rows come in pairs. Base numbers 4 and 5 (RSP, RBP) default to SS, but with REX.B
  // the same low bits name R12 and R13, which default to DS: 48 8B 04 24 gives SS and 49 8B 04 24
  // gives DS.
  const std::vector<Case> cases = {
      {"66 then REX.W: a 64-bit move", {0x66, 0x48, 0x89, 0xC0}, 0, KV_IA_MOV_EqGq, 4, -1},
      // The REX counts only right before the opcode: 66 after it drops it, as on the
      // processor (ndisasm and objdump agree).
      {"REX.W then 66: the REX is lost", {0x48, 0x66, 0x89, 0xC0}, 0, KV_IA_MOV_EwGw, 4, -1},
      {"a segment prefix drops the REX", {0x48, 0x26, 0x89, 0xC0}, 0, KV_IA_MOV64_EdGd, 4, -1},
      {"RIP-relative", {0x8B, 0x05, 1, 0, 0, 0}, 0, KV_IA_MOV64_GdEd, 6, KV_SEG_REG_DS},
      {"RIP-relative with REX.B (rm 13)",
       {0x41, 0x8B, 0x05, 1, 0, 0, 0},
       0,
       KV_IA_MOV64_GdEd,
       7,
       KV_SEG_REG_DS},
      {"[RSP] is SS", {0x48, 0x8B, 0x04, 0x24}, 0, KV_IA_MOV_GqEq, 4, KV_SEG_REG_SS},
      {"[R12] is DS", {0x49, 0x8B, 0x04, 0x24}, 0, KV_IA_MOV_GqEq, 4, KV_SEG_REG_DS},
      {"[RBP+8] is SS", {0x48, 0x8B, 0x45, 0x08}, 0, KV_IA_MOV_GqEq, 4, KV_SEG_REG_SS},
      {"[R13+8] is DS", {0x49, 0x8B, 0x45, 0x08}, 0, KV_IA_MOV_GqEq, 4, KV_SEG_REG_DS},
      {"FS override", {0x64, 0x48, 0x8B, 0x00}, 0, KV_IA_MOV_GqEq, 4, KV_SEG_REG_FS},
      {"ES override ignored", {0x26, 0x48, 0x8B, 0x04, 0x24}, 0, KV_IA_MOV_GqEq, 5, KV_SEG_REG_SS},
      {"MOVSXD", {0x48, 0x63, 0xC3}, 0, KV_IA_MOVSX_GqEd, 3, -1},
      {"63 without REX.W", {0x63, 0xC3}, 0, KV_IA_MOV64_GdEd, 2, -1},
      {"66 E8 keeps a 32-bit displacement", {0x66, 0xE8, 1, 0, 0, 0}, 1, KV_IA_CALL_Jq, 6, -1},
      {"66 EB is still the 64-bit jump", {0x66, 0xEB, 0xFE}, 1, KV_IA_JMP_Jq, 3, -1},
      {"jnz does not end the trace", {0x75, 0xFE}, 0, KV_IA_JNZ_Jq, 2, -1},
      {"F3 41 90 is PAUSE", {0xF3, 0x41, 0x90}, 0, KV_IA_PAUSE, 3, -1},
      {"41 90 exchanges R8D", {0x41, 0x90}, 0, KV_IA_XCHG_ERXEAX, 2, -1},
      {"48 90 is the 64-bit exchange", {0x48, 0x90}, 0, KV_IA_XCHG_RRXRAX, 2, -1},
      {"C5 after a REX is #UD", {0x40, 0xC5, 0xF8, 0x77}, 1, KV_IA_ERROR, 4, -1},
      {"XOP with map 11 is #UD", {0x8F, 0xEB, 0x78, 0xC0, 0xC0}, 1, KV_IA_ERROR, 5, -1},
      {"F7 /1 with REX.W is the second TEST", {0x48, 0xF7, 0x08, 1, 0, 0, 0}, 0, KV_IA_TEST_EqId, 7, -1},
      {"PUSH R12", {0x41, 0x54}, 0, KV_IA_PUSH_RRX, 2, -1},
      {"66 PUSH is 16-bit", {0x66, 0x50}, 0, KV_IA_PUSH_RX, 2, -1},
      {"PUSH imm32", {0x68, 1, 2, 3, 4}, 0, KV_IA_PUSH64_Id, 5, -1},
      {"FF /2 at 16 bits is still CALL_Eq", {0x66, 0xFF, 0xD0}, 1, KV_IA_CALL_Eq, 3, -1},
      {"REX.W FF /3 is CALL64_Ep", {0x48, 0xFF, 0x18}, 1, KV_IA_CALL64_Ep, 3, -1},
      {"MOV r64, imm64", {0x49, 0xBF, 1, 2, 3, 4, 5, 6, 7, 8}, 0, KV_IA_MOV_RRXIq, 10, -1},
      {"moffs with 64-bit addressing", {0x48, 0xA1, 1, 2, 3, 4, 5, 6, 7, 8}, 0, KV_IA_MOV_RAXOq, 10, -1},
      {"moffs with 67", {0x67, 0xA0, 1, 2, 3, 4}, 0, KV_IA_MOV_ALOq, 6, -1},
      {"LOCK CMPXCHG16B", {0xF0, 0x48, 0x0F, 0xC7, 0x0E}, 2, KV_IA_CMPXCHG16B, 5, -1},
      {"CMPXCHG8B without REX.W", {0x0F, 0xC7, 0x0E}, 0, KV_IA_CMPXCHG8B, 3, -1},
      {"LOCK on a 64-bit register form", {0xF0, 0x48, 0x01, 0xC0}, 1, KV_IA_ERROR, 4, -1},
      {"SYSCALL", {0x0F, 0x05}, 1, KV_IA_SYSCALL, 2, -1},
      {"MOV CR3 in 64-bit mode", {0x0F, 0x22, 0xD8}, 1, KV_IA_MOV_CR3Rq, 3, -1},
      {"REX.R: MOV from CR8", {0x44, 0x0F, 0x20, 0xC0}, 0, KV_IA_MOV_RqCR0, 4, -1},
      {"CDQE", {0x48, 0x98}, 0, KV_IA_CDQE, 2, -1},
      {"CQO", {0x48, 0x99}, 0, KV_IA_CQO, 2, -1},
      {"ENTER at every size", {0x66, 0xC8, 0x10, 0, 1}, 0, KV_IA_ENTER64_IwIb, 5, -1},
      {"IRETQ", {0x48, 0xCF}, 1, KV_IA_IRET64, 2, -1},
      // VEX and XOP: the cells bind their identifiers.
      {"VZEROUPPER", {0xC5, 0xF8, 0x77}, 0, KV_IA_VZEROUPPER, 3, -1},
      {"VZEROALL (L1)", {0xC5, 0xFC, 0x77}, 0, KV_IA_VZEROALL, 3, -1},
      {"VMOVDQA xmm", {0xC5, 0xF9, 0x6F, 0xC1}, 0, KV_IA_V128_VMOVDQA_VdqWdq, 4, -1},
      {"VMOVDQU ymm8 with VEX.R and X",
       {0xC4, 0x21, 0x7E, 0x6F, 0x44, 0x88, 0x40},
       0,
       KV_IA_V256_VMOVDQU_VdqWdq,
       7,
       -1},
      {"vvvv not 1111 where none is used", {0xC5, 0xF1, 0x6F, 0xC1}, 1, KV_IA_ERROR, 4, -1},
      {"VEX with a 66 prefix before it", {0x66, 0xC5, 0xF9, 0x6F, 0xC1}, 1, KV_IA_ERROR, 5, -1},
      {"VFMADD132PS (W0)", {0xC4, 0xE2, 0x71, 0x98, 0xC2}, 0, KV_IA_VFMADD132PS_VpsHpsWps, 5, -1},
      {"VFMADD132PD (W1)", {0xC4, 0xE2, 0xF1, 0x98, 0xC2}, 0, KV_IA_VFMADD132PD_VpdHpdWpd, 5, -1},
      {"VMOVD (W0)", {0xC5, 0xF9, 0x6E, 0xC0}, 0, KV_IA_V128_VMOVD_VdqEd, 4, -1},
      {"VMOVQ (W1)", {0xC4, 0xE1, 0xF9, 0x6E, 0xC0}, 0, KV_IA_V128_VMOVQ_VdqEq, 5, -1},
      {"ANDN 32", {0xC4, 0xE2, 0x60, 0xF2, 0xC1}, 0, KV_IA_ANDN_GdBdEd, 5, -1},
      {"ANDN 64", {0xC4, 0xE2, 0xE0, 0xF2, 0x01}, 0, KV_IA_ANDN_GqBqEq, 5, -1},
      {"BLSR is F3 /1", {0xC4, 0xC2, 0xB0, 0xF3, 0xCA}, 0, KV_IA_BLSR_BqEq, 5, -1},
      {"RORX with its immediate", {0xC4, 0xE3, 0xFB, 0xF0, 0xC3, 0x0D}, 0, KV_IA_RORX_GqEqIb, 6, -1},
      {"VBROADCASTSS from memory", {0xC4, 0xE2, 0x7D, 0x18, 0x00}, 0, KV_IA_VBROADCASTSS_VpsMss, 5, -1},
      // (an empty cell reads no immediate: the length of an invalid form is the cell's)
      {"VINSERTF128 needs L1", {0xC4, 0xE3, 0x71, 0x18, 0xC2, 0x01}, 1, KV_IA_ERROR, 5, -1},
      {"XOP BLCFILL", {0x8F, 0xE9, 0x78, 0x01, 0xC9}, 0, KV_IA_BLCFILL_BdEd, 5, -1},
      {"XOP VPCMOV with is4", {0x8F, 0xE8, 0x70, 0xA2, 0xC2, 0x30}, 0, KV_IA_VPCMOV_VdqHdqWdqVIb, 6, -1},
      {"XOP BEXTR with a dword immediate",
       {0x8F, 0xEA, 0x78, 0x10, 0xC1, 1, 2, 0, 0},
       0,
       KV_IA_BEXTR_GdEdId,
       9,
       -1},
  };
  for (const Case& c : cases) {
    kv_decoded_insn_t i;
    int rc = decode(c.bytes, &i);
    EXPECT_EQ(rc, c.rc) << c.what;
    // After a negative code the record is not complete, so its fields are not compared; the check
    // above has already judged the code.
    if (rc < 0) continue;
    EXPECT_EQ(i.ia_opcode, c.ia) << c.what << ": " << ia_opcode_name(i.ia_opcode);
    EXPECT_EQ(i.ilen, c.ilen) << c.what;
    if (c.seg >= 0) {
      EXPECT_EQ(i.seg, c.seg) << c.what;
    }
  }
  // The operands of a VEX form: vvvv names the second source, VEX.R/B extend the others.
  kv_decoded_insn_t i;
  // Worked through: in 42 the inverted R and B bits are 0, so both extend; ModRM C2 has reg 0 and
  // rm 2, giving 8 and 10. In B3 the vvvv field is 0110, inverted 1001, which is 9.
  ASSERT_EQ(decode({0xC4, 0x42, 0xB3, 0xF6, 0xC2}, &i), 0);  // mulx r8, r9, r10
  EXPECT_EQ(i.ia_opcode, KV_IA_MULX_GqBqEq);
  EXPECT_EQ(i.dst, 8);
  EXPECT_EQ(i.src1, 9);
  EXPECT_EQ(i.src2, 10);
  // VEX.L is clear here, and a 128-bit form counts as vector length 1, not 0.
  EXPECT_EQ(i.vex_vl(), 1u);
}

// The cells the architecture takes away in 64-bit mode.
TEST_F(Decode64Test, InvalidInLongMode) {
  // Seven zero bytes follow the opcode, so that a cell which did read a ModRM byte, an immediate
  // or a far pointer would not fail for lack of input.
  for (u8 op : {0x06, 0x07, 0x0E, 0x16, 0x17, 0x1E, 0x1F, 0x27, 0x2F, 0x37, 0x3F,
                0x60, 0x61, 0x62, 0x82, 0x9A, 0xCE, 0xD4, 0xD5, 0xD6, 0xEA}) {
    kv_decoded_insn_t i;
    decode({op, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, &i);
    // The cast matters for the message: a u8 would be printed as a character.
    EXPECT_EQ(i.ia_opcode, KV_IA_ERROR) << std::hex << unsigned(op);
  }
}

TEST_F(Decode64Test, Addressing) {
  kv_decoded_insn_t i;
  // mov eax, [rip + 0x10]: from the address of the next instruction.
  ASSERT_EQ(decode({0x8B, 0x05, 0x10, 0, 0, 0}, &i), 0);
  // RIP is encoded as a base register, so the ordinary base-plus-displacement resolver serves this
  // form too.
  EXPECT_EQ(i.sib_base, KV_RIP_REG);
  EXPECT_EQ(i.resolve_addr, KV_RESOLVE_BASE64);
  // The resolver expects RIP to be already advanced past the instruction, hence the added length:
  // 0x123456789000 + 6 + 0x10 = 0x123456789016.
  cpu->RIP() = 0x123456789000ull + i.ilen;
  EXPECT_EQ(kv_resolve(cpu, &i), 0x123456789016ull);
  // With 67 the address wraps in 32 bits: the low half of RIP.
  ASSERT_EQ(decode({0x67, 0x8B, 0x05, 0xF0, 0xFF, 0xFF, 0xFF}, &i), 0);
  EXPECT_EQ(i.resolve_addr, KV_RESOLVE_BASE32);
  cpu->RIP() = 0x1'0000'0008ull;
  EXPECT_EQ(kv_resolve(cpu, &i), 0xFFFFFFF8ull);
  // A SIB byte without base and index is an absolute disp32, sign-extended.
  ASSERT_EQ(decode({0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x80}, &i), 0);
  EXPECT_EQ(i.sib_base, KV_NO_REG);
  // There is no separate resolver for a bare displacement: the base form is used, and KV_NO_REG
  // must contribute zero for the sum to come out right.
  EXPECT_EQ(i.resolve_addr, KV_RESOLVE_BASE64);
  EXPECT_EQ(kv_resolve(cpu, &i), 0xFFFFFFFF80000000ull);
  // [R13 + R12*4]: index 12 is a real index; mod 0 with base 13 has no base.
  ASSERT_EQ(decode({0x43, 0x8B, 0x44, 0xA5, 0x08}, &i), 0);
  // SIB A5 holds scale 4, index 4 and base 5. REX 43 sets X and B, making them 12 and 13; without
  // REX.X an index of 4 would mean no index.
  EXPECT_EQ(i.sib_base, 13);
  EXPECT_EQ(i.sib_index, 12);
  EXPECT_EQ(i.resolve_addr, KV_RESOLVE_BASE_INDEX64);
  ASSERT_EQ(decode({0x43, 0x8B, 0x04, 0xA5, 0, 1, 0, 0}, &i), 0);
  EXPECT_EQ(i.sib_base, KV_NO_REG) << "mod 0 with base 13 means a disp32";
  // REX, opcode, ModRM, SIB and four displacement bytes; taking the form for a plain [R13 + R12*4]
  // would give 4.
  EXPECT_EQ(i.ilen, 8);
  // REX.R and REX.B extend nnn and rm; the stack-segment move is substituted.
  ASSERT_EQ(decode({0x4D, 0x8B, 0xC1}, &i), 0);  // mov r8, r9
  EXPECT_EQ(i.dst, 8);
  EXPECT_EQ(i.src1, 9);
  ASSERT_EQ(decode({0x48, 0x8B, 0x04, 0x24}, &i), 0);
  // Handler addresses are compared because the identifier is MOV_GqEq for both bases; the default
  // segment shows in which handler is bound.
  EXPECT_EQ(i.execute1, &kv_processor_c::MOV_GqEq_mem_ss);
  ASSERT_EQ(decode({0x49, 0x8B, 0x04, 0x24}, &i), 0);
  EXPECT_EQ(i.execute1, &kv_processor_c::MOV_GqEq_mem);
  ASSERT_EQ(decode({0x8B, 0x04, 0x24}, &i), 0);
  EXPECT_EQ(i.execute1, &kv_processor_c::MOV64_GdEd_mem) << "dword moves get no substitution";
}

TEST_F(Decode64Test, ImmediatesAndByteRegisters) {
  kv_decoded_insn_t i;
  ASSERT_EQ(decode({0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, &i), 0);
  // Immediate bytes are little-endian: the first one, 01, ends up lowest.
  EXPECT_EQ(i.imm64(), 0x0807060504030201ull);
  EXPECT_EQ(decode({0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7}, &i), -1) << "one byte short";
  ASSERT_EQ(decode({0x48, 0x83, 0xC0, 0xFF}, &i), 0);  // add rax, -1
  EXPECT_EQ(i.ia_opcode, KV_IA_ADD_EqId);
  // The byte FF is sign-extended to 32 bits when decoded, so the imm8 form can share its
  // identifier with the imm32 form.
  EXPECT_EQ(i.imm, 0xFFFFFFFFu);
  ASSERT_EQ(decode({0x66, 0x75, 0xFE}, &i), 0);
  EXPECT_EQ(i.imm, 0xFFFFFFFEu) << "a branch byte extends to 32 bits at every operand size";
  ASSERT_EQ(decode({0x40, 0xB4, 0x12}, &i), 0);
  EXPECT_EQ(i.ia_opcode, KV_IA_MOV_RLIb);
  // A REX of 40 sets no extension bit, yet its mere presence turns byte register 4 from AH into
  // SPL, so the decoder has to record that it was there.
  EXPECT_TRUE(i.meta_info & KV_META_REX_SEEN);
  // Both candidate registers start at zero, so comparing the whole value also shows that no other
  // bits were written.
  cpu->gen_reg[0] = cpu->gen_reg[4] = 0;
  i.execute1(cpu, &i);
  EXPECT_EQ(cpu->gen_reg[4], 0x12u) << "40 B4 writes SPL";
  ASSERT_EQ(decode({0xB4, 0x12}, &i), 0);
  i.execute1(cpu, &i);
  // AH is bits 8 to 15 of register 0, so 0x12 appears as 0x1200.
  EXPECT_EQ(cpu->gen_reg[0], 0x1200u) << "B4 writes AH";
  ASSERT_EQ(decode({0x41, 0xB0, 0x77}, &i), 0);
  EXPECT_EQ(i.dst, 8) << "R8B";
}

// ---- lengths against ndisasm -b 64

bool have_ndisasm() { return std::system("command -v ndisasm >/dev/null 2>&1") == 0; }

// One disassembled instruction. Its length is not stored: callers take it from the distance to the
// next entry's offset.
struct Listed {
  u32 offset;
  std::string text;
};

// ndisasm's listing of a file: the offset and text of each instruction.
std::vector<Listed> listing(const std::string& path, const std::string& extra = "") {
  // Stays empty if the command cannot be started; both callers require a minimum number of entries
  // or comparisons, so that does not pass unnoticed.
  std::vector<Listed> out;
  FILE* p = popen(("ndisasm -b 64 " + extra + " " + path).c_str(), "r");
  if (!p) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    // Long encodings continue on an indented line that carries no offset, so it must not become an
    // entry of its own.
    if (line[0] == ' ') continue;
    unsigned off = 0;
    char hex[64], text[400] = "";
    // The field widths leave room for the terminator in both buffers. Two matches are enough: a
    // line without text keeps the empty string set above.
    if (std::sscanf(line, "%x %63s %399[^\n]", &off, hex, text) >= 2) out.push_back({off, text});
  }
  pclose(p);
  return out;
}

TEST_F(Decode64Test, AssembledFormLengths) {
  if (!have_ndisasm()) GTEST_SKIP() << "ndisasm is not installed";
  const std::string path = std::string(KV_LONG_TEST_DATA) + "/forms64.bin";
  std::vector<u8> code;
  // A file that does not open leaves the vector empty, and the assertion below then reports the
  // path.
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    // The int keeps EOF distinct from a 0xFF byte, which occurs in code.
    for (int c; (c = std::fgetc(f)) != EOF;) code.push_back(u8(c));
    std::fclose(f);
  }
  ASSERT_FALSE(code.empty()) << path;
  std::vector<Listed> ref = listing(path);
  ASSERT_GT(ref.size(), 100u);
  for (size_t k = 0; k < ref.size(); k++) {
    // Distance to the next entry, or to the end of the file for the last one: offsets 0 and 3 make
    // the first instruction 3 bytes long.
    const u32 len = (k + 1 < ref.size() ? ref[k + 1].offset : u32(code.size())) - ref[k].offset;
    kv_decoded_insn_t i{};
    // Decoding restarts at ndisasm's offset, so one wrong length does not spill into the next
    // check. The whole rest of the file is offered, so the size gives no hint of where the
    // instruction ends.
    ASSERT_GE(cpu->fetchdecode(code.data() + ref[k].offset, &i, unsigned(code.size() - ref[k].offset)), 0)
        << ref[k].text;
    EXPECT_NE(i.ia_opcode, KV_IA_ERROR) << ref[k].text;
    EXPECT_EQ(i.ilen, len) << ref[k].text << " (" << ia_opcode_name(i.ia_opcode) << ")";
  }
}

// Random byte strings: wherever both accept the first instruction, the lengths agree.
TEST_F(Decode64Test, RandomByteLengths) {
  if (!have_ndisasm()) GTEST_SKIP() << "ndisasm is not installed";
  // An x86 instruction is at most 15 bytes long, so one that starts a chunk fits inside it.
  const unsigned chunk = 16, count = 4000;
  // The fixed seed makes a failure reproducible.
  std::mt19937 rng(20261221u);
  std::vector<u8> data(chunk * count);
  for (unsigned k = 0; k < count; k++) {
    u8* c = &data[k * chunk];
    for (unsigned j = 0; j < chunk; j++) c[j] = u8(rng());
    // Bias towards REX prefixes, the two-byte map and the VEX and XOP escapes.
    if (k % 3 == 1) c[0] = u8(0x40 | (c[0] & 15));
    // The biases overlap on purpose or not at all depending on k: for k = 10 the REX above is
    // followed by this 0F, giving an extended two-byte opcode.
    if (k % 4 == 2) c[1] = 0x0F;
    // Written last, so it replaces a REX set above. The escapes take turns: k = 3 gets C4, k = 8
    // gets C5 and k = 13 gets 8F.
    if (k % 5 == 3) c[0] = (k / 5) % 3 == 0 ? 0xC4 : (k / 5) % 3 == 1 ? 0xC5 : 0x8F;
  }
  kv_test::ScratchDir scratch("decode64");
  const std::string path = scratch.file("random_64.bin");
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  std::string syncs;
  // Sync points make ndisasm start afresh at the chunk boundaries, even where the previous bytes
  // would decode across one. Offset 0 needs none.
  for (unsigned k = 1; k < count; k++) syncs += " -s " + std::to_string(k * chunk);
  std::vector<Listed> ref = listing(path, syncs);
  std::remove(path.c_str());
  unsigned compared = 0, mismatches = 0;
  for (size_t k = 0; k < ref.size(); k++) {
    // Later instructions within a chunk are passed over; only its start was shaped and has the
    // full 16 bytes ahead.
    if (ref[k].offset % chunk) continue;
    const u32 len = (k + 1 < ref.size() ? ref[k + 1].offset : u32(data.size())) - ref[k].offset;
    const std::string& t = ref[k].text;
    // What ndisasm prints on its own line: unknown bytes, a lone prefix or REX, WAIT.
    if (t.rfind("db ", 0) == 0 || t.rfind("rex", 0) == 0 || t.rfind("wait", 0) == 0 || len > chunk) continue;
    // A prefix listed alone would give the length of the prefix, not of the instruction the
    // decoder sees behind it.
    if (t.find(' ') == std::string::npos && t.size() <= 5 &&
        (t == "o16" || t == "a32" || t == "fs" || t == "gs" || t == "es" || t == "cs" || t == "ss" ||
         t == "ds" || t == "rep" || t == "repne" || t == "lock"))
      continue;
    kv_decoded_insn_t i{};
    int rc = cpu->fetchdecode(&data[ref[k].offset], &i, chunk);
    // Which byte strings are valid is not judged here; lengths are compared where both sides
    // accept the bytes.
    if (rc < 0 || i.ia_opcode == KV_IA_ERROR) continue;
    compared++;
    // The increment runs only when the lengths differ, so the count stays complete while the
    // detailed messages stop after 20.
    if (i.ilen != len && ++mismatches <= 20) {
      std::string hex;
      char b[4];
      for (unsigned j = 0; j < chunk; j++) {
        std::snprintf(b, sizeof b, "%02X ", data[ref[k].offset + j]);
        hex += b;
      }
      ADD_FAILURE() << hex << ": ndisasm " << len << " (" << t << "), decoder " << unsigned(i.ilen) << " ("
                    << ia_opcode_name(i.ia_opcode) << ")";
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // With 4000 chunks more than 1333 must have been compared, so a run that skipped nearly
  // everything cannot pass.
  EXPECT_GT(compared, count / 3);
}

}  // namespace
