// The differential harness as CTest runs it: a fixed seed and a bounded number of cases
// per operation, so a run takes well under a minute.
#include <gtest/gtest.h>

#include "tests/fpu_softfloat/differential.h"

namespace kv_test {
namespace {

constexpr u64 kSeed = 0x6B656C766FULL;
constexpr u64 kCases = 60000;

void expect_clean(const diff_report& r) {
  EXPECT_GT(r.cases, 0u);
  EXPECT_EQ(r.mismatches, 0u) << r.mismatches << " of " << r.cases << " cases differ:\n"
                              << r.detail;
}

class SseDifferential : public ::testing::TestWithParam<sse_case_info> {};

TEST_P(SseDifferential, MatchesHost) { expect_clean(check_sse(GetParam().op, kSeed, kCases)); }

std::string sse_name(const ::testing::TestParamInfo<sse_case_info>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Sse, SseDifferential, ::testing::ValuesIn(sse_ops()), sse_name);
INSTANTIATE_TEST_SUITE_P(Vex, SseDifferential, ::testing::ValuesIn(vex_sse_ops()), sse_name);

TEST(ComparePredicates, AllImmediatesMatchHostSingle) {
  expect_clean(check_predicates(false, kSeed, kCases / 8));
}

TEST(ComparePredicates, AllImmediatesMatchHostDouble) {
  expect_clean(check_predicates(true, kSeed, kCases / 8));
}

}  // namespace
}  // namespace kv_test
