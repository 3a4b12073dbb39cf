// The 8254 counter chip on its own: output waveforms of every mode under gate changes,
// counted once cycle by cycle and once in long runs that stop only at the chip's own
// pending changes, as the interval-timer device drives it.
#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "bare_board.h"
#include "devices/chipset/pit8254.h"

namespace {

// OUT changes of counter 0, as (cycle, level); the cycle counts from the moment the
// count was complete.
std::vector<std::pair<u64, int>> g_changes;
u64 g_time_at_end_of_step = 0;

void record_out(bool level) { g_changes.emplace_back(g_time_at_end_of_step, level ? 1 : 0); }

struct GateEvent {
  u64 at;
  bool level;
};

struct WaveCase {
  const char* name;
  u8 control;  // control word for counter 0
  std::vector<u8> count_bytes;
  std::vector<GateEvent> gate_before;  // applied before the count is written
  std::vector<GateEvent> gate;         // applied when the clock reaches `at`
  u64 horizon;
  int initial_out;
  std::vector<std::pair<u64, int>> expected;
};

// How the run is cut into clock_all calls.
enum class Stepping { single, by_events, random_pieces };

void program(pit82c54& chip, const WaveCase& wc) {
  chip.init();
  chip.set_out_listener(0, record_out);
  chip.write(3, wc.control);
  for (const GateEvent& g : wc.gate_before) chip.set_GATE(0, g.level);
  for (u8 b : wc.count_bytes) chip.write(0, b);
}

// Advances the chip by n cycles, ending pieces at the chip's next pending change so the
// listener's time stamp is exact.
void advance(pit82c54& chip, u64& now, u64 n, Stepping how, std::mt19937& rng) {
  while (n > 0) {
    u64 piece = n;
    if (how == Stepping::single) piece = 1;
    if (how == Stepping::random_pieces) piece = std::min<u64>(n, 1 + rng() % 700);
    u32 e = chip.get_next_event_time();
    if (e != 0 && e <= piece) piece = e;
    g_time_at_end_of_step = now + piece;
    chip.clock_all(static_cast<u32>(piece));
    now += piece;
    n -= piece;
  }
}

std::vector<std::pair<u64, int>> run_wave(const WaveCase& wc, Stepping how) {
  std::mt19937 rng(1234);
  pit82c54 chip;
  g_changes.clear();
  program(chip, wc);
  EXPECT_EQ(chip.read_OUT(0) ? 1 : 0, wc.initial_out) << wc.name;
  g_changes.clear();
  u64 now = 0;
  for (const GateEvent& g : wc.gate) {
    advance(chip, now, g.at - now, how, rng);
    chip.set_GATE(0, g.level);
  }
  advance(chip, now, wc.horizon - now, how, rng);
  return g_changes;
}

const u8 kMode0 = 0x30, kMode1 = 0x32, kMode2 = 0x34, kMode3 = 0x36, kMode4 = 0x38, kMode5 = 0x3A;

const std::vector<WaveCase>& wave_cases() {
  static const std::vector<WaveCase> cases = {
      {"mode0 count 5: OUT rises once, N+1 cycles after the write", kMode0, {5, 0}, {}, {}, 40, 0, {{6, 1}}},
      {"mode0 gate low holds the count until the gate rises",
       kMode0,
       {5, 0},
       {{0, false}},
       {{10, true}},
       40,
       0,
       {{15, 1}}},
      {"mode0 gate low pauses counting half way",
       kMode0,
       {5, 0},
       {},
       {{3, false}, {10, true}},
       40,
       0,
       {{13, 1}}},
      {"mode0 BCD count 10", 0x31, {0x10, 0x00}, {}, {}, 40, 0, {{11, 1}}},
      {"mode1 one-shot starts at the gate's rising edge",
       kMode1,
       {4, 0},
       {},
       {{2, false}, {5, true}},
       40,
       1,
       {{6, 0}, {10, 1}}},
      {"mode1 retrigger restarts the pulse",
       kMode1,
       {4, 0},
       {},
       {{2, false}, {5, true}, {8, false}, {9, true}},
       40,
       1,
       {{6, 0}, {14, 1}}},
      {"mode1 keeps counting while the gate is low",
       kMode1,
       {4, 0},
       {},
       {{2, false}, {5, true}, {7, false}},
       40,
       1,
       {{6, 0}, {10, 1}}},
      {"mode2 count 5: low for one cycle every 5",
       kMode2,
       {5, 0},
       {},
       {},
       17,
       1,
       {{5, 0}, {6, 1}, {10, 0}, {11, 1}, {15, 0}, {16, 1}}},
      {"mode2 gate low stops, rising edge reloads",
       kMode2,
       {5, 0},
       {},
       {{7, false}, {12, true}},
       19,
       1,
       {{5, 0}, {6, 1}, {17, 0}, {18, 1}}},
      {"mode2 count 0 is a period of 65536", kMode2, {0, 0}, {}, {}, 65540, 1, {{65536, 0}, {65537, 1}}},
      {"mode2 low byte only", 0x14, {3}, {}, {}, 10, 1, {{3, 0}, {4, 1}, {6, 0}, {7, 1}, {9, 0}, {10, 1}}},
      {"mode3 even count 10: halves of 5",
       kMode3,
       {10, 0},
       {},
       {},
       22,
       1,
       {{6, 0}, {11, 1}, {16, 0}, {21, 1}}},
      {"mode3 even count 100: halves of 50",
       kMode3,
       {100, 0},
       {},
       {},
       202,
       1,
       {{51, 0}, {101, 1}, {151, 0}, {201, 1}}},
      {"mode3 odd count 5: high 3, low 2",
       kMode3,
       {5, 0},
       {},
       {},
       17,
       1,
       {{4, 0}, {6, 1}, {9, 0}, {11, 1}, {14, 0}, {16, 1}}},
      {"mode3 odd count 7: high 4, low 3", kMode3, {7, 0}, {}, {}, 16, 1, {{5, 0}, {8, 1}, {12, 0}, {15, 1}}},
      {"mode3 count 0: halves of 65536", kMode3, {0, 0}, {}, {}, 131080, 1, {{65537, 0}, {131073, 1}}},
      {"mode3 gate low forces OUT high and restarts",
       kMode3,
       {10, 0},
       {},
       {{8, false}, {12, true}},
       25,
       1,
       {{6, 0}, {8, 1}, {18, 0}, {23, 1}}},
      {"mode4 count 5: one strobe", kMode4, {5, 0}, {}, {}, 70000, 1, {{6, 0}, {7, 1}}},
      {"mode4 gate low delays the strobe",
       kMode4,
       {5, 0},
       {{0, false}},
       {{10, true}},
       40,
       1,
       {{15, 0}, {16, 1}}},
      {"mode5 count 3: strobe after the gate's rising edge",
       kMode5,
       {3, 0},
       {},
       {{2, false}, {4, true}},
       40,
       1,
       {{8, 0}, {9, 1}}},
      {"mode5 without a trigger never strobes", kMode5, {3, 0}, {}, {}, 70000, 1, {}},
  };
  return cases;
}

class Pit8254Wave : public BareBoardFixture {};

TEST_F(Pit8254Wave, EveryModeMatchesItsWaveformWhateverTheStepping) {
  for (const WaveCase& wc : wave_cases()) {
    for (Stepping how : {Stepping::single, Stepping::by_events, Stepping::random_pieces}) {
      auto got = run_wave(wc, how);
      EXPECT_EQ(got, wc.expected) << wc.name << " (stepping " << int(how) << ")";
    }
  }
}

class Pit8254 : public BareBoardFixture {};

u16 read_count16(pit82c54& chip, u8 cnum) {
  u8 lo = chip.read(cnum);
  u8 hi = chip.read(cnum);
  return static_cast<u16>(lo | (hi << 8));
}

TEST_F(Pit8254, FreshChipCountsDownFromZeroWithNothingPending) {
  pit82c54 chip;
  EXPECT_TRUE(chip.read_OUT(0));
  EXPECT_EQ(chip.get_next_event_time(), 0u);
  chip.clock_all(1);
  EXPECT_EQ(chip.counter_state(0).count, 0xFFFFu);
  EXPECT_EQ(chip.read(0), 0xFF);  // low byte only, as after init
  chip.clock_all(0x10);
  EXPECT_EQ(chip.counter_state(0).count, 0xFFEFu);
  EXPECT_EQ(chip.get_next_event_time(), 0u);
}

TEST_F(Pit8254, Mode0FirstByteOfTwoByteCountDropsOutAndStopsCounting) {
  pit82c54 chip;
  chip.write(3, kMode0);
  EXPECT_FALSE(chip.read_OUT(0));
  chip.write(0, 2);
  chip.write(0, 0);
  chip.clock_all(3);  // load, 2 -> 1 -> 0
  EXPECT_TRUE(chip.read_OUT(0));
  chip.write(0, 9);  // first byte of a new count: OUT low, counting held
  EXPECT_FALSE(chip.read_OUT(0));
  u32 held = chip.counter_state(0).count;
  chip.clock_all(50);
  EXPECT_EQ(chip.counter_state(0).count, held);
  chip.write(0, 0);  // second byte: loaded on the next cycle, then 9 more
  chip.clock_all(9);
  EXPECT_FALSE(chip.read_OUT(0));
  chip.clock_all(1);
  EXPECT_TRUE(chip.read_OUT(0));
}

TEST_F(Pit8254, LatchHoldsItsValueUntilReadAndASecondLatchIsIgnored) {
  pit82c54 chip;
  chip.write(3, kMode2);
  chip.write(0, 0x34);
  chip.write(0, 0x12);
  chip.clock_all(1 + 0x10);  // load, then 0x10 cycles
  chip.write(3, 0x00);       // latch counter 0
  chip.clock_all(0x100);
  chip.write(3, 0x00);  // ignored: the first latch is still unread
  EXPECT_EQ(read_count16(chip, 0), 0x1234 - 0x10);
  // Now the live count reads through again.
  EXPECT_EQ(read_count16(chip, 0), 0x1234 - 0x110);
}

TEST_F(Pit8254, ReadBackGivesStatusFirstThenTheLatchedCount) {
  pit82c54 chip;
  chip.write(3, 0xB5);  // counter 2, RW 3, mode 2, BCD
  chip.write(2, 0x00);
  chip.write(2, 0x10);  // BCD 1000
  // Status before the count is loaded: OUT high, null count set.
  chip.write(3, 0xC8);  // read-back, count and status, counter 2
  EXPECT_EQ(chip.read(2), 0x80 | 0x40 | 0x30 | (2 << 1) | 1);
  EXPECT_EQ(read_count16(chip, 2), 0x1000);
  chip.clock_all(4);  // load, then 3 cycles in BCD
  chip.write(3, 0xC8);
  EXPECT_EQ(chip.read(2), 0x80 | 0x30 | (2 << 1) | 1);
  EXPECT_EQ(read_count16(chip, 2), 0x0997);
}

TEST_F(Pit8254, BcdCountWrapsFromZeroToNineNineNineNine) {
  pit82c54 chip;
  chip.write(3, 0x31);  // mode 0, BCD
  chip.write(0, 0x01);
  chip.write(0, 0x00);
  chip.clock_all(3);  // load 1, -> 0, -> 9999
  EXPECT_EQ(read_count16(chip, 0), 0x9999);
  chip.clock_all(10000);  // one full BCD turn in one step
  EXPECT_EQ(read_count16(chip, 0), 0x9999);
}

TEST_F(Pit8254, GuestNonsenseIsReportedAndTheChipCarriesOn) {
  pit82c54 chip;
  chip.set_out_listener(0, record_out);
  take_log();
  EXPECT_EQ(chip.read(3), 0);
  EXPECT_TRUE(logged("Read from control word register not defined."));
  chip.write(3, kMode2);
  chip.write(0, 1);
  chip.write(0, 0);
  chip.clock_all(5);
  EXPECT_TRUE(logged("ERROR: count of 1 is invalid in pit mode 2."));
  chip.write(3, kMode3);
  chip.write(0, 1);
  chip.write(0, 0);
  chip.clock_all(5);
  EXPECT_TRUE(logged("Count of 1 is invalid in pit mode 3."));
  chip.write(3, 0x3E);  // mode 7
  chip.write(0, 5);
  chip.write(0, 0);
  chip.clock_all(5);
  EXPECT_TRUE(logged("Mode not implemented."));
  EXPECT_EQ(chip.get_next_event_time(), 0u);
  // A latch while a two-byte read is half done is reported once only.
  chip.write(3, kMode2);
  chip.write(0, 0);
  chip.write(0, 1);
  chip.read(0);
  chip.write(3, 0x00);
  chip.read(0);
  chip.read(0);
  chip.read(0);
  chip.write(3, 0x00);
  std::string log = take_log();
  size_t first = log.find("Unknown behavior when latching during 2-part read.");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("Unknown behavior when latching during 2-part read.", first + 1), std::string::npos);
  // A count left half written is reported once for that low byte, not at every reload
  // (a guest could otherwise fill the log at the counter's rate).
  chip.write(3, kMode2);
  chip.write(0, 4);
  chip.write(0, 0);
  chip.clock_all(2);
  for (int byte : {3, 5}) {
    chip.write(0, u8(byte));  // the low byte only
    take_log();
    for (int i = 0; i < 100; i++) chip.clock_all(1);
    log = take_log();
    first = log.find("Undefined behavior when loading a half loaded count.");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("Undefined behavior when loading a half loaded count.", first + 1), std::string::npos);
    chip.write(0, 0);  // the high byte completes it
  }
  chip.set_GATE(3, true);
  EXPECT_FALSE(chip.read_OUT(7));
  EXPECT_TRUE(logged("Counter number incorrect in 82C54 read_OUT"));
}

TEST_F(Pit8254, NextEventFollowsCounterZeroOnly) {
  pit82c54 chip;
  chip.write(3, 0x74);  // counter 1, mode 2
  chip.write(1, 50);
  chip.write(1, 0);
  chip.clock_all(1);
  EXPECT_EQ(chip.get_next_event_time(), 0u);  // counter 0 idle
  chip.write(3, kMode2);
  chip.write(0, 200);
  chip.write(0, 0);
  chip.clock_all(1);
  // counter 0 has 199 pending, counter 1 fewer: the smaller answer wins.
  EXPECT_LT(chip.get_next_event_time(), 199u);
  EXPECT_GT(chip.get_next_event_time(), 0u);
}

// Random programming of all three counters, advanced once cycle by cycle and once in
// long pieces: the two chips must agree on every counter's state at every stop.
TEST_F(Pit8254, LongRunsAgreeWithSingleCycles) {
  std::mt19937 rng(42);
  for (int round = 0; round < 40; round++) {
    pit82c54 single, bulk;
    for (int op = 0; op < 30; op++) {
      int what = rng() % 4;
      u8 cnum = rng() % 3;
      if (what == 0) {
        u8 cw = static_cast<u8>((cnum << 6) | ((1 + rng() % 3) << 4) | ((rng() % 6) << 1) |
                                (rng() % 4 == 0 ? 1 : 0));
        single.write(3, cw);
        bulk.write(3, cw);
      } else if (what == 1) {
        u8 b = static_cast<u8>(rng() % 3 == 0 ? rng() % 8 : rng());
        single.write(cnum, b);
        bulk.write(cnum, b);
      } else if (what == 2) {
        bool level = rng() % 2;
        single.set_GATE(cnum, level);
        bulk.set_GATE(cnum, level);
      } else {
        u32 n = rng() % 3000;
        for (u32 i = 0; i < n; i++) single.clock_all(1);
        bulk.clock_all(n);
      }
      for (u8 c = 0; c < 3; c++) {
        const pit_counter_t& a = single.counter_state(c);
        const pit_counter_t& b = bulk.counter_state(c);
        ASSERT_EQ(a.count, b.count) << "round " << round << " op " << op << " counter " << int(c);
        ASSERT_EQ(a.OUTpin, b.OUTpin) << "round " << round << " op " << op;
        ASSERT_EQ(a.next_change_time, b.next_change_time) << "round " << round << " op " << op;
      }
    }
  }
}

// A long run of a periodic counter taken in one call (where whole periods are left
// out) ends in the same state as the same run cycle by cycle.
TEST(Pit8254Periods, LongPeriodicRunEqualsCycleByCycle) {
  struct Case {
    u8 control;  // counter 2, both bytes
    u16 count;
  };
  const Case cases[] = {
      {0xB6, 2}, {0xB6, 3},      {0xB6, 7},      {0xB6, 0x0100}, {0xB6, 0x0000},
      {0xB4, 2}, {0xB4, 0x1235}, {0xB7, 0x0005}, {0xB7, 0x0000}, {0xB5, 0x0099},
  };
  const u32 cycles = 1000003;  // several times the longest period
  for (const Case& k : cases) {
    pit82c54 single, bulk;
    for (pit82c54* chip : {&single, &bulk}) {
      chip->init();
      chip->set_GATE(2, true);
      chip->write(3, k.control);
      chip->write(2, u8(k.count));
      chip->write(2, u8(k.count >> 8));
      chip->clock_all(5);  // past the first load
    }
    for (u32 i = 0; i < cycles; i++) single.clock_all(1);
    bulk.clock_all(cycles);
    const pit_counter_t& a = single.counter_state(2);
    const pit_counter_t& b = bulk.counter_state(2);
    SCOPED_TRACE(testing::Message() << "control " << int(k.control) << " count " << k.count);
    EXPECT_EQ(a.count, b.count);
    EXPECT_EQ(a.OUTpin, b.OUTpin);
    EXPECT_EQ(a.next_change_time, b.next_change_time);
    EXPECT_EQ(a.state_bit_2, b.state_bit_2);
  }
}

}  // namespace
