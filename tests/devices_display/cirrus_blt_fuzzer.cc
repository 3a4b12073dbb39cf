// libFuzzer target: one BLT register program per input (see blt_storm.h). A program that
// changes a byte outside video memory aborts; the sanitizers catch the rest.
#include <cstdlib>

#include "blt_storm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kv_test::run_blt_program(data, size)) abort();
  return 0;
}
