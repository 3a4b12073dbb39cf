// One local APIC: priorities and acceptance, EOI, the spurious-vector register, the
// memory-mapped and x2APIC register paths, and the timer on the PC system's clock.
#include "cpu/apic.h"
#include "cpu/msr.h"
#include "framework/pc_system.h"
#include "host/host_clock.h"
#include "tests/cpu_system/system_fixture.h"

namespace {

class ApicTest : public CpuSystemTest {
 protected:
  kv_local_apic_c& apic() { return cpu()->lapic; }
  bool intr_pending() { return (cpu()->pending_event & KV_PEND_LAPIC_INTR) != 0; }
  u32 reg(u32 offset) { return apic().read_aligned(offset); }
  void set(u32 offset, u32 value) { apic().write_aligned(offset, value); }
};

// A request in the class of a lower vector in service waits for its EOI instead of being
// raised and then answered with the spurious vector.
TEST_F(ApicTest, SameClassRequestWaitsForEoi) {
  apic().trigger_irq(0x31, 0, false);
  ASSERT_TRUE(intr_pending());
  EXPECT_EQ(apic().acknowledge_int(), 0x31);
  apic().trigger_irq(0x35, 0, false);
  EXPECT_FALSE(intr_pending());
  EXPECT_EQ(apic().irr[0x35], 1);
  apic().trigger_irq(0x41, 0, false);  // a higher class goes ahead
  ASSERT_TRUE(intr_pending());
  EXPECT_EQ(apic().acknowledge_int(), 0x41);
  set(0xB0, 0);  // EOI of 0x41: 0x35 still waits for 0x31
  EXPECT_FALSE(intr_pending());
  set(0xB0, 0);  // EOI of 0x31
  ASSERT_TRUE(intr_pending());
  EXPECT_EQ(apic().acknowledge_int(), 0x35);
  EXPECT_EQ(reg(0x100 + 0x10 * (0x35 / 32)), 1u << (0x35 % 32));  // ISR register
}

TEST_F(ApicTest, TaskPriority) {
  set(0x80, 0x50);
  apic().trigger_irq(0x45, 0, false);
  EXPECT_FALSE(intr_pending());
  EXPECT_EQ(reg(0xA0), 0x50u);  // PPR
  apic().set_tpr(0x40);         // same class as the request: still blocked
  EXPECT_FALSE(intr_pending());
  apic().set_tpr(0x30);
  EXPECT_TRUE(intr_pending());
  EXPECT_EQ(apic().acknowledge_int(), 0x45);
  EXPECT_EQ(reg(0xA0), 0x40u);  // the class in service is above the TPR
  // Vectors below 16 are illegal: an error, nothing requested.
  apic().trigger_irq(5, 0, false);
  EXPECT_EQ(apic().irr[5], 0);
  set(0x280, 0);
  EXPECT_EQ(reg(0x280), u32(KV_APIC_ERR_RX_ILLEGAL_VEC));
}

TEST_F(ApicTest, SpuriousVectorAndLvtMasking) {
  set(0xF0, 0x1FF);
  set(0x320, 0x40);
  EXPECT_EQ(reg(0x320), 0x40u);
  set(0xF0, 0x0FF);  // software disable masks every entry
  for (u32 off = 0x320; off <= 0x370; off += 0x10) EXPECT_TRUE(reg(off) & 0x10000) << std::hex << off;
  set(0xF0, 0x1FF);  // enabling again unmasks nothing
  EXPECT_TRUE(reg(0x320) & 0x10000);
  // An EOI whose highest in-service vector is the spurious vector changes nothing.
  apic().isr[0xFF] = 1;
  set(0xB0, 0);
  EXPECT_EQ(apic().isr[0xFF], 1);
}

TEST_F(ApicTest, RegisterPaths) {
  kv_local_apic_c& a = apic();
  EXPECT_EQ(reg(0x30), 0x00050014u);
  EXPECT_EQ(reg(0xE0), 0xFFFFFFFFu);
  a.mmio_write(0xFEE00080, 4, 0x27);
  EXPECT_EQ(a.task_priority, 0x27u);
  u8 byte = 0;
  a.mmio_read(0xFEE00081, 1, &byte);  // the byte above the TPR's
  EXPECT_EQ(byte, 0);
  a.mmio_read(0xFEE00080, 1, &byte);
  EXPECT_EQ(byte, 0x27);
  // Widths the APIC refuses do nothing.
  a.mmio_write(0xFEE00080, 2, 0x11);
  a.mmio_write(0xFEE00084, 4, 0x11);
  EXPECT_EQ(a.task_priority, 0x27u);
  // Unimplemented registers and the extended space of a model without it.
  EXPECT_EQ(reg(0x3F0), 0u);
  set(0x410, 3);
  set(0x280, 0);
  EXPECT_EQ(reg(0x280), u32(KV_APIC_ERR_ILLEGAL_ADDR));
  set(0x20, 0x05000000);  // read-only
  EXPECT_EQ(reg(0x20), 0u);
  std::string log = take_log();
  EXPECT_TRUE(contains(log, "APIC read: register 3f0 not implemented")) << log;
  EXPECT_TRUE(contains(log, "warning: write to read-only APIC register 0x20")) << log;
}

TEST_F(ApicTest, ExtendedRegisters) {
  kv_generic_model_options_t o;
  o.apic = 2;
  make(1, o);
  EXPECT_EQ(reg(0x30), 0x80050014u);
  EXPECT_EQ(reg(0x400), 3u);
  EXPECT_EQ(reg(0x410), 3u);
  apic().trigger_irq(0x60, 0, false);
  EXPECT_EQ(apic().acknowledge_int(), 0x60);
  set(0x420, 0x60);  // specific EOI
  EXPECT_EQ(apic().isr[0x60], 0);
  set(0x410, 0);
  set(0x480, 0xFFFFFFFF);
  EXPECT_TRUE(contains(take_log(), "IER writes are currently disabled reg 480"));
}

TEST_F(ApicTest, X2apicRegisters) {
  kv_generic_model_options_t o;
  o.apic = 3;
  make(1, o);
  kv_processor_c* c = cpu();
  ASSERT_TRUE(write_msr_value(c, KV_MSR_APICBASE, 0xFEE00D00u));
  EXPECT_TRUE(write_msr_value(c, 0x808, 0x20));  // TPR
  EXPECT_EQ(apic().task_priority, 0x20u);
  EXPECT_FALSE(write_msr_value(c, 0x808, 0x100));
  EXPECT_FALSE(write_msr_value(c, 0x80B, 1));  // EOI takes only 0
  EXPECT_TRUE(write_msr_value(c, 0x83F, 5));   // self IPI with an illegal vector
  EXPECT_EQ(apic().irr[5], 0);
  EXPECT_TRUE(write_msr_value(c, 0x828, 0));
  u64 v;
  EXPECT_TRUE(read_msr_value(c, 0x828, &v));
  EXPECT_EQ(v, u64(KV_APIC_ERR_RX_ILLEGAL_VEC));
  EXPECT_TRUE(write_msr_value(c, 0x83F, 0x70));
  EXPECT_EQ(apic().irr[0x70], 1);
  EXPECT_TRUE(read_msr_value(c, 0x80D, &v));  // LDR from the id
  EXPECT_EQ(v, 1u);
  EXPECT_FALSE(read_msr_value(c, 0x809, &v));  // APR is not there
}

// The divide configuration and the rate the timer runs at agree from reset on.
TEST_F(ApicTest, DivideConfiguration) {
  EXPECT_EQ(reg(0x3E0), 0u);
  EXPECT_EQ(apic().timer_divide_factor, 2u);
  const struct {
    u32 dcr, factor;
  } cases[] = {{0x0, 2}, {0x1, 4}, {0x3, 16}, {0x8, 32}, {0xA, 128}, {0xB, 1}};
  for (const auto& k : cases) {
    set(0x3E0, k.dcr);
    EXPECT_EQ(apic().timer_divide_factor, k.factor) << k.dcr;
  }
}

TEST_F(ApicTest, OneShotTimer) {
  set(0xF0, 0x1FF);
  set(0x320, 0x40);
  set(0x380, 100);  // divide by 2: 200 ticks
  ticks(100);
  EXPECT_EQ(reg(0x390), 50u);
  EXPECT_FALSE(intr_pending());
  ticks(100);
  EXPECT_TRUE(intr_pending());
  EXPECT_EQ(reg(0x390), 0u);
  EXPECT_EQ(apic().acknowledge_int(), 0x40);
  set(0xB0, 0);
  ticks(1000);
  EXPECT_FALSE(intr_pending());  // it does not come back
}

TEST_F(ApicTest, PeriodicTimer) {
  set(0xF0, 0x1FF);
  set(0x3E0, 0xB);
  set(0x320, 0x20041);
  set(0x380, 10);
  for (int round = 0; round < 3; round++) {
    ticks(9);
    EXPECT_FALSE(intr_pending()) << round;
    ticks(1);
    ASSERT_TRUE(intr_pending()) << round;
    EXPECT_EQ(apic().acknowledge_int(), 0x41);
    set(0xB0, 0);
  }
  // A masked entry lets the timer run on without interrupting.
  set(0x320, 0x30041);
  ticks(50);
  EXPECT_FALSE(intr_pending());
  set(0x380, 0);  // a count of 0 stops it
  EXPECT_FALSE(apic().timer_active);
}

TEST_F(ApicTest, TscDeadline) {
  kv_processor_c* c = cpu();
  c->cpu_extension_mask |= kv_feat_bit(KV_FEAT_TSC_DEADLINE);
  set(0xF0, 0x1FF);
  set(0x320, 0x40042);
  ticks(100);
  // A deadline already past fires at once, before the next instruction, and then reads
  // back as 0.
  ASSERT_TRUE(write_msr_value(c, KV_MSR_TSC_DEADLINE, 50));
  EXPECT_TRUE(intr_pending());
  u64 v;
  EXPECT_TRUE(read_msr_value(c, KV_MSR_TSC_DEADLINE, &v));
  EXPECT_EQ(v, 0u);
  // Without the mode the deadline is refused with an error.
  set(0x320, 0x42);
  apic().set_tsc_deadline(500);
  EXPECT_TRUE(contains(take_log(), "APIC: TSC-Deadline timer is disabled"));
}

// On a clock that follows the host the time-stamp counter and the APIC timer run at
// "cpu.ips" (here a million) ticks a second of the host's time, whatever number of
// instructions the CPU runs: a busy guest and a halted one see the same time pass.
class HostClockTest : public ApicTest {
 protected:
  void SetUp() override {
    ApicTest::SetUp();
    kv_pc_services.follow_host_clock(true);
  }
  void TearDown() override {
    kv_pc_services.follow_host_clock(false);
    ApicTest::TearDown();
  }
  // Host microseconds.
  static u64 host_usec() { return host_monotonic_usec(); }
};

TEST_F(HostClockTest, TimeStampCounterCountsHostTimeNotInstructions) {
  const u64 h0 = host_usec();
  const u64 t0 = cpu()->get_TSC();
  ticks(50000000);  // fifty emulated seconds of instructions at the nominal rate
  const u64 t1 = cpu()->get_TSC();
  host_sleep_usec(30000);
  const u64 t2 = cpu()->get_TSC();
  const u64 h2 = host_usec();
  EXPECT_LE(t2 - t0, h2 - h0 + 1) << "the counter ran ahead of the host";
  EXPECT_LT(t1 - t0, t2 - t0) << "a host sleep did not move the counter";
  EXPECT_GE(t2 - t1, 30000u) << "the counter fell behind the host's sleep";
  // Written, it goes on from the value written at the host's pace.
  ASSERT_TRUE(write_msr_value(cpu(), KV_MSR_TSC, 1000000));
  host_sleep_usec(10000);
  u64 v = 0;
  ASSERT_TRUE(read_msr_value(cpu(), KV_MSR_TSC, &v));
  EXPECT_GE(v, 1010000u);
  EXPECT_LT(v, 1000000u + 10000u * 100);
}

TEST_F(HostClockTest, ApicTimerFiresAfterItsHostTime) {
  set(0xF0, 0x1FF);
  set(0x3E0, 0xB);   // divide by 1: a count is a microsecond
  set(0x320, 0x40);  // one-shot
  const u64 start = host_usec();
  set(0x380, 20000);
  ticks(20000000);  // instructions enough for the count twenty times over
  if (host_usec() - start < 20000) {
    EXPECT_FALSE(intr_pending()) << "the timer fired on the instructions run";
    EXPECT_GT(reg(0x390), 0u);
  }
  // What a halted CPU does: wait for the next timer in host time.
  while (!intr_pending() && host_usec() - start < 5000000) kv_pc_services.wait_for_next_event();
  ASSERT_TRUE(intr_pending());
  EXPECT_GE(host_usec() - start, 20000u);
  EXPECT_EQ(reg(0x390), 0u);
}

TEST_F(HostClockTest, TscDeadlineFiresWhenTheCounterReachesIt) {
  kv_processor_c* c = cpu();
  c->cpu_extension_mask |= kv_feat_bit(KV_FEAT_TSC_DEADLINE);
  set(0xF0, 0x1FF);
  set(0x320, 0x40042);
  const u64 start = host_usec();
  const u64 deadline = c->get_TSC() + 20000;  // 20 ms of the host's time
  ASSERT_TRUE(write_msr_value(c, KV_MSR_TSC_DEADLINE, deadline));
  ticks(20000000);  // instructions enough to pass the deadline a thousand times
  if (host_usec() - start < 20000) {
    EXPECT_LT(c->get_TSC(), deadline) << "the counter ran on the instructions run";
    EXPECT_FALSE(intr_pending());
  }
  while (!intr_pending() && host_usec() - start < 5000000) kv_pc_services.wait_for_next_event();
  ASSERT_TRUE(intr_pending());
  EXPECT_GE(c->get_TSC(), deadline);
  EXPECT_GE(host_usec() - start, 20000u);
}

TEST_F(HostClockTest, PeriodicApicTimerKeepsItsPeriodsInHostTime) {
  set(0xF0, 0x1FF);
  set(0x3E0, 0xB);
  set(0x320, 0x20041);  // periodic
  const u64 start = host_usec();
  const u64 start_tick = kv_current_tick();
  set(0x380, 5000);  // 5 ms
  unsigned fired = 0;
  bool stalled = false;  // the host stopped this process past the catch-up window
  u64 before = start, worst = 0;
  while (host_usec() - start < 100000) {
    kv_pc_services.wait_for_next_event();
    if (intr_pending()) {
      apic().acknowledge_int();
      set(0xB0, 0);
      fired++;
    }
    const u64 now = host_usec();
    stalled |= now - before > 20000;
    worst = std::max(worst, now - before);
    before = now;
  }
  // Each interrupt comes a little after its period ends; the next period starts where
  // that one ended, so the count keeps the phase it started with on the guest's clock
  // (which a loaded host may hold back from its own by a little).
  const u32 count = reg(0x390);
  const u64 expected = 5000 - (kv_current_tick() - start_tick) % 5000;
  if (!stalled) {
    EXPECT_GE(fired, 10u);
  }
  const u64 off = count > expected ? count - expected : expected - count;
  EXPECT_LT(off < 2500 ? off : 5000 - off, 500u) << "count " << count << ", expected about " << expected << " fired " << fired << " worst " << worst;
}

// What a guest can set that the model once stopped on: a count read after it ran out
// but before its timer fired (kelvo's clock moves on at trace ends) reads 0, or where a
// periodic count has got to; a destination format that is neither flat nor cluster
// matches no logical destination.
TEST_F(ApicTest, LateCountReadsAndUnknownDestinationFormats) {
  set(0xF0, 0x1FF);
  set(0x3E0, 0xB);  // divide by 1
  set(0x320, 0x40);
  set(0x380, 100);
  apic().ticksInitial -= 150;  // ran out 50 ticks ago, its expiry not yet come round
  EXPECT_EQ(reg(0x390), 0u);
  set(0x320, 0x20040);
  set(0x380, 100);
  apic().ticksInitial -= 250;
  EXPECT_EQ(reg(0x390), 50u);
  set(0xE0, 0x5FFFFFFF);
  set(0xD0, 0xFF000000);
  EXPECT_FALSE(apic().match_logical_addr(0xFF));
  const std::string log = take_log();
  EXPECT_TRUE(contains(log, "unsupported dest format 0x5"));
  EXPECT_FALSE(contains(log, ">>PANIC<<"));
}

}  // namespace
