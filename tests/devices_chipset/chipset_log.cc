#include "chipset_log.h"

#include <cstdio>

#include "framework/logio.h"

static FILE* log_file = nullptr;
static long log_read_pos = 0;

static void set_actions(int debug_action) {
  int actions[N_LOGLEV] = {debug_action, ACT_REPORT, ACT_REPORT, ACT_REPORT};
  for (int level = 0; level < N_LOGLEV; level++) {
    default_log_actions[level] = actions[level];
    kv_log_sink()->set_action_for_all(level, actions[level]);
  }
}

void ChipsetTest::SetUpTestSuite() {
  if (!log_file) {
    log_file = tmpfile();
    ASSERT_NE(log_file, nullptr);
    kv_log_sink()->attach_log_stream(log_file);
  }
  set_actions(ACT_IGNORE);
}

void ChipsetTest::SetUp() {
  set_actions(ACT_IGNORE);
  take_log();
}

void ChipsetTest::log_debug_too(bool on) { set_actions(on ? ACT_REPORT : ACT_IGNORE); }

std::string ChipsetTest::take_log() {
  std::string out;
  if (!log_file) return out;
  fflush(log_file);
  fseek(log_file, log_read_pos, SEEK_SET);
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), log_file)) > 0) out.append(buf, n);
  log_read_pos = ftell(log_file);
  fseek(log_file, 0, SEEK_END);
  return out;
}
