// Log text captured for tests: the sink writes to a temporary file, every module reports
// its info, error and panic lines without asking (a panic becomes a line to look at), and
// debug lines stay off unless a test turns them on.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "framework/logio.h"

class LogCapture {
 public:
  static void set_debug(bool on) {
    int actions[N_LOGLEV] = {on ? ACT_REPORT : ACT_IGNORE, ACT_REPORT, ACT_REPORT, ACT_REPORT};
    for (int level = 0; level < N_LOGLEV; level++) {
      default_log_actions[level] = actions[level];
      kv_log_sink()->set_action_for_all(level, actions[level]);
    }
  }
  // Starts a fresh capture: what was logged before is dropped.
  static void start(bool debug = false) {
    if (!file()) {
      file() = tmpfile();
      kv_log_sink()->attach_log_stream(file());
    }
    set_debug(debug);
    take();
  }
  // The text logged since the last call.
  static std::string take() {
    std::string out;
    FILE* f = file();
    if (!f) return out;
    fflush(f);
    fseek(f, pos(), SEEK_SET);
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    pos() = ftell(f);
    fseek(f, 0, SEEK_END);
    return out;
  }

 private:
  static FILE*& file() {
    static FILE* f = nullptr;
    return f;
  }
  static long& pos() {
    static long p = 0;
    return p;
  }
};

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}
