#include "fuzz_scratch.h"

#include <stdlib.h>

#include <filesystem>

#include "images/hdimage.h"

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
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kv-fuzz-" + tag + "-XXXXXX";
  if (!mkdtemp(pattern.data())) abort();
  g_private_dir = pattern;
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_private_dir, ec);
  });
  return pattern;
}
