// A small board for the hard-drive controller: the real port space, PCI configuration
// mechanism, guest memory and timers, with a recording interrupt controller and a plain
// CMOS. Disks are sector-stamped image files: every 512-byte sector holds its own LBA
// in each of its 128 dwords, so any sector read can be checked for where it came from.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bare_board.h"
#include "devices/bus/device_registry.h"
#include "devices/bus/iface.h"
#include "framework/types.h"

class kv_harddrv_c;
class kv_piix3_ide_c;

class AtaPic : public kv_pic_iface_c {
 public:
  void raise_irq(unsigned line) override {
    if (line < 16) {
      high[line] = true;
      raises[line]++;
    }
  }
  void lower_irq(unsigned line) override {
    if (line < 16) high[line] = false;
  }
  void clear() {
    for (unsigned i = 0; i < 16; i++) {
      high[i] = false;
      raises[i] = 0;
    }
  }
  bool high[16] = {};
  unsigned raises[16] = {};
};

class AtaTest : public BareBoardTest {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // A file of `sectors` stamped sectors in the test's temporary folder.
  std::string make_stamped_image(const std::string& name, u32 sectors);
  std::string temp_path(const std::string& name);
  void configure_disk(unsigned channel, unsigned unit, const std::string& path, u32 cyl, u32 heads, u32 spt);
  void configure_cdrom(unsigned channel, unsigned unit, const std::string& path, bool inserted);
  // Loads the controller (and with `pci` the IDE function), initialises and resets them.
  void start(bool pci = false);

  // Task-file helpers on channel 0 (ports 0x1F0-0x1F7, control 0x3F6).
  static u8 status() { return u8(inp(0x1F7)); }
  static void lba28(u32 lba, u8 count, unsigned unit = 0);
  static void lba48(u64 lba, u16 count);
  static std::vector<u8> read_block(unsigned bytes, unsigned width = 2);

  static void log_debug_too(bool on);

  static AtaPic pic;
  static PlainCmos cmos;
  kv_harddrv_c* hd = nullptr;
  std::string folder;
};

// The LBA a stamped sector carries (its first dword).
u32 stamp_of(const u8* sector);
bool tool_available(const char* name);
