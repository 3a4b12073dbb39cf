// A bare board for device tests: the simulator interface, the parameter tree, guest
// memory and the PC system's clock, set up once per test program, with the real port
// space and PCI configuration mechanism of the device registry. Each test folder adds
// its own stand-ins and devices on top.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "devices/bus/device_registry.h"
#include "devices/bus/iface.h"
#include "framework/types.h"
#include "log_capture.h"

namespace kv_test {

// Creates the simulator interface, captures the log, builds the parameter tree and the
// state root, gives guest memory 32 MiB and starts the PC system at 1,000,000 ticks a
// second (one tick per microsecond). Returns false when it had already been done.
bool start_bare_board();
// Empties the device registry's PCI function tables (and with `clear_slots` the slot
// table) and puts the configuration mechanism's ports 0xCF8 and 0xCFC-0xCFF back.
void reset_pci_board(bool clear_slots = true);
// Disarms and frees every timer the devices took; devices keep their timers for the
// whole run, so each test frees the table for the next.
void release_timers();

}  // namespace kv_test

bool contains(const std::string& text, const std::string& part);

// A CMOS that only stores its bytes.
class PlainCmos : public kv_cmos_iface_c {
 public:
  u32 get_reg(unsigned index) override { return ram[index & 0x7F]; }
  void set_reg(unsigned index, u32 value) override { ram[index & 0x7F] = u8(value); }
  void checksum() override {}
  u8 ram[128] = {};
};

// The helpers a test uses to drive devices as a guest does.
class BareBoardTest : public ::testing::Test {
 protected:
  static u32 inp(u32 port, unsigned len = 1) { return device_registry.port_read(port, len); }
  static void outp(u32 port, u32 value, unsigned len = 1) { device_registry.port_write(port, value, len); }
  // The PCI configuration mechanism as a guest uses it.
  static void cfg_write(u8 devfunc, u8 reg, u32 value, unsigned len);
  static u32 cfg_read(u8 devfunc, u8 reg, unsigned len);
  // Advances the emulated clock, firing timers.
  static void run_usec(u64 usec);

  static void set_param(const char* path, s64 value);
  static void set_text(const char* path, const char* text);
  static void set_choice(const char* path, const char* choice);

  // The log text written since the last call, and a search in it.
  static std::string take_log() { return kv_test::take_log(); }
  static bool logged(const std::string& text) { return take_log().find(text) != std::string::npos; }
};
