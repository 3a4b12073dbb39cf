// The 32-bit decoder: prefix rules, segments, LOCK, gates, and instruction lengths
// against ndisasm over nasm-assembled forms and random bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "temp_dir.h"
#include "tests/cpu/test_board.h"

namespace {

// Decodes hand-written, assembled and random byte strings with fetchdecode32 on a one-CPU test
// board and checks the fields it fills in. The fixture builds the board, mode() chooses the code
// size, and decode() pairs the return code with the decoded instruction. Fixed tables and small
// tests cover prefixes, addressing, immediates, the SSE gate and the opcode tables. The length
// tests take instruction boundaries from an ndisasm listing and require the same length from the
// decoder. They are skipped where ndisasm is not installed.
struct Decoded {
  int rc;
  kv_decoded_insn_t i;
};

class DecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Several tests never call mode() and still expect 32-bit decoding, so the board has to come
    // up with 32-bit code.
    test_board::make_cpus(1, true, true);
    cpu = test_board::cpus[0];
    // With the gate closed an SSE instruction decodes to the state fault and returns 1, which
    // would break the SSE rows of the golden table.
    cpu->sse_gate_open = 1;
  }
  void TearDown() override { test_board::destroy_cpus(); }

  // Only PE changes in CR0. Both inputs, PE and the D bit of CS, are written before
  // change_cpu_mode runs, so it sees the final combination.
  void mode(bool protected_mode, bool code32) {
    cpu->CR0 = protected_mode ? (cpu->CR0 | KV_CR0_PE) : (cpu->CR0 & ~KV_CR0_PE);
    cpu->sregs[KV_SEG_REG_CS].cache.u.segment.d_b = code32;
    cpu->change_cpu_mode();
  }
  // The vector's size is passed as the byte limit, so a truncated instruction answers -1. The
  // structure is zeroed first, so a field the decoder leaves alone reads as 0 and not as stack
  // garbage.
  Decoded decode(const std::vector<u8>& bytes) {
    Decoded d;
    std::memset(&d.i, 0, sizeof d.i);
    d.rc = cpu->fetchdecode32(bytes.data(), &d.i, unsigned(bytes.size()));
    return d;
  }
  kv_processor_c* cpu = nullptr;
};

// One row of the golden table: the bytes, the code size to decode them under, and the expected
// outcome.
struct Case {
  const char* what;
  std::vector<u8> bytes;
  bool code32;
  // 0 lets the trace go on, 1 ends it, 2 marks a locked read-modify-write. The value 1 is shared
  // by undefined forms and by valid ones such as a short jmp, so only KV_IA_ERROR in ia tells them
  // apart.
  int rc;
  unsigned ia;
  unsigned ilen;
  int seg;  // -1: don't care
};

TEST_F(DecodeTest, GoldenCases) {
  const std::vector<Case> cases = {
      {"F3 after 66 picks MOVSS", {0x66, 0xF3, 0x0F, 0x10, 0xC1}, true, 0, KV_IA_MOVSS_VssWss, 5, -1},
      {"66 after F3 picks MOVSS", {0xF3, 0x66, 0x0F, 0x10, 0xC1}, true, 0, KV_IA_MOVSS_VssWss, 5, -1},
      {"66 alone picks MOVUPD", {0x66, 0x0F, 0x10, 0xC1}, true, 0, KV_IA_MOVUPD_VpdWpd, 4, -1},
      {"last segment override wins", {0x26, 0x3E, 0x8B, 0x00}, true, 0, KV_IA_MOV32_GdEd, 4, KV_SEG_REG_DS},
      {"[ESP] defaults to SS", {0x8B, 0x04, 0x24}, true, 0, KV_IA_MOV32_GdEd, 3, KV_SEG_REG_SS},
      {"DS override on [ESP]", {0x3E, 0x8B, 0x04, 0x24}, true, 0, KV_IA_MOV32_GdEd, 4, KV_SEG_REG_DS},
      {"disp32 alone is DS", {0x8B, 0x05, 1, 2, 3, 4}, true, 0, KV_IA_MOV32_GdEd, 6, KV_SEG_REG_DS},
      {"[EBP+8] is SS", {0x8B, 0x45, 0x08}, true, 0, KV_IA_MOV32_GdEd, 3, KV_SEG_REG_SS},
      {"16-bit [BP+8] is SS", {0x8B, 0x46, 0x08}, false, 0, KV_IA_MOV_GwEw, 3, KV_SEG_REG_SS},
      {"16-bit code, 67: [EBP+8]", {0x67, 0x8B, 0x45, 0x08}, false, 0, KV_IA_MOV_GwEw, 4, KV_SEG_REG_SS},
      // 2: a locked read-modify-write of memory, before which kelvo's CPUs may change turns.
      {"LOCK ADD to memory", {0xF0, 0x01, 0x00}, true, 2, KV_IA_ADD_EdGd, 3, -1},
      {"XCHG with memory locks by itself", {0x87, 0x00}, true, 2, KV_IA_XCHG_EdGd, 2, -1},
      {"XCHG of registers", {0x87, 0xC1}, true, 0, KV_IA_XCHG_EdGd, 2, -1},
      {"LOCK on a register form", {0xF0, 0x01, 0xC0}, true, 1, KV_IA_ERROR, 3, -1},
      {"LOCK NOP", {0xF0, 0x90}, true, 1, KV_IA_ERROR, 2, -1},
      {"LOCK CMP (never lockable)", {0xF0, 0x39, 0x00}, true, 1, KV_IA_ERROR, 3, -1},
      {"C4 with a memory operand is LES", {0xC4, 0x00}, true, 0, KV_IA_LES_GdMp, 2, -1},
      {"0F B8 without F3", {0x0F, 0xB8, 0xC0}, true, 1, KV_IA_ERROR, 3, -1},
      {"F3 0F B8 is POPCNT", {0xF3, 0x0F, 0xB8, 0xC0}, true, 0, KV_IA_POPCNT_GdEd, 4, -1},
      {"F3 0F BC is TZCNT", {0xF3, 0x0F, 0xBC, 0xC0}, true, 0, KV_IA_TZCNT_GdEd, 4, -1},
      {"F2 0F BD stays BSR", {0xF2, 0x0F, 0xBD, 0xC0}, true, 0, KV_IA_BSR_GdEd, 4, -1},
      {"66 0F BC is the word BSF", {0x66, 0x0F, 0xBC, 0xC0}, true, 0, KV_IA_BSF_GwEw, 4, -1},
      {"66 on MOVBE sets the size only", {0x66, 0x0F, 0x38, 0xF0, 0x00}, true, 0, KV_IA_MOVBE_GwMw, 5, -1},
      {"F2 0F 38 F0 is CRC32", {0xF2, 0x0F, 0x38, 0xF0, 0xC0}, true, 0, KV_IA_CRC32_GdEb, 5, -1},
      {"66 on RDRAND sets the size only", {0x66, 0x0F, 0xC7, 0xF0}, true, 0, KV_IA_RDRAND_Ew, 4, -1},
      {"66 0F C7 /6 memory is VMCLEAR", {0x66, 0x0F, 0xC7, 0x30}, true, 0, KV_IA_VMCLEAR_Mq, 4, -1},
      {"F3 90 is PAUSE", {0xF3, 0x90}, true, 0, KV_IA_PAUSE, 2, -1},
      {"66 90 is NOP", {0x66, 0x90}, true, 0, KV_IA_NOP, 2, -1},
      {"82 is the 80 group", {0x82, 0xC0, 0x01}, true, 0, KV_IA_ADD_EbIb, 3, -1},
      {"C0 /6 is SHL with its immediate", {0xC0, 0xF0, 0x01}, true, 0, KV_IA_SHL_EbIb, 3, -1},
      {"9B is FWAIT", {0x9B}, true, 0, KV_IA_FWAIT, 1, -1},
      {"D9 E8 is FLD1", {0xD9, 0xE8}, true, 0, KV_IA_FLD1, 2, -1},
      {"DE D9 is FCOMPP", {0xDE, 0xD9}, true, 0, KV_IA_FCOMPP, 2, -1},
      {"jmp short ends the trace", {0xEB, 0xFE}, true, 1, KV_IA_JMP_Jd, 2, -1},
      {"jnz short does not", {0x75, 0xFE}, true, 0, KV_IA_JNZ_Jd, 2, -1},
      {"jnz in 16-bit code", {0x75, 0xFE}, false, 0, KV_IA_JNZ_Jw, 2, -1},
      {"0F 3A carries its immediate",
       {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 0x04},
       true,
       0,
       KV_IA_PALIGNR_VdqWdqIb,
       6,
       -1},
      {"undefined 0F 3A cell keeps the byte", {0x0F, 0x3A, 0x08, 0xC1, 0x04}, true, 1, KV_IA_ERROR, 5, -1},
      {"ENTER has two immediates", {0xC8, 0x10, 0x00, 0x01}, true, 0, KV_IA_ENTER32_IwIb, 4, -1},
      {"far call in 16-bit code", {0x9A, 1, 2, 3, 4}, false, 1, KV_IA_CALL16_Ap, 5, -1},
      {"moffs follows the address size", {0x67, 0xA1, 0x34, 0x12}, true, 0, KV_IA_MOV_EAXOd, 4, -1},
      {"MOV to CR ignores mod", {0x0F, 0x22, 0x18}, true, 1, KV_IA_MOV_CR3Rd, 3, -1},
  };
  for (const Case& c : cases) {
    // Rows mix 16-bit and 32-bit code, so the mode is set again for each one; otherwise a row
    // would depend on its predecessor.
    mode(true, c.code32);
    Decoded d = decode(c.bytes);
    EXPECT_EQ(d.rc, c.rc) << c.what;
    // A negative code means there is no complete instruction, so the other fields are not
    // compared.
    if (d.rc < 0) continue;
    EXPECT_EQ(d.i.ia_opcode, c.ia) << c.what << ": " << ia_opcode_name(d.i.ia_opcode);
    EXPECT_EQ(d.i.ilen, c.ilen) << c.what;
    if (c.seg >= 0) {
      EXPECT_EQ(d.i.seg, c.seg) << c.what;
    }
  }
}

// Fifteen prefixes and an opcode make 16 bytes, one over the limit; fourteen and an opcode make
// exactly 15 and must still decode.
TEST_F(DecodeTest, PrefixLimit) {
  std::vector<u8> fifteen(15, 0x66);
  fifteen.push_back(0x90);
  EXPECT_EQ(decode(fifteen).rc, -1) << "more than 15 bytes";
  std::vector<u8> exact(14, 0x66);
  exact.push_back(0x90);
  Decoded d = decode(exact);
  ASSERT_EQ(d.rc, 0);
  EXPECT_EQ(d.i.ilen, 15);
  EXPECT_EQ(d.i.ia_opcode, KV_IA_NOP);
  // Running out of bytes in the middle of an instruction.
  EXPECT_EQ(decode({0xB8, 1, 2}).rc, -1);
  // A lone prefix has no opcode after it, so it counts as running out of bytes, not as an
  // undefined instruction.
  EXPECT_EQ(decode({0x66}).rc, -1);
}

TEST_F(DecodeTest, AddressingForms) {
  Decoded d = decode({0x67, 0x8B, 0x00});  // 16-bit addressing in 32-bit code: [BX+SI]
  ASSERT_EQ(d.rc, 0);
  EXPECT_EQ(d.i.resolve_addr, KV_RESOLVE_BASE_INDEX16);
  // Register numbers follow the ModRM encoding: 3 is BX and 6 is SI.
  EXPECT_EQ(d.i.sib_base, 3);
  EXPECT_EQ(d.i.sib_index, 6);
  d = decode({0x8B, 0x44, 0xD8, 0x10});  // [EAX+EBX*8+0x10]
  ASSERT_EQ(d.rc, 0);
  EXPECT_EQ(d.i.resolve_addr, KV_RESOLVE_BASE_INDEX32);
  EXPECT_EQ(d.i.sib_base, 0);
  EXPECT_EQ(d.i.sib_index, 3);
  // The scale is kept as a shift count. SIB byte D8 is 11 011 000 in binary: scale 3 (times 8),
  // index 3 (EBX), base 0 (EAX).
  EXPECT_EQ(d.i.sib_scale, 3);
  EXPECT_EQ(d.i.disp, 0x10u);
  EXPECT_EQ(d.i.src1, KV_TMP_REG) << "memory forms read rm through the temporary register";
  d = decode({0x8B, 0x05, 0, 0, 0, 0});
  // A bare displacement still goes through the base resolver, with KV_NO_REG as its base. That
  // works only while that register slot reads as zero.
  EXPECT_EQ(d.i.sib_base, KV_NO_REG);
  EXPECT_EQ(d.i.resolve_addr, KV_RESOLVE_BASE32);
  // The resolvers wrap at the address size.
  cpu->gen_reg[5] = 1;  // BP
  cpu->gen_reg[6] = 0;  // SI
  kv_decoded_insn_t r{};
  r.sib_base = 5;
  r.sib_index = 6;
  r.disp = 0xFFFF;
  // 1 + 0 + 0xFFFF is 0x10000, which must wrap to 0 in 16 bits.
  EXPECT_EQ(kv_processor_c::ea_base_index16(cpu, &r), 0u);
  cpu->gen_reg[0] = kv_reg_t(0xFFFFFFF0u);
  cpu->gen_reg[3] = 0;
  d = decode({0x8B, 0x44, 0xD8, 0x10});
  // 0xFFFFFFF0 + 0*8 + 0x10 is 0x100000000, which must wrap to 0 in 32 bits.
  EXPECT_EQ(kv_resolve(cpu, &d.i), 0u);
  // This slot stands in for a missing base, so a nonzero value here would shift displacement-only
  // addresses.
  EXPECT_EQ(cpu->gen_reg[KV_NO_REG], 0u);
}

TEST_F(DecodeTest, ImmediatesAndOperands) {
  Decoded d = decode({0x83, 0xC1, 0xFF});  // add ecx,-1
  EXPECT_EQ(d.i.ia_opcode, KV_IA_ADD_EdId);
  // The immediate byte FF is sign-extended to the operand size while decoding, so the handler gets
  // the full 32-bit value.
  EXPECT_EQ(d.i.imm, 0xFFFFFFFFu);
  EXPECT_EQ(d.i.dst, 1);
  mode(true, false);
  d = decode({0x83, 0xC1, 0xFF});
  EXPECT_EQ(d.i.ia_opcode, KV_IA_ADD_EwIw);
  // With a 16-bit operand the extension stops at 16 bits: 0xFFFF, with the upper half of imm
  // clear.
  EXPECT_EQ(d.i.imm, 0xFFFFu);
  // Back to 32-bit code, because the shift and INC checks below expect the 32-bit forms.
  mode(true, true);
  d = decode({0xD1, 0xE0});  // shl eax,1: the immediate form with a count of 1
  EXPECT_EQ(d.i.ia_opcode, KV_IA_SHL_EdIb);
  // D1 carries no immediate byte, so the decoder supplies the count itself. Only the low byte is
  // compared.
  EXPECT_EQ(d.i.imm & 0xFF, 1u);
  d = decode({0xDD, 0xD9});  // fstp st1: the x87 opcode in imm
  EXPECT_EQ(d.i.ia_opcode, KV_IA_FSTP_STi);
  // The 11-bit x87 opcode is the low three bits of the first byte above the whole second byte: DD
  // gives 5, then D9, so 0x5D9.
  EXPECT_EQ(d.i.imm & 0x7FF, 0x5D9u);
  d = decode({0xF3, 0xA4});
  EXPECT_EQ(d.i.rep_prefix(), 3u);
  d = decode({0xF2, 0xAE});
  EXPECT_EQ(d.i.rep_prefix(), 2u);
  d = decode({0xF3, 0x01, 0xC0});  // a repeat prefix on a non-string instruction is ignored
  EXPECT_EQ(d.i.rep_prefix(), 0u);
  // The register comes from the low three bits of the opcode itself, since 40-47 have no ModRM
  // byte.
  d = decode({0x40 + 5});
  EXPECT_EQ(d.i.ia_opcode, KV_IA_INC_ERX);
  EXPECT_EQ(d.i.dst, 5);
  EXPECT_EQ(d.i.execute1, &kv_processor_c::INC_Ed_reg);
}

// Without the feature bit the LOCK prefix makes this move undefined. With it the same bytes stay a
// CR0-form move, but src1 becomes 8 instead of 0.
TEST_F(DecodeTest, LockedMoveFromCr0IsCr8WhereTheModelAllows) {
  Decoded d = decode({0xF0, 0x0F, 0x20, 0xC0});
  EXPECT_EQ(d.i.ia_opcode, KV_IA_ERROR);
  // The next decode must already see this bit; the fetch tables are not rebuilt in between.
  cpu->cpu_extension_mask |= 1u << KV_FEAT_CR8_VIA_LOCK;
  d = decode({0xF0, 0x0F, 0x20, 0xC0});
  EXPECT_EQ(d.i.ia_opcode, KV_IA_MOV_RdCR0);
  EXPECT_EQ(d.i.src1, 8) << "the control register number";
}

// C5 and C4 are shared between VEX and LDS/LES. The second byte F8 has mod 3, a register form that
// LDS does not allow, while 00 names memory and must be LES in either build.
TEST_F(DecodeTest, VexEscapes) {
  mode(false, false);
  Decoded d = decode({0xC5, 0xF8, 0x77});
#if KV_SUPPORT_VEX_XOP
  EXPECT_EQ(d.i.ia_opcode, KV_IA_ERROR) << "no VEX outside protected mode";
  EXPECT_EQ(d.rc, 1);
#else
  EXPECT_EQ(d.i.ia_opcode, KV_IA_LDS_GwMp) << "kelvo has no VEX: C5 is LDS";
  // The identifier stays LDS here and only the handler reports the fault, so ia_opcode alone does
  // not show that the form is invalid.
  EXPECT_EQ(d.i.execute1, &kv_processor_c::KvError) << "LDS with a register operand is #UD";
#endif
  d = decode({0xC4, 0x00});
  EXPECT_EQ(d.i.ia_opcode, KV_IA_LES_GwMp);
}

TEST_F(DecodeTest, SseGate) {
  std::vector<u8> movss = {0xF3, 0x0F, 0x10, 0xC1};
  // Give MOVSS a handler of its own, so that the gate has something to replace.
  opcode_handler_entry_t saved = opcode_handler_table[KV_IA_MOVSS_VssWss];
  // C1 has mod 3, so the register form is the entry the decoder picks. The table is global, which
  // is why the saved entry is put back at the end.
  opcode_handler_table[KV_IA_MOVSS_VssWss].reg_form = &kv_processor_c::NOP;
  cpu->sse_gate_open = 0;
  Decoded d = decode(movss);
  EXPECT_EQ(d.rc, 1) << "a closed gate ends the trace";
  EXPECT_EQ(d.i.execute1, &kv_processor_c::sse_state_fault);
  // Opening the gate affects the next decode without rebuilding any table.
  cpu->sse_gate_open = 1;
  d = decode(movss);
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.i.execute1, &kv_processor_c::NOP);
  // A model without SSE: #UD (KvError) even with the gate closed, never #NM.
  cpu->sse_gate_open = 0;
  // Every extension but SSE stays enabled, so the result can only come from the missing SSE bit.
  cpu->isa_extension_mask = ~(u64(1) << KV_ISA_SSE);
  // The tables are rebuilt after the mask changes and before the decode that depends on it.
  cpu->init_FetchDecodeTables();
  d = decode(movss);
  EXPECT_EQ(d.i.execute1, &kv_processor_c::KvError);
  // The checks above are all EXPECTs, so a failed one still reaches this restore.
  opcode_handler_table[KV_IA_MOVSS_VssWss] = saved;
}

// Pins the last identifier of each build and the null answer just past it. Adding or removing an
// opcode shifts these numbers, so they must be updated with the list.
TEST(OpcodeTables, NamesAndCounts) {
#if KV_FULL_BUILD
  EXPECT_STREQ(ia_opcode_name(1942), "KV_IA_RDSEED_Eq");
  EXPECT_EQ(ia_opcode_name(1943), nullptr);
#else
  EXPECT_STREQ(ia_opcode_name(1), "KV_INSERTED_OPCODE");
  EXPECT_STREQ(ia_opcode_name(1081), "KV_IA_RDSEED_Ed");
  EXPECT_EQ(ia_opcode_name(1082), nullptr);
#endif
  EXPECT_STREQ(ia_opcode_name(0), "KV_IA_ERROR");
  // PSHUFW belongs to both SSE and 3DNow!.
  u64 f = opcode_feature_table[KV_IA_PSHUFW_PqQqIb];
  // An entry is a bit set indexed by KV_ISA_ number, so one instruction can belong to several
  // extensions. Zero, as for ADD below, means it belongs to none.
  EXPECT_TRUE(f & (u64(1) << KV_ISA_SSE));
  EXPECT_TRUE(f & (u64(1) << KV_ISA_3DNOW));
  EXPECT_EQ(opcode_feature_table[KV_IA_ADD_EbGb], 0u);
}

// ---- lengths against ndisasm

bool have_ndisasm() {
  // The second command only asks the shell whether the program exists, which covers an ndisasm
  // that exits nonzero for -h.
  return std::system("ndisasm -h >/dev/null 2>&1") == 0 || std::system("command -v ndisasm >/dev/null") == 0;
}

// Offsets and mnemonics of ndisasm's listing.
struct Listed {
  u32 offset;
  std::string text;
};

// Runs ndisasm and splits its listing into offsets and text. The result is empty if the pipe
// cannot be opened, so callers must check that they got lines.
std::vector<Listed> ndisasm(const std::string& path, int bits, const std::string& extra = "") {
  std::string cmd = "ndisasm -b " + std::to_string(bits) + " " + extra + " " + path;
  std::vector<Listed> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    if (line[0] == ' ') continue;  // continuation of a long instruction's bytes
    Listed l;
    l.offset = u32(std::strtoul(line, nullptr, 16));
    // A line is an eight-digit hex offset, the instruction bytes, then the text, with spaces
    // between. Skipping the offset and then the bytes leaves the mnemonic.
    const char* t = line + 8;
    while (*t == ' ') t++;
    while (*t && *t != ' ') t++;  // the hex bytes
    while (*t == ' ') t++;
    l.text = t;
    while (!l.text.empty() && (l.text.back() == '\n' || l.text.back() == '\r')) l.text.pop_back();
    out.push_back(l);
  }
  pclose(p);
  return out;
}

// An unreadable file gives an empty vector, the same as an empty file; the caller asserts against
// both.
std::vector<u8> read_file(const std::string& path) {
  std::vector<u8> data;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return data;
  // An int, so that a data byte of FF stays distinct from EOF.
  int c;
  while ((c = std::fgetc(f)) != EOF) data.push_back(u8(c));
  std::fclose(f);
  return data;
}

// The parameter is the code size in bits, 16 or 32.
class LengthTest : public DecodeTest, public ::testing::WithParamInterface<int> {};

// Every instruction of a nasm-assembled file of instruction forms decodes to a bound
// identifier of ndisasm's length.
TEST_P(LengthTest, AssembledForms) {
  int bits = GetParam();
  if (!have_ndisasm()) GTEST_SKIP() << "ndisasm is not installed";
  std::string path = std::string(KV_TEST_DATA_DIR) + (bits == 32 ? "/forms32.bin" : "/forms16.bin");
  std::vector<u8> code = read_file(path);
  ASSERT_FALSE(code.empty()) << path;
  mode(true, bits == 32);
  cpu->sse_gate_open = 1;
  std::vector<Listed> ref = ndisasm(path, bits);
  ASSERT_FALSE(ref.empty());
  int checked = 0;
  for (size_t k = 0; k < ref.size(); k++) {
    // The listing has no length column, so a length is the distance to the next offset, or to the
    // end of the file for the last line.
    u32 len = (k + 1 < ref.size() ? ref[k + 1].offset : u32(code.size())) - ref[k].offset;
    kv_decoded_insn_t i{};
    // The decoder gets everything up to the end of the file, not just len bytes, so reading too
    // far shows up as a wrong ilen.
    int rc = cpu->fetchdecode32(code.data() + ref[k].offset, &i, unsigned(code.size() - ref[k].offset));
    ASSERT_GE(rc, 0) << ref[k].text;
    EXPECT_NE(i.ia_opcode, KV_IA_ERROR) << "at 0x" << std::hex << ref[k].offset << ": " << ref[k].text;
    EXPECT_EQ(i.ilen, len) << "at 0x" << std::hex << ref[k].offset << ": " << ref[k].text << " ("
                           << ia_opcode_name(i.ia_opcode) << ")";
    checked++;
  }
  // Keeps the test from passing on a listing that yielded hardly any instructions.
  EXPECT_GT(checked, 100);
}

// Random byte strings: wherever both decoders accept the first instruction, the lengths
// agree.
TEST_P(LengthTest, RandomBytes) {
  int bits = GetParam();
  if (!have_ndisasm()) GTEST_SKIP() << "ndisasm is not installed";
  mode(true, bits == 32);
  cpu->sse_gate_open = 1;
  // An instruction has at most 15 bytes, so a 16-byte string always holds the whole first one.
  const unsigned chunk = 16, count = 4000;
  // The seed is fixed, so a failure repeats on the next run, and adding bits gives each code size
  // its own bytes.
  std::mt19937 rng(20240601u + bits);
  std::vector<u8> data(chunk * count);
  for (unsigned k = 0; k < count; k++) {
    u8* c = &data[k * chunk];
    for (unsigned j = 0; j < chunk; j++) c[j] = u8(rng());
    // Bias towards the interesting maps: a third of the strings start with 0F.
    if (k % 3 == 1) c[0] = 0x0F;
  }
  kv_test::ScratchDir scratch("decode");
  std::string path = scratch.file("random_" + std::to_string(bits) + ".bin");
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  std::string syncs;
  // Each -s forces ndisasm to start afresh at a string's first byte. Without it an instruction
  // running over the boundary would shift the listing of the next string. Offset 0 needs none.
  for (unsigned k = 1; k < count; k++) syncs += " -s " + std::to_string(k * chunk);
  std::vector<Listed> ref = ndisasm(path, bits, syncs);
  std::remove(path.c_str());
  unsigned compared = 0, mismatches = 0;
  for (size_t k = 0; k < ref.size(); k++) {
    // Only the first instruction of each string is compared; whatever ndisasm lists after it is
    // ignored.
    if (ref[k].offset % chunk) continue;
    u32 next = k + 1 < ref.size() ? ref[k + 1].offset : u32(data.size());
    u32 len = next - ref[k].offset;
    // A db line is a byte ndisasm could not decode, so it gives no length to compare.
    if (ref[k].text.rfind("db ", 0) == 0 || len > chunk) continue;
    // ndisasm's own conventions: WAIT printed as a prefix of what follows, and prefixes
    // it cannot attach to an opcode it does not know printed alone.
    static const char* const lone[] = {"es",  "cs",  "ss",  "ds",  "fs",    "gs",  "o16",
                                       "o32", "a16", "a32", "rep", "repne", "lock"};
    // The decoder treats 9B as a one-byte FWAIT, so ndisasm's combined length would not match.
    if (ref[k].text.rfind("wait ", 0) == 0) continue;
    bool alone = false;
    for (const char* p : lone) alone = alone || ref[k].text == p;
    if (alone) continue;
    kv_decoded_insn_t i{};
    int rc = cpu->fetchdecode32(&data[ref[k].offset], &i, chunk);
    // Strings this decoder rejects are left out, since a length means something only when both
    // sides accept the instruction.
    if (rc < 0 || i.ia_opcode == KV_IA_ERROR) continue;
    compared++;
    if (i.ilen != len) {
      // Every mismatch is counted, but only the first 20 are printed; the check after the loop
      // fails on the total.
      if (++mismatches <= 20) {
        std::string hex;
        char b[4];
        for (unsigned j = 0; j < chunk; j++) {
          std::snprintf(b, sizeof b, "%02X ", data[ref[k].offset + j]);
          hex += b;
        }
        ADD_FAILURE() << hex << ": ndisasm " << len << " (" << ref[k].text << "), decoder "
                      << unsigned(i.ilen) << " (" << ia_opcode_name(i.ia_opcode) << ")";
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // The floor is 4000 / 3 = 1333 strings, so rejecting nearly everything cannot pass as agreement.
  EXPECT_GT(compared, count / 3) << "too few strings both decoders accept";
}

INSTANTIATE_TEST_SUITE_P(Bits, LengthTest, ::testing::Values(16, 32));

}  // namespace
