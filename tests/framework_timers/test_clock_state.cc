// The clock as configured and as saved: the "clock" directive chooses the virtual timers'
// synchronisation, and the timer tables appear in the saved-state tree.
#include <gtest/gtest.h>

#include <string>

#include "framework/cmdline.h"
#include "framework/config_reader.h"
#include "framework/param.h"
#include "framework/param_tree.h"
#include "framework/siminterface.h"
#include "framework/virtual_timer.h"
#include "log_capture.h"
#include "machine/board.h"

namespace {

// Tests here share one process-wide simulator interface and parameter tree, so what one test
// configures stays visible until the tree is reset.
class ClockConfig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The globals outlive the suite, so a second build is skipped when an interface already
    // exists. The tree comes last, after the links, the interface and the configuration services
    // are in place.
    if (kv_siminterface) return;
    kv_install_machine_links();
    create_siminterface();
    install_config_services();
    LogCapture::start();
    if (!kv_general_log) kv_general_log = new logfunctions(kv_log_sink());
    build_param_tree();
  }
  // Puts the tree back to its defaults, so that a sync value parsed by one test can't decide the
  // outcome of the next.
  void SetUp() override {
    reset_param_tree();
    LogCapture::start();
  }
};

TEST_F(ClockConfig, RealtimeSyncStartsTheRealtimePit) {
  ASSERT_EQ(parse_config_line("t:1", "clock: sync=realtime"), 0);
  kv_pc_system_c sys;
  sys.start_pc_system(1000000);
  kv_virtual_timer_c vt(&sys);
  // Called without arguments, the start takes its sync mode from the parameter tree, so the
  // directive has to be parsed first.
  vt.start_virtual_timers();
  EXPECT_EQ(vt.realtime_mode, 1u);
  EXPECT_TRUE(contains(LogCapture::take(), "using 'realtime pit' synchronization method"));

  ASSERT_EQ(parse_config_line("t:2", "clock: sync=slowdown"), 0);
  // Slowdown is the pacer's work: it registers a timer of its own on the PC clock, while the
  // virtual timers stay out of realtime mode.
  kv_slowdown_pacer_c pacer(&sys);
  pacer.start_pacer();
  EXPECT_NE(pacer.pacer_timer_id, u32(KV_NO_TIMER));
  kv_virtual_timer_c vt2(&sys);
  vt2.start_virtual_timers();
  EXPECT_EQ(vt2.realtime_mode, 0u);
}

// A simulator interface whose save/restore list is a list of the test's own.
struct StateRootInterface : kv_siminterface_c {
  kv_list_c* root = new kv_list_c(nullptr, "kelvo_state");
  ~StateRootInterface() override { delete root; }
  kv_list_c* state_root() override { return root; }
};

// Walks down from the list one name per step, so {"timer", "0", "period"} reads entry 0's period.
// The casts are unchecked: each name but the last must be a list and the last a number. A missing
// name records a failure and yields -1.
s64 value_at(kv_list_c* list, std::initializer_list<const char*> path) {
  kv_parameter_c* p = list;
  for (const char* name : path) {
    kv_list_c* l = static_cast<kv_list_c*>(p);
    p = l ? l->child_named(name) : nullptr;
    if (!p) {
      ADD_FAILURE() << "no parameter " << name;
      return -1;
    }
  }
  return static_cast<kv_number_param_c*>(p)->get_value64();
}

TEST(ClockState, BothTimerTablesAreDeclaredAsShadowsOfTheirFields) {
  LogCapture::start();
  kv_siminterface_c* saved = kv_siminterface;
  StateRootInterface si;
  kv_siminterface = &si;
  kv_pc_system_c sys;
  sys.start_pc_system(1000000);
  sys.tick_many(77);
  sys.set_enable_a20(0);
  sys.declare_pc_system_state();
  kv_virtual_timer_c vt(&sys);
  vt.start_virtual_timers(0, 1000000);
  vt.declare_virtual_timer_state();
  // Put back before the first ASSERT, which leaves the test at once on failure and would otherwise
  // leave the global pointing at a destroyed local.
  kv_siminterface = saved;

  kv_list_c* pc = static_cast<kv_list_c*>(si.root->child_named("pc_system"));
  ASSERT_NE(pc, nullptr);
  EXPECT_STREQ(pc->get_title(), "PC System State");
  // Only bit 20 is clear, the address line that the disabled gate masks off.
  EXPECT_EQ(value_at(pc, {"a20_mask"}), s64(0xFFFFFFFFFFEFFFFFull));
  EXPECT_EQ(value_at(pc, {"enable_a20"}), 0);
  EXPECT_EQ(value_at(pc, {"currCountdown"}), s64(sys.currCountdown));
  // Entry 0 is the null timer. Its 32-bit period must read back as 4294967295, not sign-extended
  // to -1.
  EXPECT_EQ(value_at(pc, {"timer", "0", "period"}), 0xFFFFFFFF);
  sys.tick_many(3);
  EXPECT_EQ(value_at(pc, {"currCountdown"}), s64(sys.currCountdown));  // bound, not copied

  kv_list_c* virt = static_cast<kv_list_c*>(si.root->child_named("virt_timer"));
  ASSERT_NE(virt, nullptr);
  EXPECT_EQ(value_at(virt, {"timer", "0", "period"}), 0x7FFFFFFF);
  EXPECT_EQ(value_at(virt, {"usec_per_second"}), 1000000);
  EXPECT_EQ(value_at(virt, {"ticks_per_second"}), 1000000);
}

}  // namespace
