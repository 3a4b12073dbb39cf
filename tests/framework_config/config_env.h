// The configuration language under test: a simulator interface with the whole parameter
// tree, every log level reporting (a PANIC is a line to look at, not the end of the
// run), and the log text read back by the tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tree_dump.h"

class kv_list_c;
class kv_parameter_c;

class ConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  // Every test starts from the defaults, with an empty log.
  void SetUp() override;

  // The log text written since the last call.
  static std::string take_log();
  // Parses one line with the context "t:1" and answers its result.
  static int line(const char* text);
  // A file in the test's own temporary folder holding `contents`; answers its path.
  static std::string write_file(const std::string& name, const std::string& contents);

  static long long num(const char* path);
  static std::string str(const char* path);
  static std::string choice(const char* path);
  static bool enabled(const char* path);
  static void set_num(const char* path, long long value);
  static void set_str(const char* path, const char* value);
  static void set_choice(const char* path, const char* value);
};
