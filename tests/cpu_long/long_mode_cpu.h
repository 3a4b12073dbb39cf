// A test-board CPU put straight into 64-bit mode (flat, long-mode CS), for the tests of
// the 64-bit decoder and handlers that do not need a guest to get there.
#pragma once

#include "cpu/cpu.h"
#include "tests/cpu/test_board.h"

namespace long_mode {

// The long-mode page tables: PML4 at kPml4, identity-mapping the first 1 GB with 2 MB
// pages, writable and user-accessible.
constexpr u64 kPml4 = 0x100000;

inline void build_identity_map() {
  u64* pml4 = reinterpret_cast<u64*>(test_board::ram + kPml4);
  u64* pdpt = reinterpret_cast<u64*>(test_board::ram + kPml4 + 0x1000);
  u64* pd = reinterpret_cast<u64*>(test_board::ram + kPml4 + 0x2000);
  for (unsigned k = 0; k < 512; k++) pml4[k] = pdpt[k] = 0;
  pml4[0] = (kPml4 + 0x1000) | 7;
  pdpt[0] = (kPml4 + 0x2000) | 7;
  for (unsigned k = 0; k < 512; k++) pd[k] = (u64(k) << 21) | 0x87;
}

// Switches a flat protected-mode CPU of the test board to 64-bit mode.
inline void enter(kv_processor_c* cpu) {
  build_identity_map();
  cpu->CR4 |= KV_CR4_PAE;
  cpu->CR3 = kPml4;
  cpu->EFER |= KV_EFER_LME | KV_EFER_LMA;
  cpu->CR0 |= KV_CR0_PG | KV_CR0_PE;
  cpu->sregs[KV_SEG_REG_CS].cache.u.segment.l = true;
  cpu->sregs[KV_SEG_REG_CS].cache.u.segment.d_b = false;
  cpu->tlb_flush_all();
  cpu->change_cpu_mode();
  cpu->invalidate_fetch_window();
}

}  // namespace long_mode
