// The 64-bit mode's arithmetic, logic, multiply, divide, shift, rotate and bit forms
// against this host's own CPU: the same instruction bytes run natively in a small
// generated stub and through the 64-bit decoder and handlers, on random and edge operands
// with random incoming flags. Results (RAX, RBX, RCX, RDX) and the flags the architecture
// defines must agree; a memory form must leave in memory what the register form leaves
// in its register.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/cpu_long/long_mode_cpu.h"

namespace {

constexpr u32 kAll = 0x8D5;    // OF SF ZF AF PF CF
constexpr u32 kLogic = 0x8C5;  // AF is undefined after the logic operations
constexpr u32 kCfOf = 0x801;
constexpr u32 kZf = 0x40;
constexpr u32 kCf = 0x1;
// Shifts and rotates: OF is defined for a count of 1 only, AF never; nothing changes for
// a count of 0.
enum flag_rule { PLAIN, SHIFT, ROTATE };

struct regs_t {
  u64 rax, rbx, rcx, rdx, flags;
};

// Runs `insn` on the host with the four registers and the flags of `r`, in place.
class HostStub {
 public:
  HostStub() {
    page_ = static_cast<u8*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  }
  ~HostStub() {
    if (page_ != MAP_FAILED) munmap(page_, 4096);
  }
  bool ok() const { return page_ != MAP_FAILED; }
  void run(const std::vector<u8>& insn, regs_t* r) {
    static const u8 head[] = {0x53,                    // push rbx
                              0x48, 0x8B, 0x07,        // mov rax, [rdi]
                              0x48, 0x8B, 0x5F, 0x08,  // mov rbx, [rdi+8]
                              0x48, 0x8B, 0x4F, 0x10,  // mov rcx, [rdi+16]
                              0x48, 0x8B, 0x57, 0x18,  // mov rdx, [rdi+24]
                              0xFF, 0x77, 0x20,        // push qword [rdi+32]
                              0x9D};                   // popfq
    static const u8 tail[] = {0x9C,                    // pushfq
                              0x48, 0x89, 0x07,        // mov [rdi], rax
                              0x48, 0x89, 0x5F, 0x08,  // mov [rdi+8], rbx
                              0x48, 0x89, 0x4F, 0x10,  // mov [rdi+16], rcx
                              0x48, 0x89, 0x57, 0x18,  // mov [rdi+24], rdx
                              0x8F, 0x47, 0x20,        // pop qword [rdi+32]
                              0x5B, 0xC3};             // pop rbx; ret
    u8* p = page_;
    std::memcpy(p, head, sizeof head);
    p += sizeof head;
    std::memcpy(p, insn.data(), insn.size());
    p += insn.size();
    std::memcpy(p, tail, sizeof tail);
    __builtin___clear_cache(reinterpret_cast<char*>(page_), reinterpret_cast<char*>(p + sizeof tail));
    reinterpret_cast<void (*)(regs_t*)>(page_)(r);
  }

 private:
  u8* page_;
};

// One instruction on RAX..RDX. The memory form names [RSI] where the register form names
// the rm register (rm_reg), whose value the test puts there first.
struct Case {
  const char* name;
  std::vector<u8> reg_form;
  std::vector<u8> mem_form;  // empty: none
  unsigned rm_reg;
  u32 defined;
  flag_rule rule;
  unsigned width;  // operand width, for the shift rules and the divide operands
  bool divide;
  bool is_signed;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"add rax,rbx", {0x48, 0x01, 0xD8}, {0x48, 0x01, 0x1E}, 0, kAll, PLAIN, 64},
      {"add rbx,rax (G,E)", {0x48, 0x03, 0xD8}, {0x48, 0x03, 0x1E}, 0, kAll, PLAIN, 64},
      {"or rax,rbx", {0x48, 0x09, 0xD8}, {0x48, 0x09, 0x1E}, 0, kLogic, PLAIN, 64},
      {"adc rax,rbx", {0x48, 0x11, 0xD8}, {0x48, 0x11, 0x1E}, 0, kAll, PLAIN, 64},
      {"sbb rax,rbx", {0x48, 0x19, 0xD8}, {0x48, 0x19, 0x1E}, 0, kAll, PLAIN, 64},
      {"and rax,rbx", {0x48, 0x21, 0xD8}, {0x48, 0x21, 0x1E}, 0, kLogic, PLAIN, 64},
      {"sub rax,rbx", {0x48, 0x29, 0xD8}, {0x48, 0x29, 0x1E}, 0, kAll, PLAIN, 64},
      {"xor rax,rbx", {0x48, 0x31, 0xD8}, {0x48, 0x31, 0x1E}, 0, kLogic, PLAIN, 64},
      {"cmp rax,rbx", {0x48, 0x39, 0xD8}, {0x48, 0x39, 0x1E}, 0, kAll, PLAIN, 64},
      {"cmp rbx,rax (G,E)", {0x48, 0x3B, 0xD8}, {0x48, 0x3B, 0x1E}, 0, kAll, PLAIN, 64},
      {"test rax,rbx", {0x48, 0x85, 0xD8}, {0x48, 0x85, 0x1E}, 0, kLogic, PLAIN, 64},
      {"add rax,imm32", {0x48, 0x05, 0xFF, 0xFF, 0xFF, 0xFF}, {}, 0, kAll, PLAIN, 64},
      {"sub rax,imm8", {0x48, 0x83, 0xE8, 0x80}, {0x48, 0x83, 0x2E, 0x80}, 0, kAll, PLAIN, 64},
      {"and rax,imm32", {0x48, 0x25, 0x00, 0x00, 0x00, 0x80}, {}, 0, kLogic, PLAIN, 64},
      {"xor rax,imm32 (81)",
       {0x48, 0x81, 0xF0, 0x78, 0x56, 0x34, 0x92},
       {0x48, 0x81, 0x36, 0x78, 0x56, 0x34, 0x92},
       0,
       kLogic,
       PLAIN,
       64},
      {"cmp rax,imm8", {0x48, 0x83, 0xF8, 0x01}, {0x48, 0x83, 0x3E, 0x01}, 0, kAll, PLAIN, 64},
      {"test rax,imm32", {0x48, 0xA9, 0x01, 0x00, 0x00, 0x80}, {}, 0, kLogic, PLAIN, 64},
      {"test rax,imm32 (F7)",
       {0x48, 0xF7, 0xC0, 0xFF, 0x00, 0x00, 0x00},
       {0x48, 0xF7, 0x06, 0xFF, 0, 0, 0},
       0,
       kLogic,
       PLAIN,
       64},
      {"inc rax", {0x48, 0xFF, 0xC0}, {0x48, 0xFF, 0x06}, 0, kAll, PLAIN, 64},
      {"dec rax", {0x48, 0xFF, 0xC8}, {0x48, 0xFF, 0x0E}, 0, kAll, PLAIN, 64},
      {"neg rax", {0x48, 0xF7, 0xD8}, {0x48, 0xF7, 0x1E}, 0, kAll, PLAIN, 64},
      {"not rax", {0x48, 0xF7, 0xD0}, {0x48, 0xF7, 0x16}, 0, kAll, PLAIN, 64},
      {"xadd rax,rbx", {0x48, 0x0F, 0xC1, 0xD8}, {0x48, 0x0F, 0xC1, 0x1E}, 0, kAll, PLAIN, 64},
      {"cmpxchg rax?rbx,rdx", {0x48, 0x0F, 0xB1, 0xD3}, {0x48, 0x0F, 0xB1, 0x16}, 3, kAll, PLAIN, 64},
      {"cdqe", {0x48, 0x98}, {}, 0, kAll, PLAIN, 64},
      {"cqo", {0x48, 0x99}, {}, 0, kAll, PLAIN, 64},
      // The 32- and 16-bit forms in 64-bit mode: a 32-bit result clears bits 63-32.
      {"add eax,ebx", {0x01, 0xD8}, {0x01, 0x1E}, 0, kAll, PLAIN, 32},
      {"sub ax,bx", {0x66, 0x29, 0xD8}, {0x66, 0x29, 0x1E}, 0, kAll, PLAIN, 16},
      {"xor al,bl", {0x30, 0xD8}, {0x30, 0x1E}, 0, kLogic, PLAIN, 8},
      {"inc ecx", {0xFF, 0xC1}, {}, 1, kAll, PLAIN, 32},
      {"movsxd rax,ebx", {0x48, 0x63, 0xC3}, {0x48, 0x63, 0x06}, 3, kAll, PLAIN, 64},
      {"movsx rax,bl", {0x48, 0x0F, 0xBE, 0xC3}, {0x48, 0x0F, 0xBE, 0x06}, 3, kAll, PLAIN, 64},
      {"movzx rax,bx", {0x48, 0x0F, 0xB7, 0xC3}, {0x48, 0x0F, 0xB7, 0x06}, 3, kAll, PLAIN, 64},
      {"mov eax,ebx", {0x8B, 0xC3}, {0x8B, 0x06}, 3, kAll, PLAIN, 32},
      {"cmovl rax,rbx", {0x48, 0x0F, 0x4C, 0xC3}, {0x48, 0x0F, 0x4C, 0x06}, 3, kAll, PLAIN, 64},
      {"cmovz eax,ebx", {0x0F, 0x44, 0xC3}, {}, 3, kAll, PLAIN, 32},
      {"xchg rax,rbx", {0x48, 0x87, 0xD8}, {}, 0, kAll, PLAIN, 64},
      // Multiply and divide: RDX:RAX and the destination; only CF and OF after a multiply.
      {"mul rbx", {0x48, 0xF7, 0xE3}, {0x48, 0xF7, 0x26}, 3, kCfOf, PLAIN, 64},
      {"imul rbx", {0x48, 0xF7, 0xEB}, {0x48, 0xF7, 0x2E}, 3, kCfOf, PLAIN, 64},
      {"imul rax,rbx", {0x48, 0x0F, 0xAF, 0xC3}, {0x48, 0x0F, 0xAF, 0x06}, 3, kCfOf, PLAIN, 64},
      {"imul rax,rbx,imm32",
       {0x48, 0x69, 0xC3, 0x01, 0x00, 0x00, 0x80},
       {0x48, 0x69, 0x06, 0x01, 0, 0, 0x80},
       3,
       kCfOf,
       PLAIN,
       64},
      {"imul rax,rbx,imm8", {0x48, 0x6B, 0xC3, 0xFD}, {}, 3, kCfOf, PLAIN, 64},
      {"div rbx", {0x48, 0xF7, 0xF3}, {0x48, 0xF7, 0x36}, 3, 0, PLAIN, 64, true, false},
      {"idiv rbx", {0x48, 0xF7, 0xFB}, {0x48, 0xF7, 0x3E}, 3, 0, PLAIN, 64, true, true},
      // Shifts and rotates by CL and by immediates.
      {"shl rax,cl", {0x48, 0xD3, 0xE0}, {0x48, 0xD3, 0x26}, 0, kAll & ~0x10u, SHIFT, 64},
      {"shr rax,cl", {0x48, 0xD3, 0xE8}, {0x48, 0xD3, 0x2E}, 0, kAll & ~0x10u, SHIFT, 64},
      {"sar rax,cl", {0x48, 0xD3, 0xF8}, {0x48, 0xD3, 0x3E}, 0, kAll & ~0x10u, SHIFT, 64},
      {"rol rax,cl", {0x48, 0xD3, 0xC0}, {0x48, 0xD3, 0x06}, 0, kCfOf, ROTATE, 64},
      {"ror rax,cl", {0x48, 0xD3, 0xC8}, {0x48, 0xD3, 0x0E}, 0, kCfOf, ROTATE, 64},
      {"rcl rax,cl", {0x48, 0xD3, 0xD0}, {0x48, 0xD3, 0x16}, 0, kCfOf, ROTATE, 64},
      {"rcr rax,cl", {0x48, 0xD3, 0xD8}, {0x48, 0xD3, 0x1E}, 0, kCfOf, ROTATE, 64},
      {"shl rax,1", {0x48, 0xD1, 0xE0}, {}, 0, kAll & ~0x10u, PLAIN, 64},
      {"sar rax,63", {0x48, 0xC1, 0xF8, 0x3F}, {}, 0, kAll & ~0x810u, PLAIN, 64},
      {"shld rax,rbx,cl", {0x48, 0x0F, 0xA5, 0xD8}, {0x48, 0x0F, 0xA5, 0x1E}, 0, kAll & ~0x10u, SHIFT, 64},
      {"shrd rax,rbx,cl", {0x48, 0x0F, 0xAD, 0xD8}, {0x48, 0x0F, 0xAD, 0x1E}, 0, kAll & ~0x10u, SHIFT, 64},
      // Bit tests and scans: CF after a test, ZF after a scan (the destination of a scan
      // of zero is left as it was on this host's CPU and here alike).
      {"bt rax,rbx", {0x48, 0x0F, 0xA3, 0xD8}, {}, 0, kCf, PLAIN, 64},
      {"bts rax,rbx", {0x48, 0x0F, 0xAB, 0xD8}, {}, 0, kCf, PLAIN, 64},
      {"btc rax,imm8", {0x48, 0x0F, 0xBA, 0xF8, 0x2A}, {0x48, 0x0F, 0xBA, 0x3E, 0x2A}, 0, kCf, PLAIN, 64},
      {"bsf rax,rbx", {0x48, 0x0F, 0xBC, 0xC3}, {0x48, 0x0F, 0xBC, 0x06}, 3, kZf, PLAIN, 64},
      {"bsr rax,rbx", {0x48, 0x0F, 0xBD, 0xC3}, {0x48, 0x0F, 0xBD, 0x06}, 3, kZf, PLAIN, 64},
  };
  return all;
}

class Alu64DiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_board::make_cpus(1, true, true);
    cpu = test_board::cpus[0];
    long_mode::enter(cpu);
  }
  void TearDown() override { test_board::destroy_cpus(); }

  // Runs one instruction on the emulated CPU from the registers and flags of `r`.
  void emulate(const std::vector<u8>& bytes, regs_t* r) {
    cpu->gen_reg[0] = r->rax;
    cpu->gen_reg[3] = r->rbx;
    cpu->gen_reg[1] = r->rcx;
    cpu->gen_reg[2] = r->rdx;
    cpu->gen_reg[6] = kOperand;
    cpu->set_arith_flags(u32(r->flags));
    kv_decoded_insn_t i{};
    ASSERT_GE(cpu->fetchdecode(bytes.data(), &i, unsigned(bytes.size())), 0);
    ASSERT_EQ(i.ilen, bytes.size());
    ASSERT_NE(i.ia_opcode, KV_IA_ERROR) << ia_opcode_name(i.ia_opcode);
    cpu->RIP() = 0x1000 + i.ilen;
    i.execute1(cpu, &i);
    r->rax = cpu->gen_reg[0];
    r->rbx = cpu->gen_reg[3];
    r->rcx = cpu->gen_reg[1];
    r->rdx = cpu->gen_reg[2];
    r->flags = cpu->fold_eflags();
  }
  static constexpr u64 kOperand = 0x3000;  // [RSI] of the memory forms
  kv_processor_c* cpu = nullptr;
};

u64 edge_or_random(std::mt19937_64& rng) {
  static const u64 edges[] = {0,
                              1,
                              2,
                              0x7F,
                              0x80,
                              0xFFFFFFFFull,
                              0x80000000ull,
                              0x100000000ull,
                              0x7FFFFFFFFFFFFFFFull,
                              0x8000000000000000ull,
                              0xFFFFFFFFFFFFFFFFull,
                              0xFFFFFFFF80000000ull};
  u64 pick = rng();
  if (pick % 3 == 0) return edges[(pick >> 8) % (sizeof edges / sizeof edges[0])];
  if (pick % 3 == 1) return rng() >> (rng() % 64);  // small and mid-sized values too
  return rng();
}

// The defined flags of one run: the rule's narrowing by count.
u32 defined_flags(const Case& c, u64 rcx) {
  if (c.rule == PLAIN) return c.defined;
  const unsigned n = unsigned(rcx) & 63;
  if (n == 0) return kAll;
  return n == 1 ? c.defined : c.defined & ~0x800u;
}

TEST_F(Alu64DiffTest, AgreesWithTheHost) {
  HostStub host;
  ASSERT_TRUE(host.ok());
  std::mt19937_64 rng(0x6b656c766f2d3634ull);
  for (const Case& c : cases()) {
    unsigned failures = 0;
    for (unsigned n = 0; n < 400 && failures < 5; n++) {
      regs_t in{edge_or_random(rng), edge_or_random(rng), edge_or_random(rng), edge_or_random(rng),
                0x202 | (rng() & kAll)};
      if (c.rule != PLAIN && n % 4 == 0) in.rcx = n % 8 == 0 ? 1 : 0;  // the counts with their own flag rules
      if (c.divide) {
        // Operands that do not raise #DE: the quotient fits.
        if (in.rbx == 0) in.rbx = 3;
        if (c.is_signed)
          in.rdx = (in.rax >> 63) ? ~u64(0) : 0;
        else
          in.rdx = in.rbx > 1 ? in.rdx % in.rbx : 0;
        if (c.is_signed && in.rbx == ~u64(0) && in.rax == u64(1) << 63) in.rbx = 7;
      }
      regs_t want = in, got = in;
      host.run(c.reg_form, &want);
      emulate(c.reg_form, &got);
      const u32 mask = defined_flags(c, in.rcx);
      const bool same = want.rax == got.rax && want.rbx == got.rbx && want.rcx == got.rcx &&
                        want.rdx == got.rdx && ((want.flags ^ got.flags) & mask) == 0;
      if (!same) failures++;
      EXPECT_TRUE(same) << c.name << std::hex << " in rax=" << in.rax << " rbx=" << in.rbx
                        << " rcx=" << in.rcx << " rdx=" << in.rdx << " flags=" << in.flags
                        << "\n  host rax=" << want.rax << " rbx=" << want.rbx << " rcx=" << want.rcx
                        << " rdx=" << want.rdx << " flags=" << (want.flags & mask)
                        << "\n  here rax=" << got.rax << " rbx=" << got.rbx << " rcx=" << got.rcx
                        << " rdx=" << got.rdx << " flags=" << (got.flags & mask);
      if (c.mem_form.empty()) continue;
      // The memory form: the rm register's value in memory, the same result there.
      u64* mem = reinterpret_cast<u64*>(test_board::ram + kOperand);
      const u64 rm_in = c.rm_reg == 0 ? in.rax : c.rm_reg == 1 ? in.rcx : in.rbx;
      *mem = rm_in;
      regs_t m = in;
      emulate(c.mem_form, &m);
      const u64 rm_out_host = c.rm_reg == 0 ? want.rax : c.rm_reg == 1 ? want.rcx : want.rbx;
      const u64 rm_out_here = *mem;
      regs_t expect = want;
      (c.rm_reg == 0 ? expect.rax : c.rm_reg == 1 ? expect.rcx : expect.rbx) = rm_in;
      (c.rm_reg == 0 ? m.rax : c.rm_reg == 1 ? m.rcx : m.rbx) = rm_in;
      // A 32-bit or narrower destination in memory is that many bytes.
      const u64 wmask = c.width == 64 ? ~u64(0) : (u64(1) << c.width) - 1;
      const bool mem_same = ((rm_out_host ^ rm_out_here) & wmask) == 0 && expect.rax == m.rax &&
                            expect.rbx == m.rbx && expect.rcx == m.rcx && expect.rdx == m.rdx &&
                            ((want.flags ^ m.flags) & mask) == 0;
      if (!mem_same) failures++;
      EXPECT_TRUE(mem_same) << c.name << " (memory form)" << std::hex << " in rax=" << in.rax
                            << " rbx=" << in.rbx << " rcx=" << in.rcx << " rdx=" << in.rdx << ": memory "
                            << rm_out_here << " want " << rm_out_host;
    }
  }
}

// Edge cases the tables name: a sign-extended all-ones immediate, CQO and CDQE, INC at all
// ones keeping CF.
TEST_F(Alu64DiffTest, SignExtensionEdges) {
  regs_t r{5, 0, 0, 0, 0x202};
  emulate({0x48, 0x05, 0xFF, 0xFF, 0xFF, 0xFF}, &r);
  EXPECT_EQ(r.rax, 4u) << "ADD RAX, imm32 0xFFFFFFFF adds -1";
  r = {0x8000000000000000ull, 0, 0, 0, 0x202};
  emulate({0x48, 0x99}, &r);
  EXPECT_EQ(r.rdx, ~u64(0));
  r = {0x80000000u, 0, 0, 0, 0x202};
  emulate({0x48, 0x98}, &r);
  EXPECT_EQ(r.rax, 0xFFFFFFFF80000000ull);
  r = {~u64(0), 0, 0, 0, 0x203};
  emulate({0x48, 0xFF, 0xC0}, &r);
  EXPECT_EQ(r.rax, 0u);
  EXPECT_EQ(r.flags & 0x51, 0x51u) << "ZF, AF and the old CF";
}

}  // namespace
