// A bare board for device tests: the simulator interface, the parameter tree, guest
// memory and the PC system's clock, set up once per test program, with the real port
// space and PCI configuration mechanism of the device registry. `BareBoardFixture` is
// its life cycle for each test; each test folder adds its own stand-ins and devices on
// top.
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
// The interrupt controllers' standard programming as a BIOS does it: vectors 0x08 and
// 0x70, cascade on line 2, 80x86 mode, then the masks (a set bit masks the line).
void program_pics(u8 master_mask = 0xFB, u8 slave_mask = 0xFF);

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
  static u8 inb(u16 port) { return u8(inp(port, 1)); }
  static void outb(u16 port, u8 value) { outp(port, value, 1); }
  static void outw(u16 port, u16 value) { outp(port, value, 2); }
  // The PCI configuration mechanism as a guest uses it.
  static void cfg_write(u8 devfunc, u8 reg, u32 value, unsigned len);
  static u32 cfg_read(u8 devfunc, u8 reg, unsigned len);
  // Advances the emulated clock, firing the timers due on the way.
  static void run_usec(u64 usec);
  static u64 now_usec();

  static void set_param(const char* path, s64 value);
  static void set_text(const char* path, const char* text);
  static void set_choice(const char* path, const char* choice);

  // The log text written since the last call, and a search in it.
  static std::string take_log() { return kv_test::take_log(); }
  static bool logged(const std::string& text) { return take_log().find(text) != std::string::npos; }
  // Reports debug lines too, or ignores them again.
  static void log_debug_too(bool on);
};

// The bare board's life cycle for the tests of ISA devices: the board once per program;
// before each test an empty port space with the stand-in devices, a fresh clock with its
// virtual timers and the debug lines ignored; after each test every loaded device is
// unloaded again. Devices are created through their plugin load functions and reached
// through their ports, as a guest reaches them.
class BareBoardFixture : public BareBoardTest {
 protected:
  // 1,000,000 instructions per second: one tick is one microsecond.
  static constexpr u32 kIps = 1000000;

  static void SetUpTestSuite() { kv_test::start_bare_board(); }
  void SetUp() override;
  void TearDown() override;

  // init of every loaded device, then a hardware reset, as the board's start-up does.
  static void start_devices();
};
