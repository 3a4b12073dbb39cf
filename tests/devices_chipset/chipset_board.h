// A bare board for the chipset devices: the port registry, the PC-system clock with the
// virtual timers, one stand-in CPU that records INTR and HRQ, and guest RAM. Devices
// are created through their plugin load functions and reached through their ports, as
// a guest reaches them.
#pragma once

#include <string>

#include "chipset_log.h"
#include "framework/types.h"

class kv_pic_c;
class kv_pit_c;
class kv_cmos_c;
class kv_dma_c;

struct StandInCpu {
  bool intr = false;
  unsigned async_events = 0;
};
extern StandInCpu g_cpu;

class BoardTest : public ChipsetTest {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // 1,000,000 instructions per second: one tick is one microsecond.
  static constexpr u32 kIps = 1000000;

  kv_pic_c* load_pic();
  kv_pit_c* load_pit();
  kv_cmos_c* load_cmos();
  kv_dma_c* load_dma();
  // Runs the life cycle the board start-up runs: init of every loaded device, then reset.
  void start_devices();

  static void outb(u16 port, u8 value);
  static u8 inb(u16 port);
  static void outw(u16 port, u16 value);
  // Advances emulated time; the timers due on the way fire.
  static void tick(u64 usec);
  static u64 now_usec();
  // Sets a parameter by its dotted path (numbers, flags and choices by value).
  static void set_param(const char* path, s64 value);
  static void set_param_text(const char* path, const char* text);
};

// The PIC's standard programming as a BIOS does it: vectors 0x08 and 0x70, cascade on
// line 2, 80x86 mode, every line masked except those in `master_mask`/`slave_mask`.
void program_pics(u8 master_mask = 0xFB, u8 slave_mask = 0xFF);
