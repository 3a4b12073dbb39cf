// The floating-point differential harness: like simd_diff.h, one instruction's bytes run
// on this host and in the emulator from the same state, but the state carries MXCSR and
// all 256 bits of every vector register, and an unmasked SIMD floating-point exception
// is caught on the host (SIGFPE) with the MXCSR the processor left, so that the fault,
// the flags it recorded and the untouched destination are compared as well.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/build_options.h"
#include "framework/types.h"

class kv_processor_c;

namespace fp_diff {

enum : unsigned { kMemSize = 64 };

struct alignas(64) state_t {
  u8 ymm[16][32];  // 0
  u64 gpr[16];     // 512; gpr[3] (RBX) is the memory block's address on each side
  u64 flags;       // 640: the six arithmetic flags
  u32 mxcsr;       // 648
  u32 pad0;
  u8 pad1[48];
  u8 mem[kMemSize];  // 704
};

struct outcome_t {
  state_t s;
  int vector;  // -1 when the instruction completed, else the exception vector
};

struct options_t {
  bool long_mode = false;  // the emulator's 64-bit mode (kelvodbg)
  bool wide = false;       // compare general registers in full
  unsigned regs = 8;       // vector registers compared
};

// False when the host cannot run code from a data page.
bool run_host(const std::vector<u8>& insn, const state_t& in, outcome_t* out);
void run_emulated(const std::vector<u8>& insn, const state_t& in, outcome_t* out, const options_t& opt);
void release_emulator();
#if KV_SUPPORT_VEX_XOP
// The test board's CPU with the SSE and AVX gates open (CR4.OSFXSR, OSXSAVE, OSXMMEXCPT,
// XCR0 = 7), for tests that set up state beyond the register file.
kv_processor_c* avx_emulator(bool long_mode);
#endif
// "" when the outcomes agree.
std::string compare(const outcome_t& host, const outcome_t& emu, const options_t& opt);
// Both sides on one state; the report is prefixed with `name`.
std::string diff_once(const std::string& name, const std::vector<u8>& insn, const state_t& in,
                      const options_t& opt = {});

// Random vector registers, general registers (RBX, RSP and RBP zero), memory and flags;
// MXCSR at its reset value.
state_t random_state(u64 (*next)(void*), void* rng);
template <typename R>
state_t random_state(R& rng) {
  return random_state([](void* r) { return u64((*static_cast<R*>(r))()); }, &rng);
}

bool host_has_avx_f16c();
// AVX2, FMA3, and AES with PCLMULQDQ (and SSE4.2), each with the AVX state enabled.
bool host_has_avx2();
bool host_has_fma();
bool host_has_aes_pclmul();

// The VEX tables' fixture: a test is skipped in kelvo, which decodes no VEX, and on a host
// without the extension it runs natively; the test board is released after each test.
class VexDiff : public ::testing::Test {
 protected:
  // From SetUp: `what` names the extension the host lacks.
  void require_host(bool host_has, const char* what) {
#if !KV_SUPPORT_VEX_XOP
    GTEST_SKIP() << "kelvo decodes no VEX";
#endif
    if (!host_has) GTEST_SKIP() << "this host lacks " << what;
  }
  void TearDown() override { release_emulator(); }
};

// VEX prefixes for registers 0-7 (the forms that mean the same in 32-bit and 64-bit mode):
// map 1 = 0F, 2 = 0F38, 3 = 0F3A; pp 0 none, 1 = 66, 2 = F3, 3 = F2.
std::vector<u8> vex(unsigned map, unsigned pp, unsigned vvvv, bool l256, bool w = false);

}  // namespace fp_diff
