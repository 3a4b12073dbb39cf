/*
 * Silences logging and creates the image targets' folder, registering its removal at exit.
 */
#include "fuzz_scratch.h"

#include <stdlib.h>

#include "images/hdimage.h"
#include "temp_dir.h"

void fuzz_quiet_logs() {
  for (int level = 0; level < N_LOGLEV; level++) {
    default_log_actions[level] = ACT_IGNORE;
    hdimage_log()->set_action(level, ACT_IGNORE);
  }
}

namespace {
std::string g_private_dir;
}

std::string fuzz_private_dir(const char* tag) {
  g_private_dir = kv_test::make_temp_dir(std::string("fuzz-") + tag);
  if (g_private_dir.empty()) abort();
  // atexit takes a plain function pointer, so the lambda captures nothing and reads the global.
  atexit([] { kv_test::remove_tree(g_private_dir); });
  return g_private_dir;
}
