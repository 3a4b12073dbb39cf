// The interval timer device: the 8254 chip driven lazily from virtual time.
#include "devices/chipset/pit.h"

#include <cstdlib>
#include <cstring>

#include "devices/bus/device_registry.h"
#include "framework/param.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "framework/virtual_timer.h"
#include "host/host_signal.h"

#if KV_DEBUGGER
#include "framework/debug_hooks.h"
#endif

// Counters 0-2 and the control word, then system control port B. Byte accesses only.
static const struct {
  u16 first, last;
  u8 widths;
} kPitPorts[] = {
    {0x40, 0x43, KV_IO_WIDTH_BYTE},  // counter 0, 1, 2, control word (write only)
    {0x61, 0x61, KV_IO_WIDTH_BYTE},  // bit 0 gate 2, 1 speaker data, 4 refresh, 5 OUT 2
};

KV_DEVICE_SLOT_FNS_TO(pit, kv_pit_c, device_registry.active_pit, nullptr)
KV_DEVICE_DECLARE_FULL(pit, kv_pit_c, KV_PLUGIN_CORE, kv_bind_pit, kv_release_pit, nullptr, nullptr)

// Counter 0's OUT is the timer interrupt.
static void irq0_follows_out(bool level) {
  if (level)
    device_registry.active_pic->raise_irq(0);
  else
    device_registry.active_pic->lower_irq(0);
}

kv_pit_c::kv_pit_c() { log.set_log_name_and_tag("PIT", "PIT"); }

kv_pit_c::~kv_pit_c() { KV_DLOG_DEBUG("Exit"); }

void kv_pit_c::init() {
  KV_DLOG_DEBUG("starting init");
  device_registry.claim_irq(0, "8254 PIT");
  for (const auto& r : kPitPorts) {
    device_registry.add_port_reader_range(this, read_handler, r.first, r.last, "8254 PIT", r.widths);
    device_registry.add_port_writer_range(this, write_handler, r.first, r.last, "8254 PIT", r.widths);
  }
  speaker_data_on = 0;
  speaker_active = 0;
  chip.init();
  chip.set_out_listener(0, irq0_follows_out);
  if (timer_id == 10000)
    timer_id = kv_virtual_timers.vtimer_register(this, pit_timer_event, 100, true, true, "pit");
  rearm_timer(true);
  last_usec = kv_virtual_timers.virtual_time_now();
  total_ticks = 0;
  total_usec = 0;
  KV_DLOG_DEBUG("finished init");
  log_timer_state(true);
#if KV_DEBUGGER
  kv_dbg_add_info_device("pit", this);
#endif
}

void kv_pit_c::reset(unsigned kind) { chip.reset(kind); }

void kv_pit_c::declare_state() {
  kv_list_c* list = state_list("pit", "8254 PIT State");
  if (!list) return;
  KV_STATE_FLAG(list, speaker_data_on);
  KV_STATE_FLAG(list, speaker_active);
  KV_STATE_NUM(list, last_usec);
  KV_STATE_NUM(list, last_next_event_time);
  KV_STATE_NUM(list, total_ticks);
  KV_STATE_NUM(list, total_usec);
  chip.register_state(new kv_list_c(list, "counter"));
}

static double counter_frequency(u16 initial) {
  return double(KV_PIT_DISPLAY_HZ) / (initial ? double(initial) : 65536.0);
}

#if KV_DEBUGGER
void kv_pit_c::show_info(int argc, char* argv[]) {
  kv_dbg_print_text("82C54 PIT\n\n");
  kv_dbg_print_text("GATE #2 = %d\n", chip.read_GATE(2) ? 1 : 0);
  kv_dbg_print_text("Speaker = %d\n\n", speaker_data_on ? 1 : 0);
  if (argc == 0) {
    for (int i = 0; i < 3; i++) {
      kv_dbg_print_text("counter #%d: freq=%.3f, OUT=%d\n", i, counter_frequency(chip.initial_count(u8(i))),
                        chip.read_OUT(u8(i)) ? 1 : 0);
    }
    kv_dbg_print_text("\nSupported options:\n");
    kv_dbg_print_text("info device 'pit' 'counter=N' - show status of counter N\n");
    return;
  }
  int cnum = -1;
  for (int i = 0; i < argc; i++) {
    if (strncmp(argv[i], "counter=", 8) != 0 || argv[i][8] < '0' || argv[i][8] > '9') {
      kv_dbg_print_text("\nUnknown option: '%s'\n", argv[i]);
      return;
    }
    cnum = atoi(argv[i] + 8);
  }
  if (cnum >= 0 && cnum <= 2) {
    kv_dbg_print_text("counter #%d: freq=%.3f\n", cnum, counter_frequency(chip.initial_count(u8(cnum))));
    chip.print_cnum(u8(cnum));
  } else {
    kv_dbg_print_text("\nInvalid PIT counter number: %d\n", cnum);
  }
}
#endif

// ---------------------------------------------------------------------------------
// Time

// The fractional cycle carries over between calls, so many short advances count the
// same cycles as one long one.
void kv_pit_c::advance_by_usec(u32 elapsed) {
  total_usec += elapsed;
  u64 new_ticks = total_usec * KV_PIT_CLOCK_HZ / 1000000u;
  u64 cycles = new_ticks - total_ticks;
  total_ticks = new_ticks;
  while (total_ticks >= KV_PIT_CLOCK_HZ && total_usec >= 1000000u) {
    total_ticks -= KV_PIT_CLOCK_HZ;
    total_usec -= 1000000u;
  }
  // Step the chip in pieces that end exactly at its pending changes. A fast counter and
  // a long gap (a saved time far behind) make many; a request to end the run does not
  // wait for them.
  while (cycles > 0) {
    if (KV_UNLIKELY(host_termination_pending())) return;
    u32 e = chip.get_next_event_time();
    if (e == 0 || cycles < e) {
      chip.clock_all(static_cast<u32>(cycles));
      return;
    }
    chip.clock_all(e);
    cycles -= e;
  }
}

// Brings the chip up to `now`. A gap longer than a 32-bit count of microseconds (over
// an hour without an access while nothing was pending) is taken in pieces, so no time
// is dropped; each piece stays below 2^32 input cycles.
void kv_pit_c::catch_up(u64 now) {
  // Virtual time never runs backwards; a saved state that says otherwise only moves the
  // reference point.
  u64 d = now > last_usec ? now - last_usec : 0;
  const u64 piece = 1000000000u;
  while (d > piece) {
    advance_by_usec(static_cast<u32>(piece));
    d -= piece;
  }
  if (d) advance_by_usec(static_cast<u32>(d));
  last_usec = now;
}

void kv_pit_c::rearm_timer(bool from_init) {
  if (timer_id == 10000) return;  // the virtual-timer table refused us; already reported
  KV_DLOG_DEBUG(from_init ? "RESETting timer." : "RESETting timer");
  kv_virtual_timers.vtimer_disarm(timer_id);
  KV_DLOG_DEBUG(from_init ? "deactivated timer." : "deactivated timer");
  u32 e = chip.get_next_event_time();
  if (e) {
    u64 usec = u64(e) * 1000000u / KV_PIT_CLOCK_HZ;
    kv_virtual_timers.vtimer_arm(timer_id, usec ? static_cast<u32>(usec) : 1u, false);
    KV_DLOG_DEBUG(from_init ? "activated timer." : "activated timer");
  }
  last_next_event_time = e;
}

void kv_pit_c::log_timer_state(bool from_init) {
  if (!log.wants(LOG_LEVEL_DEBUG)) return;
  log.log_debug("s.last_usec=%" FMT_U64, last_usec);
  log.log_debug("s.timer_id=%d", timer_id);
  log.log_debug(from_init ? "s.timer.get_next_event_time=%d" : "s.timer.get_next_event_time=%x",
                chip.get_next_event_time());
  log.log_debug("s.last_next_event_time=%d", last_next_event_time);
}

void kv_pit_c::update() {
  u64 now = kv_virtual_timers.virtual_time_now();
  bool moved = now != last_usec;
  KV_DLOG_DEBUG("entering timer handler");
  catch_up(now);
  if (moved || chip.get_next_event_time() != last_next_event_time) rearm_timer(false);
  log_timer_state(false);
}

void kv_pit_c::pit_timer_event(void* owner) { static_cast<kv_pit_c*>(owner)->update(); }

// ---------------------------------------------------------------------------------
// Ports

u32 kv_pit_c::read_handler(void* owner, u32 port, unsigned len) {
  return static_cast<kv_pit_c*>(owner)->read(port);
}

void kv_pit_c::write_handler(void* owner, u32 port, u32 value, unsigned len) {
  static_cast<kv_pit_c*>(owner)->write(port, value);
}

u32 kv_pit_c::read(u32 port) {
  update();
  u8 value = 0;
  if (port >= 0x40 && port <= 0x43) {
    value = chip.read(static_cast<u8>(port - 0x40));
  } else if (port == 0x61) {
    // Bit 4 is the DRAM refresh toggle, flipping every 15 microseconds.
    bool refresh = ((last_usec / 15) & 1) != 0;
    value = static_cast<u8>((chip.read_GATE(2) ? 0x01 : 0) | (speaker_data_on ? 0x02 : 0) |
                            (refresh ? 0x10 : 0) | (chip.read_OUT(2) ? 0x20 : 0));
  } else {
    KV_DLOG_ERROR("unsupported io read from port 0x%04x", port);
    value = 0xFF;
  }
  KV_DLOG_DEBUG("read from port 0x%04x, value = 0x%02x", port, value);
  return value;
}

void kv_pit_c::write(u32 port, u32 value) {
  u64 now = kv_virtual_timers.virtual_time_now();
  bool moved = now != last_usec;
  catch_up(now);
  KV_DLOG_DEBUG("write to port 0x%04x, value = 0x%02x", port, value);
  u8 v = static_cast<u8>(value);
  if (port >= 0x40 && port <= 0x43) {
    chip.write(static_cast<u8>(port - 0x40), v);
  } else if (port == 0x61) {
    chip.set_GATE(2, v & 0x01);
    speaker_data_on = (v >> 1) & 1;
    u32 tone_on = (v & 0x03) == 0x03;
    if (tone_on != speaker_active) {
      if (tone_on)
        device_registry.active_speaker->start_beep(
            static_cast<float>(counter_frequency(chip.initial_count(2))));
      else
        device_registry.active_speaker->stop_beep();
      speaker_active = tone_on;
    }
  } else {
    KV_DLOG_ERROR("unsupported io write to port 0x%04x = 0x%02x ignored", port, value);
  }
  if (moved || chip.get_next_event_time() != last_next_event_time) rearm_timer(false);
}
