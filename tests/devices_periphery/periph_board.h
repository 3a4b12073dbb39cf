// A bare board for the ISA periphery: the port registry, the PC-system clock, the
// interrupt controllers and a stand-in CPU that records INTR. Devices are created
// through their plugin load functions and reached through their ports, as a guest
// reaches them. The log goes to a temporary file that tests read back.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "framework/types.h"

class PeriphTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // 1,000,000 instructions per second: one tick is one microsecond.
  static constexpr u32 kIps = 1000000;

  // The log text written since the last call.
  static std::string take_log();
  static bool log_has(const std::string& text) { return take_log().find(text) != std::string::npos; }
  static void log_debug_too(bool on);

  // Loads the interrupt controllers, programmed as a BIOS does with every line open.
  static void load_pic();
  // Loads an optional device through the plugin table by name.
  static void load_optional(const char* name);
  // init of every loaded device, then a hardware reset.
  static void start_devices();

  static void outb(u16 port, u8 value);
  static u8 inb(u16 port);
  static void outw(u16 port, u16 value);
  static u32 in(u16 port, unsigned len);
  static void tick(u64 usec);
  static u64 now_usec();
  // The interrupt controllers' input pin of an ISA line.
  static bool irq_level(unsigned line);
  static void set_param(const char* path, s64 value);
  static void set_param_text(const char* path, const char* text);
  // A fresh empty folder below the test's temporary folder.
  static std::string temp_dir(const char* name);
  static std::string read_file(const std::string& path);
};
