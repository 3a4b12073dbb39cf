/*
 * Keeps a fixed table of message sites keyed by module, format address and text shape, and decides
 * line by line what may be written. `admit` finds or claims the site's entry, rolls its window and
 * counts the hit; `remember_text` looks the same entry up again, so it has to follow `admit` with
 * the same key. Held-back lines survive only as a count, which goes to the report callback when a
 * later window opens, when the entry is taken over, or on `drain`.
 */
#include "framework/logio_repeats.h"

#include <cstring>

namespace {

u64 mix(u64 h, u64 v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

unsigned slot_of(const logfunctions* module, const char* fmt, u64 shape) {
  u64 h = mix(mix(mix(0, u64(reinterpret_cast<uintptr_t>(module))), u64(reinterpret_cast<uintptr_t>(fmt))),
              shape);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return unsigned(h % log_repeat_limiter::kSlots);
}

bool is_word_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// "%-8s" answers true: the scan passes '-' and '8' and lands on 's'. "%%s" answers false, because
// "%%" is consumed as a pair.
bool log_repeat_limiter::format_has_string(const char* fmt) {
  for (const char* p = fmt; *p; p++) {
    if (*p != '%') continue;
    p++;
    if (*p == '%') continue;
    // Flags, width, precision and length come before the conversion letter.
    while (*p && strchr("-+ #0123456789.*hlLqjzt", *p)) p++;
    if (*p == 's') return true;
    // Without this stop, the loop's own p++ would step past the terminator of a format that ends
    // inside a conversion.
    if (!*p) break;
  }
  return false;
}

// "irq 14 at 0x1f0" and "irq 15 at 0x3f6" both hash as "irq # at #" and so share one site.
u64 log_repeat_limiter::text_shape(const char* text) {
  u64 h = 1469598103934665603ull;
  const char* p = text;
  while (*p) {
    if (!is_word_char(*p)) {
      h = (h ^ u8(*p++)) * 1099511628211ull;
      continue;
    }
    const char* start = p;
    bool digit = false;
    for (; is_word_char(*p); p++)
      if (*p >= '0' && *p <= '9') digit = true;
    if (digit) {
      h = (h ^ u8('#')) * 1099511628211ull;
    } else {
      for (const char* q = start; q < p; q++) h = (h ^ u8(*q)) * 1099511628211ull;
    }
  }
  return h | 1;  // never 0, the value of formats without a string
}

log_repeat_limiter::site_t* log_repeat_limiter::find(const logfunctions* module, const char* fmt, u64 shape) {
  const unsigned home = slot_of(module, fmt, shape);
  for (unsigned i = 0; i < kProbe; i++) {
    site_t& s = sites_[(home + i) % kSlots];
    if (s.used && s.module == module && s.fmt == fmt && s.shape == shape) return &s;
  }
  return nullptr;
}

// A free entry near the site's home, else the one of them whose window began longest
// ago; a count it still holds is reported before it changes hands.
log_repeat_limiter::site_t* log_repeat_limiter::claim(const logfunctions* module, const char* fmt,
                                                      u64 shape) {
  const unsigned home = slot_of(module, fmt, shape);
  site_t* victim = nullptr;
  for (unsigned i = 0; i < kProbe; i++) {
    site_t& s = sites_[(home + i) % kSlots];
    if (!s.used) {
      victim = &s;
      break;
    }
    if (!victim || s.window_start < victim->window_start) victim = &s;
  }
  if (victim->used && victim->suppressed) report(*victim);
  *victim = site_t();
  victim->used = true;
  victim->module = module;
  victim->fmt = fmt;
  victim->shape = shape;
  return victim;
}

void log_repeat_limiter::report(site_t& s) {
  report_(ctx_, s.level, s.tag, s.suppressed, s.text);
  s.suppressed = 0;
}

// With 25 calls in one window, 10 are written and 15 counted. The first call of the next window
// reports the 15 and is itself held back, since 25 hits leave `flooding` set.
bool log_repeat_limiter::admit(const logfunctions* module, const char* fmt, u64 shape, int level,
                               const char* tag, u64 now) {
  site_t* s = find(module, fmt, shape);
  if (!s) {
    s = claim(module, fmt, shape);
    s->window_start = now;
    s->level = level;
    // `claim` has zeroed the entry, so copying at most 7 characters leaves the tag terminated.
    if (tag) strncpy(s->tag, tag, sizeof(s->tag) - 1);
  }
  // A clock that went back (a restored state, a new start) opens a new window as well.
  if (now - s->window_start >= kPeriodUsec || now < s->window_start) {
    if (s->suppressed) report(*s);
    // A second within the burst ends the flood.
    if (s->hits <= kBurst) s->flooding = false;
    s->window_start = now;
    s->hits = 0;
  }
  // The counter stops at its maximum; wrapping to 0 would make a flood look like a quiet window.
  if (s->hits < ~0u) s->hits++;
  if (!s->flooding && s->hits <= kBurst) return true;
  s->flooding = true;
  s->suppressed++;
  return false;
}

void log_repeat_limiter::remember_text(const logfunctions* module, const char* fmt, u64 shape,
                                       const char* text) {
  site_t* s = find(module, fmt, shape);
  if (!s) return;
  strncpy(s->text, text, kTextMax);
  s->text[kTextMax] = 0;
}

// Only the counts are cleared: entries keep their window and flood state.
void log_repeat_limiter::drain() {
  for (site_t& s : sites_)
    if (s.used && s.suppressed) report(s);
}
