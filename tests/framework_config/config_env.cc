/*
 * Gives the configuration tests one shared simulator interface, parameter tree and captured log,
 * built once per program and put back to defaults before each test. A test feeds lines to the
 * parser, then reads parameters by path and takes the log text. The working folder is a scratch
 * folder, so relative file names in tests and directives meet there.
 */
#include "config_env.h"

#include "framework/config_checks.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "framework/cmdline.h"
#include "framework/config_reader.h"
#include "framework/debug_hooks.h"
#include "framework/logio.h"
#include "framework/param.h"
#include "framework/param_tree.h"
#include "framework/siminterface.h"
#include "log_capture.h"
#include "machine/board.h"
#include "temp_dir.h"

// The framework calls this for each suite built on the fixture, and the static flag keeps the tree
// and the log capture from being set up twice.
void ConfigTest::SetUpTestSuite() {
  static bool started = false;
  if (started) return;
  started = true;
  kv_install_machine_links();
  create_siminterface();
  install_config_services();
  kv_test::capture_log();
  // Lookups report at DEBUG level; everything above it is a line to look at.
  for (int level = 0; level < N_LOGLEV; level++) {
    int action = level == LOG_LEVEL_DEBUG ? ACT_IGNORE : ACT_REPORT;
    kv_siminterface->change_default_action(level, action);
    kv_siminterface->change_log_action(-1, level, action);
  }
  if (!kv_general_log) kv_general_log = new logfunctions(kv_log_sink());
  build_param_tree();
  // The tests write their files into a folder of their own.
  // The folder goes when the test program ends.
  static kv_test::ScratchDir folder("config-test");
  ASSERT_FALSE(folder.path().empty());
  ASSERT_EQ(chdir(folder.path().c_str()), 0);
}

void ConfigTest::SetUp() {
  reset_param_tree();
  config_forget_device_lines();
  kv_dbg.print_timestamps = 0;
  kv_dbg.magic_break_enabled = 0;
  // Comes last, to drop whatever the resets themselves logged. Log actions are not reset here, so
  // a test that changes one has to put it back.
  take_log();
}

std::string ConfigTest::take_log() { return kv_test::take_log(); }

int ConfigTest::line(const char* text) { return parse_config_line("t:1", text); }

std::string ConfigTest::write_file(const std::string& name, const std::string& contents) {
  FILE* fp = fopen(name.c_str(), "w");
  EXPECT_NE(fp, nullptr);
  if (fp) {
    fputs(contents.c_str(), fp);
    fclose(fp);
  }
  return name;
}

long long ConfigTest::num(const char* path) {
  kv_number_param_c* p = kv_siminterface->get_param_num(path, nullptr);
  EXPECT_NE(p, nullptr) << path;
  // A missing path is recorded as a failure and the test goes on. The unlikely number then makes
  // the caller's comparison fail too, without a null pointer being used.
  return p ? p->get_value64() : -12345;
}

std::string ConfigTest::str(const char* path) {
  kv_string_param_c* p = kv_siminterface->get_param_string(path, nullptr);
  EXPECT_NE(p, nullptr) << path;
  return p ? p->get_text() : "<missing>";
}

std::string ConfigTest::choice(const char* path) {
  kv_enum_param_c* p = kv_siminterface->get_param_enum(path, nullptr);
  EXPECT_NE(p, nullptr) << path;
  return p ? p->get_selected() : "<missing>";
}

bool ConfigTest::enabled(const char* path) {
  kv_parameter_c* p = kv_siminterface->lookup_param(path, nullptr);
  EXPECT_NE(p, nullptr) << path;
  return p && p->get_enabled();
}

void ConfigTest::set_num(const char* path, long long value) {
  kv_number_param_c* p = kv_siminterface->get_param_num(path, nullptr);
  // ASSERT leaves only this setter, so the calling test runs on with the parameter unchanged.
  ASSERT_NE(p, nullptr) << path;
  p->set_value(value);
}

void ConfigTest::set_str(const char* path, const char* value) {
  kv_string_param_c* p = kv_siminterface->get_param_string(path, nullptr);
  ASSERT_NE(p, nullptr) << path;
  p->set_text(value);
}

void ConfigTest::set_choice(const char* path, const char* value) {
  kv_enum_param_c* p = kv_siminterface->get_param_enum(path, nullptr);
  ASSERT_NE(p, nullptr) << path;
  ASSERT_TRUE(p->select_by_name(value)) << path << " " << value;
}
