#include "config_env.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "debugger/debugger.h"
#include "framework/cmdline.h"
#include "framework/config_reader.h"
#include "framework/logio.h"
#include "framework/param.h"
#include "framework/param_tree.h"
#include "framework/siminterface.h"
#include "log_capture.h"

void ConfigTest::SetUpTestSuite() {
  static bool started = false;
  if (started) return;
  started = true;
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
  char folder[] = "/tmp/kv_config_test_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  ASSERT_EQ(chdir(folder), 0);
}

void ConfigTest::SetUp() {
  reset_param_tree();
  kv_dbg.print_timestamps = 0;
  kv_dbg.magic_break_enabled = 0;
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

static void dump_into(kv_parameter_c* p, std::string* out) {
  char path[512];
  p->full_path(path, sizeof(path));
  switch (p->get_type()) {
    case KVT_LIST: {
      kv_list_c* l = static_cast<kv_list_c*>(p);
      for (int i = 0; i < l->get_size(); i++) {
        kv_parameter_c* c = l->child_at(i);
        if (c->get_parent() == l) dump_into(c, out);  // references are dumped where they live
      }
      return;
    }
    case KVT_NUMBER:
    case KVT_BOOL:
    case KVT_ENUM:
      *out += std::string(path) + "=" +
              std::to_string(static_cast<kv_number_param_c*>(p)->get_value64()) + "\n";
      return;
    case KVT_STRING: {
      char value[1100];
      static_cast<kv_string_param_c*>(p)->format_value(value, sizeof(value), 1);
      kv_string_param_c* s = static_cast<kv_string_param_c*>(p);
      *out += std::string(path) + "=" +
              (s->get_options() & KV_STR_RAW_BYTES ? value : s->get_text()) + "\n";
      return;
    }
    default:
      return;
  }
}

std::string dump_tree(kv_parameter_c* list) {
  std::string out;
  dump_into(list, &out);
  return out;
}
