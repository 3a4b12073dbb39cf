/*
 * Builds a fresh one-CPU board for each test and runs short guest code on it up to the HLT that
 * place() appends, turning the exception vector the CPU recorded into the result.
 */
#include "tests/cpu_simd/simd_board.h"

#include "cpu/cpuid_model.h"
#include "cpu/ia_opcodes.h"
#include "framework/pc_system.h"

namespace simd_board {

void Fixture::SetUp() {
  test_board::make_cpus(1, true, true);
  cpu = test_board::cpus[0];
  cpu->reset_simd_state(KV_RESET_KIND_HARD);
  set_cr0_cr4(cpu->CR0, KV_CR4_OSFXSR | KV_CR4_OSXMMEXCPT);
}

void Fixture::place(u32 at, const std::vector<u8>& bytes) {
  std::vector<u8> b = bytes;
  b.push_back(0xF4);
  test_board::guest_write(at, b.data(), unsigned(b.size()));
}

int Fixture::run_at(u32 code) {
  cpu->activity_state = KV_ACT_ACTIVE;
  cpu->async_event = 0;
  // 0xFF marks "no exception". Without this reset, a vector left by an earlier run would be
  // returned as the result of this one.
  cpu->last_exception_vector = 0xFF;
  cpu->set_reg32(4, test_board::kStackTop);
  test_board::set_code(cpu, code, true);
  cpu->run_one_trace();
  return cpu->last_exception_vector == 0xFF ? -1 : int(cpu->last_exception_vector);
}

void Fixture::set_cr0_cr4(u32 cr0, u32 cr4) {
  // Both registers are written before either gate is recomputed, so no gate is derived from a mix
  // of old and new values.
  cpu->CR0 = cr0;
  cpu->CR4 = cr4;
  cpu->recompute_sse_gate();
  cpu->recompute_avx_gate();
  cpu->flush_trace_cache();
}

void Fixture::set_model_bits(bool sse2, bool misaligned_sse) {
  const u64 sse2_bit = u64(1) << KV_ISA_SSE2;
  cpu->isa_extension_mask =
      sse2 ? (cpu->isa_extension_mask | sse2_bit) : (cpu->isa_extension_mask & ~sse2_bit);
  const u32 mm_bit = 1u << KV_FEAT_MISALIGNED_SSE;
  cpu->cpu_extension_mask =
      misaligned_sse ? (cpu->cpu_extension_mask | mm_bit) : (cpu->cpu_extension_mask & ~mm_bit);
}

}  // namespace simd_board
