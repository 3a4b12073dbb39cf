// A USB printer-class device that presents itself as a Hewlett-Packard Deskjet 920C and
// writes everything the guest sends to its bulk OUT endpoint, unchanged, into a host
// file: the raw printer-language stream, with no interpretation.
#pragma once

#include <cstdio>
#include <string>

#include "devices/usb/usb_common.h"

class kv_usb_printer_c : public kv_usb_device_c {
 public:
  kv_usb_printer_c(int kind, const char* path);
  ~kv_usb_printer_c() override;

  bool start_device() override;
  const char* describe() override { return info_text; }
  void reset_device() override;
  int handle_control(int request, int value, int index, int length, u8* data) override;
  int handle_data(usb_packet_t* p) override;
  void register_device_state(kv_list_c* list) override;

  u8 printer_status = 0;
  std::string output_path;
  FILE* output_file = nullptr;
  char info_text[512] = {};
};
