// What the chipset devices log, read back as text so tests can look for messages.
#pragma once

#include <gtest/gtest.h>

#include <string>

// Points the log sink at a temporary file and makes every module report its info,
// error and panic lines without asking (a panic becomes a line to look at).
// Debug lines stay off unless a test turns them on with `log_debug_too`.
class ChipsetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  // The log text written since the last call.
  static std::string take_log();
  static void log_debug_too(bool on);
  static bool log_has(const std::string& text) { return take_log().find(text) != std::string::npos; }
};
