// A small board for the chipset and keyboard tests: the real port space, PCI
// configuration mechanism and guest memory, with recording stand-ins for the
// neighbours these devices call (interrupt controller, CMOS, the CPUs' APIC bus and
// TLBs). Devices are loaded and initialised in the order of the machine's start-up.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/device_registry.h"
#include "devices/iface.h"
#include "framework/pc_system.h"
#include "framework/types.h"

// Records what the devices ask of the interrupt controller: "raise 11", "lower 11",
// "mode master f8".
class RecordingPic : public kv_pic_iface_c {
 public:
  void raise_irq(unsigned line) override;
  void lower_irq(unsigned line) override;
  void set_mode(int master, u8 mode) override;
  u8 IAC() override { return iac_vector; }
  bool line_high(unsigned line) const { return line < 16 && high[line]; }
  void clear() {
    events.clear();
    for (bool& h : high) h = false;
    iac_vector = 0x20;
  }

  std::vector<std::string> events;
  bool high[16] = {};
  u8 iac_vector = 0x20;
};

class PlainCmos : public kv_cmos_iface_c {
 public:
  u32 get_reg(unsigned index) override { return ram[index & 0x7F]; }
  void set_reg(unsigned index, u32 value) override { ram[index & 0x7F] = u8(value); }
  void checksum() override {}
  u8 ram[128] = {};
};

struct ApicMessage {
  u8 vector, dest, delivery_mode, dest_mode, level, trig_mode;
};

class BoardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Creates the PCI group of the given chipset ("i430fx" or "i440fx") the way the
  // board's start-up does: load, init (core first), then a hard reset of everything.
  void start_pci_board(const char* chipset);
  void start_keyboard();

  // The PCI configuration mechanism as a guest uses it.
  static void cfg_write(u8 devfunc, u8 reg, u32 value, unsigned len);
  static u32 cfg_read(u8 devfunc, u8 reg, unsigned len);
  static u32 inp(u32 port, unsigned len = 1) { return device_registry.port_read(port, len); }
  static void outp(u32 port, u32 value, unsigned len = 1) { device_registry.port_write(port, value, len); }
  // Physical memory as the CPU sees it (through guest memory's range handlers).
  static u32 mem_read(u64 addr, unsigned len);
  static void mem_write(u64 addr, u32 value, unsigned len);
  // Advances the emulated clock (1 tick = 1 microsecond here), firing timers.
  static void run_usec(u64 usec);

  static void set_param(const char* path, s64 value);
  static void set_choice(const char* path, const char* choice);

  // The log text written since the last call, and a search in it.
  static std::string take_log();
  static bool logged(const std::string& text) { return take_log().find(text) != std::string::npos; }
  static void log_debug_too(bool on);

  static RecordingPic pic;
  static PlainCmos cmos;
  static std::vector<ApicMessage> apic_messages;
  static bool apic_accepts;
  static unsigned tlb_flushes;
  static unsigned smis;
};

bool contains(const std::string& text, const std::string& part);
