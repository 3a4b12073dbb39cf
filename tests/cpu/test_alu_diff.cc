// The integer ALU against this host's own CPU: every operation at 8, 16 and 32 bits, in
// register and memory form, on random and edge operands with random incoming flags. The
// results and the defined flags must agree; AF after the logic operations, which the
// architecture leaves undefined, is always clear here.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cpu/trace_cache.h"
#include "tests/cpu/test_board.h"

namespace {

using test_board::ram;

// The masks are sums of EFLAGS bits: OF 0x800, SF 0x80, ZF 0x40, AF 0x10, PF 0x04 and CF 0x01 make
// 0x8D5. Flags are compared under such a mask, so a bit outside the six, such as the fixed bit 1,
// never decides a result.
constexpr u32 kArith = 0x8D5;  // OF SF ZF AF PF CF
// kArith less AF (0x10). The value is also a marker: the first test requires AF clear for each
// case whose `defined` equals kLogic, so an operation that may set AF must not use it.
constexpr u32 kLogic = 0x8C5;  // OF SF ZF PF CF

// The return value is the whole 64-bit register that held `a`. An 8-bit or 16-bit instruction
// leaves the bits above its operand as they were, so callers mask the result to the operand width.
typedef u64 (*host_fn)(u64 a, u64 b, u64 flags_in, u64* flags_out);

// One instruction on the host with the given incoming flags; the result and the flags
// after it.
#define KV_HOST2(NAME, INSN, SUF, MOD)                                                                 \
  u64 NAME(u64 a, u64 b, u64 fi, u64* fo) {                                                            \
    asm volatile("push %[fi]\n\tpopfq\n\t" INSN SUF " %" MOD "[b], %" MOD "[a]\n\tpushfq\n\tpop %[fo]" \
                 : [a] "+q"(a), [fo] "=&r"(*fo)                                                        \
                 : [b] "q"(b), [fi] "r"(fi)                                                            \
                 : "cc");                                                                              \
    return a;                                                                                          \
  }
// The second parameter is unnamed and unused: it gives the one-operand instructions the host_fn
// signature, so that both kinds fit the same table.
#define KV_HOST1(NAME, INSN, SUF, MOD)                                                    \
  u64 NAME(u64 a, u64, u64 fi, u64* fo) {                                                 \
    asm volatile("push %[fi]\n\tpopfq\n\t" INSN SUF " %" MOD "[a]\n\tpushfq\n\tpop %[fo]" \
                 : [a] "+q"(a), [fo] "=&r"(*fo)                                           \
                 : [fi] "r"(fi)                                                           \
                 : "cc");                                                                 \
    return a;                                                                             \
  }
// Each width needs a matching pair: the AT&T suffix on the mnemonic and the modifier that picks
// the register name. For add this gives addb on %bl, addw on %bx and addl on %ebx. AT&T order puts
// the source first, so `a` is the destination and cmp computes a - b.
#define KV_HOST_WIDTHS2(OP)              \
  KV_HOST2(host_##OP##8, #OP, "b", "b")  \
  KV_HOST2(host_##OP##16, #OP, "w", "w") \
  KV_HOST2(host_##OP##32, #OP, "l", "k")
// The one-operand counterpart, with the same pairs of suffix and modifier.
#define KV_HOST_WIDTHS1(OP)              \
  KV_HOST1(host_##OP##8, #OP, "b", "b")  \
  KV_HOST1(host_##OP##16, #OP, "w", "w") \
  KV_HOST1(host_##OP##32, #OP, "l", "k")

// Several of these names (or, and, xor, not) are alternative operator tokens in C++. They work
// here because # and ## use a token's spelling: `or` becomes the string "or" and the function
// host_or8.
KV_HOST_WIDTHS2(add)
KV_HOST_WIDTHS2(or)
KV_HOST_WIDTHS2(adc)
KV_HOST_WIDTHS2(sbb)
KV_HOST_WIDTHS2(and)
KV_HOST_WIDTHS2(sub)
KV_HOST_WIDTHS2(xor)
KV_HOST_WIDTHS2(cmp)
KV_HOST_WIDTHS2(test)
KV_HOST_WIDTHS1(inc)
KV_HOST_WIDTHS1(dec)
KV_HOST_WIDTHS1(neg)
KV_HOST_WIDTHS1(not )

struct alu_case_t {
  std::string name;
  // In bits: 8, 16 or 32. The test derives from it the operand mask and the number of bytes copied
  // to and from guest memory.
  unsigned width;
  std::vector<u8> reg_form;  // OP eax/ax/al, ebx/bx/bl (or the unary form on eax)
  std::vector<u8> mem_form;  // OP [0x3000], ebx/bx/bl (or the unary form on [0x3000])
  host_fn host;
  bool writes;  // CMP and TEST write nothing
  // The flags compared with the host's. A flag the instruction leaves alone counts as defined too,
  // since it must come out as it went in.
  u32 defined;
};

// Builds the table by encoding each instruction by hand: nine two-operand and four one-operand
// operations at three widths, 39 cases in all. Neither form includes the closing HLT; the test
// adds it when it copies the bytes into guest memory.
std::vector<alu_case_t> all_cases() {
  std::vector<alu_case_t> out;
  struct two_t {
    const char* name;
    u8 op;  // the E,G byte-form opcode
    // Indexed like `widths`: 8, 16, 32 bits.
    host_fn h[3];
    bool writes;
    u32 defined;
  };
  // The opcodes are the byte forms; the word and doubleword forms are one higher, as with 0x00 and
  // 0x01 for add.
  const two_t two[] = {
      {"add", 0x00, {host_add8, host_add16, host_add32}, true, kArith},
      {"or", 0x08, {host_or8, host_or16, host_or32}, true, kLogic},
      {"adc", 0x10, {host_adc8, host_adc16, host_adc32}, true, kArith},
      {"sbb", 0x18, {host_sbb8, host_sbb16, host_sbb32}, true, kArith},
      {"and", 0x20, {host_and8, host_and16, host_and32}, true, kLogic},
      {"sub", 0x28, {host_sub8, host_sub16, host_sub32}, true, kArith},
      {"xor", 0x30, {host_xor8, host_xor16, host_xor32}, true, kLogic},
      {"cmp", 0x38, {host_cmp8, host_cmp16, host_cmp32}, false, kArith},
      {"test", 0x84, {host_test8, host_test16, host_test32}, false, kLogic},
  };
  const unsigned widths[3] = {8, 16, 32};
  for (const two_t& t : two) {
    for (unsigned w = 0; w < 3; w++) {
      // Prefix 0x66 switches 32-bit code to 16-bit operands, so the 16-bit and 32-bit cases share
      // an opcode and differ in this byte alone.
      std::vector<u8> pre = w == 1 ? std::vector<u8>{0x66} : std::vector<u8>{};
      u8 op = u8(t.op + (w ? 1 : 0));
      alu_case_t c{
          std::string(t.name) + std::to_string(widths[w]), widths[w], pre, pre, t.h[w], t.writes, t.defined};
      // ModRM 0xD8 is 11 011 000 in binary: register mode, reg field 3 (EBX) as the source and r/m
      // field 0 (EAX) as the destination.
      c.reg_form.insert(c.reg_form.end(), {op, 0xD8});                          // op eax, ebx
      // ModRM 0x1D is 00 011 101: reg field 3 (EBX) again, and r/m 5 with mode 0, which means a
      // plain 32-bit address follows. It is stored low byte first, so 00 30 00 00 is 0x3000.
      c.mem_form.insert(c.mem_form.end(), {op, 0x1D, 0x00, 0x30, 0x00, 0x00});  // op [0x3000], ebx
      out.push_back(c);
    }
  }
  struct one_t {
    const char* name;
    // These opcodes are shared by a group of instructions; `nnn` goes into the reg field of ModRM
    // and selects the member.
    u8 op8, nnn;
    host_fn h[3];
    u32 defined;
  };
  // NOT changes no flags, so its mask is the full kArith: all six must come back with their
  // incoming values.
  const one_t one[] = {
      {"inc", 0xFE, 0, {host_inc8, host_inc16, host_inc32}, kArith},
      {"dec", 0xFE, 1, {host_dec8, host_dec16, host_dec32}, kArith},
      {"not", 0xF6, 2, {host_not8, host_not16, host_not32}, kArith},
      {"neg", 0xF6, 3, {host_neg8, host_neg16, host_neg32}, kArith},
  };
  for (const one_t& t : one) {
    for (unsigned w = 0; w < 3; w++) {
      std::vector<u8> pre = w == 1 ? std::vector<u8>{0x66} : std::vector<u8>{};
      u8 op = u8(t.op8 + (w ? 1 : 0));
      alu_case_t c{
          std::string(t.name) + std::to_string(widths[w]), widths[w], pre, pre, t.h[w], true, t.defined};
      // For neg, nnn is 3 and 0xC0 | (3 << 3) is 0xD8, so the 8-bit register form is F6 D8, neg
      // al.
      c.reg_form.insert(c.reg_form.end(), {op, u8(0xC0 | (t.nnn << 3))});
      // The same field over mode 0 with r/m 5: neg gives 0x05 | 0x18 = 0x1D, followed by the
      // address 0x3000.
      c.mem_form.insert(c.mem_form.end(), {op, u8(0x05 | (t.nnn << 3)), 0x00, 0x30, 0x00, 0x00});
      out.push_back(c);
    }
  }
  return out;
}

// Gives each test its own CPU, built in SetUp and torn down in TearDown. Tests put code and
// operands into guest memory and registers, call run_at, then read the state back.
class AluDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    test_board::make_cpus(1, true, true);
    cpu = test_board::cpus[0];
  }
  void TearDown() override { test_board::destroy_cpus(); }

  // Runs the instruction at `code` (followed there by HLT) once.
  void run_at(u32 code) {
    // The previous run ended at a HLT, so the CPU is put back into the active state and pending
    // events are dropped before it is started again. Callers load registers and flags before
    // calling this, so nothing in here may change them.
    cpu->activity_state = KV_ACT_ACTIVE;
    cpu->async_event = 0;
    test_board::set_code(cpu, code, true);
    cpu->run_one_trace();
  }
  // Borrowed from the test board, which creates and destroys it; it is set anew for each test and
  // must not be deleted here.
  kv_processor_c* cpu = nullptr;
};

TEST_F(AluDiff, ResultsAndDefinedFlagsAgreeWithTheHost) {
  // The fixed seed makes each run draw the same operands, so a reported failure can be reproduced.
  // Adding or removing a draw changes all the later operands.
  std::mt19937_64 rng(20261221);
  // Values on both sides of the points where flags change: the sign bit and the top of each width,
  // and 0x0F and 0x10 for the carry out of the low four bits that sets AF.
  const u64 edges[] = {0,      1,      2,          0x7F,        0x80,        0xFF, 0x7FFF,
                       0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 0x0F, 0x10};
  auto operand = [&](unsigned w) {
    // About one draw in four comes from the edge table. The value is then cut to the width, so
    // 0x7FFF serves as 0xFF in an 8-bit case.
    u64 v = (rng() & 3) == 0 ? edges[rng() % (sizeof edges / sizeof edges[0])] : rng();
    return w == 32 ? u64(u32(v)) : v & ((u64(1) << w) - 1);
  };
  std::vector<alu_case_t> cases = all_cases();
  // Each case gets its own 32 bytes, 16 for each form. The longest form is 7 bytes plus HLT, so
  // the two cannot overlap, and no address is rewritten after its code has run. The 39 cases end
  // at 0x14E0, well below the operand at 0x3000.
  u32 code = 0x1000;
  unsigned failures = 0;
  for (const alu_case_t& c : cases) {
    const u32 reg_at = code, mem_at = code + 16;
    code += 32;
    std::memcpy(ram + reg_at, c.reg_form.data(), c.reg_form.size());
    // 0xF4 is HLT, which ends the trace right after the instruction under test.
    ram[reg_at + c.reg_form.size()] = 0xF4;
    std::memcpy(ram + mem_at, c.mem_form.data(), c.mem_form.size());
    ram[mem_at + c.mem_form.size()] = 0xF4;
    const u64 mask = c.width == 32 ? 0xFFFFFFFFull : (u64(1) << c.width) - 1;
    // The limit is shared by all cases: once ten mismatches have been counted, the remaining
    // operands and cases are skipped, so that one broken rule does not flood the log. The
    // EXPECT_EQ checks below do not add to the count.
    for (unsigned n = 0; n < 400 && failures < 10; n++) {
      const u64 a = operand(c.width), b = operand(c.width);
      // Bit 1 of EFLAGS always reads as one. Nothing but the arithmetic flags is random here,
      // because the host function loads this value with popfq and must not turn on the trap or
      // direction flag of the test process.
      const u64 fin = (rng() & kArith) | 0x2;
      u64 fout = 0;
      // One host run serves as the reference for both the register and the memory form, so the two
      // forms must also agree with each other.
      const u64 want = c.host(a, b, fin, &fout) & mask;
      for (int form = 0; form < 2; form++) {
        // At 32 bits the mask covers the whole register and the junk is 0; at 8 bits it fills bits
        // 8 to 31.
        const u32 junk = u32(rng()) & ~u32(mask);  // bits outside the operand must survive
        cpu->set_reg32(0, u32(form == 0 ? (a | junk) : junk));
        // The bits of EBX above the operand hold a pattern, so a handler that read too wide a
        // source would give a wrong result or wrong flags.
        cpu->set_reg32(3, u32(b | (~mask & 0x5A5A5A5Au)));
        // The pattern surrounds the operand: after an 8-bit write to 0x3000, the byte at 0x3001
        // must still be 0xA5.
        std::memset(ram + 0x3000, 0xA5, 8);
        if (form == 1) std::memcpy(ram + 0x3000, &a, c.width / 8);
        cpu->set_arith_flags(u32(fin));
        run_at(form == 0 ? reg_at : mem_at);
        u64 got;
        if (form == 0) {
          got = cpu->get_reg32(0) & mask;
          EXPECT_EQ(cpu->get_reg32(0) & ~u32(mask), junk) << c.name << " changed bits outside the operand";
        } else {
          got = 0;
          std::memcpy(&got, ram + 0x3000, c.width / 8);
          EXPECT_EQ(ram[0x3000 + c.width / 8], 0xA5) << c.name << " wrote past the operand";
        }
        // For CMP and TEST the destination must still hold `a`, which shows that the emulator did
        // not store the difference or the AND.
        const u64 expect_value = c.writes ? want : a;
        const u32 flags = cpu->fold_eflags();
        bool ok = got == expect_value && (flags & c.defined) == (u32(fout) & c.defined);
        // The host's AF is not compared here because it is undefined; the emulator's fixed choice
        // is checked instead.
        if (c.defined == kLogic) ok = ok && !(flags & KV_EFLAGS_AF);
        if (!ok) {
          failures++;
          ADD_FAILURE() << c.name << (form ? " [mem]" : " reg") << std::hex << " a=" << a << " b=" << b
                        << " flags in=" << fin << ": got " << got << " flags " << (flags & kArith)
                        << ", host " << expect_value << " flags " << (fout & kArith);
        }
      }
    }
  }
}

// The edge cases of the increment, negate and carry-in rules, spelled out.
TEST_F(AluDiff, IncKeepsCarryAndNegOfZeroClearsIt) {
  // FE C0 is inc al and F6 D8 is neg al, each followed by HLT. They sit 16 bytes apart, so neither
  // run reaches the other.
  const u8 inc_al[] = {0xFE, 0xC0, 0xF4}, neg_al[] = {0xF6, 0xD8, 0xF4};
  std::memcpy(ram + 0x1000, inc_al, 3);
  std::memcpy(ram + 0x1010, neg_al, 3);
  // 0xFF + 1 wraps AL to 0: ZF is set, AF because the low four bits carry, and PF because zero has
  // an even number of ones. CF stays clear although the byte wrapped, since INC does not touch it.
  cpu->set_reg32(0, 0xFF);
  cpu->set_arith_flags(0);
  run_at(0x1000);
  EXPECT_EQ(cpu->get_reg32(0), 0u);
  EXPECT_EQ(cpu->fold_eflags() & kArith, u32(KV_EFLAGS_ZF | KV_EFLAGS_AF | KV_EFLAGS_PF));
  // 0x7F + 1 is 0x80, a signed overflow, so OF is set. CF goes in set and must come out set.
  cpu->set_reg32(0, 0x7F);
  cpu->set_arith_flags(KV_EFLAGS_CF);
  run_at(0x1000);
  EXPECT_EQ(cpu->get_reg32(0), 0x80u);
  EXPECT_TRUE(cpu->get_OF() && cpu->get_CF());
  // NEG sets CF when its operand is nonzero and clears it for zero. CF goes in set, so leaving it
  // untouched would fail here.
  cpu->set_reg32(0, 0);
  cpu->set_arith_flags(KV_EFLAGS_CF);
  run_at(0x1010);
  EXPECT_FALSE(cpu->get_CF());
  // The negative of 0x80 does not fit in a signed byte: the value stays 0x80 and OF is set. CF was
  // clear after the run before, so this run must have set it.
  cpu->set_reg32(0, 0x80);
  run_at(0x1010);
  EXPECT_EQ(cpu->get_reg32(0), 0x80u);
  EXPECT_TRUE(cpu->get_OF() && cpu->get_CF());
}

// The exchanging members: XADD with one register in both places ends with the sum;
// CMPXCHG loads the accumulator when unequal; CMPXCHG8B changes ZF alone.
TEST_F(AluDiff, ExchangeAndCompareMembers) {
  // ModRM 0xC0 names EAX as both source and destination.
  const u8 xadd_eax_eax[] = {0x0F, 0xC1, 0xC0, 0xF4};
  // ModRM 0xCB is 11 001 011: ECX is the source and EBX the destination; the accumulator EAX is
  // implied.
  const u8 cmpxchg_ebx_ecx[] = {0x0F, 0xB1, 0xCB, 0xF4};
  const u8 cmpxchg8b[] = {0x0F, 0xC7, 0x0D, 0x00, 0x30, 0x00, 0x00, 0xF4};  // cmpxchg8b [0x3000]
  std::memcpy(ram + 0x1000, xadd_eax_eax, sizeof xadd_eax_eax);
  std::memcpy(ram + 0x1010, cmpxchg_ebx_ecx, sizeof cmpxchg_ebx_ecx);
  std::memcpy(ram + 0x1020, cmpxchg8b, sizeof cmpxchg8b);
  // XADD writes the old destination to the source and the sum to the destination. With one
  // register in both places the sum has to be written last: 21 + 21 leaves 42, while the other
  // order would leave 21.
  cpu->set_reg32(0, 21);
  run_at(0x1000);
  EXPECT_EQ(cpu->get_reg32(0), 42u);

  // The first run compares EAX 5 with EBX 7 and loads 7 into EAX. The second run relies on that:
  // with nothing reset in between, 7 equals 7 and EBX takes the 9 from ECX.
  cpu->set_reg32(0, 5);
  cpu->set_reg32(3, 7);
  cpu->set_reg32(1, 9);
  run_at(0x1010);
  EXPECT_EQ(cpu->get_reg32(0), 7u) << "unequal: the accumulator takes the destination";
  EXPECT_EQ(cpu->get_reg32(3), 7u) << "and the destination stays";
  EXPECT_FALSE(cpu->get_ZF());
  run_at(0x1010);
  EXPECT_EQ(cpu->get_reg32(3), 9u) << "equal: the destination takes the source";
  EXPECT_TRUE(cpu->get_ZF());

  const u64 mem = 0x1122334455667788ull;
  std::memcpy(ram + 0x3000, &mem, 8);
  // ZF and AF go in clear and the other four set, so a handler that folded the comparison into the
  // flags as CMP does would be noticed.
  cpu->set_arith_flags(KV_EFLAGS_CF | KV_EFLAGS_SF | KV_EFLAGS_PF | KV_EFLAGS_OF);
  // EDX:EAX equals the memory value, so the first run stores ECX:EBX, which reads back as
  // 0xBBBBBBBBAAAAAAAA with EBX in the low half.
  cpu->set_reg32(0, 0x55667788);
  cpu->set_reg32(2, 0x11223344);
  cpu->set_reg32(3, 0xAAAAAAAA);
  cpu->set_reg32(1, 0xBBBBBBBB);
  run_at(0x1020);
  u64 now;
  std::memcpy(&now, ram + 0x3000, 8);
  EXPECT_EQ(now, 0xBBBBBBBBAAAAAAAAull);
  EXPECT_EQ(cpu->fold_eflags() & kArith,
            u32(KV_EFLAGS_CF | KV_EFLAGS_SF | KV_EFLAGS_PF | KV_EFLAGS_OF | KV_EFLAGS_ZF));
  // EDX:EAX still holds the old value while memory now holds the new one, so this run must fail
  // its comparison: it loads memory into EDX:EAX and clears the ZF that the first run set.
  run_at(0x1020);
  EXPECT_EQ(cpu->get_reg32(0), 0xAAAAAAAAu);
  EXPECT_EQ(cpu->get_reg32(2), 0xBBBBBBBBu);
  EXPECT_EQ(cpu->fold_eflags() & kArith, u32(KV_EFLAGS_CF | KV_EFLAGS_SF | KV_EFLAGS_PF | KV_EFLAGS_OF));
}

// ---- shifts and rotates

// The host instruction with its count in CL (and, for the double shifts, b as the source).
#define KV_HOST_SH(NAME, INSN, SUF, MOD)                                                        \
  u64 NAME(u64 a, u64, u64 c, u64 fi, u64* fo) {                                                \
    asm volatile("push %[fi]\n\tpopfq\n\t" INSN SUF " %%cl, %" MOD "[a]\n\tpushfq\n\tpop %[fo]" \
                 : [a] "+q"(a), [fo] "=&r"(*fo)                                                 \
                 : "c"(c), [fi] "r"(fi)                                                         \
                 : "cc");                                                                       \
    return a;                                                                                   \
  }
#define KV_HOST_SHD(NAME, INSN, SUF, MOD)                                                                    \
  u64 NAME(u64 a, u64 b, u64 c, u64 fi, u64* fo) {                                                           \
    asm volatile("push %[fi]\n\tpopfq\n\t" INSN SUF " %%cl, %" MOD "[b], %" MOD "[a]\n\tpushfq\n\tpop %[fo]" \
                 : [a] "+r"(a), [fo] "=&r"(*fo)                                                              \
                 : [b] "r"(b), "c"(c), [fi] "r"(fi)                                                          \
                 : "cc");                                                                                    \
    return a;                                                                                                \
  }
// Double shifts have no 8-bit form, so they are left out of this macro and instantiated one by one
// below.
#define KV_HOST_SH_WIDTHS(OP)              \
  KV_HOST_SH(host_##OP##8, #OP, "b", "b")  \
  KV_HOST_SH(host_##OP##16, #OP, "w", "w") \
  KV_HOST_SH(host_##OP##32, #OP, "l", "k")

KV_HOST_SH_WIDTHS(rol)
KV_HOST_SH_WIDTHS(ror)
KV_HOST_SH_WIDTHS(rcl)
KV_HOST_SH_WIDTHS(rcr)
KV_HOST_SH_WIDTHS(shl)
KV_HOST_SH_WIDTHS(shr)
KV_HOST_SH_WIDTHS(sar)
KV_HOST_SHD(host_shld16, "shld", "w", "w")
KV_HOST_SHD(host_shld32, "shld", "l", "k")
KV_HOST_SHD(host_shrd16, "shrd", "w", "w")
KV_HOST_SHD(host_shrd32, "shrd", "l", "k")

typedef u64 (*host_sh_fn)(u64 a, u64 b, u64 count, u64 flags_in, u64* flags_out);

// Every operation and width in four shapes: by CL on EAX and on [0x3000], by the by-1
// encoding on EAX, and by an immediate of 3 on [0x3000] (the double shifts: by an
// immediate of 3 on EAX). The defined flags are compared; where the architecture leaves
// them open (OF beyond a count of 1, CF of SHL and SHR from the width on, anything of a
// double shift beyond the width) the emulator's own rules are checked instead: AF clear
// after every shift that counted, and the untouched flags of a rotate kept.
TEST_F(AluDiff, ShiftsAndRotatesAgreeWithTheHost) {
  struct op_t {
    const char* name;
    unsigned nnn;  // group-2 member, or 8 for SHLD, 9 for SHRD
    // Indexed by width; a null entry marks a width the instruction does not have, and the loop
    // skips it.
    host_sh_fn h[3];
  };
  const op_t ops[] = {
      {"rol", 0, {host_rol8, host_rol16, host_rol32}},  {"ror", 1, {host_ror8, host_ror16, host_ror32}},
      {"rcl", 2, {host_rcl8, host_rcl16, host_rcl32}},  {"rcr", 3, {host_rcr8, host_rcr16, host_rcr32}},
      {"shl", 4, {host_shl8, host_shl16, host_shl32}},  {"shr", 5, {host_shr8, host_shr16, host_shr32}},
      {"sar", 7, {host_sar8, host_sar16, host_sar32}},  {"shld", 8, {nullptr, host_shld16, host_shld32}},
      {"shrd", 9, {nullptr, host_shrd16, host_shrd32}},
  };
  std::mt19937_64 rng(4141);
  const u64 edges[] = {0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
  unsigned failures = 0;
  u32 code = 0x1000;
  for (const op_t& o : ops) {
    for (unsigned w = 0; w < 3; w++) {
      if (!o.h[w]) continue;
      const unsigned width = 8u << w;
      const u64 mask = width == 32 ? 0xFFFFFFFFull : (u64(1) << width) - 1;
      // For the double shifts `nnn` is just a marker, as 8 and 9 do not fit the three-bit reg
      // field. That field names the source register instead, so 3 (EBX) is encoded.
      const bool dbl = o.nnn >= 8;
      std::vector<u8> pre = w == 1 ? std::vector<u8>{0x66} : std::vector<u8>{};
      std::vector<u8> forms[4] = {pre, pre, pre, pre};
      const u8 modrm_reg = u8(0xC0 | ((dbl ? 3 : o.nnn) << 3)),
               modrm_mem = u8(0x05 | ((dbl ? 3 : o.nnn) << 3));
      const u8 disp[4] = {0x00, 0x30, 0x00, 0x00};
      if (dbl) {
        // The immediate form is one below the CL form: 0xA4 and 0xA5 for SHLD, 0xAC and 0xAD for
        // SHRD.
        const u8 cl_op = o.nnn == 8 ? 0xA5 : 0xAD, ib_op = u8(cl_op - 1);
        forms[0].insert(forms[0].end(), {0x0F, cl_op, 0xD8});
        forms[1].insert(forms[1].end(), {0x0F, cl_op, 0x1D});
        forms[1].insert(forms[1].end(), disp, disp + 4);
        forms[2].insert(forms[2].end(), {0x0F, ib_op, 0xD8, 0x01});
        forms[3].insert(forms[3].end(), {0x0F, ib_op, 0xD8, 0x03});
      } else {
        const u8 wbit = w ? 1 : 0;
        // 0xD2 shifts by CL, 0xD0 by one and 0xC0 by an immediate byte; the low bit selects the
        // 16-bit or 32-bit operand instead of the 8-bit one.
        forms[0].insert(forms[0].end(), {u8(0xD2 | wbit), modrm_reg});
        forms[1].insert(forms[1].end(), {u8(0xD2 | wbit), modrm_mem});
        forms[1].insert(forms[1].end(), disp, disp + 4);
        forms[2].insert(forms[2].end(), {u8(0xD0 | wbit), modrm_reg});
        forms[3].insert(forms[3].end(), {u8(0xC0 | wbit), modrm_mem});
        forms[3].insert(forms[3].end(), disp, disp + 4);
        // The immediate comes after the address bytes, so it has to be appended last.
        forms[3].push_back(0x03);
      }
      u32 at[4];
      for (int f = 0; f < 4; f++) {
        at[f] = code;
        code += 16;
        std::memcpy(ram + at[f], forms[f].data(), forms[f].size());
        ram[at[f] + forms[f].size()] = 0xF4;
      }
      const std::string name = std::string(o.name) + std::to_string(width);
      for (unsigned n = 0; n < 600 && failures < 10; n++) {
        // The four shapes take turns, so each gets 150 of the 600 rounds.
        const int f = int(n & 3);
        const bool in_mem = dbl ? f == 1 : (f == 1 || f == 3);
        u64 a = (rng() & 3) == 0 ? edges[rng() % (sizeof edges / sizeof edges[0])] : rng();
        a &= mask;
        const u64 b = rng() & mask;
        // CL carries junk above the count bits, which every form must ignore.
        const u64 cl = f == 2 ? 1 : f == 3 ? 3 : (rng() & 0xE0) | (rng() % 32);
        // The count that takes effect: the low five bits, so CL 0xE9 shifts by 9. The host
        // function receives the unmasked value and the processor does its own masking.
        const unsigned c = unsigned(cl & 0x1F);
        const u64 fin = (rng() & kArith) | 0x2;
        u64 fout = 0;
        const u64 want = o.h[w](a, b, cl, fin, &fout) & mask;

        const u32 junk = u32(rng()) & ~u32(mask);
        cpu->set_reg32(0, u32(in_mem ? junk : (a | junk)));
        // In the two CL shapes random bits also fill ECX above CL. In the fixed-count shapes CL is
        // 0, so a handler that wrongly took its count from CL would leave the operand unshifted.
        cpu->set_reg32(1, u32((rng() & ~u64(0xFF)) | (f < 2 ? cl : 0)));
        cpu->set_reg32(3, u32(b | (~mask & 0x5A5A5A5Au)));
        std::memset(ram + 0x3000, 0xA5, 8);
        if (in_mem) std::memcpy(ram + 0x3000, &a, width / 8);
        cpu->set_arith_flags(u32(fin));
        run_at(at[f]);
        u64 got = 0;
        if (in_mem) {
          std::memcpy(&got, ram + 0x3000, width / 8);
          EXPECT_EQ(ram[0x3000 + width / 8], 0xA5) << name << " wrote past the operand";
        } else {
          got = cpu->get_reg32(0) & mask;
          EXPECT_EQ(cpu->get_reg32(0) & ~u32(mask), junk) << name << " changed bits outside the operand";
        }
        const u32 flags = cpu->fold_eflags() & kArith;
        const bool rotate = o.nnn < 4;
        u32 defined = kArith;
        bool value_defined = true;
        // A count of 0 changes neither value nor flags, so the full mask stays in force and the
        // incoming flags must come back.
        if (c != 0) {
          if (c != 1) defined &= ~u32(KV_EFLAGS_OF);
          if (!rotate) defined &= ~u32(KV_EFLAGS_AF);
          // Counts go up to 31, so this affects the 8-bit and 16-bit forms. SAR is not exempt:
          // beyond the width it keeps shifting out copies of the sign bit, so its CF is still
          // defined.
          if ((o.nnn == 4 || o.nnn == 5) && c >= width) defined &= ~u32(KV_EFLAGS_CF);
          // Reached by the 16-bit double shifts with counts 17 to 31. Nothing is compared with the
          // host then; the AF rule below still applies.
          if (dbl && c > width) defined = 0, value_defined = false;
        }
        bool ok = (!value_defined || got == want) && (flags & defined) == (u32(fout) & defined);
        if (c != 0 && !rotate) ok = ok && !(flags & KV_EFLAGS_AF);
        if (!ok) {
          failures++;
          ADD_FAILURE() << name << " form " << f << std::hex << " a=" << a << " b=" << b << " cl=" << cl
                        << " flags in=" << fin << ": got " << got << " flags " << flags << ", host " << want
                        << " flags " << (fout & kArith);
        }
      }
    }
  }
}

// The results this system gives where the architecture leaves them open.
TEST_F(AluDiff, ShiftCountsBeyondTheWidth) {
  struct row_t {
    std::vector<u8> code;  // ends before the HLT
    u32 eax, ebx;
    u32 eax_after, ebx_after;
    u32 flags_in, flags_after;  // of the six arithmetic flags
  };
  const u32 Z = KV_EFLAGS_ZF, C = KV_EFLAGS_CF, O = KV_EFLAGS_OF, P = KV_EFLAGS_PF, S = KV_EFLAGS_SF;
  // In the SHLD row, 20 bits are shifted through AX:BX followed by AX again: 1234 5678 1234
  // without its first five hex digits starts with 6781. SHRD drops the last five and keeps 4567.
  // RCL turns through CF as well, so 9 steps on a byte and 17 on a word are full circles that
  // change nothing.
  const row_t rows[] = {
      {{0xC0, 0xE0, 0x08}, 0x01, 0, 0x00, 0, 0, Z | P | C | O},                        // shl al, 8
      {{0xC0, 0xE0, 0x09}, 0x01, 0, 0x00, 0, C | O, Z | P},                            // shl al, 9
      {{0x66, 0xC1, 0xE8, 0x11}, 0xFFFF, 0, 0, 0, C | O, Z | P},                       // shr ax, 17
      {{0xC0, 0xFB, 0x09}, 0, 0x80, 0, 0xFF, 0, C | P | S},                            // sar bl, 9
      {{0x66, 0x0F, 0xA4, 0xD8, 0x14}, 0x1234, 0x5678, 0x6781, 0x5678, 0, C | O | P},  // shld ax, bx, 20
      {{0x66, 0x0F, 0xAC, 0xD8, 0x14}, 0x1234, 0x5678, 0x4567, 0x5678, C, O},          // shrd ax, bx, 20
      {{0xC0, 0xD0, 0x09},
       0x81,
       0,
       0x81,
       0,
       C | S | Z | P | KV_EFLAGS_AF,
       C | S | Z | P | KV_EFLAGS_AF},                          // rcl al, 9
      {{0x66, 0xC1, 0xD0, 0x11}, 0x8001, 0, 0x8001, 0, O, O},  // rcl ax, 17
  };
  for (const row_t& r : rows) {
    std::vector<u8> bytes = r.code;
    bytes.push_back(0xF4);
    // Each row puts different code at the same address, so a trace decoded for the previous row
    // must not run again. That is why the bytes go through guest_write here and not through a
    // plain memcpy.
    test_board::guest_write(0x1000, bytes.data(), unsigned(bytes.size()));
    cpu->set_reg32(0, r.eax);
    cpu->set_reg32(3, r.ebx);
    cpu->set_arith_flags(r.flags_in);
    run_at(0x1000);
    EXPECT_EQ(cpu->get_reg32(0), r.eax_after)
        << std::hex << "code byte " << unsigned(r.code[r.code.size() - 2]);
    EXPECT_EQ(cpu->get_reg32(3), r.ebx_after);
    EXPECT_EQ(cpu->fold_eflags() & kArith, r.flags_after) << std::hex << "eax " << r.eax;
  }
#if KV_SUPPORT_X86_64
  // A 32-bit shift whose masked count is 0 still writes the register's lower half.
  const u8 shl_eax_32[] = {0xC1, 0xE0, 0x20, 0xF4};
  test_board::guest_write(0x1000, shl_eax_32, sizeof shl_eax_32);
  // The upper half starts out nonzero so that its clearing can be seen. The count 0x20 masks to 0,
  // so the value 5 and both flags must stay.
  cpu->gen_reg[0] = 0x1234567800000005ull;
  cpu->set_arith_flags(C | O);
  run_at(0x1000);
  EXPECT_EQ(cpu->gen_reg[0], 5u);
  EXPECT_EQ(cpu->fold_eflags() & kArith, C | O);
#endif
}

// ---- bit tests and scans

#define KV_HOST_BIT(OP) KV_HOST2(host_##OP##16, #OP, "w", "w") KV_HOST2(host_##OP##32, #OP, "l", "k")
// These instructions have no byte form, so there are two widths. For the bit tests `b` is the bit
// offset and `a` the tested value; for the scans `b` is the source and `a` the destination.
KV_HOST_BIT(bt)
KV_HOST_BIT(bts)
KV_HOST_BIT(btr)
KV_HOST_BIT(btc)
KV_HOST_BIT(bsf)
KV_HOST_BIT(bsr)

// Results and CF (bit tests) or ZF (scans) against the host; the flags the architecture
// leaves open are this system's: a bit test keeps the other five, a scan of a nonzero
// source clears all but PF (the parity of the index), a scan of zero keeps them.
TEST_F(AluDiff, BitTestsAndScansAgreeWithTheHost) {
  struct op_t {
    const char* name;
    u8 op2;  // the 0F opcode
    // Tells which operand may be in memory: the destination for a bit test, the source for a scan.
    bool scan;
    host_fn h[2];
  };
  const op_t ops[] = {
      {"bt", 0xA3, false, {host_bt16, host_bt32}},    {"bts", 0xAB, false, {host_bts16, host_bts32}},
      {"btr", 0xB3, false, {host_btr16, host_btr32}}, {"btc", 0xBB, false, {host_btc16, host_btc32}},
      {"bsf", 0xBC, true, {host_bsf16, host_bsf32}},  {"bsr", 0xBD, true, {host_bsr16, host_bsr32}}};
  std::mt19937_64 rng(4140);
  unsigned failures = 0;
  u32 code = 0x1000;
  for (const op_t& o : ops) {
    for (unsigned w = 0; w < 2; w++) {
      const unsigned width = 16u << w;
      const u64 mask = w ? 0xFFFFFFFFull : 0xFFFF;
      std::vector<u8> f[2];
      for (auto& v : f) {
        if (!w) v.push_back(0x66);
        v.insert(v.end(), {0x0F, o.op2});
      }
      // bit tests: op eax, ebx and op [0x3000], ebx; scans: op eax, ebx and op eax, [0x3000]
      f[0].push_back(o.scan ? 0xC3 : 0xD8);
      // 0x1D puts EBX in the reg field as the bit offset, 0x05 puts EAX there as the scan's
      // destination; both are followed by the address 0x3000.
      f[1].insert(f[1].end(), {u8(o.scan ? 0x05 : 0x1D), 0x00, 0x30, 0x00, 0x00});
      const u32 at[2] = {code, code + 16};
      code += 32;
      for (int k = 0; k < 2; k++) {
        std::memcpy(ram + at[k], f[k].data(), f[k].size());
        ram[at[k] + f[k].size()] = 0xF4;
      }
      for (unsigned n = 0; n < 400 && failures < 10; n++) {
        const int form = int(n & 1);
        u64 a = rng() & mask, b = rng() & mask;
        // In about one round in eight the value being examined is zero, which random 32-bit values
        // would almost never be. For a scan this reaches the zero-source rule, and EAX must then
        // match what the host leaves in its destination.
        if ((rng() & 7) == 0) (o.scan ? b : a) = 0;
        // With a memory operand the offset is not reduced to the width: 40 on a dword would reach
        // the next dword. The host function works on registers, where it is reduced, so the two
        // agree when the offset lies within the element.
        if (!o.scan && form == 1) b &= width - 1;  // within the element at the operand
        const u64 fin = (rng() & kArith) | 0x2;
        u64 fout = 0;
        const u64 want = o.h[w](a, b, fin, &fout) & mask;
        const bool mem_dst = !o.scan && form == 1, mem_src = o.scan && form == 1;
        // The register that a memory operand replaces is set to 0, so a handler that used it by
        // mistake would be likely to give a different result.
        cpu->set_reg32(0, u32(mem_dst ? 0 : a));
        cpu->set_reg32(3, u32(mem_src ? 0 : b));
        std::memset(ram + 0x3000, 0xA5, 8);
        if (mem_dst) std::memcpy(ram + 0x3000, &a, width / 8);
        if (mem_src) std::memcpy(ram + 0x3000, &b, width / 8);
        cpu->set_arith_flags(u32(fin));
        run_at(at[form]);
        u64 got = cpu->get_reg32(0) & mask;
        if (mem_dst) {
          got = 0;
          std::memcpy(&got, ram + 0x3000, width / 8);
        }
        const u32 flags = cpu->fold_eflags() & kArith;
        u32 expect_flags;
        // `want` is the bit index after a scan of a nonzero source: index 3 has two one bits and
        // sets PF, index 4 has one and leaves it clear.
        if (!o.scan)
          expect_flags = (u32(fin) & kArith & ~u32(KV_EFLAGS_CF)) | (u32(fout) & KV_EFLAGS_CF);
        else if (b == 0)
          expect_flags = (u32(fin) & kArith) | KV_EFLAGS_ZF;
        else
          expect_flags = kv_lazy::even_parity(u32(want)) ? u32(KV_EFLAGS_PF) : 0;
        if (got != want || flags != expect_flags) {
          failures++;
          ADD_FAILURE() << o.name << width << (form ? " [mem]" : " reg") << std::hex << " a=" << a
                        << " b=" << b << " flags in=" << fin << ": got " << got << " flags " << flags
                        << ", want " << want << " flags " << expect_flags << " (host flags "
                        << (fout & kArith) << ")";
        }
      }
    }
  }
}

// A negative register offset addresses the elements below the operand.
TEST_F(AluDiff, BitTestOffsetsReachBelowTheOperand) {
  const u8 bts_mem_eax[] = {0x0F, 0xAB, 0x05, 0x10, 0x30, 0x00, 0x00, 0xF4};  // bts [0x3010], eax
  std::memcpy(ram + 0x1000, bts_mem_eax, sizeof bts_mem_eax);
  std::memset(ram + 0x3000, 0, 0x20);
  // Read as signed, the offset is -1. Rounding down gives element -1, the dword four bytes below
  // 0x3010, and bit 31 of it is bit 7 of the byte at 0x300F, hence 0x80.
  cpu->set_reg32(0, 0xFFFFFFFFu);  // bit 31 of the dword at 0x300C
  cpu->set_arith_flags(0);
  run_at(0x1000);
  EXPECT_EQ(ram[0x300F], 0x80);
  EXPECT_FALSE(cpu->get_CF());
  // CF reports the bit before it is set, so the same instruction now returns the 1 stored by the
  // first run.
  run_at(0x1000);
  EXPECT_TRUE(cpu->get_CF());
  // Offset 64 is two dwords up: 0x3010 + 8 is 0x3018.
  cpu->set_reg32(0, 0x40);  // bit 0 of the dword at 0x3018
  run_at(0x1000);
  EXPECT_EQ(ram[0x3018], 0x01);
}

// ---- multiply

// One-operand multiplies: the double-width product as DX:AX (EDX:EAX) in one word.
#define KV_HOST_MUL1(NAME, INSN, MOD, SHIFT)                                          \
  u64 NAME(u64 a, u64 b, u64 fi, u64* fo) {                                           \
    u64 d = 0;                                                                        \
    asm volatile("push %[fi]\n\tpopfq\n\t" INSN " %" MOD "[b]\n\tpushfq\n\tpop %[fo]" \
                 : "+a"(a), "+d"(d), [fo] "=&r"(*fo)                                  \
                 : [b] "q"(b), [fi] "r"(fi)                                           \
                 : "cc");                                                             \
    return SHIFT ? (d << SHIFT) | (a & ((u64(1) << SHIFT) - 1)) : a & 0xFFFF;         \
  }
// SHIFT is the width of the low half: 16 joins DX and AX, 32 joins EDX and EAX. For the byte forms
// 0 selects the other branch, because their whole product is in AX and DX takes no part: 0xFF
// times 0xFF unsigned returns 0xFE01.
KV_HOST_MUL1(host_mul8, "mulb", "b", 0)
KV_HOST_MUL1(host_imul8, "imulb", "b", 0)
KV_HOST_MUL1(host_mul16, "mulw", "w", 16)
KV_HOST_MUL1(host_imul16, "imulw", "w", 16)
KV_HOST_MUL1(host_mul32, "mull", "k", 32)
KV_HOST_MUL1(host_imul32, "imull", "k", 32)
KV_HOST2(host_imul2_16, "imul", "w", "w")
KV_HOST2(host_imul2_32, "imul", "l", "k")

// Products and CF = OF against the host; SF, ZF and PF follow the kept low half and AF is
// clear, this system's choice for the flags the architecture leaves open.
TEST_F(AluDiff, MultipliesAgreeWithTheHost) {
  struct case_t {
    const char* name;
    unsigned width;  // of the kept low half
    std::vector<u8> code;
    host_fn host;
    bool two_operand;  // EAX := EAX x EBX (or x the immediate), else EDX:EAX := EAX x EBX
    // Kept as the 32-bit sign-extended value: the encoded byte 0x85 stands for 0xFFFFFF85. Zero
    // means that there is no immediate, so a case multiplying by an immediate of 0 could not be
    // expressed.
    u32 imm;           // the three-operand forms' immediate, else 0
  };
  // The immediates in the code bytes and in the last column must agree; the word form stores
  // 0xCDEF as EF CD.
  const case_t cases[] = {
      {"mul8", 8, {0xF6, 0xE3}, host_mul8, false, 0},
      {"imul8", 8, {0xF6, 0xEB}, host_imul8, false, 0},
      {"mul16", 16, {0x66, 0xF7, 0xE3}, host_mul16, false, 0},
      {"imul16", 16, {0x66, 0xF7, 0xEB}, host_imul16, false, 0},
      {"mul32", 32, {0xF7, 0xE3}, host_mul32, false, 0},
      {"imul32", 32, {0xF7, 0xEB}, host_imul32, false, 0},
      {"mul32 [mem]", 32, {0xF7, 0x25, 0x00, 0x30, 0x00, 0x00}, host_mul32, false, 0},
      {"imul r16", 16, {0x66, 0x0F, 0xAF, 0xC3}, host_imul2_16, true, 0},
      {"imul r32", 32, {0x0F, 0xAF, 0xC3}, host_imul2_32, true, 0},
      {"imul r32, [mem]", 32, {0x0F, 0xAF, 0x05, 0x00, 0x30, 0x00, 0x00}, host_imul2_32, true, 0},
      {"imul r16 imm", 16, {0x66, 0x69, 0xC3, 0xEF, 0xCD}, host_imul2_16, true, 0xCDEF},
      {"imul r32 imm8", 32, {0x6B, 0xC3, 0x85}, host_imul2_32, true, 0xFFFFFF85u},
  };
  std::mt19937_64 rng(4130);
  unsigned failures = 0;
  for (const case_t& c : cases) {
    std::vector<u8> bytes = c.code;
    bytes.push_back(0xF4);
    std::memcpy(ram + 0x1000, bytes.data(), bytes.size());
    test_board::guest_write(0x1000, bytes.data(), unsigned(bytes.size()));
    const u64 mask = c.width == 32 ? 0xFFFFFFFFull : (u64(1) << c.width) - 1;
    for (unsigned n = 0; n < 300 && failures < 10; n++) {
      u64 a = rng() & mask, b = rng() & mask;
      if (n & 1) a = u64(s64(s8(u8(a)))) & mask;  // small magnitudes of either sign
      const u64 fin = (rng() & kArith) | 0x2;
      u64 fout = 0;
      // The three-operand forms multiply EBX by the immediate.
      const u64 want = c.imm ? c.host(b, c.imm & mask, fin, &fout) : c.host(a, b, fin, &fout);
      cpu->set_reg32(0, u32(a));
      // The 16-bit and 32-bit one-operand forms must replace this pattern with the high half of
      // the product; if they did not, it would show up in `got`.
      cpu->set_reg32(2, 0x5A5A5A5Au);
      cpu->set_reg32(3, u32(b));
      std::memcpy(ram + 0x3000, &b, 4);
      cpu->set_arith_flags(u32(fin));
      run_at(0x1000);
      u64 got, low;
      if (c.two_operand) {
        got = cpu->get_reg32(0) & mask;
        low = got;
      } else if (c.width == 8) {
        // The byte forms leave the whole product in AX, so the high half is read from AH and not
        // from EDX.
        got = cpu->get_reg16(0);
        low = got & 0xFF;
      } else {
        got = (u64(cpu->get_reg32(2) & mask) << c.width) | (cpu->get_reg32(0) & mask);
        low = got & mask;
      }
      const u32 flags = cpu->fold_eflags() & kArith;
      // The other flags are worked out from the low half alone. With mul8, 0x10 times 0x10 is
      // 0x100: CF and OF are set because the high half is nonzero, and ZF and PF because the low
      // byte is 0. AF is never added, so it must be clear.
      u32 expect = u32(fout) & (KV_EFLAGS_CF | KV_EFLAGS_OF);
      if (low == 0) expect |= KV_EFLAGS_ZF;
      if ((low >> (c.width - 1)) & 1) expect |= KV_EFLAGS_SF;
      if (kv_lazy::even_parity(u32(low))) expect |= KV_EFLAGS_PF;
      // A widening multiply is compared over its full double-width product; the other forms keep
      // the low half, so the host's value is masked to match.
      if (got != (want & (c.two_operand ? mask : ~u64(0))) || flags != expect) {
        failures++;
        ADD_FAILURE() << c.name << std::hex << " a=" << a << " b=" << b << ": got " << got << " flags "
                      << flags << ", want " << want << " flags " << expect;
      }
    }
  }
}

}  // namespace
