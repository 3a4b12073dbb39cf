// The message and panic ports of the system BIOS (0x400-0x403) and the VGA BIOS
// (0x500-0x503). Text written byte by byte becomes one log line per text line on the
// source's own log module; the panic ports turn a firmware failure into a panic.
#pragma once

#include "devices/bus/device_model.h"
#include "framework/types.h"

#define KV_BIOS_MESSAGE_SIZE 80

// One source's line being collected.
struct bios_line_t {
  char message[KV_BIOS_MESSAGE_SIZE];
  u32 message_len;     // bytes collected, 0-79
  bool panic_pending;  // the next line a line feed completes is a panic
};

class kv_biosdev_c : public kv_device_model_c {
 public:
  kv_biosdev_c();
  ~kv_biosdev_c() override;

  void init() override;
  // A half-collected line survives a machine reset.
  void reset(unsigned kind) override {}

  static void write_handler(void* owner, u32 port, u32 value, unsigned len);
  static u32 read_handler(void* owner, u32 port, unsigned len);

  bios_line_t bios = {};
  bios_line_t vgabios = {};
  logfunctions* bios_log;
  logfunctions* vgabios_log;

 private:
  void text_byte(bios_line_t& line, logfunctions* out, int level, u8 byte);
  void panic_port(bios_line_t& line, logfunctions* out, bool second, u32 value, bool vga);
  static void output(const bios_line_t& line, u32 len, logfunctions* out, int level);
};

KV_DEVICE_EXTERN(biosdev, kv_biosdev_c)
