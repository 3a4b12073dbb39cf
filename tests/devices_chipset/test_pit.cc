// The interval timer device on the board clock: counter 0 drives IRQ 0 through the
// interrupt controller, port 0x61 carries the speaker gate, and the chip is advanced only
// when the guest looks or when its next change is due.
#include <gtest/gtest.h>

#include <vector>

#include "chipset_board.h"
#include "devices/bus/device_registry.h"
#include "devices/chipset/pic.h"
#include "devices/chipset/pit.h"
#include "framework/virtual_timer.h"

namespace {

class FakeSpeaker : public kv_speaker_iface_c {
 public:
  void start_beep(float frequency) override { events.push_back(frequency); }
  void stop_beep() override { events.push_back(0.0f); }
  std::vector<float> events;  // frequency for a start, 0 for a stop
};

class Pit : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    pic = load_pic();
    pit = load_pit();
    start_devices();
  }
  // The CPU's part: take every interrupt INTR offers, end it, and count the timer's.
  void run_cpu_for(u64 usec, unsigned* timer_irqs, u64 step = 50) {
    for (u64 t = 0; t < usec; t += step) {
      run_usec(step);
      while (g_cpu.intr) {
        u8 vector = device_registry.active_pic->IAC();
        if (vector == 0x08) ++*timer_irqs;
        outb(0x20, 0x20);
      }
    }
  }
  void program_counter0(u8 mode_bits, u16 count) {
    outb(0x43, static_cast<u8>(0x30 | (mode_bits << 1)));
    outb(0x40, count & 0xFF);
    outb(0x40, count >> 8);
  }
  u16 latch_counter0() {
    outb(0x43, 0x00);
    u8 lo = inb(0x40);
    u8 hi = inb(0x40);
    return static_cast<u16>(lo | (hi << 8));
  }
  kv_pic_c* pic = nullptr;
  kv_pit_c* pit = nullptr;
};

TEST_F(Pit, Mode2CountZeroRaisesIrq0EverySixtyFiveThousandCycles) {
  program_pics(0xFE);
  program_counter0(2, 0);
  unsigned irqs = 0;
  // 65536 / 1193181 s = 54925.4 us per period: 18 periods in one second.
  run_cpu_for(1000000, &irqs);
  EXPECT_EQ(irqs, 18u);
  // The timer fires because the chip's next change is due, not because of polling: the
  // device's virtual timer is armed for the next falling edge of OUT.
  EXPECT_NE(kv_virtual_timers.timer[pit->timer_id].active, 0u);
}

TEST_F(Pit, IrqLineFollowsOutWithHighAndLowMessages) {
  program_pics(0xFE);
  log_debug_too(true);
  program_counter0(2, 1193);  // about 1 ms
  run_usec(5000);
  log_debug_too(false);
  std::string log = take_log();
  size_t high = log.find("IRQ line 0 now high");
  size_t low = log.find("IRQ line 0 now low");
  ASSERT_NE(high, std::string::npos);
  ASSERT_NE(low, std::string::npos);
  // OUT goes low once per period and high again one cycle later: at least 4 of each.
  int highs = 0, lows = 0;
  for (size_t at = 0; (at = log.find("IRQ line 0 now high", at)) != std::string::npos; at++) highs++;
  for (size_t at = 0; (at = log.find("IRQ line 0 now low", at)) != std::string::npos; at++) lows++;
  EXPECT_GE(highs, 4);
  EXPECT_GE(lows, 4);
  EXPECT_LE(highs - lows, 1);
}

TEST_F(Pit, RefreshBitTogglesEveryFifteenMicroseconds) {
  std::vector<int> bits;
  for (int t = 0; t < 60; t++) {
    bits.push_back((inb(0x61) >> 4) & 1);
    run_usec(1);
  }
  int flips = 0;
  for (size_t i = 1; i < bits.size(); i++) flips += bits[i] != bits[i - 1];
  EXPECT_EQ(flips, 3);  // at 15, 30 and 45
  // Constant within a 15-microsecond window.
  u64 start = now_usec();
  run_usec(15 - start % 15);
  int b = (inb(0x61) >> 4) & 1;
  run_usec(14);
  EXPECT_EQ((inb(0x61) >> 4) & 1, b);
  run_usec(1);
  EXPECT_NE((inb(0x61) >> 4) & 1, b);
}

TEST_F(Pit, SpeakerStartsOnceAtCounterTwoFrequencyAndStops) {
  FakeSpeaker speaker;
  device_registry.active_speaker = &speaker;
  outb(0x43, 0xB6);  // counter 2, mode 3
  outb(0x42, 0xA9);
  outb(0x42, 0x04);  // 1193: about 1 kHz
  outb(0x61, 0x03);
  outb(0x61, 0x03);  // already on: no restart
  outb(0x42, 0x00);  // a new count does not change the tone
  outb(0x42, 0x10);
  outb(0x61, 0x00);
  ASSERT_EQ(speaker.events.size(), 2u);
  EXPECT_FLOAT_EQ(speaker.events[0], 1193180.0f / 1193.0f);
  EXPECT_EQ(speaker.events[1], 0.0f);
  // Count 0 means 65536: 18.2 Hz.
  outb(0x43, 0xB6);
  outb(0x42, 0);
  outb(0x42, 0);
  outb(0x61, 0x03);
  EXPECT_NEAR(speaker.events.back(), 18.2f, 0.01f);
  EXPECT_EQ(inb(0x61) & 0x03, 0x03);  // gate and data read back
  device_registry.active_speaker = &device_registry.stub_speaker;
}

TEST_F(Pit, ManyShortAdvancesCountTheSameCyclesAsOneLong) {
  // Counter 1 in mode 2 is never due within this test, so only port accesses move it.
  outb(0x43, 0x74);
  outb(0x41, 0xFF);
  outb(0x41, 0xFF);
  kv_pit_c other;  // the same advance, done in one piece on a second device
  other.chip.write(3, 0x74);
  other.chip.write(1, 0xFF);
  other.chip.write(1, 0xFF);
  u64 total = 0;
  for (int i = 0; i < 5000; i++) {
    u64 d = 1 + (i * 7919) % 13;  // uneven pieces of 1-13 microseconds
    run_usec(d);
    total += d;
    inb(0x61);  // every read brings the chip up to date
  }
  u64 cycles_one_go = total * 1193181 / 1000000;
  other.chip.clock_all(static_cast<u32>(cycles_one_go));
  EXPECT_EQ(pit->chip.counter_state(1).count, other.chip.counter_state(1).count);
}

TEST_F(Pit, NextChangeUnderAMicrosecondStillArmsForOne) {
  program_counter0(0, 1);  // the load cycle is less than a microsecond away
  EXPECT_EQ(kv_virtual_timers.timer[pit->timer_id].period, 1u);
  EXPECT_NE(kv_virtual_timers.timer[pit->timer_id].active, 0u);
}

TEST_F(Pit, IdleChipLeavesTheTimerDisarmed) {
  // After init counter 0 has nothing pending: no timer work while idle.
  EXPECT_EQ(kv_virtual_timers.timer[pit->timer_id].active, 0u);
  run_usec(100000);
  EXPECT_EQ(kv_virtual_timers.timer[pit->timer_id].active, 0u);
}

TEST_F(Pit, MachineResetKeepsTheTimerRunning) {
  program_pics(0xFE);
  program_counter0(2, 0);
  unsigned irqs = 0;
  run_cpu_for(200000, &irqs);
  EXPECT_EQ(irqs, 3u);
  pit->reset(11);
  pic->reset(11);
  run_cpu_for(300000, &irqs);
  EXPECT_EQ(irqs, 9u);
}

TEST_F(Pit, RestoredTimeAheadOfTheClockOnlyMovesTheReference) {
  program_pics(0xFE);
  program_counter0(2, 0);
  pit->last_usec = now_usec() + 1000000000000ull;  // a saved state from the far future
  inb(0x40);                                       // must not try to catch up with a negative gap
  EXPECT_EQ(pit->last_usec, now_usec());
  unsigned irqs = 0;
  run_cpu_for(200000, &irqs);
  EXPECT_GE(irqs, 3u);
}

TEST_F(Pit, LatchedCountFollowsVirtualTime) {
  program_counter0(2, 0);
  run_usec(1000);  // 1193 cycles after the write (the load takes the first)
  u16 count = latch_counter0();
  EXPECT_NEAR(65536 - count, 1193, 2);
}

}  // namespace
