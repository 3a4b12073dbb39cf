// The one implementation of the simulator interface.
#pragma once

#include <string>

#include "framework/siminterface.h"
#include "host/host_console.h"

// Holds the state behind the global interface object and carries a machine's saved state between
// memory and a folder. A save writes the configuration, the log actions and then one file for each
// child of state_root(); hooks report their faults through state_save_failed(), and the save looks
// at the count after each of those files. On a restore, restore_logopts() has to run before the
// machine's reset and load_saved_hardware() after it, because log lines without a module wait
// across the reset and the later call reports those still left.
class kv_siminterface_impl_c : public kv_siminterface_c {
 public:
  kv_siminterface_impl_c();

  // Keeps the pointer, not a copy: the buffer, and the frame that called setjmp on it, must
  // outlive any jump.
  void set_quit_jump_buffer(jmp_buf* buffer) override { quit_jump_ = buffer; }
  int init_finished() override { return init_done_; }
  void set_init_finished(int flag) override { init_done_ = flag; }
  void restore_default_values() override;
  // The default for `base` is declared in the base class alone, so a call through this class must
  // pass it. The state reader passes the list it is in, which makes the names in a state file
  // relative to that list.
  kv_parameter_c* lookup_param(const char* path, kv_parameter_c* base) override;
  kv_number_param_c* get_param_num(const char* path, kv_parameter_c* base) override;
  kv_string_param_c* get_param_string(const char* path, kv_parameter_c* base) override;
  kv_bool_param_c* get_param_bool(const char* path, kv_parameter_c* base) override;
  kv_enum_param_c* get_param_enum(const char* path, kv_parameter_c* base) override;
  // Answers the value before the increment: 1001 first, then 1002.
  int next_param_id() override { return param_id_++; }
  int log_module_count() override;
  const char* log_module_name(int index) override;
  int log_module_index(const char* name) override;
  // The logopts file holds the tag without brackets and padding, and the restore rebuilds it with
  // "[%-5s]": "[ABC  ]" is saved as "ABC" and matched as "[ABC  ]" again.
  const char* log_module_tag(int index) override;
  int query_log_action(int module, int level) override;
  void change_log_action(int module, int level, int action) override;
  int query_default_action(int level) override;
  void change_default_action(int level, int action) override;
  // These names are part of the logopts format: a restore compares the saved text with them, so a
  // renamed action is refused in older folders.
  const char* log_action_name(int action) override;
  // The restore expects the fixed prefixes DEBUG=, INFO=, ERROR= and PANIC=, so the names written
  // through here must stay the same as those.
  const char* log_level_name(int level) override { return log_level_name_of(level); }
  int log_level_count() override { return N_LOGLEV; }
  void quit_sim(int code) override;
  int quit_code() override { return exit_code_; }
  int find_default_config_file(char* buffer, int length) override;
  int load_config_file(const char* path) override;
  int save_config_file(const char* path, int overwrite) override;
  int log_file_name(char* buffer, int length) override;
  int log_prefix_format(char* buffer, int length) override;
  int debugger_log_file_name(char* buffer, int length) override;
  int nth_cdrom_options(int n, kv_list_c** out, int* drive_index) override;
  int disk_image_mode_number(const char* mode) override;
  void install_event_handler(kvevent_callback handler, void* arg) override;
  void current_event_handler(kvevent_callback* handler, void** arg) override;
  kv_sim_event_t* send_event(kv_sim_event_t* event) override;
  int log_msg(const char* tag, int level, const char* message) override;
  int query_user_param(kv_parameter_c* param) override;
  int query_user_param_by_name(const char* path) override;
  int query_user_file_name(char* buffer, int length, const char* prompt, const char* initial,
                           int options) override;
  int query_user_yes_no(const char* title, const char* text, int dflt) override;
  void heartbeat() override;
  int make_disk_image_file(const char* path, u64 sectors, int overwrite) override;
  void refresh_config_ui() override;
  void redraw_guest_screen() override;
  void poll_display_events() override;
  kv_list_c* first_cdrom_drive() override;
  kv_list_c* first_hard_disk() override;
  int device_in_pci_slot(const char* name) override;
#if KV_DEBUGGER
  void request_debugger_break() override;
  void debug_interpret_cmd(const char* text) override;
  const char* wait_debugger_command() override;
  void debugger_output(const char* text) override;
#endif
  void install_config_ui(const char* name, config_interface_callback_t callback, void* arg) override;
  int run_config_ui(const char* ignored, int command) override;
  int start_simulation(int argc, char* argv[]) override;
  int add_runtime_option_handler(void* arg, rt_option_handler_t handler) override;
  void apply_runtime_options() override;
  void set_thread_test(thread_test_t test) override {}
  int on_simulation_thread() override { return thread_test_ ? thread_test_(this) : 1; }
  int wx_chosen() override { return wx_kind_; }
  void enable_debugger_window(int flag) override { debugger_window_ = flag; }
  int debugger_window_enabled() override { return debugger_window_; }
  void change_display_mode(int mode) override;
  // A menu on an input that can give no answer would read its defaults for ever or stop
  // at the first prompt; the start-up says so instead.
  int text_console_usable() override { return host_console_can_answer() ? 1 : 0; }
  int add_addon_option(const char* keyword, addon_parser_t parser, addon_saver_t saver) override;
  int remove_addon_option(const char* keyword) override;
  int addon_option_known(const char* keyword) override;
  int dispatch_addon_option(const char* context, int count, char* params[]) override;
  int write_addon_options(FILE* fp) override;
  void create_state_root() override;
  void clear_state_root() override;
  kv_list_c* state_root() override;
  // Answers 1, or 0 after removing the files this save wrote; a folder it made stays. The
  // configuration is entered for removal before it is written, so a half-written one goes too.
  int save_state_folder(const char* folder) override;
  // Reads errno, so a hook must call it before another host call changes that. Two faults in one
  // save count 2, but the text of the first is kept.
  void state_save_failed(const char* what) override;
  // The pointer is good only until the next save clears or replaces the text.
  const char* state_save_error() override { return save_error_.c_str(); }
  int load_saved_config() override;
  // The second line with a given tag goes to the second module with that tag. Bad lines and
  // actions are logged and skipped; only a file that cannot be opened gives 0.
  int restore_logopts() override;
  // Checks every state file before storing a value, so a refused file changes nothing. A side file
  // that fails to read while values are being stored also gives 0, but the other values are then
  // already in place.
  int load_saved_hardware() override;
  // Restores the one file called `name`, which must be a child of `list`, with the same check
  // before storing; a null list or an unknown name gives 0.
  int restore_kelvo_param(kv_list_c* list, const char* folder, const char* name) override;
  int control_optional_plugin(const char* name, int load) override;
  kv_list_c* make_nic_params(int card, const char* name) override;
  kv_list_c* make_usb_params(kv_list_c* parent, const char* name, int ports) override;
  int parse_list_options(const char* context, const char* text, kv_list_c* list) override;
  int apply_device_option(const char* context, const char* keyword, const char* text,
                          kv_list_c* list) override;
  int parse_nic_options(const char* context, const char* text, kv_list_c* list) override;
  int parse_usb_options(const char* context, int is_options, const char* text, int ports,
                        kv_list_c* list) override;
  int write_list_options(FILE* fp, kv_list_c* list, const char* keyword, int multiline) override;
  int write_usb_port_options(FILE* fp, int ports, kv_list_c* list) override;

  virtual void change_log_file_name(const char* text);
  virtual void change_log_prefix_format(const char* text);
  virtual void change_debugger_log_file_name(const char* text);

 private:
  int copy_text_param(const char* path, char* buffer, int length);
  kv_list_c* first_ata_device_of_type(int kind);

  kvevent_callback event_handler_ = nullptr;
  void* event_arg_ = nullptr;
  const char* ui_name_ = nullptr;
  config_interface_callback_t ui_callback_ = nullptr;
  void* ui_arg_ = nullptr;
  rt_conf_entry_t* rt_options_ = nullptr;
  addon_option_t* addons_ = nullptr;
  int init_done_ = 0;
  jmp_buf* quit_jump_ = nullptr;
  int exit_code_ = 0;
  bool quitting_ = false;
  // Set to zero at the start of each save; any other value after a state file is written fails the
  // whole save.
  int save_faults_ = 0;  // parts of the folder being saved that the hooks could not write
  std::string save_error_;  // the reason the last save failed
  int param_id_ = 1001;
  int debugger_window_ = 0;
  int wx_kind_ = 0;
};
