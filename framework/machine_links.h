// What the framework asks of the machine built on top of it: the devices' life-cycle
// passes, the front end's poll and exit, the start and the end of a run, the banner and
// the table of the features this build holds. The framework knows none of these parts;
// machine/ fills the record at start-up, beside the CPUs', memory's and the APIC bus's
// links (the device registry fills its own two passes as it comes into being). An entry left empty does
// nothing (or answers "none"), so a test that builds only the lower layers runs without it.
#pragma once

#include <cstdio>

#include "framework/types.h"

struct kv_feature_t;
class kv_parameter_c;

struct kv_machine_links_t {
  // The devices: the hardware reset of every model, their shutdown, and the optional
  // models the configuration names.
  void (*reset_devices)(unsigned kind);
  void (*shutdown_devices)();
  int (*device_is_present)(const char* name);
  bool (*device_known)(const char* name);
  int (*load_device)(const char* name);
  void (*unload_device)(const char* name);
  // The front end (display library).
  void (*front_end_poll)();
  void (*front_end_media_changed)();
  void (*front_end_display_mode)(int mode);
  void (*front_end_exit)();
  // The run: from the configuration to the running machine and back; the banner and the
  // debugging switches set before the command line is read.
  int (*enter_simulation)(int argc, char** argv);
  int (*shutdown_simulation)();
  void (*reset_debug_state)();
  void (*print_banner)(FILE* stream);
  // The program's own arguments, for the configuration interface's start of the run.
  int argc;
  char** argv;
  // The run's controls that the front ends and the debugger use: the speed report, the
  // processors' state at exit, and the work between instructions (host signals, reset
  // and service requests).
  void (*show_ips_report)();
  void (*exit_state_dump)();
  void (*service_host_signals)();
  void (*service_loop_requests)();
  // The debugger's parameter dump ('show "param"') and the after-restore pass of every
  // CPU and device that a 'restore' of one list runs.
  void (*dump_param_tree)(kv_parameter_c* param, int depth);
  void (*after_restore_all)();
  // The features that "--help features", the configuration report and the menus speak of.
  const kv_feature_t* features;
  unsigned feature_count;
};

extern kv_machine_links_t kv_machine_links;
