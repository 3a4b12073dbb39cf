// What the parameter classes report through the "CTRL" module, read back line by line.
#pragma once

#include <gtest/gtest.h>

#include <string>

// Creates the simulator interface, points the log sink at a temporary file and makes
// every level of "CTRL" report without asking, so a panic is a line to look at.
class ParamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override { take_log(); }
  // The log text written since the last call.
  static std::string take_log();
};
