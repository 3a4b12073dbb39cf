// The 8254 programmable interval timer chip: three 16-bit down-counters with their GATE
// inputs and OUT outputs, the six counting modes, binary and BCD counting, count and
// status latches and the read-back command.
//
// The chip knows nothing about time. Its owner says how many input-clock cycles have
// passed (`clock_all`) and asks how many cycles remain until the next output change
// (`get_next_event_time`); changes of a counter's OUT line reach the owner through a
// listener. Runs of cycles in which nothing observable happens are crossed in one
// subtraction, so the cost follows the number of output changes, not of cycles.
#pragma once

#include "framework/build_options.h"
#include "framework/logio.h"
#include "framework/types.h"

class kv_list_c;

// Called with the new level whenever a counter's OUT changes.
typedef void (*pit_out_listener_t)(bool level);

// Which byte of a count the next read or write handles.
enum {
  LSB = 0,       // low byte only
  MSB = 1,       // high byte only
  LSB_mult = 2,  // two-byte access, low byte next
  MSB_mult = 3   // two-byte access, high byte next
};

// One counter. Flags are u32 so the saved state can shadow them directly.
struct pit_counter_t {
  u32 GATE;
  u32 OUTpin;
  u32 count;     // the counting element as the guest reads it (binary or 4 BCD digits)
  u16 outlatch;  // latched count
  u16 inlatch;   // count register: the next initial count
  u8 status_latch;
  u8 rw_mode;  // 1 low byte, 2 high byte, 3 low then high
  u8 mode;     // 0-5; 6 and 7 are kept as written
  u32 bcd_mode;
  u32 null_count;  // a count was written and not yet loaded
  u32 count_LSB_latched;
  u32 count_MSB_latched;
  u32 status_latched;
  u32 count_binary;  // the counting element as a plain number
  u32 triggerGATE;   // a GATE rising edge not yet consumed by a clock cycle
  u8 write_state;
  u8 read_state;
  u32 count_written;
  u32 first_pass;        // modes 2, 3: reload pending; modes 4, 5: counting towards the strobe
  u32 state_bit_1;       // mode 3: the initial count is odd
  u32 state_bit_2;       // mode 3: a half period ended, reload next
  u32 next_change_time;  // cycles until the next change needing a single step; 0 = none
  // The half-loaded warning was logged for the current low byte: a guest that leaves a
  // count half written gets it once, not at every reload (not part of the saved state).
  u8 half_load_reported;
  pit_out_listener_t out_listener;
  // Two equal states count on identically.
  bool operator==(const pit_counter_t&) const = default;
};

class pit82c54 {
 public:
  pit82c54();
  pit82c54(const pit82c54&) = delete;
  pit82c54& operator=(const pit82c54&) = delete;

  void init();
  void reset(unsigned type) {}

  void write(u8 address, u8 data);
  u8 read(u8 address);

  void set_GATE(u8 cnum, bool level);
  bool read_OUT(u8 cnum);
  bool read_GATE(u8 cnum);

  void clock_all(u32 cycles);
  void clock_counter(u8 cnum);
  void clock_counter_cycles(u8 cnum, u32 cycles);

  u32 get_next_event_time() const;
  u16 initial_count(u8 cnum) const { return counter[cnum].inlatch; }
  void set_out_listener(u8 cnum, pit_out_listener_t listener) { counter[cnum].out_listener = listener; }

  void register_state(kv_list_c* parent);
#if KV_DEBUGGER
  void print_cnum(u8 cnum);
#endif

  // Read-only views for tests and the owner's info display.
  const pit_counter_t& counter_state(u8 cnum) const { return counter[cnum]; }
  u8 last_control_word() const { return controlword; }
  logfunctions* log_module() { return &log; }

 private:
  enum { REPORTED_LATCH_DURING_HALF_READ = 1u << 0 };

  void set_OUT(pit_counter_t& c, bool level);
  void set_count(pit_counter_t& c, u32 data);
  void load_count(pit_counter_t& c);
  void set_binary_to_count(pit_counter_t& c);
  void wrap_to_max(pit_counter_t& c);
  void decrement(pit_counter_t& c);
  void decrement_multiple(pit_counter_t& c, u64 n);
  void latch_counter(pit_counter_t& c);
  void warn_half_loaded(pit_counter_t& c);
  void step_counter_cycles(u8 cnum, u64 cycles);
  u64 skip_whole_periods(u8 cnum, u64 cycles);

  logfunctions log;
  pit_counter_t counter[3];
  u8 controlword;
  u32 seen_problems;
};
