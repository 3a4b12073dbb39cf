// The PC-system clock and its timer table, driven as the CPU loop and the devices do.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/pc_system.h"
#include "host/host_clock.h"
#include "log_capture.h"

namespace {

struct Firing {
  int id;
  u64 tick;
  bool operator==(const Firing& o) const { return id == o.id && tick == o.tick; }
};

// A timer owner that records when each of its timers fired.
struct Recorder {
  kv_pc_system_c* sys;
  std::vector<Firing> fired;
  static void handler(void* owner) {
    Recorder* r = static_cast<Recorder*>(owner);
    r->fired.push_back({int(r->sys->firing_timer), r->sys->current_tick()});
  }
};

class PcTimers : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::start();
    sys = std::make_unique<kv_pc_system_c>();
    sys->start_pc_system(1000000);  // one tick per emulated microsecond
    rec.sys = sys.get();
  }
  int reg(u64 ticks, bool continuous, bool active = true, const char* name = "t") {
    return sys->timer_register_ticks(&rec, Recorder::handler, ticks, continuous, active, name);
  }
  void run(u64 ticks) {
    for (u64 i = 0; i < ticks; i++) sys->tick_one();
  }
  std::unique_ptr<kv_pc_system_c> sys;
  Recorder rec;
};

TEST_F(PcTimers, ZeroPeriodsBecomeOneTickAndArmingWithZeroKeepsThePeriod) {
  int a = reg(0, false);
  int b = sys->timer_register_usec(&rec, Recorder::handler, 0, false, true, "b");
  EXPECT_EQ(sys->timer[a].period, 1u);
  EXPECT_EQ(sys->timer[b].period, 1u);
  run(1);
  EXPECT_EQ(rec.fired, (std::vector<Firing>{{a, 1}, {b, 1}}));

  sys->timer_arm_ticks(a, 7, false);
  sys->timer_arm_usec(a, 0, false);
  EXPECT_EQ(sys->timer[a].period, 7u);
  rec.fired.clear();
  run(7);
  EXPECT_EQ(rec.fired, (std::vector<Firing>{{a, 8}}));
}

TEST_F(PcTimers, TimersDueOnTheSameTickFireInTableOrder) {
  int late = reg(30, false);
  int a = reg(10, true);
  int b = reg(10, true);
  run(30);
  EXPECT_EQ(rec.fired,
            (std::vector<Firing>{{a, 10}, {b, 10}, {a, 20}, {b, 20}, {late, 30}, {a, 30}, {b, 30}}));
}

TEST_F(PcTimers, OneShotReArmedFromItsOwnHandlerFiresAgain) {
  struct Self {
    kv_pc_system_c* sys;
    int id = -1;
    std::vector<u64> at;
    static void fire(void* p) {
      Self* s = static_cast<Self*>(p);
      s->at.push_back(s->sys->current_tick());
      if (s->at.size() < 3) s->sys->timer_arm_ticks(s->id, 5, false);
    }
  } self{sys.get()};
  self.id = sys->timer_register_ticks(&self, Self::fire, 20, false, true, "self");
  run(100);
  EXPECT_EQ(self.at, (std::vector<u64>{20, 25, 30}));
}

TEST_F(PcTimers, RegistrationShortensTheCountdownOnlyWhenActive) {
  reg(1000, false);
  run(100);
  u32 before = sys->currCountdown;
  int idle = reg(10, false, false);
  EXPECT_EQ(sys->currCountdown, before);
  int now = reg(10, false, true);
  EXPECT_EQ(sys->currCountdown, 10u);
  run(10);
  EXPECT_EQ(rec.fired, (std::vector<Firing>{{now, 110}}));
  EXPECT_EQ(sys->timer[idle].active, 0u);
}

// A CPU links traces on the countdown it read last, so every CPU must hear of a timer
// that comes nearer than that countdown, and only then (each message ends a link run).
TEST_F(PcTimers, CpusHearOfEveryTimerThatComesNearer) {
  kv_cpu_links_t saved = kv_cpu_links;
  static std::vector<unsigned> told;
  told.clear();
  kv_cpu_links.count = 2;
  kv_cpu_links.countdown_shortened = [](unsigned cpu) { told.push_back(cpu); };
  int t = reg(1000, false);
  EXPECT_EQ(told, (std::vector<unsigned>{0, 1})) << "nearer than no timer at all";
  told.clear();
  reg(10, false, false);
  reg(2000, true, true);
  sys->timer_arm_ticks(t, 1500, false);
  EXPECT_TRUE(told.empty()) << "an idle or a farther timer changes nothing";
  sys->timer_arm_ticks(t, 100, false);
  EXPECT_EQ(told, (std::vector<unsigned>{0, 1}));
  EXPECT_EQ(sys->currCountdown, 100u);
  kv_cpu_links = saved;
}

TEST_F(PcTimers, TickManyMatchesTickOne) {
  // The same timers on two clocks: one ticked instruction by instruction, the other in
  // steps that each span several events.
  kv_pc_system_c other;
  other.start_pc_system(1000000);
  Recorder rec2{&other, {}};
  for (auto [ticks, cont] :
       std::vector<std::pair<u64, bool>>{{3, true}, {7, true}, {50, false}, {1, false}}) {
    reg(ticks, cont);
    other.timer_register_ticks(&rec2, Recorder::handler, ticks, cont, true, "t");
  }
  run(200);
  for (u32 step : {13u, 1u, 40u, 0u, 99u, 47u}) other.tick_many(step);
  EXPECT_EQ(other.current_tick(), sys->current_tick());
  EXPECT_EQ(rec2.fired, rec.fired);
  EXPECT_EQ(other.currCountdown, sys->currCountdown);
}

TEST_F(PcTimers, WithOnlyTheNullTimerTheCountdownReachesItsNextFiring) {
  sys->tick_many(0xFFFFFFFFu);
  EXPECT_EQ(sys->current_tick(), 0xFFFFFFFFull);
  EXPECT_EQ(sys->currCountdown, 0xFFFFFFFFu);
  EXPECT_EQ(sys->timer[0].timeToFire, 2 * 0xFFFFFFFFull);
}

TEST_F(PcTimers, UnregisteringLowersTheCountOrLeavesAHole) {
  int a = reg(10, false, false);
  int b = reg(10, false, false);
  int c = reg(10, false, false);
  EXPECT_EQ(sys->numTimers, 4u);
  EXPECT_TRUE(sys->unregisterTimer(c));
  EXPECT_EQ(sys->numTimers, 3u);
  EXPECT_TRUE(sys->unregisterTimer(a));
  EXPECT_EQ(sys->numTimers, 3u);
  EXPECT_EQ(reg(10, false, false), a);  // the hole is reused

  sys->timer_arm_ticks(b, 10, false);
  LogCapture::take();
  EXPECT_FALSE(sys->unregisterTimer(b));
  EXPECT_TRUE(contains(LogCapture::take(), "unregisterTimer: timer 't' is still active!"));
  EXPECT_EQ(sys->timer[b].inUse, 1u);
}

TEST_F(PcTimers, AFullTableRefusesWithoutWritingPastIt) {
  for (int i = 1; i < KV_PC_TIMER_SLOTS; i++) ASSERT_EQ(reg(10, false, false), i);
  LogCapture::take();
  int refused = reg(10, true, true, "one too many");
  EXPECT_EQ(refused, KV_NO_TIMER);
  EXPECT_TRUE(contains(LogCapture::take(), "one too many"));
  EXPECT_EQ(sys->numTimers, u32(KV_PC_TIMER_SLOTS));
  // The refused id is harmless in the operations that take ids on trust.
  sys->timer_arm_ticks(refused, 5, true);
  sys->timer_disarm(refused);
  EXPECT_FALSE(sys->unregisterTimer(refused));
  run(20);
  EXPECT_TRUE(rec.fired.empty());
}

TEST_F(PcTimers, TimeFollowsInstructionsPerSecond) {
  sys->start_pc_system(4000000);
  sys->tick_many(4000);
  EXPECT_EQ(sys->time_in_usec(), 1000u);
  int id = sys->timer_register_usec(&rec, Recorder::handler, 250, false, true, "usec");
  EXPECT_EQ(sys->timer[id].period, 1000u);
  u64 last = sys->time_in_usec_unique();
  for (int i = 0; i < 10; i++) {
    if (i % 3 == 0) sys->tick_many(4);
    u64 t = sys->time_in_usec_unique();
    EXPECT_GT(t, last);
    last = t;
  }
}

// ---------------------------------------------------------------------------------

std::vector<std::pair<unsigned, unsigned>> cpu_resets;
unsigned tlb_flushes = 0;

// On a clock that follows the host every handler runs late by however far the countdown
// overshot its due time (here a tick of 100 us of the host's time). A periodic timer,
// and one that sets its period anew from its handler (a sound card's DMA), keep their
// phase all the same: each next due time is the last one and a period, so they keep
// their rate. (A host that stops the process for longer than the catch-up window
// restarts them from then.)
struct PhaseWatch {
  kv_pc_system_c* sys;
  bool arms_itself;
  int id = KV_NO_TIMER, count = 0, breaks = 0;
  u64 last_due = 0;
  static void handler(void* owner) {
    PhaseWatch* w = static_cast<PhaseWatch*>(owner);
    u64 period = w->count % 2 ? 1000 : 1001;
    if (w->arms_itself)
      w->sys->timer_arm_usec(w->id, u32(period), true);
    else
      period = 1000;
    const u64 due = w->sys->timer[w->id].timeToFire;
    if (w->count++ && due != w->last_due + period) w->breaks++;
    w->last_due = due;
  }
};

TEST_F(PcTimers, OnAClockThatFollowsTheHostLateHandlersKeepThePhase) {
  sys->follow_host_clock(true);
  PhaseWatch plain{sys.get(), false}, self{sys.get(), true};
  for (PhaseWatch* w : {&plain, &self})
    w->id = sys->timer_register_usec(w, PhaseWatch::handler, 1000, true, true, "watched");
  // A loaded host may stop this process for longer than the catch-up window: each such
  // stop may restart each timer once.
  int stalls = 0;
  u64 before = host_monotonic_usec();
  while (plain.count < 50) {
    host_sleep_usec(100);
    sys->tick_one();
    const u64 now = host_monotonic_usec();
    if (now - before > 20000) stalls++;
    before = now;
  }
  // A timer that lost its phase broke it nearly every period (48 of 50); a busy host
  // breaks it now and then without a stop this loop sees.
  EXPECT_LE(plain.breaks, 5 + stalls);
  EXPECT_LE(self.breaks, 5 + stalls);
}

// A hold (a dialog, the run-time menu, the debugger's prompt; the calls nest) stops the
// guest's clock under every clock setting and counts the host's time it lasted; the
// clock goes on from where it stood.
TEST_F(PcTimers, AHoldStandsTheClockStillAndCountsItsLength) {
  for (bool follows : {false, true}) {
    SCOPED_TRACE(follows ? "following the host" : "counting instructions");
    sys->follow_host_clock(follows);
    run(10);
    const u64 held_before = sys->host_held_usec();
    sys->pause_host_clock();
    const u64 stood = sys->current_tick();
    host_sleep_usec(2000);
    sys->pause_host_clock();
    sys->resume_host_clock();  // an inner hold ends; the outer one goes on
    host_sleep_usec(2000);
    EXPECT_EQ(sys->current_tick(), stood);
    EXPECT_GE(sys->host_held_usec() - held_before, 4000u);
    sys->resume_host_clock();
    const u64 resumed = host_monotonic_usec();
    const u64 held = sys->host_held_usec();
    host_sleep_usec(2000);
    EXPECT_EQ(sys->host_held_usec(), held);
    // On the host's clock the guest's goes on by the host's time since the hold ended,
    // not by the hold's.
    const u64 ticks = sys->current_tick() - stood;
    if (follows) EXPECT_LE(ticks, host_monotonic_usec() - resumed + 1);
    sys->follow_host_clock(false);
  }
}

TEST_F(PcTimers, SoftResetResetsTheCpusAndOpensA20) {
  kv_cpu_links_t saved = kv_cpu_links;
  cpu_resets.clear();
  tlb_flushes = 0;
  kv_cpu_links.count = 2;
  kv_cpu_links.reset_cpu = [](unsigned cpu, unsigned kind) { cpu_resets.push_back({cpu, kind}); };
  kv_cpu_links.tlb_flush_all = [](unsigned) { tlb_flushes++; };
  int t = reg(50, false);
  sys->set_enable_a20(0);
  EXPECT_EQ(sys->a20_mask, 0xFFFFFFFFFFEFFFFFull);
  EXPECT_EQ(tlb_flushes, 2u);
  sys->Reset(KV_RESET_KIND_SOFT);
  EXPECT_EQ(cpu_resets, (std::vector<std::pair<unsigned, unsigned>>{{0, 10}, {1, 10}}));
  EXPECT_EQ(sys->a20_mask, ~u64(0));
  EXPECT_TRUE(sys->a20_enabled());
  EXPECT_EQ(tlb_flushes, 4u);
  run(50);  // timers keep running across the reset
  EXPECT_EQ(rec.fired, (std::vector<Firing>{{t, 50}}));
  kv_cpu_links = saved;
}

// A requested reset stops every CPU at its next boundary and waits for the loop; a hard
// request wins over a soft one pending, and taking the request clears it.
TEST_F(PcTimers, ResetRequestsStopEveryCpuAndTheHardKindWins) {
  kv_cpu_links_t saved = kv_cpu_links;
  static std::vector<unsigned> stopped;
  stopped.clear();
  cpu_resets.clear();
  kv_cpu_links.count = 2;
  kv_cpu_links.reset_cpu = [](unsigned cpu, unsigned kind) { cpu_resets.push_back({cpu, kind}); };
  kv_cpu_links.raise_async_event = [](unsigned cpu) { stopped.push_back(cpu); };
  struct Case {
    std::vector<unsigned> asked;
    unsigned taken;
  };
  const Case cases[] = {
      {{}, 0},
      {{KV_RESET_KIND_SOFT}, KV_RESET_KIND_SOFT},
      {{KV_RESET_KIND_HARD}, KV_RESET_KIND_HARD},
      {{KV_RESET_KIND_SOFT, KV_RESET_KIND_HARD}, KV_RESET_KIND_HARD},
      {{KV_RESET_KIND_HARD, KV_RESET_KIND_SOFT}, KV_RESET_KIND_HARD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked.size());
    stopped.clear();
    for (unsigned kind : c.asked) sys->request_reset(kind);
    EXPECT_EQ(stopped.size(), 2 * c.asked.size());
    EXPECT_TRUE(cpu_resets.empty());
    EXPECT_EQ(sys->take_reset_request(), c.taken);
    EXPECT_EQ(sys->take_reset_request(), 0u);
  }
  kv_cpu_links = saved;
}

TEST(PcSystemLog, LogLinesShowTheTickCount) {
  LogCapture::start();
  kv_pc_services.start_pc_system(1000000);
  kv_pc_services.tick_many(1234);
  kv_pc_services.log.log_info("hello");
  EXPECT_TRUE(contains(LogCapture::take(), "00000001234i[SYS  ] hello"));
}

}  // namespace
