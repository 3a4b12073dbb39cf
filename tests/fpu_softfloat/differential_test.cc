// The differential harness as CTest runs it: a fixed seed and a bounded number of cases
// per operation, so a run takes well under a minute.
#include <cpuid.h>

#include <gtest/gtest.h>

#include "tests/fpu_softfloat/differential.h"

namespace kv_test {
namespace {

constexpr u64 kSeed = 0x6B656C766FULL;
constexpr u64 kCases = 60000;

void expect_clean(const diff_report& r) {
  EXPECT_GT(r.cases, 0u);
  EXPECT_EQ(r.mismatches, 0u) << r.mismatches << " of " << r.cases << " cases differ:\n" << r.detail;
}

// The oracle needs the host's AVX, FMA and F16C instructions.
bool host_has_vex() {
  // F16C from CPUID leaf 1 (ECX bit 29): clang's __builtin_cpu_supports does not know it.
  unsigned a, b, c, d;
  bool f16c = __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 29));
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && f16c;
}

class SseDifferential : public ::testing::TestWithParam<sse_case_info> {};

TEST_P(SseDifferential, MatchesHost) {
  if (GetParam().op >= kv_host::sse_op::cvt_ph2ps && !host_has_vex()) GTEST_SKIP();
  expect_clean(check_sse(GetParam().op, kSeed, kCases));
}

std::string sse_name(const ::testing::TestParamInfo<sse_case_info>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Sse, SseDifferential, ::testing::ValuesIn(sse_ops()), sse_name);
INSTANTIATE_TEST_SUITE_P(Vex, SseDifferential, ::testing::ValuesIn(vex_sse_ops()), sse_name);

TEST(ComparePredicates, AllImmediatesMatchHostSingle) {
  if (!host_has_vex()) GTEST_SKIP();
  expect_clean(check_predicates(false, kSeed, kCases / 8));
}

TEST(ComparePredicates, AllImmediatesMatchHostDouble) {
  if (!host_has_vex()) GTEST_SKIP();
  expect_clean(check_predicates(true, kSeed, kCases / 8));
}

class X87Differential : public ::testing::TestWithParam<x87_case_info> {};

TEST_P(X87Differential, MatchesHost) { expect_clean(check_x87(GetParam().op, kSeed, kCases)); }

INSTANTIATE_TEST_SUITE_P(X87, X87Differential, ::testing::ValuesIn(x87_ops()),
                         [](const ::testing::TestParamInfo<x87_case_info>& info) {
                           return std::string(info.param.name);
                         });

TEST(QuadDifferential, ArithmeticMatchesFloat128) {
  for (auto op :
       {kv_host::quad_op::add, kv_host::quad_op::sub, kv_host::quad_op::mul, kv_host::quad_op::div}) {
    SCOPED_TRACE((int)op);
    expect_clean(check_quad(op, kSeed, kCases));
  }
}

TEST(QuadDifferential, ConversionsMatchFloat128) { expect_clean(check_quad_conversions(kSeed, kCases)); }

}  // namespace
}  // namespace kv_test
