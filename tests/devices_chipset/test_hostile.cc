// A guest that programs the whole chipset with nonsense: random bytes and words to every
// port the four devices own, time passing, the CPU taking interrupts and granting the
// bus, devices raising and dropping requests. The board must report and go on; the
// sanitizer build checks that nothing is touched outside its buffers.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "chipset_board.h"
#include "devices/bus/device_registry.h"
#include "devices/chipset/dma.h"
#include "framework/pc_system.h"

namespace {

u16 supply_bytes(u8* buffer, u16 count) {
  for (u16 i = 0; i < count; i++) buffer[i] = static_cast<u8>(i);
  return count;
}
u16 supply_words(u8* buffer, u16 count) {
  for (u32 i = 0; i < 2u * count; i++) buffer[i] = static_cast<u8>(i);
  return count;
}
u16 take_all(u8* buffer, u16 count) { return count; }

class HostileGuest : public BoardTest {};

TEST_F(HostileGuest, RandomProgrammingOfEveryChipsetPortIsSurvived) {
  load_pic();
  load_pit();
  load_cmos();
  load_dma();
  start_devices();
  kv_dma_iface_c* dma = device_registry.active_dma;
  ASSERT_TRUE(dma->registerDMA8Channel(2, take_all, supply_bytes, "fuzz8"));
  ASSERT_TRUE(dma->registerDMA16Channel(5, take_all, supply_words, "fuzz16"));

  std::vector<u16> ports;
  for (u16 p = 0x00; p <= 0x0F; p++) ports.push_back(p);
  for (u16 p = 0x80; p <= 0x8F; p++) ports.push_back(p);
  for (u16 p = 0xC0; p <= 0xDE; p += 2) ports.push_back(p);
  for (u16 p : {0x20, 0x21, 0xA0, 0xA1, 0x40, 0x41, 0x42, 0x43, 0x61, 0x70, 0x71}) ports.push_back(p);

  std::mt19937 rng(20261221);
  for (int op = 0; op < 40000; op++) {
    u16 port = ports[rng() % ports.size()];
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: outb(port, static_cast<u8>(rng())); break;
      case 3: inb(port); break;
      case 4: outw(port, static_cast<u16>(rng())); break;
      case 5: run_usec(1 + rng() % 3000); break;
      case 6: {
        unsigned ch = (rng() % 2) ? 2 : 5;
        dma->set_DRQ(ch, rng() % 2);
        break;
      }
      case 7:
        device_registry.active_pic->raise_irq(rng() % 18);
        device_registry.active_pic->lower_irq(rng() % 18);
        break;
    }
    // The CPU's side at the instruction boundary.
    for (int i = 0; i < 4 && g_cpu.intr; i++) device_registry.active_pic->IAC();
    for (int i = 0; i < 4 && kv_pc_services.HRQ; i++) dma->raise_HLDA();
  }
  take_log();
  // Still a working timer after all that: reprogram as a BIOS does and watch IRQ 0.
  program_pics(0xFE);
  outb(0x43, 0x34);
  outb(0x40, 0x00);
  outb(0x40, 0x10);
  outb(0x61, 0x00);
  int timer_irqs = 0;
  for (int t = 0; t < 100; t++) {
    run_usec(100);
    while (g_cpu.intr) {
      if (device_registry.active_pic->IAC() == 0x08) timer_irqs++;
      outb(0x20, 0x20);
    }
  }
  // 4096 cycles = 3.4 ms: close to three periods in 10 ms.
  EXPECT_NEAR(timer_irqs, 3, 1);
}

}  // namespace

namespace {

// Counter 2 as a 600 kHz square wave while counter 0 has nothing pending: no timer
// event brings the chip up to date, so the next port access catches up the whole idle
// stretch at once. Stepping that hour period by period took the host over a minute;
// this test hangs (and the suite's time-out reports it) if it does again.
TEST_F(HostileGuest, LongIdleStretchWithAFastSquareWaveCatchesUpQuickly) {
  load_pic();
  load_pit();
  start_devices();
  outb(0x61, 0x01);  // gate 2 on, speaker off
  outb(0x43, 0xB6);  // counter 2, both bytes, mode 3
  outb(0x42, 0x02);
  outb(0x42, 0x00);
  run_usec(3600ull * 1000000);  // counter 0 was never programmed: nothing is pending
  // Still the same square wave: OUT 2 (port 0x61 bit 5) takes both levels within a
  // few microseconds.
  bool seen[2] = {false, false};
  for (int i = 0; i < 8; i++) {
    seen[(inb(0x61) >> 5) & 1] = true;
    run_usec(1);
  }
  EXPECT_TRUE(seen[0] && seen[1]);
}

}  // namespace
