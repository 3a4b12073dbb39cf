/*
 * Routes device logging into captured text, and resets actions and leftover text before each test
 * so that none sees another's messages.
 */
#include "chipset_log.h"

#include "framework/logio.h"
#include "log_capture.h"

void ChipsetTest::SetUpTestSuite() {
  kv_test::capture_log();
  kv_test::set_log_actions(ACT_IGNORE);
}

void ChipsetTest::SetUp() {
  kv_test::set_log_actions(ACT_IGNORE);
  take_log();
}

void ChipsetTest::log_debug_too(bool on) { kv_test::set_log_actions(on ? ACT_REPORT : ACT_IGNORE); }

std::string ChipsetTest::take_log() { return kv_test::take_log(); }
