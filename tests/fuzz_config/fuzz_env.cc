#include "fuzz_env.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "framework/cmdline.h"
#include "framework/debug_hooks.h"
#include "framework/logio.h"
#include "framework/param.h"
#include "framework/param_tree.h"
#include "framework/siminterface_impl.h"
#include "machine/board.h"
#include "machine/main_driver.h"
#include "temp_dir.h"
#include "tests/framework_config/tree_dump.h"

namespace kv_fuzz {
namespace {

// The actions the configuration asked for are kept and answered as asked, so the writer
// saves them and a read-back compares them; the modules themselves never get an action
// that ends the process or waits for an answer.
int safe_action(int action) { return action == ACT_FATAL || action == ACT_ASK ? ACT_REPORT : action; }

class fuzz_siminterface_c : public kv_siminterface_impl_c {
 public:
  void change_log_action(int module, int level, int action) override {
    kv_siminterface_impl_c::change_log_action(module, level, safe_action(action));
    if (module >= 0) {
      if (logfunctions* m = kv_log_sink()->module(module)) requested_[m][level] = action;
      return;
    }
    for (int i = 0; i < kv_log_sink()->module_count(); i++)
      requested_[kv_log_sink()->module(i)][level] = action;
  }
  int query_log_action(int module, int level) override {
    auto it = requested_.find(kv_log_sink()->module(module));
    if (it != requested_.end() && it->second[level] >= 0) return it->second[level];
    return kv_siminterface_impl_c::query_log_action(module, level);
  }
  int query_default_action(int level) override { return default_[level]; }
  void change_default_action(int level, int action) override {
    kv_siminterface_impl_c::change_default_action(level, safe_action(action));
    default_[level] = action;
  }
  // Forgets the per-module actions (the next run sets every module again).
  void forget() { requested_.clear(); }

 private:
  struct actions_t {
    int a[N_LOGLEV] = {-1, -1, -1, -1};
    int& operator[](int level) { return a[level]; }
  };
  int default_[N_LOGLEV] = {ACT_IGNORE, ACT_REPORT, ACT_REPORT, ACT_REPORT};
  std::map<logfunctions*, actions_t> requested_;
};

fuzz_siminterface_c* fuzz_interface = nullptr;

// A module's action under "general.logfn" that is no longer pending, or that only repeats
// its level's default, changes nothing; the writer leaves it out.
bool waits_without_effect(kv_parameter_c* p) {
  kv_parameter_c* level_list = p->get_parent();
  kv_parameter_c* logfn = level_list ? level_list->get_parent() : nullptr;
  if (!logfn || strcmp(logfn->get_name(), "logfn") != 0) return false;
  kv_list_c* levels = static_cast<kv_list_c*>(logfn);
  s64 action = static_cast<kv_number_param_c*>(p)->get_value64();
  for (int level = 0; level < levels->get_size() && level < N_LOGLEV; level++)
    if (levels->child_at(level) == level_list)
      return action < 0 || action == kv_siminterface->query_default_action(level);
  return false;
}

// Set by note_unsaid_images.
std::vector<std::string> unsaid_paths;

// A floppy drive without a medium ("none", or "auto" until a disk is seen) is written
// without its image, status and protection.
bool floppy_medium_unsaid(const char* path) {
  if (strncmp(path, "floppy.", 7) != 0 || !path[7] || path[8] != '.') return false;
  const char* field = path + 9;
  // The medium type itself too: without a path it is switched off on reading back.
  if (strcmp(field, "path") && strcmp(field, "status") && strcmp(field, "readonly") && strcmp(field, "type"))
    return false;
  std::string type = std::string(path, 9) + "type";
  kv_number_param_c* t = kv_siminterface->get_param_num(type.c_str(), nullptr);
  return t && (t->get_value64() == KV_FLOPPY_NONE || t->get_value64() == KV_FLOPPY_AUTO);
}

// What the writer leaves out, or says in a form that reads back to another tree with the
// same effect.
bool not_said(kv_parameter_c* p, const char* path) {
  if (floppy_medium_unsaid(path)) return true;
  for (const std::string& skip : unsaid_paths)
    if (skip == path) return true;
  // The writer leaves out what is switched off (a disabled ATA channel's devices), as a
  // setting that takes no effect.
  if (!p->get_enabled()) return true;
  return p->get_type() == KVT_NUMBER && waits_without_effect(p);
}

// What the writer saves: the configuration lists and the parts of "general" it writes.
const char* const config_lists[] = {"cpu",
                                    "cpuid",
                                    "memory",
                                    "clock_cmos",
                                    "pci",
                                    "display",
                                    "keyboard_mouse",
                                    "boot_params",
                                    "floppy",
                                    "ata",
                                    "ports",
                                    "network",
                                    "sound",
                                    "misc",
                                    "log",
                                    "general.plugin_ctrl",
                                    "general.logfn",
                                    "general.config_interface"};

}  // namespace

void quiet_log() {
  // Quitting closes the log file and goes back to standard error.
  if (kv_log_sink()->log_file() != stderr) return;
  if (FILE* null_log = fopen("/dev/null", "w")) kv_log_sink()->attach_log_stream(null_log);
}

void set_report_actions() {
  if (fuzz_interface) fuzz_interface->forget();
  for (int level = 0; level < N_LOGLEV; level++) {
    int action = level == LOG_LEVEL_DEBUG ? ACT_IGNORE : ACT_REPORT;
    kv_siminterface->change_default_action(level, action);
    kv_siminterface->change_log_action(-1, level, action);
  }
}

void start(bool with_tree) {
  static bool started = false;
  if (started) return;
  started = true;
  kv_siminterface = fuzz_interface = new fuzz_siminterface_c();
  kv_install_machine_links();
  create_siminterface();
  install_config_services();
  quiet_log();
  set_report_actions();
  if (with_tree) build_param_tree();
  // Variables the configuration texts can name; one is longer than any parameter text.
  setenv("KVF_A", "a", 1);
  setenv("KVF_PATH", "/tmp/x y,z#\"q\"", 1);
  setenv("KVF_EMPTY", "", 1);
  setenv("KVF_LONG", std::string(600, 'L').c_str(), 1);
  // Relative names (include files, images, logs) stay inside a folder of our own.
  static kv_test::ScratchDir folder("fuzz-config");  // goes when the fuzzer ends
  if (folder.path().empty() || chdir(folder.path().c_str()) != 0) abort();
}

void reset() {
  if (kv_param_root->get_size() > 0) reset_param_tree();
  if (kv_parameter_c* p = kv_siminterface->lookup_param("general.logfn", nullptr)) {
    kv_list_c* logfn = static_cast<kv_list_c*>(p);
    for (int i = 0; i < logfn->get_size(); i++) static_cast<kv_list_c*>(logfn->child_at(i))->remove_all();
  }
  if (kv_enum_param_c* ci = kv_siminterface->get_param_enum("general.config_interface", nullptr)) ci->reset();
  set_report_actions();
  memset(&kv_dbg, 0, sizeof(kv_dbg));
}

std::string write_file(const char* name, const uint8_t* data, size_t size) {
  FILE* fp = fopen(name, "wb");
  if (!fp) abort();
  if (size) fwrite(data, 1, size, fp);
  fclose(fp);
  return name;
}

void note_unsaid_images() {
  unsaid_paths.clear();
  auto unset = [](const std::string& path) {
    kv_string_param_c* p = kv_siminterface->get_param_string(path.c_str(), nullptr);
    return p && (!p->get_text()[0] || !strcmp(p->get_text(), "none"));
  };
  for (const char* image : {"memory.standard.rom", "memory.standard.vgarom"})
    if (unset(std::string(image) + ".path")) {
      unsaid_paths.push_back(std::string(image) + ".path");
      unsaid_paths.push_back(std::string(image) + ".addr");
    }
  // An ATA disk without an image (set through the generic "TYPE=disk" spelling, which
  // skips the check of "type=disk") reads back as no device, as every "type=disk" line
  // without a path does.
  for (int channel = 0; channel < 4; channel++)
    for (const char* device : {"master", "slave"}) {
      std::string base = "ata." + std::to_string(channel) + "." + device;
      kv_enum_param_c* type = kv_siminterface->get_param_enum((base + ".type").c_str(), nullptr);
      if (type && !strcmp(type->get_selected(), "disk") && unset(base + ".path"))
        unsaid_paths.push_back(base);
    }
  // The language derives the keymap switch from the keymap name ("keyboard: keymap=");
  // the deprecated "keyboard_mapping" can switch it on without a name, which the writer
  // cannot say (and which a run refuses, having no keymap file to read).
  if (unset("keyboard_mouse.keyboard.keymap")) {
    unsaid_paths.push_back("keyboard_mouse.keyboard.use_mapping");
    unsaid_paths.push_back("keyboard_mouse.keyboard.keymap");
  }
  for (const char* kind : {"optrom", "optram"})
    for (int n = 1; n <= 4; n++) {
      std::string base = "memory." + std::string(kind) + "." + std::to_string(n);
      if (unset(base + ".path")) {
        unsaid_paths.push_back(base + ".path");
        unsaid_paths.push_back(base + ".addr");
      }
    }
}

std::string dump_configuration() {
  std::string out;
  for (const char* name : config_lists)
    if (kv_parameter_c* p = kv_siminterface->lookup_param(name, nullptr)) out += dump_tree(p, not_said);
  for (int level = 0; level < N_LOGLEV; level++) {
    out += "default action " + std::to_string(level) + "=" +
           std::to_string(kv_siminterface->query_default_action(level)) + "\n";
    for (int m = 0; m < kv_siminterface->log_module_count(); m++)
      out += std::string("module ") + kv_siminterface->log_module_name(m) + " " + std::to_string(level) +
             "=" + std::to_string(kv_siminterface->query_log_action(m, level)) + "\n";
  }
  out += "print_timestamps=" + std::to_string(kv_dbg.print_timestamps) + "\n";
  out += "magic_break=" + std::to_string(kv_dbg.magic_break_enabled) + "\n";
  return out;
}

}  // namespace kv_fuzz
