// The fixture of the differential tables: skipped on a host without the extensions the
// tables run natively, and the test board released after each test.
#pragma once

#include <gtest/gtest.h>

#include "tests/cpu_simd/simd_diff.h"

namespace simd_diff {

class HostDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!host_has_sse42_aes_pclmul()) GTEST_SKIP() << "this host lacks SSE4.2, AES-NI or PCLMULQDQ";
  }
  void TearDown() override { release_emulator(); }
};

// The emulator alone: the edges the host cannot show without faulting.
class EmulatorOnly : public ::testing::Test {
 protected:
  void TearDown() override { release_emulator(); }
};

}  // namespace simd_diff
