#include "param_log_capture.h"

#include <cstdio>

#include "framework/logio.h"
#include "framework/siminterface.h"

static FILE* log_file = nullptr;
static long log_read_pos = 0;

void ParamTest::SetUpTestSuite() {
  create_siminterface();
  if (!log_file) {
    log_file = tmpfile();
    ASSERT_NE(log_file, nullptr);
    kv_log_sink()->attach_log_stream(log_file);
  }
  for (int level = 0; level < N_LOGLEV; level++)
    kv_interface_log->set_action(level, ACT_REPORT);
}

std::string ParamTest::take_log() {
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
