// The error exit of the plain build, which shuts the simulation down before it prints.
#include <gtest/gtest.h>

#include "framework/logio.h"
#include "framework/machine_links.h"
#include "framework/siminterface.h"

namespace {

logfunctions* doomed = nullptr;

// The shutdown deletes the devices, and with them their log modules: the module whose
// message ends the run is gone before the message is printed.
int delete_the_module() {
  delete doomed;
  doomed = nullptr;
  // What the freed memory holds next (another allocation of the same size).
  for (int i = 0; i < 16; i++) new char[8]{'#', '#', '#', '#', '#', '#', '#', 0};
  return 0;
}

using FatalExitDeathTest = ::testing::Test;

TEST_F(FatalExitDeathTest, MessageOfADeviceOutlivesTheShutdownThatDeletesIt) {
  EXPECT_EXIT(
      {
        create_siminterface();
        doomed = new logfunctions();
        doomed->set_log_name_and_tag("floppy", "FLOPP");
        doomed->set_action(LOG_LEVEL_PANIC, ACT_FATAL);
        kv_machine_links.shutdown_simulation = delete_the_module;
        doomed->log_panic("read data: sector size %d not supported", 1024);
      },
      ::testing::ExitedWithCode(1),
      "Kelvo is exiting with the following message:\n"
      "\\[FLOPP\\] read data: sector size 1024 not supported\n");
}

}  // namespace
