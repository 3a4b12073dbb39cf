// The disassembler's line text: prefixes, operand forms of both syntaxes, branch targets
// and the bounds on input and output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debugger/disasm.h"

namespace {

enum Mode { M16, M32, M64 };

struct Line {
  std::string text;
  unsigned length;
  disasm_insn_t insn;
};

Line dis(kv_disassembler_c& d, Mode mode, std::vector<u8> bytes, u64 ip = 0, u64 base = ~u64(0)) {
  char out[256];
  Line l;
  l.insn =
      d.decode(mode != M16, mode == M64, base, ip, bytes.data(), unsigned(bytes.size()), out, sizeof(out));
  l.length = l.insn.length;
  l.text = out;
  while (!l.text.empty() && l.text.back() == ' ') l.text.pop_back();
  return l;
}

struct Case {
  Mode mode;
  std::vector<u8> bytes;
  const char* intel;
  const char* att;  // nullptr: not checked
  unsigned length;
};

TEST(DisasmText, FormsOfBothSyntaxes) {
  const Case cases[] = {
      // An SSE-prefix table consumes the 66: no prefix text.
      {M32, {0x66, 0x0F, 0x6F, 0xC1}, "movdqa xmm0, xmm1", "movdqa %xmm1, %xmm0", 4},
      {M64, {0x48, 0x89, 0xD8}, "mov rax, rbx", "movq %rbx, %rax", 3},
      {M32, {0x48, 0x89, 0xD8}, "dec eax", nullptr, 1},
      // A REX prefix followed by another prefix is discarded.
      {M64, {0x40, 0x66, 0x89, 0xD8}, "mov ax, bx", "movw %bx, %ax", 4},
      {M32, {0xF3, 0x90}, "pause", nullptr, 2},
      {M64, {0x41, 0x90}, "xchg r8d, eax", nullptr, 2},
      {M64, {0x49, 0x90}, "xchg r8, rax", nullptr, 2},
      {M32, {0x90}, "nop", nullptr, 1},
      // C4 with a second byte below 0xC0 is LES outside 64-bit code; above, VEX.
      {M32, {0xC4, 0x00}, "les eax, ds:[eax]", nullptr, 2},
      {M32, {0xC4, 0xE2, 0x79, 0x18, 0x00}, "vbroadcastss xmm0, dword ptr ds:[eax]", nullptr, 5},
      {M32, {0xF0, 0xF3, 0xA4}, "lock rep movsb byte ptr es:[edi], byte ptr ds:[esi]", nullptr, 3},
      // ebp-based memory defaults to ss.
      {M32, {0x8B, 0x45, 0xF8}, "mov eax, dword ptr ss:[ebp-8]", "movl %ss:-8(%ebp), %eax", 3},
      {M32, {0x02, 0x00}, "add al, byte ptr ds:[eax]", "addb %ds:(%eax), %al", 2},
      // lea needs memory: a register form prints (bad).
      {M32, {0x8D, 0xC0}, "lea eax, (bad)", nullptr, 2},
      {M64,
       {0x8B, 0x05, 0x10, 0x00, 0x00, 0x00},
       "mov eax, dword ptr ds:[rip+16]",
       "movl %ds:16(%rip), %eax",
       6},
      {M64, {0x67, 0x8B, 0x05, 0x10, 0x00, 0x00, 0x00}, "mov eax, dword ptr ds:[eip+16]", nullptr, 7},
      // SIB index 4 is no index, unless REX.X makes it r12.
      {M64, {0x8B, 0x04, 0x20}, "mov eax, dword ptr ds:[rax]", "movl %ds:(%rax), %eax", 3},
      {M64, {0x42, 0x8B, 0x04, 0x20}, "mov eax, dword ptr ds:[rax+r12]", "movl %ds:(%rax,%r12,1), %eax", 4},
      {M64, {0x8B, 0x04, 0x88}, "mov eax, dword ptr ds:[rax+rcx*4]", "movl %ds:(%rax,%rcx,4), %eax", 3},
      {M32,
       {0x8B, 0x04, 0x8D, 0x00, 0x10, 0x00, 0x00},
       "mov eax, dword ptr ds:[ecx*4+4096]",
       "movl %ds:4096(,%ecx,4), %eax",
       7},
      {M32, {0xA1, 0x78, 0x56, 0x34, 0x12}, "mov eax, dword ptr ds:0x12345678", nullptr, 5},
      // Byte registers 4-7: the high bytes without REX, spl..dil with any REX.
      {M64, {0x88, 0xE0}, "mov al, ah", nullptr, 2},
      {M64, {0x40, 0x88, 0xE0}, "mov al, spl", nullptr, 3},
      {M64, {0x88, 0xC4}, "mov ah, al", nullptr, 2},
      {M64, {0x41, 0x88, 0xC4}, "mov r12b, al", "movb %al, %r12b", 3},
      {M16, {0x8B, 0x42, 0x02}, "mov ax, word ptr ss:[bp+si+2]", "movw %ss:2(%bp,%si,1), %ax", 3},
      {M16, {0x8B, 0x06, 0x34, 0x12}, "mov ax, word ptr ds:0x1234", nullptr, 4},
      {M16, {0x26, 0x8B, 0x07}, "mov ax, word ptr es:[bx]", nullptr, 3},
      {M32, {0xC8, 0x10, 0x00, 0x01}, "enter 0x0010, 0x01", "enterl $0x01, $0x0010", 4},
      {M32, {0x83, 0xC0, 0xFF}, "add eax, 0xffffffff", "addl $0xffffffff, %eax", 3},
      {M64, {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, "mov rax, 0x0807060504030201", nullptr, 10},
      {M32, {0xEA, 0x78, 0x56, 0x34, 0x12, 0x08, 0x00}, "jmp far 0008:12345678", nullptr, 7},
      {M32, {0xD8, 0xC1}, "fadd st(0), st(1)", "fadd %st(1), %st(0)", 2},
      {M32, {0x0F, 0x20, 0xC0}, "mov eax, cr0", "mov %cr0, %eax", 3},
      {M32, {0x0F, 0x0F, 0xC1, 0x9E}, "pfadd mm0, mm1", nullptr, 4},
      {M64,
       {0xC4, 0xE2, 0x7D, 0x90, 0x04, 0x88},
       "vpgatherdd ymm0, qqword ptr ds:[rax+ymm1*4], ymm0",
       nullptr,
       6},
      {M64, {0xC4, 0xE3, 0x79, 0x4A, 0xC1, 0x20}, "vblendvps xmm0, xmm0, xmm1, xmm2", nullptr, 6},
      {M32, {0x8F, 0xE9, 0x78, 0x90, 0xC1}, "vprotb xmm0, xmm1, xmm0", nullptr, 5},
      // Undefined: a group member with no instruction, and an XOP map that does not exist.
      {M32, {0xFE, 0xD0}, "(invalid)", nullptr, 2},
      {M32, {0x0F, 0x04}, "(invalid)", nullptr, 2},
      {M64, {0x8F, 0xEC, 0x78, 0x90, 0xC1}, "(invalid) (bad vex)", nullptr, 5},
      {M32, {0x66, 0xC5, 0xF8, 0x77}, "(bad vex+sse prefix) vzeroupper", nullptr, 4},
  };
  for (const Case& c : cases) {
    kv_disassembler_c d;
    Line l = dis(d, c.mode, c.bytes);
    EXPECT_EQ(l.text, c.intel) << "bytes[0]=" << std::hex << unsigned(c.bytes[0]);
    EXPECT_EQ(l.length, c.length) << c.intel;
    if (c.att) {
      d.use_att_syntax();
      EXPECT_EQ(dis(d, c.mode, c.bytes).text, c.att);
    }
  }
}

TEST(DisasmText, HexOffsets) {
  kv_disassembler_c d;
  d.set_hex_offsets(true);
  EXPECT_EQ(dis(d, M32, {0x8B, 0x45, 0xF8}).text, "mov eax, dword ptr ss:[ebp+0xfffffff8]");
  EXPECT_EQ(dis(d, M32, {0xEB, 0xFE}).text, "jmp .+0xfffffffe");
  d.use_att_syntax();
  EXPECT_EQ(dis(d, M32, {0x8B, 0x45, 0xF8}).text, "movl %ss:0xfffffff8(%ebp), %eax");
}

TEST(DisasmText, BranchTargetsAndHints) {
  kv_disassembler_c d;
  EXPECT_EQ(dis(d, M32, {0x3E, 0x74, 0x05}, 4096, 0).text, "jz .+5 (0x00001008), taken");
  EXPECT_EQ(dis(d, M32, {0x2E, 0x0F, 0x85, 0x00, 0x01, 0x00, 0x00}, 0, 0).text,
            "jnz .+256 (0x00000107), not taken");
  // 16-bit code: the target wraps at 64 KiB before the segment base is added.
  EXPECT_EQ(dis(d, M16, {0xEB, 0x04}, 0xFFFC, 0x10000).text, "jmp .+4 (0x00010002)");
  EXPECT_EQ(dis(d, M64, {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}, 0x1000, 0).text, "call .-5 (0x0000000000001000)");
  // No base: no target.
  EXPECT_EQ(dis(d, M32, {0xE3, 0x02}).text, "jecxz .+2");
  EXPECT_EQ(dis(d, M16, {0xE3, 0x02}).text, "jcxz .+2");
  EXPECT_EQ(dis(d, M64, {0xE3, 0x02}).text, "jrcxz .+2");
}

TEST(DisasmText, SyntaxSwitchRoundTrip) {
  kv_disassembler_c d;
  const std::vector<u8> bytes = {0x66, 0x8B, 0x44, 0x8B, 0x10};
  std::string before = dis(d, M32, bytes).text;
  d.use_att_syntax();
  EXPECT_EQ(dis(d, M32, bytes).text, "movw %ds:16(%ebx,%ecx,4), %ax");
  d.use_intel_syntax();
  EXPECT_EQ(dis(d, M32, bytes).text, before);
  d.switch_syntax();
  EXPECT_FALSE(d.is_intel());
  d.switch_syntax();
  EXPECT_EQ(dis(d, M32, bytes).text, "mov ax, word ptr ds:[ebx+ecx*4+16]");
}

TEST(DisasmText, DecodedFieldsForStepOver) {
  kv_disassembler_c d;
  Line call = dis(d, M32, {0xFF, 0x55, 0x08});
  EXPECT_EQ(call.insn.opcode, 0xFFu);
  EXPECT_EQ(call.insn.nnn, 2u);
  EXPECT_EQ(call.length, 3u);
  Line vex = dis(d, M64, {0xC4, 0x62, 0x7D, 0x18, 0x00});
  EXPECT_EQ(vex.insn.opcode, 0x218u);
  EXPECT_EQ(vex.insn.vex_state, 1);
  EXPECT_EQ(vex.insn.rex_r, 8u);
  EXPECT_EQ(vex.insn.vex_l, 1u);
  EXPECT_EQ(vex.text, "vbroadcastss ymm8, dword ptr ds:[rax]");
}

// The decoder reads no byte past those supplied, nor past 15, and the text fits the buffer.
TEST(DisasmBounds, InputAndOutput) {
  kv_disassembler_c d;
  // Sixteen prefixes: the run stops at 15 bytes.
  std::vector<u8> prefixes(32, 0x66);
  Line l = dis(d, M32, prefixes);
  EXPECT_EQ(l.length, 15u);
  EXPECT_EQ(l.text, "(invalid)");
  // A 15-byte instruction is still whole.
  std::vector<u8> longest = {0x3E, 0x3E, 0x3E, 0x3E, 0x81, 0x84, 0x88, 0x00,
                             0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x90};
  l = dis(d, M32, longest);
  EXPECT_EQ(l.length, 15u);
  EXPECT_NE(l.text, "(invalid)");
  // An instruction cut short by the bytes supplied: every prefix of a long form.
  const std::vector<u8> full = {0x81, 0x84, 0x88, 0x00, 0x10, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44};
  for (size_t n = 0; n < full.size(); n++) {
    std::vector<u8> part(full.begin(), full.begin() + n);
    u8* heap = new u8[n ? n : 1];  // exactly n bytes, so a sanitizer sees any over-read
    std::copy(part.begin(), part.end(), heap);
    char out[64];
    disasm_insn_t insn = d.decode(true, false, ~u64(0), 0, heap, unsigned(n), out, sizeof(out));
    delete[] heap;
    EXPECT_EQ(insn.length, n);
    EXPECT_STREQ(out, "(invalid)");
  }
  // A small output buffer: the text is cut and terminated.
  char small[12];
  memset(small, 'x', sizeof(small));
  const u8 bytes[] = {0x8B, 0x84, 0x88, 0x00, 0x10, 0x00, 0x00};
  EXPECT_EQ(d.disassemble_one(true, false, 0, 0, bytes, sizeof(bytes), small, sizeof(small)), 7u);
  EXPECT_EQ(strlen(small), sizeof(small) - 1);
  EXPECT_EQ(std::string(small), "mov eax, dw");
}

}  // namespace
