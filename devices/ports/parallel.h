// Two PC printer ports, LPT1 (0x378, line 7) and LPT2 (0x278, line 5), each with its
// data, status and control registers, connected to a printer that is always ready and
// writes every byte the guest strobes out to an output file. Output only.
#pragma once

#include <cstdio>

#include "devices/bus/device_model.h"
#include "framework/types.h"

// Flags are u32 so the saved state can shadow them directly.
struct parport_t {
  u8 data;
  u32 error;                                        // status bit 3, 1 = no error
  u32 slct;                                         // status bit 4, printer selected
  u32 pe;                                           // status bit 5, paper end
  u32 ack;                                          // status bit 6, 0 = acknowledge pulse active
  u32 busy;                                         // status bit 7, 1 = not busy
  u32 strobe, autofeed, init, slct_in, irq, input;  // control bits 0-5
  u8 irq_line;
  FILE* output_file;
  u32 initmode;  // a printer initialisation is in progress
};

class kv_parallel_c : public kv_device_model_c {
 public:
  kv_parallel_c();
  ~kv_parallel_c() override;

  void init() override;
  // A machine reset leaves the registers as they are.
  void reset(unsigned kind) override {}
  void declare_state() override;

  static u32 read_handler(void* owner, u32 port, unsigned len);
  static void write_handler(void* owner, u32 port, u32 value, unsigned len);

  parport_t s[2] = {};

 private:
  u8 read_status(int n);
  void write_control(int n, u8 value);
  void print_byte(int n);
};

KV_DEVICE_EXTERN(parallel, kv_parallel_c)
int parse_parport_option(const char* context, int num_params, char* params[]);
int save_parport_options(FILE* fp);
