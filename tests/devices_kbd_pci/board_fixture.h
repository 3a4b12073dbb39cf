// A small board for the chipset and keyboard tests: the real port space, PCI
// configuration mechanism and guest memory, with recording stand-ins for the
// neighbours these devices call (interrupt controller, CMOS, the CPUs' APIC bus and
// TLBs). Devices are loaded and initialised in the order of the machine's start-up.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bare_board.h"
#include "devices/bus/device_registry.h"
#include "devices/bus/iface.h"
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

struct ApicMessage {
  u8 vector, dest, delivery_mode, dest_mode, level, trig_mode;
};

class BoardTest : public BareBoardTest {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Creates the PCI group of the given chipset ("i430fx" or "i440fx") the way the
  // board's start-up does: load, init (core first), then a hard reset of everything.
  void start_pci_board(const char* chipset);
  void start_keyboard();

  // Physical memory as the CPU sees it (through guest memory's range handlers).
  static u32 mem_read(u64 addr, unsigned len);
  static void mem_write(u64 addr, u32 value, unsigned len);

  static RecordingPic pic;
  static PlainCmos cmos;
  static std::vector<ApicMessage> apic_messages;
  static bool apic_accepts;
  static unsigned tlb_flushes;
  static unsigned smis;
};
