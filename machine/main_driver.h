// The outermost layer of both programs: the entry, the top-level driver with its quit
// point and exit code, the banner, and the small process-wide services around them.
#pragma once

#include <cstdio>

#include "framework/build_options.h"
#include "framework/types.h"

class kv_parameter_c;

extern int kv_argc;
extern char** kv_argv;

// The whole run from the command line to the exit code.
int kv_main(int argc, char** argv);
int run_emulator();

bool load_display_library();
void after_restore_all();
void stop_request();
void reset_debug_state();
void show_ips_report();
void kv_signal_handler(int sig);
// Acts on a signal that the host layer recorded; runs on the simulation thread.
void kv_service_host_signals();
void kv_center_print(FILE* stream, const char* text, unsigned width);
void print_banner(FILE* stream);
#if KV_DEBUGGER
void dump_param_tree(kv_parameter_c* param, int depth);
#endif
