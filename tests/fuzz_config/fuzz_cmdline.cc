// Fuzz target: an arbitrary command line. The input's NUL bytes separate the arguments
// after the program name. Each run builds a new parameter tree, as a new process would,
// and a help option's quit returns here.
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/cmdline.h"
#include "framework/param.h"
#include "framework/siminterface.h"
#include "fuzz_env.h"

namespace {

// The optional plugins the last run loaded are unloaded and its tree is dropped.
void forget_last_run() {
  if (kv_parameter_c* p = kv_siminterface->lookup_param("general.plugin_ctrl", nullptr)) {
    kv_list_c* plugins = static_cast<kv_list_c*>(p);
    for (int i = 0; i < plugins->get_size(); i++)
      static_cast<kv_bool_param_c*>(plugins->child_at(i))->set_value(0);
    kv_siminterface->control_optional_plugin("*", 0);
  }
  delete kv_param_root;
  kv_param_root = new kv_list_c(nullptr, "kelvo", "list of top level kelvo parameters");
  config_file_path = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv_fuzz::start(false);
  forget_last_run();
  kv_fuzz::set_report_actions();
  kv_fuzz::quiet_log();

  std::vector<std::string> args{"kelvo"};
  std::string current;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += char(data[i]);
    }
  }
  if (!current.empty()) args.push_back(current);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  static jmp_buf quit_point;
  kv_siminterface->set_quit_jump_buffer(&quit_point);
  if (!setjmp(quit_point)) load_command_line(int(argv.size() - 1), argv.data());
  kv_siminterface->set_quit_jump_buffer(nullptr);
  kv_fuzz::quiet_log();
  return 0;
}
