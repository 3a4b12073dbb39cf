// Services the simulator interface passes on to other parts of the framework and the
// board. The command line fills them in (install_config_services) before anything asks;
// an entry still empty makes its operation answer as the interface's base would.
#pragma once

#include <cstdio>

class kv_list_c;

struct kv_sim_services_t {
  void (*reset_param_tree)();
  char* (*find_config_file)();
  int (*read_config_file)(const char* path);
  int (*write_config_file)(const char* path, int overwrite);
  void (*refresh_display)();
  void (*remember_realtime_gap)();
  kv_list_c* (*make_nic_param_list)(int card, const char* name);
  kv_list_c* (*make_usb_param_list)(kv_list_c* parent, const char* name, int ports);
  int (*apply_list_option)(const char* context, const char* text, kv_list_c* list);
  int (*apply_nic_options)(const char* context, const char* text, kv_list_c* list);
  int (*parse_usb_port_option)(const char* context, int is_options, const char* text, int ports,
                               kv_list_c* list);
  int (*write_param_list)(FILE* fp, kv_list_c* list, const char* keyword, int multiline);
  int (*print_usb_port_options)(FILE* fp, int ports, kv_list_c* list);
};

extern kv_sim_services_t kv_services;
