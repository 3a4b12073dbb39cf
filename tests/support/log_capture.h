// The log of a test program, written to a temporary file and read back as text so tests
// can look for messages.
#pragma once

#include <string>

namespace kv_test {

// Points the log sink at a temporary file; later calls do nothing.
void capture_log();
// The log text written since the last call ("" while the log is not captured).
std::string take_log();
// Sets the action of every module and the default action of each level: debug lines get
// `debug_action`, info, error and panic lines are reported (a panic becomes a line to
// look at and the run goes on).
void set_log_actions(int debug_action);

}  // namespace kv_test
