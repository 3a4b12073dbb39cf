// The debugger's x87 dump: every line of it for a state with valid, empty, zero and
// special registers, in the pointer width of each program.
#include <gtest/gtest.h>

#include "cpu/trace_cache.h"
#include "fpu/x87.h"
#include "tests/cpu/test_board.h"

namespace {

TEST(X87Dump, EveryLine) {
  kv_init_page_write_stamps();
  test_board::make_cpus(1, true, true);
  kv_processor_c* cpu = test_board::cpus[0];
  x87_state_t& f = cpu->x87;
  x87_reset_hard(f);
  f.cwd = 0x037F;
  f.swd = 0x4021 | 0x2800;  // C3, PE, IE and stale TOP bits, which the dump never shows
  f.tos = 6;
  f.twd = 0x0FFF;  // R6 and R7 in use
  f.foo = 0x05E8;
  f.fip = 0x1234;
  f.fcs = 0x0008;
  f.fdp = 0x2000;
  f.fds = 0x0010;
  f.st[5] = {0x8000000000000001ull, 0x7FFF};  // a signalling NaN in an empty register
  f.st[6] = {0x8000000000000000ull, 0x3FFF};  // 1.0
  f.st[7] = {0x8000000000000000ull, 0xFFFF};  // -infinity
  testing::internal::CaptureStderr();
  dump_fpu_state(cpu);
  const std::string got = testing::internal::GetCapturedStderr();
  test_board::destroy_cpus();
  std::string want =
      "status  word: 0x7021: b C3 TOS6 c2 c1 c0 es sf PE ue oe ze de IE\n"
      "control word: 0x037f: inf RC_NEAREST PC_80 PM UM OM ZM DM IM\n"
      "tag word:     0x0fff\n"
      "operand:      0x05e8\n";
  want += kv_build::x86_64 ? "fip:          0x0000000000001234\n" : "fip:          0x00001234\n";
  want += "fcs:          0x0008\n";
  want += kv_build::x86_64 ? "fdp:          0x0000000000002000\n" : "fdp:          0x00002000\n";
  want +=
      "fds:          0x0010\n"
      "  FP0 ST2(e):        raw 0x0000:0000000000000000 (0.0000000000) (ZERO)\n"
      "  FP1 ST3(e):        raw 0x0000:0000000000000000 (0.0000000000) (ZERO)\n"
      "  FP2 ST4(e):        raw 0x0000:0000000000000000 (0.0000000000) (ZERO)\n"
      "  FP3 ST5(e):        raw 0x0000:0000000000000000 (0.0000000000) (ZERO)\n"
      "  FP4 ST6(e):        raw 0x0000:0000000000000000 (0.0000000000) (ZERO)\n"
      "  FP5 ST7(e):        raw 0x7fff:8000000000000001 (inf) (SNAN)\n"
      "=>FP6 ST0(v):        raw 0x3fff:8000000000000000 (1.0000000000) (NORMAL)\n"
      "  FP7 ST1(s):        raw 0xffff:8000000000000000 (-inf) (-INF)\n";
  EXPECT_EQ(got, want);
}

}  // namespace
