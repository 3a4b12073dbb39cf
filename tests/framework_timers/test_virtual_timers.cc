// Virtual timers and the slowdown pacer on a clock of their own, with the host's clock
// replaced so that its progress is whatever the test says.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "framework/virtual_timer.h"
#include "host/host_clock.h"
#include "log_capture.h"

namespace {

u64 fake_host_usec = 0;
u64 fake_host() { return fake_host_usec; }
int sleeps = 0;
void fake_sleep(u64 usec) { sleeps++; }

enum { SYNC_NONE = 0, SYNC_REALTIME = 1, SYNC_SLOWDOWN = 2 };

struct Fired {
  kv_virtual_timer_c* vt;
  kv_pc_system_c* sys;
  std::vector<int> which;
  std::vector<u64> virtual_at;
  std::vector<u64> tick_at;
};

struct Client {
  Fired* log;
  int tag;
  static void fire(void* p) {
    Client* c = static_cast<Client*>(p);
    c->log->which.push_back(c->tag);
    c->log->virtual_at.push_back(c->log->vt->virtual_time_now());
    c->log->tick_at.push_back(c->log->sys->current_tick());
  }
};

class VirtualTimers : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::start();
    fake_host_usec = 5000000;
    sys = std::make_unique<kv_pc_system_c>();
    sys->start_pc_system(1000000);  // one tick per emulated microsecond
    vt = std::make_unique<kv_virtual_timer_c>(sys.get());
    vt->host_clock = fake_host;
    fired.vt = vt.get();
    fired.sys = sys.get();
  }
  void run(u64 ticks) {
    for (u64 i = 0; i < ticks; i++) sys->tick_one();
  }
  const pc_timer_t& clock_timer() { return sys->timer[vt->clock_timer_id]; }

  std::unique_ptr<kv_pc_system_c> sys;
  std::unique_ptr<kv_virtual_timer_c> vt;
  Fired fired;
};

TEST_F(VirtualTimers, WithoutSyncVirtualTimeIsEmulatedTime) {
  vt->start_virtual_timers(SYNC_NONE, 1000000);
  EXPECT_TRUE(LogCapture::take().find("realtime pit") == std::string::npos);
  Client c{&fired, 1};
  vt->vtimer_register(&c, Client::fire, 100, true, true, "pit");
  run(100);
  // Re-armed just short of the next event, so the event is reached exactly.
  EXPECT_EQ(clock_timer().period, 98u);
  run(900);
  EXPECT_EQ(fired.virtual_at, (std::vector<u64>{100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}));
  EXPECT_EQ(fired.tick_at, fired.virtual_at);
  run(37);
  EXPECT_EQ(vt->virtual_time_now(), sys->time_in_usec());
}

TEST_F(VirtualTimers, AnEarlierRegistrationReArmsTheClockTimerAtOnce) {
  vt->start_virtual_timers(SYNC_NONE, 1000000);
  Client c{&fired, 1};
  vt->vtimer_register(&c, Client::fire, 5000, true, true, "far");
  EXPECT_EQ(clock_timer().period, 5000u);
  vt->vtimer_register(&c, Client::fire, 300, false, false, "idle but near");
  EXPECT_EQ(clock_timer().period, 300u);
  EXPECT_TRUE(clock_timer().active);
}

TEST_F(VirtualTimers, TimersDueTogetherFireInTableOrder) {
  vt->start_virtual_timers(SYNC_NONE, 1000000);
  Client a{&fired, 1}, b{&fired, 2}, c{&fired, 3};
  vt->vtimer_register(&c, Client::fire, 400, false, true, "c");
  vt->vtimer_register(&a, Client::fire, 200, true, true, "a");
  vt->vtimer_register(&b, Client::fire, 400, false, true, "b");
  run(400);
  // At 400 the scan takes c (entry 1), a (entry 2), b (entry 3).
  EXPECT_EQ(fired.which, (std::vector<int>{1, 3, 1, 2}));
}

TEST_F(VirtualTimers, RealtimeModeWaitsForTheHostClock) {
  vt->start_virtual_timers(SYNC_REALTIME, 1000000);
  EXPECT_TRUE(contains(LogCapture::take(), "using 'realtime pit' synchronization method"));
  Client c{&fired, 1};
  vt->vtimer_register(&c, Client::fire, 100, true, true, "pit");
  // A host that stands still: emulated time piles up, virtual time stays.
  run(1000);
  EXPECT_EQ(vt->virtual_time_now(), 0u);
  EXPECT_EQ(vt->stored_delta, 1000u);
  EXPECT_TRUE(fired.which.empty());
  // The host moves on: virtual time follows it, bounded by the next event.
  fake_host_usec += 100;
  run(1);
  EXPECT_EQ(vt->virtual_time_now(), 100u);
  EXPECT_EQ(fired.which.size(), 1u);
}

// On a PC clock that follows the host, a sync that comes several periods late (a busy
// or descheduled host) brings virtual time all the way to the clock's, every period
// fired: held back to one event a sync, the interval timer ran slow and the guest's
// jiffies with it.
TEST_F(VirtualTimers, OnAClockThatFollowsTheHostLateSyncsLoseNoTime) {
  sys->follow_host_clock(true);
  vt->start_virtual_timers(SYNC_REALTIME, 1000000);
  Client c{&fired, 1};
  vt->vtimer_register(&c, Client::fire, 100, true, true, "pit");
  const u64 start = sys->time_in_usec();
  while (sys->time_in_usec() - start < 20000) {
    host_sleep_usec(300);
    sys->tick_one();
  }
  const u64 now = vt->virtual_time_now();
  const u64 clock = sys->time_in_usec();
  // Behind by at most a step or two of this loop on a busy host; a clock that lost the
  // late syncs' time fell behind by most of the run.
  EXPECT_LE(now, clock);
  EXPECT_GE(now + 2000, clock);
  EXPECT_GE(fired.which.size(), now / 100 - 1);
}

TEST_F(VirtualTimers, APauseRememberedAsAGapIsNotCounted) {
  vt->start_virtual_timers(SYNC_REALTIME, 1000000);
  fake_host_usec += 50;
  run(50);
  vt->virtual_time_now();
  EXPECT_EQ(vt->total_real_usec, 50u);
  fake_host_usec += 30000000;  // thirty seconds in a dialog
  vt->remember_realtime_gap();
  fake_host_usec += 50;
  run(50);
  vt->virtual_time_now();
  EXPECT_EQ(vt->total_real_usec, 100u);
  EXPECT_LE(vt->current_virtual_time, 100u);
}

TEST_F(VirtualTimers, AFullTableRefusesWithoutWritingPastIt) {
  vt->start_virtual_timers(SYNC_NONE, 1000000);  // the null timer is entry 0
  Client c{&fired, 1};
  for (int i = 1; i < KV_MAX_VIRTUAL_TIMERS; i++)
    ASSERT_EQ(vt->vtimer_register(&c, Client::fire, 1000, false, false, "v"), i);
  LogCapture::take();
  EXPECT_EQ(vt->vtimer_register(&c, Client::fire, 1000, false, true, "33rd"), KV_NO_TIMER);
  EXPECT_TRUE(contains(LogCapture::take(), "33rd"));
  EXPECT_EQ(vt->numTimers, u32(KV_MAX_VIRTUAL_TIMERS));
  vt->vtimer_arm(KV_NO_TIMER, 10, false);
  vt->vtimer_disarm(KV_NO_TIMER);
}

// ---------------------------------------------------------------------------------

class SlowdownPacer : public VirtualTimers {
 protected:
  void SetUp() override {
    VirtualTimers::SetUp();
    sleeps = 0;
    pacer = std::make_unique<kv_slowdown_pacer_c>(sys.get());
    pacer->host_clock = fake_host;
    pacer->host_sleep = fake_sleep;
  }
  std::unique_ptr<kv_slowdown_pacer_c> pacer;
};

TEST_F(SlowdownPacer, OnlyStartsWithSlowdownOrBoth) {
  pacer->start_pacer(SYNC_REALTIME);
  EXPECT_EQ(pacer->pacer_timer_id, u32(KV_NO_TIMER));
  pacer->start_pacer(SYNC_SLOWDOWN);
  EXPECT_TRUE(contains(LogCapture::take(), "using 'slowdown' timer synchronization method"));
  EXPECT_NE(pacer->pacer_timer_id, u32(KV_NO_TIMER));
  EXPECT_EQ(sys->timer[pacer->pacer_timer_id].period, 1000u);
}

TEST_F(SlowdownPacer, AnEmulationBehindTheHostNeverSleeps) {
  pacer->start_pacer(SYNC_SLOWDOWN);
  for (int run_no = 0; run_no < 50; run_no++) {
    fake_host_usec += 2000000;  // the host gains two seconds per quantum
    sys->tick_many(sys->currCountdown);
  }
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(sys->timer[pacer->pacer_timer_id].period, 1500u);
}

TEST_F(SlowdownPacer, AnEmulationASecondAheadSleepsEveryQuantum) {
  pacer->start_pacer(SYNC_SLOWDOWN);
  for (int run_no = 0; run_no < 1100; run_no++) sys->tick_many(1000);
  // The host clock stands still: from the 1001st quantum on the pacer is over a second ahead.
  EXPECT_EQ(sleeps, 100);
  EXPECT_EQ(sys->timer[pacer->pacer_timer_id].period, 1000u);
}

}  // namespace
