// The 8254 counter chip. See pit8254.h for how its owner drives it.
#include "devices/chipset/pit8254.h"

#include <cstdio>

#include "devices/bus/device_model.h"
#include "framework/param.h"

#if KV_DEBUGGER
#include "framework/debug_hooks.h"
#endif

// Reads four packed decimal digits, so 0x1234 becomes 1234. Digits above 9 are not rejected:
// 0x000F gives 15.
static u32 decode_bcd(u32 value) {
  return 1000 * ((value >> 12) & 0xF) + 100 * ((value >> 8) & 0xF) + 10 * ((value >> 4) & 0xF) +
         (value & 0xF);
}

// The reverse packing keeps four digits, so 10000 becomes 0.
static u32 encode_bcd(u32 value) {
  return (((value / 1000) % 10) << 12) | (((value / 100) % 10) << 8) | (((value / 10) % 10) << 4) |
         (value % 10);
}

pit82c54::pit82c54() : controlword(0), seen_problems(0) {
  // init() leaves the three latches untouched, so they get their first value here.
  for (pit_counter_t& c : counter) {
    c = pit_counter_t{};
  }
  init();
}

// Leaves each counter in an idle mode 4 with OUT high and no strobe due. It also detaches the OUT
// listeners, so the owner has to set its listener after this call.
void pit82c54::init() {
  log.set_log_name_and_tag("pit82c54", "PIT81");
  for (pit_counter_t& c : counter) {
    c.GATE = 1;
    c.OUTpin = 1;
    c.count = 0;
    c.count_binary = 0;
    c.mode = 4;
    c.rw_mode = 1;
    c.read_state = LSB;
    c.write_state = LSB;
    c.count_written = 1;
    c.bcd_mode = 0;
    c.null_count = 0;
    c.count_LSB_latched = 0;
    c.count_MSB_latched = 0;
    c.status_latched = 0;
    c.triggerGATE = 0;
    c.first_pass = 0;
    c.state_bit_1 = 0;
    c.state_bit_2 = 0;
    // next_change_time is the number of input cycles up to and including the next one that
    // clock_counter() must handle itself; 0 means nothing is pending.
    c.next_change_time = 0;
    c.out_listener = nullptr;
    // outlatch, inlatch and status_latch keep what they held.
  }
  seen_problems = 0;
}

// ---------------------------------------------------------------------------------
// Counting element arithmetic

void pit82c54::set_OUT(pit_counter_t& c, bool level) {
  // Listeners hear edges only. OUTpin is already updated when the call is made.
  if ((c.OUTpin != 0) == level) return;
  c.OUTpin = level ? 1 : 0;
  if (c.out_listener) c.out_listener(level);
}

// Each count is held twice: count in the form the guest reads, packed BCD or binary, and
// count_binary as the plain number for arithmetic. Every change must keep the two in step.
void pit82c54::set_binary_to_count(pit_counter_t& c) {
  c.count = c.bcd_mode ? encode_bcd(c.count_binary) : c.count_binary;
}

// A count of 0 stays 0 here and acts as the longest one: the first decrement wraps to 0xFFFF,
// giving 65536 cycles in binary.
void pit82c54::set_count(pit_counter_t& c, u32 data) {
  c.count = data & 0xFFFF;
  c.count_binary = c.bcd_mode ? decode_bcd(c.count) : c.count;
}

// Loading always ends the null count.
void pit82c54::load_count(pit_counter_t& c) {
  set_count(c, c.inlatch);
  c.null_count = 0;
}

void pit82c54::wrap_to_max(pit_counter_t& c) {
  if (c.bcd_mode) {
    c.count = 0x9999;
    c.count_binary = 9999;
  } else {
    c.count = 0xFFFF;
    c.count_binary = 0xFFFF;
  }
}

void pit82c54::decrement(pit_counter_t& c) {
  if (c.count == 0) {
    wrap_to_max(c);
  } else {
    c.count_binary--;
    set_binary_to_count(c);
  }
}

// Equivalent to n single decrements: wrapping is done once, then whole turns of the
// counter are dropped by a remainder, so a long run costs no loop.
void pit82c54::decrement_multiple(pit_counter_t& c, u64 n) {
  // From 5 with n = 8 in binary, six decrements reach 0xFFFF, and the two left give 0xFFFD.
  if (c.count_binary < n) {
    n -= u64(c.count_binary) + 1;
    wrap_to_max(c);
    // The counter stands at its maximum here, so count_binary + 1 is the length of a full turn:
    // 65536, or 10000 in BCD.
    n %= u64(c.count_binary) + 1;
  }
  c.count_binary -= static_cast<u32>(n);
  set_binary_to_count(c);
}

void pit82c54::warn_half_loaded(pit_counter_t& c) {
  // MSB_mult means the low byte of a two-byte count has arrived and the high byte has not. write()
  // clears the flag with each new low byte, so each half load is reported once at most.
  if (c.write_state == MSB_mult && !c.half_load_reported) {
    KV_DLOG_ERROR("Undefined behavior when loading a half loaded count.");
    c.half_load_reported = 1;
  }
}

// ---------------------------------------------------------------------------------
// Guest access

void pit82c54::latch_counter(pit_counter_t& c) {
  // A latched count holds until it has been read; latching again before that changes nothing.
  if (c.count_LSB_latched || c.count_MSB_latched) return;
  switch (c.read_state) {
    case LSB: c.count_LSB_latched = 1; break;
    case MSB: c.count_MSB_latched = 1; break;
    case LSB_mult:
      c.count_LSB_latched = 1;
      c.count_MSB_latched = 1;
      break;
    case MSB_mult:
      if (!(seen_problems & REPORTED_LATCH_DURING_HALF_READ)) {
        seen_problems |= REPORTED_LATCH_DURING_HALF_READ;
        KV_DLOG_ERROR("Unknown behavior when latching during 2-part read.");
        KV_DLOG_ERROR("  This message will not be repeated.");
      }
      KV_DLOG_DEBUG("Setting read_state to LSB_mult");
      // The pending high byte is given up, and the next read starts with the low byte of the newly
      // latched count.
      c.read_state = LSB_mult;
      c.count_LSB_latched = 1;
      c.count_MSB_latched = 1;
      break;
    default: KV_DLOG_ERROR("Unknown read mode found during latch command."); return;
  }
  // The copy is taken from count, so a BCD counter is read back as packed digits.
  c.outlatch = static_cast<u16>(c.count);
}

void pit82c54::write(u8 address, u8 data) {
  if (address == 3) {
    KV_DLOG_DEBUG("Control Word Write.");
    controlword = data;
    // The fields are the counter, the byte access, the mode and the BCD flag. 0x36 splits into
    // counter 0, low then high byte, mode 3, binary.
    u8 sc = (data >> 6) & 3;
    u8 rw = (data >> 4) & 3;
    u8 m = (data >> 1) & 7;
    u8 bcd = data & 1;
    if (sc == 3) {
      KV_DLOG_DEBUG("READ_BACK command.");
      for (int i = 0; i < 3; i++) {
        // Bits 1 to 3 select counters 0 to 2, and one command may name several.
        if (!(data & (2 << i))) continue;
        pit_counter_t& c = counter[i];
        // Bits 5 and 4 ask for count and status when they are 0, so 0xC2 latches both for counter
        // 0. read() then hands out the status first.
        if (!(data & 0x20) && !c.count_LSB_latched && !c.count_MSB_latched) latch_counter(c);
        if (!(data & 0x10) && !c.status_latched) {
          c.status_latched = 1;
          c.status_latch =
              static_cast<u8>((c.OUTpin ? 0x80 : 0) | (c.null_count ? 0x40 : 0) | ((c.rw_mode & 3) << 4) |
                              ((c.mode & 7) << 1) | (c.bcd_mode ? 1 : 0));
        }
      }
      return;
    }
    pit_counter_t& c = counter[sc];
    // An access field of 0 is not a way to program the counter: it latches the count and leaves
    // mode and counting as they are.
    if (rw == 0) {
      KV_DLOG_DEBUG("Counter Latch command.  SC=%d", sc);
      latch_counter(c);
      return;
    }
    KV_DLOG_DEBUG("Counter Program command.  SC=%d, RW=%d, M=%d, BCD=%d", sc, rw, m, bcd);
    c.null_count = 1;
    c.count_LSB_latched = 0;
    c.count_MSB_latched = 0;
    c.status_latched = 0;
    c.inlatch = 0;
    // Until a count arrives the counter stands still: clock_counter() and step_counter_cycles()
    // both test this flag.
    c.count_written = 0;
    // The meaning depends on the mode: in modes 2 and 3 the next step must load the count first,
    // in modes 4 and 5 a strobe is still due.
    c.first_pass = 1;
    c.rw_mode = rw;
    c.mode = m;
    c.bcd_mode = bcd;
    if (rw == 2) {
      KV_DLOG_DEBUG("Setting read_state to MSB");
      c.read_state = c.write_state = MSB;
    } else if (rw == 3) {
      KV_DLOG_DEBUG("Setting read_state to LSB_mult");
      c.read_state = c.write_state = LSB_mult;
    } else {
      KV_DLOG_DEBUG("Setting read_state to LSB");
      c.read_state = c.write_state = LSB;
    }
    // OUT starts low in mode 0 and high in the others. A listener is called at once if this
    // changes the pin.
    set_OUT(c, m != 0);
    c.next_change_time = 0;
    return;
  }
  if (address > 3) {
    KV_DLOG_ERROR("Counter address incorrect in data write.");
    return;
  }

  pit_counter_t& c = counter[address];
  KV_DLOG_DEBUG("Write Initial Count: counter=%d, count=%d", address, data);
  // In the single-byte forms the other byte becomes zero: 0x12 gives 0x0012 for LSB and 0x1200 for
  // MSB. In the two-byte form 0x34 then 0x12 gives 0x1234.
  switch (c.write_state) {
    case LSB:
      c.inlatch = data;
      c.count_written = 1;
      break;
    case MSB:
      c.inlatch = static_cast<u16>(data << 8);
      c.count_written = 1;
      break;
    case LSB_mult:
      c.inlatch = data;
      c.write_state = MSB_mult;
      c.half_load_reported = 0;
      break;
    case MSB_mult:
      c.write_state = LSB_mult;
      c.inlatch = static_cast<u16>(c.inlatch | (data << 8));
      c.count_written = 1;
      break;
    default: KV_DLOG_ERROR("write counter in invalid write state."); break;
  }
  // count_written may still be set from an earlier count, so the second test is what keeps half of
  // a new one from being taken.
  if (c.count_written && c.write_state != MSB_mult) {
    c.null_count = 1;
    set_count(c, c.inlatch);
  }
  switch (c.mode) {
    case 0:
      // The first byte of a two-byte count halts mode 0, which does not decrement while
      // write_state is MSB_mult.
      if (c.write_state == MSB_mult) set_OUT(c, false);
      // One cycle ahead is the step in which clock_counter() loads the count.
      c.next_change_time = 1;
      break;
    case 1:
    case 5:
      // These modes start on GATE's rising edge, so a written count schedules a step only if such
      // an edge is already waiting.
      if (c.triggerGATE) c.next_change_time = 1;
      break;
    default:  // 2, 3, 4, 6, 7
      c.next_change_time = 1;
      break;
  }
}

u8 pit82c54::read(u8 address) {
  if (address == 3) {
    KV_DLOG_DEBUG("PIT Read: Control Word Register.");
    KV_DLOG_ERROR("Read from control word register not defined.");
    return 0;
  }
  if (address > 3) {
    KV_DLOG_ERROR("Counter address incorrect in data read.");
    return 0;
  }
  KV_DLOG_DEBUG("PIT Read: Counter %d.", address);
  pit_counter_t& c = counter[address];
  if (c.status_latched) {
    if (c.count_MSB_latched && c.read_state == MSB_mult) {
      KV_DLOG_ERROR("Undefined output when status latched and count half read.");
      return 0;
    }
    c.status_latched = 0;
    return c.status_latch;
  }
  // A latched 0x1234 in the two-byte form gives 0x34 first and moves read_state on, so the next
  // read takes 0x12 from the same latch.
  if (c.count_LSB_latched) {
    if (c.read_state == LSB_mult) {
      KV_DLOG_DEBUG("Setting read_state to MSB_mult");
      c.read_state = MSB_mult;
    }
    c.count_LSB_latched = 0;
    return c.outlatch & 0xFF;
  }
  if (c.count_MSB_latched) {
    if (c.read_state == MSB_mult) {
      KV_DLOG_DEBUG("Setting read_state to LSB_mult");
      c.read_state = LSB_mult;
    }
    c.count_MSB_latched = 0;
    return (c.outlatch >> 8) & 0xFF;
  }
  // Nothing is latched, so the running count is read. The two bytes of a pair then come from
  // different moments, which a latch command avoids.
  if (c.read_state == MSB || c.read_state == MSB_mult) {
    if (c.read_state == MSB_mult) {
      KV_DLOG_DEBUG("Setting read_state to LSB_mult");
      c.read_state = LSB_mult;
    }
    return (c.count >> 8) & 0xFF;
  }
  if (c.read_state == LSB_mult) {
    KV_DLOG_DEBUG("Setting read_state to MSB_mult");
    c.read_state = MSB_mult;
  }
  return c.count & 0xFF;
}

void pit82c54::set_GATE(u8 cnum, bool level) {
  if (cnum > 2) {
    KV_DLOG_ERROR("Counter number incorrect in 82C54 set_GATE");
    return;
  }
  pit_counter_t& c = counter[cnum];
  // Only a change of level has an effect; writing the same level again must not retrigger a
  // counter.
  if ((c.GATE != 0) == level) return;
  KV_DLOG_DEBUG("Changing GATE %d to: %d", cnum, level ? 1 : 0);
  c.GATE = level ? 1 : 0;
  // The rising edge is remembered until the next clock_counter() step, which acts on it and clears
  // it.
  if (level) c.triggerGATE = 1;
  u32 n16 = (c.count_binary & 0xFFFF) ? (c.count_binary & 0xFFFF) : 1;
  switch (c.mode) {
    case 0:
      // With GATE low, counting is suspended, and the one step still worth taking is the load of a
      // waiting count.
      if (!level || !c.count_written) {
        c.next_change_time = c.null_count ? 1 : 0;
      } else if (c.null_count) {
        c.next_change_time = 1;
      } else if (c.OUTpin || c.write_state == MSB_mult) {
        // OUT has already risen, or a count is half written, so no change lies ahead.
        c.next_change_time = 0;
      } else {
        // Counting resumes where it stopped: with 40 left, OUT rises 40 cycles from now.
        c.next_change_time = n16;
      }
      break;
    case 1:
    case 5:
      if (level && c.count_written) c.next_change_time = 1;
      break;
    case 2:
      if (!level) {
        // A falling GATE forces OUT high at once, without waiting for a clock. The rising edge
        // then reloads the counter on the next cycle.
        set_OUT(c, true);
        c.next_change_time = 0;
      } else {
        c.next_change_time = c.count_written ? 1 : 0;
      }
      break;
    case 3:
      if (!level) {
        set_OUT(c, true);
        // Without this flag the reload after GATE rises would see OUT high and toggle it low,
        // instead of starting with the high half.
        c.first_pass = 1;
        c.next_change_time = 0;
      } else {
        c.next_change_time = c.count_written ? 1 : 0;
      }
      break;
    case 4:
      // OUT low means the strobe is being given. It must end after one cycle whatever GATE does,
      // hence the 1 in the other branch.
      if (c.OUTpin && !c.null_count) {
        if (!level || !c.count_written || !c.first_pass)
          c.next_change_time = 0;
        else
          c.next_change_time = n16;
      } else {
        c.next_change_time = 1;
      }
      break;
    default:  // modes 6 and 7 do nothing more
      break;
  }
}

bool pit82c54::read_OUT(u8 cnum) {
  if (cnum > 2) {
    KV_DLOG_ERROR("Counter number incorrect in 82C54 read_OUT");
    return false;
  }
  return counter[cnum].OUTpin != 0;
}

bool pit82c54::read_GATE(u8 cnum) {
  if (cnum > 2) {
    KV_DLOG_ERROR("Counter number incorrect in 82C54 read_GATE");
    return false;
  }
  return counter[cnum].GATE != 0;
}

// ---------------------------------------------------------------------------------
// Clocking

void pit82c54::clock_counter(u8 cnum) {
  // Performs a single input cycle and works out when the next such step is due.
  // step_counter_cycles() covers the cycles between with plain subtraction.
  if (cnum > 2) {
    KV_DLOG_ERROR("Counter number too high in clock");
    return;
  }
  pit_counter_t& c = counter[cnum];
  if (c.mode > 5) {
    KV_DLOG_ERROR("Mode not implemented.");
    c.next_change_time = 0;
    c.triggerGATE = 0;
    return;
  }
  if (!c.count_written) {
    c.next_change_time = 0;
    c.triggerGATE = 0;
    return;
  }
  u32 next = 0;
  // A count of 0 still needs a step on the next cycle, where it wraps; a plain 0 would mean that
  // nothing is pending.
  auto at_least_1 = [](u32 v) { return v ? v : 1u; };
  switch (c.mode) {
    case 0:  // interrupt on terminal count
      if (c.null_count) {
        // Loading uses up a cycle of its own, so with GATE high a count of 3 raises OUT on the
        // fourth cycle after the write.
        load_count(c);
        next = c.GATE ? at_least_1(c.count_binary) : 0;
      } else if (c.GATE && c.write_state != MSB_mult) {
        decrement(c);
        // Once OUT is high the counter runs on and wraps, but no further change is pending.
        if (!c.OUTpin) {
          next = c.count_binary & 0xFFFF;
          if (c.count == 0) set_OUT(c, true);
        }
      }
      break;
    case 1:  // retriggerable one-shot
      // A new edge reloads even while OUT is low, which lengthens the pulse. OUT stays low for as
      // many cycles as the count says.
      if (c.triggerGATE) {
        load_count(c);
        next = at_least_1(c.count_binary);
        set_OUT(c, false);
        warn_half_loaded(c);
      } else {
        decrement(c);
        if (!c.OUTpin) {
          next = at_least_1(c.count_binary & 0xFFFF);
          if (c.count == 0) set_OUT(c, true);
        }
      }
      break;
    case 2:  // rate generator
      if (c.triggerGATE || c.first_pass) {
        load_count(c);
        // OUT falls when the count reaches 1. With a count of 4 that is 3 cycles after the load,
        // and one cycle later the reload raises it again: a period of 4.
        next = (c.count_binary - 1) & 0xFFFF;
        if (c.inlatch == 1) KV_DLOG_ERROR("ERROR: count of 1 is invalid in pit mode 2.");
        set_OUT(c, true);
        warn_half_loaded(c);
        c.first_pass = 0;
      } else if (c.GATE) {
        if (c.count == 0) {
          wrap_to_max(c);
          next = c.bcd_mode ? 9998 : 0xFFFE;
        } else {
          u32 previous = c.count_binary;
          decrement(c);
          if (c.count == 1) {
            next = 1;
            set_OUT(c, false);
            // This makes the next cycle reload the counter and end the low pulse.
            c.first_pass = 1;
          } else {
            // The count is now previous - 1, and reaching 1 takes one cycle less than that: from
            // 10 it is now 9, with 8 cycles to go.
            next = (previous - 2) & 0xFFFF;
          }
        }
      }
      break;
    case 3:  // square wave
      // state_bit_2 says that the current half is over and the next cycle reloads. With a count of
      // 5 the high half takes 3 cycles and the low half 2; with 4, both take 2.
      if (!c.triggerGATE && !c.first_pass && !c.state_bit_2) {
        if (c.GATE) {
          if (c.count == 0) {
            wrap_to_max(c);
            decrement(c);
          } else {
            decrement(c);
            if (c.count == 0)
              wrap_to_max(c);
            else
              decrement(c);
          }
          // Only the high half of an odd count runs down to 0. The others end at 2, one cycle
          // earlier, as the reload takes up the last cycle.
          bool short_half = !c.OUTpin || !c.state_bit_1;
          u32 half = c.count_binary / 2;
          if (short_half) half -= 1;
          next = half & 0xFFFF;
          if (c.count == 0 || (c.count == 2 && short_half)) {
            c.state_bit_2 = 1;
            next = 1;
          }
        }
      } else if (c.GATE) {
        // The element moves by two, so it is loaded with an even number, and state_bit_1 keeps the
        // odd bit for the length of the high half.
        set_count(c, c.inlatch & 0xFFFE);
        c.state_bit_1 = c.inlatch & 1;
        // An odd count makes the high half one cycle longer than the low half. The
        // length belongs to the half that starts now: OUT goes high from low, and
        // stays high on the first half after a new count.
        bool starts_high = !c.OUTpin || c.first_pass;
        if (starts_high && c.state_bit_1) {
          next = (c.count_binary < 2) ? 1 : c.count_binary / 2;
        } else {
          next = (c.count_binary == 2 || c.count_binary == 3) ? 1 : ((c.count_binary / 2 - 1) & 0xFFFF);
        }
        c.null_count = 0;
        if (c.inlatch == 1) KV_DLOG_ERROR("Count of 1 is invalid in pit mode 3.");
        // OUT is changed only now because the length above depends on its old level. On a first
        // pass with OUT high it stays high; otherwise each reload toggles it.
        if (!c.OUTpin)
          set_OUT(c, true);
        else if (!c.first_pass)
          set_OUT(c, false);
        warn_half_loaded(c);
        c.state_bit_2 = 0;
        c.first_pass = 0;
      }
      break;
    case 4:    // software-triggered strobe: starts when a count is written, needs GATE
    case 5: {  // hardware-triggered strobe: starts at GATE's rising edge, ignores GATE
      bool hardware = c.mode == 5;
      // This ends a strobe given on the cycle before, so the low pulse lasts one cycle.
      set_OUT(c, true);
      if (hardware ? c.triggerGATE : c.null_count) {
        load_count(c);
        next = (hardware || c.GATE) ? at_least_1(c.count_binary) : 0;
        warn_half_loaded(c);
        c.first_pass = 1;
      } else if (hardware || c.GATE) {
        decrement(c);
        if (c.first_pass) {
          next = c.count_binary & 0xFFFF;
          if (c.count == 0) {
            set_OUT(c, false);  // OUT returns high on the next cycle
            next = 1;
            // The counter runs on through the wrap, and without clearing this it would strobe
            // again at each later zero.
            c.first_pass = 0;
          }
        }
      }
      break;
    }
  }
  c.next_change_time = next;
  // An edge serves for one step only; left set, it would reload the counter on the next step too.
  c.triggerGATE = 0;
}

void pit82c54::clock_counter_cycles(u8 cnum, u32 cycles) {
  if (cnum > 2) {
    KV_DLOG_ERROR("Counter number too high in clock");
    return;
  }
  step_counter_cycles(cnum, skip_whole_periods(cnum, cycles));
}

// Modes 2 and 3 with a steady count repeat their whole state every period, and
// stepping them costs one iteration per change: with a count of 2 or 3 that is one per
// input cycle, so catching up an idle hour would take the host minutes. The counter is
// stepped change by change until its state comes back exactly (within two of the
// longest periods); the whole periods after that are left out, as the state after them
// is the same. The last period is still stepped, so OUT makes the edges a listener
// looks for (all of them fall on the same instant of emulated time anyway). Returns
// the cycles left to step.
u64 pit82c54::skip_whole_periods(u8 cnum, u64 cycles) {
  pit_counter_t& c = counter[cnum];
  // The longest period belongs to a count of 0, which stands for a full turn.
  const u64 max_period = c.bcd_mode ? 10000 : 65536;
  if ((c.mode != 2 && c.mode != 3) || !c.count_written || cycles < 8 * max_period) return cycles;
  // A count just loaded (or a gate edge) is a state that does not come back: one
  // period's worth of changes settles the counter first.
  u64 used = 0;
  // The loop also ends when nothing is pending, for instance with GATE low.
  while (used < max_period && c.next_change_time) {
    const u64 piece = c.next_change_time;
    step_counter_cycles(cnum, piece);
    used += piece;
  }
  // The copy includes OUT, the flags and the pending time, so an equal state later means that
  // everything from there on repeats.
  const pit_counter_t start = c;
  u64 period = 0;
  while (period < 2 * max_period && c.next_change_time) {
    const u64 piece = c.next_change_time;
    step_counter_cycles(cnum, piece);
    period += piece;
    if (start == c) {
      const u64 left = cycles - used - period;
      // With a period of 100 and 1050 cycles left, nine periods are dropped and 150 cycles remain:
      // one whole period and the rest.
      return left - (left / period - 1) * period;
    }
  }
  // No repeat was found or the counter went idle, so all the remaining cycles are stepped.
  return cycles - used - period;
}

void pit82c54::step_counter_cycles(u8 cnum, u64 cycles) {
  pit_counter_t& c = counter[cnum];
  // Mode 3 moves the counting element by two per input cycle.
  const u64 step = (c.mode == 3) ? 2 : 1;
  u64 n = cycles;
  while (n > 0) {
    u32 pending = c.next_change_time;
    // No change lies ahead, so the whole span is taken in one subtraction, provided that the mode
    // is counting at all under its GATE and load conditions.
    if (pending == 0) {
      if (c.count_written) {
        switch (c.mode) {
          case 0:
            if (c.GATE && c.write_state != MSB_mult) decrement_multiple(c, n);
            break;
          case 1:
          case 5: decrement_multiple(c, n); break;
          case 2:
            if (!c.first_pass && c.GATE) decrement_multiple(c, n);
            break;
          case 3:
            if (!c.first_pass && c.GATE) decrement_multiple(c, 2 * n);
            break;
          case 4:
            if (c.GATE) decrement_multiple(c, n);
            break;
          default: break;
        }
      }
      return;
    }
    if (c.mode > 5) {
      // Modes 6 and 7 do not count: one step reports it and leaves nothing pending, so
      // the owner does not keep re-arming its timer for a change that never comes.
      clock_counter(cnum);
      return;
    }
    // The change lies beyond this span: move the count and shorten the wait, as with 10 pending
    // and 4 cycles leaving 6.
    if (pending > n) {
      decrement_multiple(c, step * n);
      c.next_change_time = static_cast<u32>(pending - n);
      return;
    }
    // All but the last cycle are subtracted here, since clock_counter() does its own decrement for
    // the last one. With 4 pending that is 3 and 1.
    decrement_multiple(c, step * (pending - 1));
    n -= pending;
    clock_counter(cnum);
  }
}

void pit82c54::clock_all(u32 cycles) {
  KV_DLOG_DEBUG("clock_all:  cycles=%d", cycles);
  // Each counter runs through the whole span before the next one starts, so changes are not
  // interleaved between counters within a call.
  for (u8 i = 0; i < 3; i++) clock_counter_cycles(i, cycles);
}

// Counter 0 decides: while it has nothing pending the answer is 0, whatever the others
// have pending. Only counter 0 drives a line (IRQ 0); the others are brought up to date
// whenever the guest touches a port.
u32 pit82c54::get_next_event_time() const {
  u32 out = counter[0].next_change_time;
  for (int i = 1; i < 3; i++) {
    u32 t = counter[i].next_change_time;
    // A zero from counter 0 stays the result, since no unsigned value is below it. With 100 for
    // counter 0 and 40 for counter 2 the answer is 40; idle counters 1 and 2 are skipped.
    if (t && t < out) out = t;
  }
  return out;
}

// ---------------------------------------------------------------------------------
// Saved state and the debugger

void pit82c54::register_state(kv_list_c* parent) {
  // The OUT listener is a host function pointer and is not registered; the owner attaches it after
  // init().
  for (int i = 0; i < 3; i++) {
    char name[4];
    snprintf(name, sizeof(name), "%d", i);
    pit_counter_t& c = counter[i];
    kv_list_c* tmr = new kv_list_c(parent, name);
    KV_STATE_FLAG(tmr, c.GATE);
    KV_STATE_FLAG(tmr, c.OUTpin);
    KV_STATE_NUM(tmr, c.count);
    KV_STATE_NUM(tmr, c.outlatch);
    KV_STATE_NUM(tmr, c.inlatch);
    KV_STATE_NUM(tmr, c.status_latch);
    KV_STATE_NUM(tmr, c.rw_mode);
    KV_STATE_NUM(tmr, c.mode);
    KV_STATE_FLAG(tmr, c.bcd_mode);
    KV_STATE_FLAG(tmr, c.null_count);
    KV_STATE_FLAG(tmr, c.count_LSB_latched);
    KV_STATE_FLAG(tmr, c.count_MSB_latched);
    KV_STATE_FLAG(tmr, c.status_latched);
    KV_STATE_NUM(tmr, c.count_binary);
    KV_STATE_FLAG(tmr, c.triggerGATE);
    KV_STATE_NUM(tmr, c.write_state);
    KV_STATE_NUM(tmr, c.read_state);
    KV_STATE_FLAG(tmr, c.count_written);
    KV_STATE_FLAG(tmr, c.first_pass);
    KV_STATE_FLAG(tmr, c.state_bit_1);
    KV_STATE_FLAG(tmr, c.state_bit_2);
    KV_STATE_NUM(tmr, c.next_change_time);
  }
}

#if KV_DEBUGGER
void pit82c54::print_cnum(u8 cnum) {
  if (cnum > 2) {
    KV_DLOG_ERROR("Bad counter index to print_cnum");
    return;
  }
  const pit_counter_t& c = counter[cnum];
  // In BCD mode this prints the packed digits as one number: a count of 1234 shows as 4660, with
  // count_binary as 0x04d2.
  kv_dbg_print_text("count: %d\n", c.count);
  kv_dbg_print_text("count_binary: 0x%04x\n", c.count_binary);
  kv_dbg_print_text("counter GATE: %x\n", c.GATE);
  kv_dbg_print_text("counter OUT: %x\n", c.OUTpin);
  kv_dbg_print_text("next_change_time: %d\n", c.next_change_time);
}
#endif
