// The long differential run: every operation of the harness with many more cases than
// the CTest run, under any seed.
//   fpu_softfloat_soak [cases-per-operation [seed]]
#include <cstdio>
#include <cstdlib>

#include "tests/fpu_softfloat/differential.h"

using namespace kv_test;

namespace {

// Counts operations with at least one mismatch, not the mismatches themselves.
u64 g_failures = 0;

void report(const char* name, const diff_report& r) {
  std::printf("%-14s %10llu cases  %llu mismatches\n", name, (unsigned long long)r.cases,
              (unsigned long long)r.mismatches);
  if (r.mismatches) {
    std::printf("%s", r.detail.c_str());
    ++g_failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Base 0 lets both arguments be decimal, hexadecimal with 0x, or octal with a leading 0.
  u64 cases = argc > 1 ? std::strtoull(argv[1], nullptr, 0) : 2000000;
  u64 seed = argc > 2 ? std::strtoull(argv[2], nullptr, 0) : 0x6B656C766FULL;
  // Echoing both values, defaults included, gives the arguments needed to repeat the run.
  std::printf("softfloat soak: %llu cases per operation, seed 0x%llx\n", (unsigned long long)cases,
              (unsigned long long)seed);
  for (const auto& op : sse_ops()) report(op.name, check_sse(op.op, seed, cases));
  for (const auto& op : vex_sse_ops()) report(op.name, check_sse(op.op, seed, cases));
  // The division truncates, so a run with fewer than 8 cases per operation passes 0 to both
  // predicate checks.
  report("vcmpss", check_predicates(false, seed, cases / 8));
  report("vcmpsd", check_predicates(true, seed, cases / 8));
  for (const auto& op : x87_ops()) report(op.name, check_x87(op.op, seed, cases));
  report("quad add", check_quad(kv_host::quad_op::add, seed, cases));
  report("quad sub", check_quad(kv_host::quad_op::sub, seed, cases));
  report("quad mul", check_quad(kv_host::quad_op::mul, seed, cases));
  report("quad div", check_quad(kv_host::quad_op::div, seed, cases));
  report("quad<->80", check_quad_conversions(seed, cases));
  std::printf("%s\n", g_failures ? "MISMATCHES FOUND" : "all operations match");
  // The status is 1 however many operations failed; returning the count could wrap to 0 where the
  // system keeps only its low 8 bits.
  return g_failures ? 1 : 0;
}
