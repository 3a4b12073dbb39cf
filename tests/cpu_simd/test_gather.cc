// The AVX2 gathers against this host: results and final masks for every opcode, both
// vector lengths and every scale, in 32-bit and 64-bit mode; then elements that straddle
// a page boundary and a fault on one element (a page the host has not mapped and the
// guest has not present), where the state that the fault leaves is compared for the
// elements whose order the architecture fixes. Last, the cases the host cannot show
// safely: the #UD checks, an empty mask over wild addresses, 32-bit address wrapping and
// the AVX register dump.
#include <gtest/gtest.h>

#include <cpuid.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <csetjmp>
#include <cstring>
#include <random>
#include <string>

#include "cpu/cpu.h"
#include "tests/cpu/test_board.h"
#include "tests/cpu_simd/fp_diff.h"
#include "tests/cpu_simd/simd_diff.h"
#include "tests/support/log_capture.h"

extern "C" void fp_host_call(void* state, const void* code);

namespace {

using fp_diff::kMemSize;
using fp_diff::state_t;

// One gather opcode: 0F38 op with VEX.W, its index and data element sizes.
struct gather_t {
  const char* name;
  u8 op;
  bool w;
  unsigned index_bytes, data_bytes;
};

const gather_t kGathers[] = {
    {"vpgatherdd", 0x90, false, 4, 4}, {"vpgatherdq", 0x90, true, 4, 8},  {"vpgatherqd", 0x91, false, 8, 4},
    {"vpgatherqq", 0x91, true, 8, 8},  {"vgatherdps", 0x92, false, 4, 4}, {"vgatherdpd", 0x92, true, 4, 8},
    {"vgatherqps", 0x93, false, 8, 4}, {"vgatherqpd", 0x93, true, 8, 8},
};

unsigned element_count(const gather_t& g, bool l256) {
  return (l256 ? 32 : 16) / (g.index_bytes > g.data_bytes ? g.index_bytes : g.data_bytes);
}

// vgather ymm1, [base + ymm2 * (1 << scale) + disp8], ymm3: VSIB with index register 2,
// mask register 3 and destination 1.
std::vector<u8> gather_insn(const gather_t& g, bool l256, unsigned scale, unsigned base, s8 disp) {
  std::vector<u8> insn = fp_diff::vex(2, 1, 3, l256, g.w);
  insn.push_back(g.op);
  insn.push_back(0x4C);  // mod 01, reg 1, SIB
  insn.push_back(u8((scale << 6) | (2 << 3) | base));
  insn.push_back(u8(disp));
  return insn;
}

void put_index(state_t& s, const gather_t& g, unsigned k, s64 v) {
  if (g.index_bytes == 4) {
    const s32 d = s32(v);
    std::memcpy(s.ymm[2] + 4 * k, &d, 4);
  } else {
    std::memcpy(s.ymm[2] + 8 * k, &v, 8);
  }
}

// The top bit of mask element k, random or as given; the other bits random.
void put_mask(state_t& s, const gather_t& g, unsigned k, bool active, std::mt19937_64& rng) {
  u64 m = rng();
  const unsigned top = 8 * g.data_bytes - 1;
  m = active ? m | (u64(1) << top) : m & ~(u64(1) << top);
  std::memcpy(s.ymm[3] + g.data_bytes * k, &m, g.data_bytes);
}

class GatherDiff : public fp_diff::VexDiff {
 protected:
  void SetUp() override { require_host(fp_diff::host_has_avx2(), "AVX2"); }
};

// Every element address inside the 64-byte block at EBX, some of them built with negative
// indices; inactive elements point anywhere, and neither side may read them.
TEST_F(GatherDiff, ResultsAndMasksAgreeWithTheHost) {
  std::mt19937_64 rng(1203);
  for (bool long_mode : {false, true}) {
    fp_diff::options_t opt;
    opt.long_mode = long_mode;
    for (const gather_t& g : kGathers)
      for (bool l256 : {false, true}) {
        unsigned failures = 0;
        for (unsigned n = 0; n < 24; n++) {
          const unsigned scale = n % 4;
          const s8 disp = s8(int(rng() % 33) - 16);
          state_t s = fp_diff::random_state(rng);
          const unsigned count = element_count(g, l256);
          for (unsigned k = 0; k < 8; k++) {
            const bool active = n % 8 == 0 ? true : n % 8 == 1 ? false : bool(rng() % 2);
            if (k < count) {
              put_mask(s, g, k, active, rng);
              if (active) {
                // A target offset in the block that the scale can reach from disp.
                const s64 step = s64(1) << scale;
                const s64 lo = (-disp + step - 1) >> scale,
                          hi = (s64(kMemSize - g.data_bytes) - disp) >> scale;
                put_index(s, g, k, lo + s64(rng() % u64(hi - lo + 1)));
              } else {
                put_index(s, g, k, s64(rng()) >> 8);
              }
            }
          }
          const std::string name =
              std::string(g.name) + (l256 ? " ymm" : " xmm") + (long_mode ? " 64-bit" : "");
          const std::string d = fp_diff::diff_once(name, gather_insn(g, l256, scale, 3, disp), s, opt);
          if (!d.empty() && failures++ < 3) ADD_FAILURE() << d;
        }
      }
  }
}

// ---- across pages and with a fault: the host's pages A, B and an unmapped C; the guest's
// at kPageA..C in 64-bit mode, with C not present. The base (RSI) is the start of B.

constexpr u64 kPageA = 0x200000, kPageC = kPageA + 0x2000;
constexpr unsigned kRsi = 6;
constexpr u64 kIdt64 = 0x104000;

sigjmp_buf segv_jump;
u8 segv_ymm[16][32];
bool segv_ymm_valid;

void on_sigsegv(int, siginfo_t*, void* context) {
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
  const u8* area = reinterpret_cast<const u8*>(uc->uc_mcontext.fpregs);
  // The signal frame's XSAVE image: XMM at 160, the upper halves (standard format) at 576,
  // when the software-reserved words carry the extended-state magic.
  u32 magic;
  std::memcpy(&magic, area + 464, 4);
  segv_ymm_valid = magic == 0x46505853u;
  for (unsigned r = 0; r < 16; r++) {
    std::memcpy(segv_ymm[r], area + 160 + 16 * r, 16);
    if (segv_ymm_valid) std::memcpy(segv_ymm[r] + 16, area + 576 + 16 * r, 16);
  }
  siglongjmp(segv_jump, 1);
}

// Runs the instruction on the host with RSI at page B; answers false when it faulted,
// with the registers the signal frame held.
bool host_run_paged(const std::vector<u8>& insn, const state_t& in, u8* pages, state_t* out) {
  static u8* code = nullptr;
  if (!code) {
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return true;
    code = static_cast<u8*>(p);
  }
  std::memcpy(code, insn.data(), insn.size());
  code[insn.size()] = 0xC3;
  static state_t work;
  work = in;
  work.gpr[kRsi] = reinterpret_cast<u64>(pages + 0x1000);
  work.flags = 2;
  work.pad0 = 0x1F80;
  struct sigaction sa, old;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_sigsegv;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigaction(SIGSEGV, &sa, &old);
  bool completed = true;
  if (sigsetjmp(segv_jump, 1)) {
    completed = false;
    __builtin_ia32_ldmxcsr(0x1F80);
    *out = in;
    for (unsigned r = 0; r < 16; r++) std::memcpy(out->ymm[r], segv_ymm[r], segv_ymm_valid ? 32 : 16);
  } else {
    fp_host_call(&work, code);
    *out = work;
  }
  sigaction(SIGSEGV, &old, nullptr);
  return completed;
}

// The guest's pages: 0x200000 through a page table of its own, page C not present.
kv_processor_c* paged_emulator() {
  kv_processor_c* cpu = simd_diff::emulator_cpu(true);
  u64* pd = reinterpret_cast<u64*>(test_board::ram + 0x102000);
  u64* pt = reinterpret_cast<u64*>(test_board::ram + 0x103000);
  for (unsigned k = 0; k < 512; k++) pt[k] = (kPageA + 0x1000 * u64(k)) | 7;
  pt[(kPageC - kPageA) >> 12] = 0;
  pd[kPageA >> 21] = 0x103000 | 7;
  // A fault is delivered through a 64-bit interrupt gate into a 64-bit code segment
  // (selector 0x18), to the board's halting stub.
  const u64 code64 = 0x00AF9B000000FFFFull;
  test_board::guest_write(test_board::kGdt + 0x18, &code64, 8);
  cpu->GDTR.limit = 0x1F;
  for (unsigned v = 0; v < 32; v++) {
    const u64 gate[2] = {u64(test_board::kFaultStub & 0xFFFF) | (u64(0x18) << 16) | (u64(0x8E00) << 32) |
                             (u64(test_board::kFaultStub >> 16) << 48),
                         0};
    test_board::guest_write(kIdt64 + 16 * v, gate, 16);
  }
  cpu->IDTR.base = kIdt64;
  cpu->IDTR.limit = 32 * 16 - 1;
  cpu->tlb_flush_all();
  return cpu;
}

// Index offsets (bytes from the start of B): near the A/B boundary, straddling it, and
// (for the fault) into C.
s64 paged_offset(std::mt19937_64& rng, const gather_t& g, bool into_c) {
  if (into_c) return 0x1000 + s64(rng() % 64);
  switch (rng() % 4) {
    case 0: return -s64(g.data_bytes / 2);  // straddles A and B
    case 1: return 0x1000 - s64(g.data_bytes) + s64(rng() % (g.data_bytes / 2 + 1)) - s64(g.data_bytes / 2);
    case 2: return -s64(0x1000) + s64(rng() % 64);
    default: return s64(rng() % 0x1000) - 0x800;
  }
}

TEST_F(GatherDiff, AcrossPagesAndWithAFaultOnOneElement) {
  void* p = mmap(nullptr, 0x3000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  u8* pages = static_cast<u8*>(p);
  ASSERT_EQ(mprotect(pages + 0x2000, 0x1000, PROT_NONE), 0);
  std::mt19937_64 rng(58);
  for (unsigned b = 0; b < 0x2000; b++) pages[b] = u8(rng());
  kv_processor_c* cpu = paged_emulator();
  test_board::guest_write(kPageA, pages, 0x2000);

  unsigned faults = 0;
  for (const gather_t& g : kGathers)
    for (bool l256 : {false, true})
      for (unsigned n = 0; n < 16; n++) {
        const unsigned count = element_count(g, l256);
        const bool with_fault = n % 2;
        const unsigned faulting = with_fault ? unsigned(rng() % count) : count;
        state_t s = fp_diff::random_state(rng);
        for (unsigned k = 0; k < count; k++) {
          const bool active = k == faulting || rng() % 4 != 0;
          put_mask(s, g, k, active, rng);
          put_index(s, g, k, paged_offset(rng, g, k == faulting || (k > faulting && rng() % 2)));
        }
        const std::vector<u8> insn = gather_insn(g, l256, 0, kRsi, 0);
        const std::string name = std::string(g.name) + (l256 ? " ymm" : " xmm") + " element " +
                                 std::to_string(faulting) + " of " + std::to_string(count);

        state_t host;
        const bool host_done = host_run_paged(insn, s, pages, &host);
        fp_diff::options_t opt;
        opt.long_mode = true;
        state_t guest = s;
        guest.gpr[kRsi] = kPageA + 0x1000;
        guest.gpr[4] = test_board::kStackTop;
        fp_diff::outcome_t emu;
        fp_diff::run_emulated(insn, guest, &emu, opt);
        ASSERT_EQ(cpu, simd_diff::emulator_cpu(true)) << "the paged board went away";

        if (!with_fault) {
          ASSERT_TRUE(host_done) << name;
          EXPECT_EQ(emu.vector, -1) << name;
          for (unsigned r = 1; r <= 3; r++)
            EXPECT_EQ(std::memcmp(host.ymm[r], emu.s.ymm[r], 32), 0) << name << " ymm" << r;
          continue;
        }
        faults++;
        ASSERT_FALSE(host_done) << name;
        EXPECT_EQ(emu.vector, 14) << name;
        // Elements below the faulting one are loaded with their masks zero on both sides;
        // the faulting one is untouched and still active. (This host leaves the mask
        // elements it has not reached as they were; ours are normalised, below.)
        const unsigned bytes = g.data_bytes;
        for (unsigned k = 0; k <= faulting; k++) {
          EXPECT_EQ(std::memcmp(host.ymm[1] + bytes * k, emu.s.ymm[1] + bytes * k, bytes), 0)
              << name << " destination element " << k;
          if (!segv_ymm_valid && bytes * (k + 1) > 16) continue;
          if (k < faulting) {
            EXPECT_EQ(std::memcmp(host.ymm[3] + bytes * k, emu.s.ymm[3] + bytes * k, bytes), 0)
                << name << " mask element " << k;
          } else {
            EXPECT_TRUE(host.ymm[3][bytes * k + bytes - 1] & 0x80) << name << " host mask element " << k;
          }
        }
        // The emulator's later elements: normalised masks, destination as it was, no
        // upper-part clearing.
        for (unsigned k = faulting; k < count; k++) {
          const bool active = s.ymm[3][bytes * k + bytes - 1] & 0x80;
          for (unsigned b = 0; b < bytes; b++) {
            EXPECT_EQ(emu.s.ymm[3][bytes * k + b], active ? 0xFF : 0x00) << name << " mask element " << k;
            EXPECT_EQ(emu.s.ymm[1][bytes * k + b], s.ymm[1][bytes * k + b]) << name << " element " << k;
          }
        }
        EXPECT_EQ(std::memcmp(emu.s.ymm[1] + bytes * count, s.ymm[1] + bytes * count, 32 - bytes * count), 0)
            << name;
      }
  EXPECT_GT(faults, 0u);
  munmap(pages, 0x3000);
}

// ---- the emulator alone

// The register-overlap and addressing checks raise #UD and change nothing; each logs
// the handler's own message.
TEST_F(GatherDiff, BadOperandsRaiseInvalidOpcode) {
  kv_test::capture_log();
  kv_test::set_log_actions(ACT_IGNORE);
  kv_processor_c* cpu = fp_diff::avx_emulator(false);
  struct case_t {
    const char* what;
    std::vector<u8> insn;
    const char* message;
  };
  // vgatherdps xmm1, [ebx + xmmI*4], xmmM with the registers each case names.
  const case_t cases[] = {
      {"index = mask", {0xC4, 0xE2, 0x51, 0x92, 0x0C, 0xAB}, "VGATHERDPS_VpsHps: incorrect source operands"},
      {"index = destination",
       {0xC4, 0xE2, 0x61, 0x92, 0x0C, 0x8B},
       "VGATHERDPS_VpsHps: incorrect source operands"},
      {"mask = destination",
       {0xC4, 0xE2, 0x71, 0x92, 0x0C, 0x93},
       "VGATHERDPS_VpsHps: incorrect source operands"},
      {"no SIB byte", {0xC4, 0xE2, 0x61, 0x92, 0x0B}, "VGATHERDPS_VpsHps: incorrect source operands"},
      {"16-bit addressing",
       {0x67, 0xC4, 0xE2, 0xE1, 0x93, 0x0F},
       "VGATHERQPD_VpdHpd: Gather with 16-bit address size"},
      {"register operand", {0xC4, 0xE2, 0x61, 0x92, 0xCA}, nullptr},
  };
  for (const case_t& c : cases) {
    for (unsigned r = 0; r < 8; r++) std::memset(cpu->vmm[r].bytes, 0x80 + r, 32);
    cpu->gen_reg[3] = 0x40000;
    kv_test::set_log_actions(ACT_REPORT);
    kv_test::take_log();
    EXPECT_EQ(simd_diff::execute_one(cpu, c.insn, false), 6) << c.what;
    const std::string log = kv_test::take_log();
    kv_test::set_log_actions(ACT_IGNORE);
    if (c.message) {
      EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
    }
    for (unsigned r = 0; r < 8; r++)
      for (unsigned b = 0; b < 32; b++) ASSERT_EQ(cpu->vmm[r].bytes[b], 0x80 + r) << c.what;
  }
}

// An empty mask reads nothing, so wild addresses do not fault; the 128-bit form still
// clears bits 128-255 (64-255 for VGATHERQPS) of destination and mask.
TEST_F(GatherDiff, EmptyMaskReadsNothingAndClearsTheUpperPart) {
  kv_processor_c* cpu = fp_diff::avx_emulator(false);
  cpu->sregs[KV_SEG_REG_DS].cache.u.segment.limit_scaled = 0x40FFF;
  cpu->gen_reg[3] = 0x40000;
  for (const bool qps : {false, true}) {
    for (unsigned k = 0; k < 8; k++) {
      cpu->vmm[1].dwords[k] = 0x11110000u + k;
      cpu->vmm[2].dwords[k] = 0x7FFFFFF0u;  // far beyond the limit
      cpu->vmm[3].dwords[k] = 0x7FFFFFFFu;  // inactive: bit 31 clear
    }
    // vgatherdps / vgatherqps xmm1, [ebx + xmm2], xmm3
    EXPECT_EQ(simd_diff::execute_one(cpu, {0xC4, 0xE2, 0x61, u8(qps ? 0x93 : 0x92), 0x0C, 0x13}, false), -1);
    const unsigned kept = qps ? 2 : 4;
    for (unsigned k = 0; k < 8; k++) {
      EXPECT_EQ(cpu->vmm[1].dwords[k], k < kept ? 0x11110000u + k : 0u) << "qps " << qps << " element " << k;
      EXPECT_EQ(cpu->vmm[3].dwords[k], 0u);
    }
  }
  cpu->sregs[KV_SEG_REG_DS].cache.u.segment.limit_scaled = 0xFFFFFFFFu;
}

// 32-bit addressing: a qword index contributes its low half and the sum wraps modulo
// 2^32; 64-bit addressing sign-extends a negative dword index below the base.
TEST_F(GatherDiff, AddressArithmeticOfBothAddressSizes) {
  kv_processor_c* cpu = fp_diff::avx_emulator(true);
  const u32 data[2] = {0xCAFEF00Du, 0x12345678u};
  test_board::guest_write(0x40010, data, 8);
  cpu->gen_reg[3] = 0x40000;
  // 67 vpgatherqd xmm1, [ebx + xmm2*1], xmm3: index 0x1_0000_0010 reaches EBX + 0x10.
  cpu->vmm[2].qwords[0] = 0x100000010ull;
  cpu->vmm[2].qwords[1] = 0xFFFFFFFF00000014ull;
  cpu->vmm[3].qwords[0] = cpu->vmm[3].qwords[1] = ~0ull;
  EXPECT_EQ(simd_diff::execute_one(cpu, {0x67, 0xC4, 0xE2, 0x61, 0x91, 0x0C, 0x13}, true), -1);
  EXPECT_EQ(cpu->vmm[1].dwords[0], 0xCAFEF00Du);
  EXPECT_EQ(cpu->vmm[1].dwords[1], 0x12345678u);
  EXPECT_EQ(cpu->vmm[1].qwords[1], 0u);
  // vpgatherdd xmm1, [rbx + xmm2*4 + 0x20], xmm3 with index -4: RBX + 0x10.
  cpu->vmm[2].dwords[0] = u32(-4);
  cpu->vmm[3].dwords[0] = 0x80000000u;
  for (unsigned k = 1; k < 4; k++) cpu->vmm[3].dwords[k] = 0;
  EXPECT_EQ(simd_diff::execute_one(cpu, {0xC4, 0xE2, 0x61, 0x90, 0x4C, 0x93, 0x20}, true), -1);
  EXPECT_EQ(cpu->vmm[1].dwords[0], 0xCAFEF00Du);
}

// The AVX dump: MXCSR, then all sixteen registers, 256 bits each, high qword first.
TEST_F(GatherDiff, AvxRegisterDump) {
  kv_test::capture_log();
  kv_processor_c* cpu = fp_diff::avx_emulator(true);
  cpu->mxcsr = 0x1F82;
  for (unsigned n = 0; n < 16; n++)
    for (unsigned d = 0; d < 8; d++) cpu->vmm[n].dwords[d] = n * 0x10 + d;
  kv_test::set_log_actions(ACT_REPORT);
  kv_test::take_log();
  cpu->dump_avx_state();
  const std::string log = kv_test::take_log();
  kv_test::set_log_actions(ACT_IGNORE);
  EXPECT_NE(log.find("MXCSR: 0x00001f82"), std::string::npos) << log;
  EXPECT_NE(log.find("VMM00: 0000000700000006:0000000500000004:0000000300000002:0000000100000000"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("VMM15: 000000f7000000f6:000000f5000000f4:000000f3000000f2:000000f1000000f0"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("VMM16"), std::string::npos) << "the temporary register is not shown";
}

}  // namespace
