#include "tests/fpu_softfloat/differential.h"

namespace kv_test {
}  // namespace kv_test
