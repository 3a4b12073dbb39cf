// The quit's own message, made fatal, comes back into the quit: the run ends once, with
// the fatal message's status, instead of recursing until the stack is gone. Built for
// both programs: kelvodbg's shutdown guards itself, kelvo's goes through the quit alone.
#include <gtest/gtest.h>

#include "framework/logio.h"
#include "framework/siminterface.h"

TEST(QuitOnce, AQuitWhoseMessageIsFatalEndsOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        create_siminterface();
        kv_interface_log->set_action(LOG_LEVEL_INFO, ACT_FATAL);
        kv_siminterface->quit_sim(0);
      },
      ::testing::ExitedWithCode(1), "Kelvo is exiting");
}
