// The plain build's library: the 8-entry predicate tables and the arithmetic exist and
// agree with the full build on a simple case.
#include <gtest/gtest.h>

#include "fpu/softfloat.h"

TEST(SoftfloatPlainBuild, ArithmeticAndLegacyPredicates) {
  fp_control_t ctl{};
  ctl.masks = 0x3F;
  ctl.nan_rule = 1;
  EXPECT_EQ(single_add(0x3F800000u, 0x3F800000u, ctl), 0x40000000u);
  EXPECT_EQ(sse_cmp_single_table[1](0x3F800000u, 0x40000000u, ctl), 1);
  extended80_t one = int32_to_extended(1);
  EXPECT_EQ(one.exp, 0x3FFF);
  EXPECT_EQ(one.fraction, 0x8000000000000000ull);
  EXPECT_EQ(ctl.flags, 0u);
}
