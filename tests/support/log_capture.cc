/*
 * Sends the log to one temporary file and reads it back through the same stream, with a saved
 * offset separating text already returned from new text.
 */
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "framework/logio.h"

namespace kv_test {

static FILE* log_file = nullptr;
static long log_read_pos = 0;

void capture_log() {
  if (log_file) return;
  log_file = tmpfile();
  ASSERT_NE(log_file, nullptr);
  kv_log_sink()->attach_log_stream(log_file);
}

std::string take_log() {
  std::string out;
  if (!log_file) return out;
  fflush(log_file);
  fseek(log_file, log_read_pos, SEEK_SET);
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), log_file)) > 0) out.append(buf, n);
  log_read_pos = ftell(log_file);
  // The sink writes through this same stream, so its position must be back at the end before the
  // next log line.
  fseek(log_file, 0, SEEK_END);
  return out;
}

void set_log_actions(int debug_action) {
  int actions[N_LOGLEV] = {debug_action, ACT_REPORT, ACT_REPORT, ACT_REPORT};
  for (int level = 0; level < N_LOGLEV; level++) {
    default_log_actions[level] = actions[level];
    kv_log_sink()->set_action_for_all(level, actions[level]);
  }
}

}  // namespace kv_test
