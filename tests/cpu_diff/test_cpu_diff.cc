// Integer instructions against this host's own CPU, in the manner of the ALU tables of
// tests/cpu: divides (with the host's own divide errors), the decimal adjust
// instructions (run by a 32-bit host process, since they do not exist in 64-bit mode),
// SETcc and LAHF/SAHF. Results and the defined flags must agree; where the architecture
// leaves a flag undefined, this system's rule is checked instead.
#include <gtest/gtest.h>

#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/cpu/test_board.h"

namespace {

using test_board::ram;

constexpr u32 kArith = 0x8D5;  // OF SF ZF AF PF CF
constexpr u32 CF = KV_EFLAGS_CF, PF = KV_EFLAGS_PF, AF = KV_EFLAGS_AF, ZF = KV_EFLAGS_ZF, SF = KV_EFLAGS_SF,
              OF = KV_EFLAGS_OF;

class CpuDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    test_board::make_cpus(1, true, true);
    cpu = test_board::cpus[0];
  }
  void TearDown() override { test_board::destroy_cpus(); }

  // Puts the bytes and a HLT at `at`.
  static void place(u32 at, const std::vector<u8>& bytes) {
    std::vector<u8> b = bytes;
    b.push_back(0xF4);
    test_board::guest_write(at, b.data(), unsigned(b.size()));
  }
  // Runs the instruction at `code` once; answers the vector of the exception it raised,
  // or -1.
  int run_at(u32 code) {
    cpu->activity_state = KV_ACT_ACTIVE;
    cpu->async_event = 0;
    cpu->last_exception_vector = 0xFF;
    cpu->set_reg32(4, test_board::kStackTop);
    test_board::set_code(cpu, code, true);
    cpu->run_one_trace();
    return cpu->last_exception_vector == 0xFF ? -1 : int(cpu->last_exception_vector);
  }
  kv_processor_c* cpu = nullptr;
};

// ---- divides

sigjmp_buf divide_error_jump;
void on_divide_error(int) { siglongjmp(divide_error_jump, 1); }

// The host divide of the dividend hi:lo by b; the results come back in the same two
// words (AX alone at 8 bits).
#define KV_HOST_DIV(NAME, INSN, MOD)                                          \
  void NAME(u64* lo, u64* hi, u64 b) {                                        \
    u64 a = *lo, d = *hi;                                                     \
    asm volatile(INSN " %" MOD "[b]" : "+a"(a), "+d"(d) : [b] "q"(b) : "cc"); \
    *lo = a;                                                                  \
    *hi = d;                                                                  \
  }
KV_HOST_DIV(host_div8, "divb", "b")
KV_HOST_DIV(host_idiv8, "idivb", "b")
KV_HOST_DIV(host_div16, "divw", "w")
KV_HOST_DIV(host_idiv16, "idivw", "w")
KV_HOST_DIV(host_div32, "divl", "k")
KV_HOST_DIV(host_idiv32, "idivl", "k")
typedef void (*host_div_fn)(u64* lo, u64* hi, u64 b);

// False when the host raised its divide error.
bool host_divides(host_div_fn fn, u64* lo, u64* hi, u64 b) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = on_divide_error;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGFPE, &sa, &old);
  bool ok = true;
  if (sigsetjmp(divide_error_jump, 1) == 0)
    fn(lo, hi, b);
  else
    ok = false;
  sigaction(SIGFPE, &old, nullptr);
  return ok;
}

// Quotients, remainders and the divide errors (zero divisor, quotient overflow, the most
// negative dividend) agree with the host; a divide error changes no register, and no
// divide changes the flags.
TEST_F(CpuDiff, DividesAgreeWithTheHostIncludingDivideErrors) {
  struct case_t {
    const char* name;
    unsigned width;
    std::vector<u8> code;  // divides AL/AX/EAX (with AH/DX/EDX) by BL/BX/EBX or [0x3000]
    host_div_fn host;
    bool is_signed;
  };
  const case_t cases[] = {
      {"div8", 8, {0xF6, 0xF3}, host_div8, false},
      {"idiv8", 8, {0xF6, 0xFB}, host_idiv8, true},
      {"div16", 16, {0x66, 0xF7, 0xF3}, host_div16, false},
      {"idiv16", 16, {0x66, 0xF7, 0xFB}, host_idiv16, true},
      {"div32", 32, {0xF7, 0xF3}, host_div32, false},
      {"idiv32", 32, {0xF7, 0xFB}, host_idiv32, true},
      {"idiv16 [mem]", 16, {0x66, 0xF7, 0x3D, 0x00, 0x30, 0x00, 0x00}, host_idiv16, true},
      {"div32 [mem]", 32, {0xF7, 0x35, 0x00, 0x30, 0x00, 0x00}, host_div32, false},
  };
  std::mt19937_64 rng(4130);
  unsigned failures = 0;
  for (const case_t& c : cases) {
    place(0x1000, c.code);
    const u64 mask = c.width == 32 ? 0xFFFFFFFFull : (u64(1) << c.width) - 1;
    const u64 top = u64(1) << (c.width - 1);
    unsigned faults = 0;
    for (unsigned n = 0; n < 600 && failures < 10; n++) {
      // Dividends and divisors of every size, so that about half the quotients fit.
      u64 lo = rng() & mask, hi = rng() & mask, b = rng() & mask;
      switch (n % 6) {
        case 0: hi = c.is_signed ? ((lo & top) ? mask : 0) : 0; break;  // a single-width dividend
        case 1: b >>= rng() % c.width; break;
        case 2: hi >>= rng() % c.width; break;
        case 3: b = (n & 8) ? 0 : (n & 16) ? 1 : mask; break;  // 0, 1, -1
        case 4: hi = top, lo = 0; break;                       // the most negative dividend
        default: break;
      }
      const u32 fin = u32(rng() & kArith);
      // The dividend and the results are two halves: AH:AL, DX:AX or EDX:EAX (divb
      // takes and leaves AX in one register).
      const bool byte = c.width == 8;
      u64 host_lo = byte ? (hi << 8) | lo : lo, host_hi = hi;
      const bool host_ok = host_divides(c.host, &host_lo, &host_hi, b);
      u64 want_lo = lo, want_hi = hi;
      if (host_ok) {
        want_lo = byte ? host_lo & 0xFF : host_lo & mask;
        want_hi = byte ? (host_lo >> 8) & 0xFF : host_hi & mask;
      }
      const u32 junk = u32(rng()) & ~u32(byte ? 0xFFFF : mask);  // bits outside must survive
      cpu->set_reg32(0, u32(byte ? (hi << 8) | lo : lo) | junk);
      cpu->set_reg32(2, byte ? 0x5A5A5A5Au : u32(hi) | junk);
      cpu->set_reg32(3, u32(b) | (c.width < 32 ? u32(~mask & 0xA5A5A5A5u) : 0));
      std::memcpy(ram + 0x3000, &b, 4);
      cpu->set_arith_flags(fin);
      const int vector = run_at(0x1000);
      const u64 got_lo = byte ? cpu->get_reg16(0) & 0xFF : cpu->get_reg32(0) & mask;
      const u64 got_hi = byte ? cpu->get_reg16(0) >> 8 : cpu->get_reg32(2) & mask;
      faults += !host_ok;
      const bool junk_kept = (cpu->get_reg32(0) & ~u32(byte ? 0xFFFF : mask)) == junk;
      const bool ok = vector == (host_ok ? -1 : 0) && got_lo == want_lo && got_hi == want_hi && junk_kept &&
                      (cpu->fold_eflags() & kArith) == fin;
      if (!ok) {
        failures++;
        ADD_FAILURE() << c.name << std::hex << " dividend " << hi << ":" << lo << " by " << b << ": host "
                      << (host_ok ? "divides" : "faults") << ", emulator vector " << std::dec << vector
                      << std::hex << " gives " << got_hi << ":" << got_lo << ", want " << want_hi << ":"
                      << want_lo << " flags " << (cpu->fold_eflags() & kArith) << " (in " << fin << ")";
      }
    }
    EXPECT_GT(faults, 30u) << c.name << ": the sweep hardly reached the divide errors";
  }
}

// ---- decimal adjust

struct bcd_record_t {
  u8 op, imm;
  u16 ax_in;
  u8 flags_in;
  u16 ax_out;
  u8 flags_out;
};

// The host's results, from the 32-bit helper process; empty when it cannot run here.
std::vector<bcd_record_t> host_bcd_records() {
  std::vector<bcd_record_t> out;
  FILE* p = popen(KV_BCD_HOST, "r");
  if (!p) return out;
  u8 rec[8];
  while (std::fread(rec, 1, 8, p) == 8) {
    bcd_record_t r;
    r.op = rec[0];
    r.imm = rec[1];
    r.ax_in = u16(rec[2] | (rec[3] << 8));
    r.flags_in = rec[4];
    r.ax_out = u16(rec[5] | (rec[6] << 8));
    r.flags_out = rec[7];
    out.push_back(r);
  }
  if (pclose(p) != 0) out.clear();
  return out;
}

// Every AL with a few AH values and every CF/AF combination, for DAA, DAS, AAA and AAS
// and for AAM and AAD with several bases. The flags the architecture defines must match
// the host's; the others follow this system's rule: OF always clear, AAA and AAS take
// SF, ZF and PF from the new AL, AAM and AAD clear CF and AF.
TEST_F(CpuDiff, DecimalAdjustAgreesWithTheHost) {
  const std::vector<bcd_record_t> records = host_bcd_records();
  if (records.empty()) GTEST_SKIP() << "this host cannot run the 32-bit helper " << KV_BCD_HOST;
  ASSERT_GT(records.size(), 100000u);
  const u8 opcode[6] = {0x27, 0x2F, 0x37, 0x3F, 0xD4, 0xD5};
  const u32 defined[6] = {
      CF | AF | SF | ZF | PF, CF | AF | SF | ZF | PF, CF | AF, CF | AF, SF | ZF | PF, SF | ZF | PF};
  const char* names[6] = {"daa", "das", "aaa", "aas", "aam", "aad"};
  unsigned failures = 0, count[6] = {};
  int placed_op = -1, placed_imm = -1;
  for (const bcd_record_t& r : records) {
    ASSERT_LT(r.op, 6);
    if (r.op != placed_op || r.imm != placed_imm) {
      std::vector<u8> code{opcode[r.op]};
      if (r.op >= 4) code.push_back(r.imm);
      place(0x1000, code);
      placed_op = r.op;
      placed_imm = r.imm;
    }
    count[r.op]++;
    cpu->set_reg32(0, 0xABCD0000u | r.ax_in);
    cpu->set_arith_flags(r.flags_in & kArith);
    ASSERT_EQ(run_at(0x1000), -1) << names[r.op];
    const u32 flags = cpu->fold_eflags() & kArith;
    const u8 al = u8(cpu->get_reg16(0));
    u32 rule = 0;  // the undefined flags as this system sets them
    if (r.op == 2 || r.op == 3)
      rule = (al == 0 ? ZF : 0) | (kv_lazy::even_parity(al) ? PF : 0) | (al & 0x80 ? SF : 0);
    const u32 undefined = kArith & ~defined[r.op];
    const bool ok = cpu->get_reg32(0) == (0xABCD0000u | r.ax_out) &&
                    (flags & defined[r.op]) == (r.flags_out & defined[r.op]) && (flags & undefined) == rule;
    if (!ok && failures++ < 10) {
      ADD_FAILURE() << names[r.op] << " " << std::hex << unsigned(r.imm) << " AX=" << r.ax_in << " flags in "
                    << unsigned(r.flags_in) << ": got AX=" << cpu->get_reg16(0) << " flags " << flags
                    << ", host AX=" << r.ax_out << " flags " << unsigned(r.flags_out) << " (undefined here "
                    << undefined << ", rule " << rule << ")";
    }
  }
  for (unsigned k = 0; k < 6; k++) EXPECT_GT(count[k], 0u) << names[k];
}

// AAM 0 raises #DE before anything changes.
TEST_F(CpuDiff, AamByZeroIsADivideError) {
  place(0x1000, {0xD4, 0x00});
  cpu->set_reg32(0, 0x1234);
  cpu->set_arith_flags(CF | SF);
  EXPECT_EQ(run_at(0x1000), 0);
  EXPECT_EQ(cpu->get_reg32(0), 0x1234u);
  EXPECT_EQ(cpu->fold_eflags() & kArith, CF | SF);
}

// ---- SETcc, LAHF and SAHF

#define KV_HOST_SETCC(CC, COND)                                                                 \
  u8 host_set##CC(u64 fi) {                                                                     \
    u8 r;                                                                                       \
    asm volatile("push %[fi]\n\tpopfq\n\tset" #CC " %[r]" : [r] "=q"(r) : [fi] "r"(fi) : "cc"); \
    return r;                                                                                   \
  }
#define KV_SET_ROW(CC, COND) host_set##CC,
#include "cpu/conditions.inc"
KV_CONDITIONS(KV_HOST_SETCC)

// The sixteen conditions over all 64 combinations of the six flags, in register (AL and,
// without REX, AH) and memory form; the flags stay as they were.
TEST_F(CpuDiff, SetccAgreesWithTheHostOnEveryFlagCombination) {
  u8 (*const host[16])(u64) = {KV_CONDITIONS(KV_SET_ROW)};
  unsigned failures = 0;
  for (unsigned cc = 0; cc < 16; cc++) {
    place(0x1000, {0x0F, u8(0x90 + cc), 0xC0});                          // setcc al
    place(0x1010, {0x0F, u8(0x90 + cc), 0xC4});                          // setcc ah
    place(0x1020, {0x0F, u8(0x90 + cc), 0x05, 0x00, 0x30, 0x00, 0x00});  // setcc [0x3000]
    for (u32 combo = 0; combo < 64; combo++) {
      const u32 bits[6] = {CF, PF, AF, ZF, SF, OF};
      u32 fin = 0;
      for (unsigned b = 0; b < 6; b++) fin |= (combo >> b & 1) ? bits[b] : 0;
      const u8 want = host[cc](fin | 2);
      cpu->set_reg32(0, 0x55AAAA55u);
      ram[0x3000] = 0x77;
      ram[0x3001] = 0x66;
      cpu->set_arith_flags(fin);
      run_at(0x1000);
      const u32 al = cpu->get_reg32(0);
      run_at(0x1010);
      const u32 ah = cpu->get_reg32(0);
      run_at(0x1020);
      const bool ok = al == ((0x55AAAA00u) | want) && ah == ((0x55AA0000u) | (u32(want) << 8) | want) &&
                      ram[0x3000] == want && ram[0x3001] == 0x66 && (cpu->fold_eflags() & kArith) == fin;
      if (!ok && failures++ < 10)
        ADD_FAILURE() << "setcc 0x" << std::hex << (0x90 + cc) << " flags " << fin << ": host "
                      << unsigned(want) << ", al form " << al << ", ah form " << ah << ", memory "
                      << unsigned(ram[0x3000]);
    }
  }
}

// SAHF loads SF ZF AF PF CF from AH and keeps OF; LAHF shows them with bit 1 set and bits
// 3 and 5 clear, as the host does.
TEST_F(CpuDiff, SahfAndLahfAgreeWithTheHost) {
  place(0x1000, {0x9E, 0x9F});  // sahf; lahf
  for (u32 ah = 0; ah < 256; ah++) {
    for (u32 of = 0; of < 2; of++) {
      u64 host_ax = u64(ah) << 8, fo;
      const u64 fin = of ? OF | 2 : 2;
      asm volatile("push %[fi]\n\tpopfq\n\tsahf\n\tlahf\n\tpushfq\n\tpop %[fo]"
                   : "+a"(host_ax), [fo] "=&r"(fo)
                   : [fi] "r"(fin)
                   : "cc");
      const u64 host_ah = (host_ax >> 8) & 0xFF;
      cpu->set_reg32(0, ah << 8);
      cpu->set_arith_flags(u32(fin));
      cpu->invalidate_fetch_window();
      run_at(0x1000);
      ASSERT_EQ(cpu->get_reg32(0) >> 8, host_ah) << std::hex << "ah " << ah;
      ASSERT_EQ(cpu->fold_eflags() & kArith, u32(fo) & kArith) << std::hex << "ah " << ah;
    }
  }
}

// ---- byte order and AC, spelled out

// MOVBE against the host's own MOVBE: loads at 32 and 16 bits (which keeps the upper
// half of the register) and a store; the register form is #UD. STAC and CLAC at CPL 0
// set and clear AC.
TEST_F(CpuDiff, MovbeAgreesWithTheHostAndStacClacMoveAc) {
  const u32 mem = 0x44332211u;
  u32 host_load32 = 0, host_store32 = 0;
  u16 host_load16 = 0;
  asm volatile("movbe %1, %0" : "=r"(host_load32) : "m"(mem));
  asm volatile("movbe %1, %0" : "=r"(host_load16) : "m"(mem));
  asm volatile("movbe %1, %0" : "=m"(host_store32) : "r"(mem));
  place(0x1000, {0x0F, 0x38, 0xF0, 0x05, 0x00, 0x30, 0x00, 0x00});        // movbe eax, [0x3000]
  place(0x1010, {0x66, 0x0F, 0x38, 0xF0, 0x05, 0x00, 0x30, 0x00, 0x00});  // movbe ax, [0x3000]
  place(0x1020, {0x0F, 0x38, 0xF1, 0x1D, 0x04, 0x30, 0x00, 0x00});        // movbe [0x3004], ebx
  place(0x1030, {0x0F, 0x38, 0xF0, 0xC3});                                // movbe eax, ebx
  std::memcpy(ram + 0x3000, &mem, 4);
  run_at(0x1000);
  EXPECT_EQ(cpu->get_reg32(0), host_load32);
  cpu->set_reg32(0, 0xAAAA5555u);
  run_at(0x1010);
  EXPECT_EQ(cpu->get_reg32(0), 0xAAAA0000u | host_load16);
  cpu->set_reg32(3, mem);
  run_at(0x1020);
  u32 stored;
  std::memcpy(&stored, ram + 0x3004, 4);
  EXPECT_EQ(stored, host_store32);
  cpu->set_reg32(0, 7);
  EXPECT_EQ(run_at(0x1030), 6);
  EXPECT_EQ(cpu->get_reg32(0), 7u);

  place(0x1040, {0x0F, 0x01, 0xCB});  // stac
  place(0x1050, {0x0F, 0x01, 0xCA});  // clac
  EXPECT_EQ(run_at(0x1040), -1);
  EXPECT_TRUE(cpu->EFLAGS & KV_EFLAGS_AC);
  EXPECT_EQ(run_at(0x1050), -1);
  EXPECT_FALSE(cpu->EFLAGS & KV_EFLAGS_AC);
}

}  // namespace
