// The libFuzzer entry of the CPU fuzz targets (cpu_harness.h): a panic that the guest
// must not be able to cause aborts with its text. With KV_FUZZ_DUMP set in the
// environment every run prints its end state; compare_builds.py compares those of
// kelvo's and kelvodbg's builds. Built with a main of its own (KV_CPU_REPLAY_MAIN) it
// replays the input files named on its command line.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/cpu/test_board.h"
#include "tests/fuzz_cpu/cpu_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string panic = cpu_harness::run_input(data, size);
  if (std::getenv("KV_FUZZ_DUMP")) cpu_harness::dump_state(stdout);
  if (!panic.empty()) {
    std::fprintf(stderr, "guest-triggered panic: %s\n", panic.c_str());
    std::abort();
  }
  return 0;
}

#ifdef KV_CPU_REPLAY_MAIN
int main(int argc, char** argv) {
  for (int k = 1; k < argc; k++) {
    const std::string input = test_board::read_file(argv[k]);
    std::printf("input %s\n", argv[k]);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  return 0;
}
#endif
