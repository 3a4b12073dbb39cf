// The bound on repeated log lines.
//
// A guest can make one message site report at the rate of its own loop: a #GP handler
// that returns to the faulting access, REP INSW from an idle drive, a device polled in
// a tight loop. Written out, each repetition is a line of the log file, and such a guest
// fills the host's disk. Every site (the module and the format it logs with; for a
// format with a "%s" argument also the shape of the text, so that messages passed
// through one generic format stay apart) may write `kBurst` lines per second of guest
// time. Past that the site floods: its lines are counted, and one line a second says
// how many there were. A site leaves the flood after a second in which it stayed within
// its burst, so a message that merely comes back now and then is always written.
//
// The bound follows guest time: before the machine's clock runs (configuration, start-
// up) the caller asks nothing, and a configuration with many faulty lines is reported
// whole. Only the simulation thread logs: the table has no lock.
#pragma once

#include "framework/types.h"

class logfunctions;

class log_repeat_limiter {
 public:
  static constexpr u32 kBurst = 10;
  static constexpr u64 kPeriodUsec = 1000000;
  static constexpr unsigned kSlots = 1024;
  static constexpr unsigned kProbe = 8;
  static constexpr unsigned kTextMax = 120;

  // Where the counts go: one line at the site's level, with its tag, saying how many
  // lines were held back and which message they repeat.
  using report_fn = void (*)(void* ctx, int level, const char* tag, u64 count, const char* text);
  log_repeat_limiter(report_fn report, void* ctx) : report_(report), ctx_(ctx) {}

  // Whether one message of the site (module, format, shape) at guest time `now` is
  // written. A count that a new second closes is reported first.
  bool admit(const logfunctions* module, const char* fmt, u64 shape, int level, const char* tag, u64 now);
  // The text of the line that `admit` let through, kept for the site's later count.
  void remember_text(const logfunctions* module, const char* fmt, u64 shape, const char* text);
  // Reports every count still held (at the end of the log) and clears them.
  void drain();

  // The key part for a format with a "%s" argument: a hash of the text in which every
  // word that holds a digit counts as one placeholder. 0 for other formats.
  static bool format_has_string(const char* fmt);
  static u64 text_shape(const char* text);

 private:
  struct site_t {
    bool used = false;
    bool flooding = false;
    const logfunctions* module = nullptr;
    const char* fmt = nullptr;
    u64 shape = 0;
    u64 window_start = 0;
    u32 hits = 0;  // in the current window
    u64 suppressed = 0;
    int level = 0;
    char tag[8] = {};
    char text[kTextMax + 1] = {};
  };
  site_t* find(const logfunctions* module, const char* fmt, u64 shape);
  site_t* claim(const logfunctions* module, const char* fmt, u64 shape);
  void report(site_t& s);

  report_fn report_;
  void* ctx_;
  site_t sites_[kSlots];
};
