// The simulator interface: the one object through which every component reaches the
// framework (parameters by dotted path, log-module control, quitting, questions to the
// user, the configuration interface, add-on keywords, save and restore).
#pragma once

#include <csetjmp>
#include <cstdio>

#include "framework/build_options.h"
#include "framework/logio.h"
#include "framework/types.h"

class kv_parameter_c;
class kv_list_c;
class kv_number_param_c;
class kv_string_param_c;
class kv_bool_param_c;
class kv_enum_param_c;

// Start modes, the values of "general.start_mode".
enum { KV_START_QUICK = 200, KV_START_LOAD = 201, KV_START_EDIT = 202, KV_START_RUN = 203 };

// Commands to a configuration interface.
enum { CONFIG_UI_START = 0, CONFIG_UI_RUNTIME = 1 };

// Display modes handed to the display front end around every dialog.
enum { KV_DISPLAY_CONFIG_MODE = 100, KV_DISPLAY_SIM_MODE = 101 };

// Kinds of ATA drive, the values of the "type" choice of every drive list.
enum ata_device_type_t { ATA_DEVICE_NONE = 0, ATA_DEVICE_DISK = 1, ATA_DEVICE_CDROM = 2 };

// Event codes of the records sent to the configuration interface.
enum {
  KV_EVENT_PARAM_QUESTION = 2002,
  KV_EVENT_HEARTBEAT = 2003,
  KV_EVENT_LOG_QUESTION = 2004,
  KV_EVENT_NEXT_DEBUG_COMMAND = 2005,
  KV_EVENT_DEBUG_OUTPUT = 2011,
  KV_EVENT_REFRESH = 2014
};

// One word of an event record: a number, a text or a parameter, by event code.
union kv_event_word_t {
  u32 num;
  const char* text;
  kv_parameter_c* param;
};

// The event record. A synchronous record lives on the sender's stack for the duration
// of the handler's call; an asynchronous one (debug output, refresh) is allocated on the
// heap and owned by the handler, which frees it with `delete`.
struct kv_sim_event_t {
  u32 code;
  s32 retcode;
  kv_event_word_t a;
  kv_event_word_t b;
  kv_event_word_t c;
};

typedef kv_sim_event_t* (*kvevent_callback)(void* arg, kv_sim_event_t* event);
typedef int (*config_interface_callback_t)(void* arg, int command);
typedef int (*rt_option_handler_t)(void* arg);
typedef int (*addon_parser_t)(const char* context, int num_params, char* params[]);
typedef int (*addon_saver_t)(FILE* fp);
typedef int (*thread_test_t)(class kv_siminterface_c* si);

struct rt_conf_entry_t {
  void* arg;
  rt_option_handler_t handler;
  rt_conf_entry_t* next;
};

struct addon_option_t {
  const char* keyword;
  addon_parser_t parser;
  addon_saver_t saver;
  addon_option_t* next;
};

// The abstract interface. The base bodies do nothing and answer 0 or -1; the one
// implementation overrides every operation except the three log-name setters.
class kv_siminterface_c {
 public:
  virtual ~kv_siminterface_c() {}
  virtual void set_quit_jump_buffer(jmp_buf* buffer) {}
  virtual int init_finished() { return 0; }
  virtual void set_init_finished(int flag) {}
  virtual void restore_default_values() {}
  virtual kv_parameter_c* lookup_param(const char* path, kv_parameter_c* base = nullptr) { return nullptr; }
  virtual kv_number_param_c* get_param_num(const char* path, kv_parameter_c* base = nullptr) {
    return nullptr;
  }
  virtual kv_string_param_c* get_param_string(const char* path, kv_parameter_c* base = nullptr) {
    return nullptr;
  }
  virtual kv_bool_param_c* get_param_bool(const char* path, kv_parameter_c* base = nullptr) {
    return nullptr;
  }
  virtual kv_enum_param_c* get_param_enum(const char* path, kv_parameter_c* base = nullptr) {
    return nullptr;
  }
  virtual int next_param_id() { return 0; }
  virtual int log_module_count() { return 0; }
  virtual const char* log_module_name(int index) { return nullptr; }
  virtual int log_module_index(const char* name) { return -1; }
  virtual const char* log_module_tag(int index) { return nullptr; }
  virtual int query_log_action(int module, int level) { return -1; }
  virtual void change_log_action(int module, int level, int action) {}
  virtual int query_default_action(int level) { return -1; }
  virtual void change_default_action(int level, int action) {}
  virtual const char* log_action_name(int action) { return nullptr; }
  virtual const char* log_level_name(int level) { return nullptr; }
  virtual int log_level_count() { return 0; }
  virtual void quit_sim(int code) {}
  virtual int quit_code() { return 0; }
  virtual int find_default_config_file(char* buffer, int length) { return -1; }
  virtual int load_config_file(const char* path) { return -1; }
  virtual int save_config_file(const char* path, int overwrite) { return -1; }
  virtual int log_file_name(char* buffer, int length) { return -1; }
  virtual int set_log_file_name(const char* text) { return -1; }
  virtual int log_prefix_format(char* buffer, int length) { return -1; }
  virtual int set_log_prefix_format(const char* text) { return -1; }
  virtual int debugger_log_file_name(char* buffer, int length) { return -1; }
  virtual int set_debugger_log_file_name(const char* text) { return -1; }
  virtual int nth_cdrom_options(int n, kv_list_c** out, int* drive_index) { return 0; }
  virtual int disk_image_mode_number(const char* mode) { return -1; }
  // Events and questions to the user.
  virtual void install_event_handler(kvevent_callback handler, void* arg) {}
  virtual void current_event_handler(kvevent_callback* handler, void** arg) {}
  virtual kv_sim_event_t* send_event(kv_sim_event_t* event) { return nullptr; }
  virtual int log_msg(const char* tag, int level, const char* message) { return -1; }
  virtual int query_user_param(kv_parameter_c* param) { return -1; }
  virtual int query_user_param_by_name(const char* path) { return -1; }
  virtual int query_user_file_name(char* buffer, int length, const char* prompt, const char* initial,
                                   int options) {
    return -1;
  }
  virtual int query_user_yes_no(const char* title, const char* text, int dflt) { return -1; }
  virtual void heartbeat() {}
  virtual int make_disk_image_file(const char* path, u64 sectors, int overwrite) { return -3; }
  virtual void refresh_config_ui() {}
  virtual void redraw_guest_screen() {}
  virtual void poll_display_events() {}
  virtual kv_list_c* first_cdrom_drive() { return nullptr; }
  virtual kv_list_c* first_hard_disk() { return nullptr; }
  virtual int device_in_pci_slot(const char* name) { return 0; }
#if KV_DEBUGGER
  virtual void request_debugger_break() {}
  virtual void debug_interpret_cmd(const char* text) {}
  virtual const char* wait_debugger_command() { return nullptr; }
  virtual void debugger_output(const char* text) {}
#endif
  virtual void install_config_ui(const char* name, config_interface_callback_t callback, void* arg) {}
  virtual int run_config_ui(const char* ignored, int command) { return -1; }
  virtual int start_simulation(int argc, char* argv[]) { return -1; }
  virtual int add_runtime_option_handler(void* arg, rt_option_handler_t handler) { return 0; }
  virtual void apply_runtime_options() {}
  virtual void set_thread_test(thread_test_t test) { thread_test_ = test; }
  virtual int on_simulation_thread() { return 1; }
  virtual int wx_chosen() { return 0; }
  virtual void enable_debugger_window(int flag) {}
  virtual int debugger_window_enabled() { return 0; }
  virtual void change_display_mode(int mode) {}
  virtual int text_console_usable() { return 1; }
  virtual int add_addon_option(const char* keyword, addon_parser_t parser, addon_saver_t saver) { return 0; }
  virtual int remove_addon_option(const char* keyword) { return 0; }
  virtual int addon_option_known(const char* keyword) { return 0; }
  virtual int dispatch_addon_option(const char* context, int count, char* params[]) { return -1; }
  virtual int write_addon_options(FILE* fp) { return -1; }
  // Saved-state folder.
  virtual void create_state_root() {}
  virtual void clear_state_root() {}
  virtual int save_state_folder(const char* folder) { return 0; }
  // A save hook that could not write its part of the folder (a disk backup on a full
  // disk) says so here, naming the part: the save then fails.
  virtual void state_save_failed(const char* what) {}
  // Why the last save_state_folder failed, in words for the user ("" after a success).
  virtual const char* state_save_error() { return ""; }
  virtual int load_saved_config() { return 0; }
  virtual int restore_logopts() { return 0; }
  virtual int load_saved_hardware() { return 0; }
  virtual kv_list_c* state_root() { return nullptr; }
  virtual int restore_kelvo_param(kv_list_c* list, const char* folder, const char* name) { return 0; }
  virtual int control_optional_plugin(const char* name, int load) { return 0; }
  // Helpers offered to devices with configuration keywords of their own.
  virtual kv_list_c* make_nic_params(int card, const char* name) { return nullptr; }
  virtual kv_list_c* make_usb_params(kv_list_c* parent, const char* name, int ports) { return nullptr; }
  virtual int parse_list_options(const char* context, const char* text, kv_list_c* list) { return -1; }
  // One option of a device's own line: 0 applied, -1 refused with the line's one
  // message, which names the keyword and what the parameter takes.
  virtual int apply_device_option(const char* context, const char* keyword, const char* text,
                                  kv_list_c* list) {
    return -1;
  }
  virtual int parse_nic_options(const char* context, const char* text, kv_list_c* list) { return -1; }
  virtual int parse_usb_options(const char* context, int is_options, const char* text, int ports,
                                kv_list_c* list) {
    return -1;
  }
  virtual int write_list_options(FILE* fp, kv_list_c* list, const char* keyword, int multiline) { return -1; }
  virtual int write_usb_port_options(FILE* fp, int ports, kv_list_c* list) { return -1; }

 protected:
  thread_test_t thread_test_ = nullptr;
};

extern kv_siminterface_c* kv_siminterface;
// Set by every path on which the user, the guest or a benchmark ends the simulation;
// suppresses the closing "Press ENTER" prompt.
extern u32 user_quit_requested;
extern kv_list_c* kv_param_root;
extern logfunctions* kv_interface_log;

// Creates the interface, its log module and the root of the parameter tree.
void create_siminterface();

// The component separator of dotted parameter paths: at most this many characters.
#define KV_PATH_COMPONENT_MAX 511
