/*
 * Prepares logging once per suite, with the interface created first, and forwards the tests' log
 * reads to kv_test.
 */
#include "param_log_capture.h"

#include "framework/logio.h"
#include "framework/siminterface.h"
#include "log_capture.h"

void ParamTest::SetUpTestSuite() {
  create_siminterface();
  kv_test::capture_log();
  for (int level = 0; level < N_LOGLEV; level++) kv_interface_log->set_action(level, ACT_REPORT);
}

std::string ParamTest::take_log() { return kv_test::take_log(); }
