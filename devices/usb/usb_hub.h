// An external USB 2.0 hub with 2 to 8 downstream ports. It answers the hub-class
// requests, reports port changes on its status-change endpoint and forwards tokens not
// addressed to itself to the devices behind its enabled ports. Each hub has a page
// "exthub%d" in the run-time menu where devices are plugged into its ports.
#pragma once

#include "devices/usb/usb_common.h"

class kv_parameter_c;

#define KV_HUB_MAX_PORTS 8

struct hub_port_t {
  kv_usb_device_c* device;
  u16 PortStatus;
  u16 PortChange;
};

class kv_usb_hub_c : public kv_usb_device_c {
 public:
  explicit kv_usb_hub_c(u8 ports);
  ~kv_usb_hub_c() override;

  int process_packet(usb_packet_t* p) override;
  void reset_device() override;
  int handle_control(int request, int value, int index, int length, u8* data) override;
  int handle_data(usb_packet_t* p) override;
  void register_device_state(kv_list_c* list) override;
  void restore_device_state() override;
  // "portN:DEVICE" plugs DEVICE into port N at start-up, as the run-time menu would.
  bool apply_option(const char* text) override;
  void apply_runtime_config() override;

  static const char* hub_param_handler(kv_parameter_c* param, int set, const char* oldval, const char* newval,
                                       int maxlen);

  void set_port_connect(int port, int type, int connected);
  void remove_port_device(int port);
  void init_port_device(int port, kv_list_c* portconf);
  int hub_number() const { return number; }

  u8 port_count;
  kv_list_c* menu_list = nullptr;
  kv_list_c* state_list = nullptr;
  char serial_text[16] = {};
  hub_port_t ports[KV_HUB_MAX_PORTS] = {};
  u16 connect_pending = 0;

 private:
  kv_list_c* port_menu(int port);
  kv_list_c* port_state(int port);
  int hub_descriptor(u8* data);
  int number;
  bool own_menu = false;
};
