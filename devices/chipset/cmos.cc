// CMOS memory and the real-time clock.
#include "devices/chipset/cmos.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "devices/bus/device_registry.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "framework/virtual_timer.h"
#include "host/host_clock.h"
#include "host/host_file.h"

#if KV_DEBUGGER
#include "framework/debug_hooks.h"
#endif

// Index and data port, byte accesses only.
static const struct {
  // Both ends of the range are included; init() registers the same range for reads and for writes.
  u16 first, last;
  u8 widths;
} kCmosPorts[] = {
    {0x70, 0x71, KV_IO_WIDTH_BYTE},  // 0x70 index (bit 7, the NMI mask, is dropped), 0x71 data
};

// Register B bits.
enum : u8 {
  // While SET is on, the one-second handler starts no update cycle, so the time registers hold
  // still for the guest to write them.
  KV_CRB_SET = 0x80,
  KV_CRB_PIE = 0x40,
  KV_CRB_AIE = 0x20,
  KV_CRB_UIE = 0x10,
  // A set bit means plain binary registers, a clear one BCD. The flag binary_mode mirrors it and
  // must change with it.
  KV_CRB_BINARY = 0x04,
  // The sense is inverted in the mirror: hour12 is true when this bit is clear.
  KV_CRB_24HOUR = 0x02,
  KV_CRB_DST = 0x01
};

// Indexed directly by the value written to the shutdown status register. write_data() lets only
// 0x00-0x0C through, which matches the 13 entries, so a new entry needs that limit raised too.
static const char* const kShutdownActions[13] = {
    "Reg 0Fh(00): shutdown action = normal POST",
    "Reg 0Fh(01): request to change shutdown action to shutdown after memory size check",
    "Reg 0Fh(02): request to change shutdown action to shutdown after successful memory test",
    "Reg 0Fh(03): request to change shutdown action to shutdown after successful memory test",
    "Reg 0Fh(04): request to change shutdown action to jump to disk bootstrap routine.",
    "Reg 0Fh(05): request to change shutdown action to flush keyboard (issue EOI) and jump via "
    "40h:0067h.",
    "Reg 0Fh(06): Shutdown after memory test !",
    "Reg 0Fh(07): request to change shutdown action to reset (after failed test in virtual mode).",
    "Reg 0Fh(08): request to change shutdown action to return to POST (used by POST during "
    "protected-mode RAM test).",
    "Reg 0Fh(09): request to change shutdown action to return to BIOS extended memory block move.",
    "Reg 0Fh(0a): request to change shutdown action to jump to DWORD at 40:67",
    "Reg 0Fh(0b): request to change shutdown action to iret to DWORD at 40:67",
    "Reg 0Fh(0c): request to change shutdown action to retf to DWORD at 40:67",
};

// ---------------------------------------------------------------------------------
// Parameters (absent ones read as off / empty, so the device also runs bare in tests)

static bool image_enabled() { return kv_param_bool(KV_PARAM_CLOCK_CMOS_CMOSIMAGE_ENABLED, false); }

// Formats the time in the host's local zone, as update_clock() does, so the log shows the same
// time as the registers. A time the calendar can't break down, or text that doesn't fit, gives
// "(invalid time)" instead.
void kv_cmos_time_text(s64 t, char* buffer, unsigned size) {
  time_t tt = static_cast<time_t>(t);
  struct tm* tm = localtime(&tt);
  if (!tm || !strftime(buffer, size, "%a %b %e %H:%M:%S %Y", tm)) {
    snprintf(buffer, size, "(invalid time)");
  }
}

// ---------------------------------------------------------------------------------
// Life cycle

KV_DEVICE_DECLARE(cmos, kv_cmos_c, cmos, KV_PLUGIN_CORE)

kv_cmos_c::kv_cmos_c() { log.set_log_name_and_tag("CMOS", "CMOS"); }

// The RAM is written back before anything else, so the image holds the registers as the last
// update cycle or guest write left them.
kv_cmos_c::~kv_cmos_c() {
  store_image_file();
  char text[64];
  kv_cmos_time_text(clock_time, text, sizeof(text));
  KV_DLOG_INFO("Last time is %" FMT_S64 " (%s)", clock_time, text);
  KV_DLOG_DEBUG("Exit");
}

// Claims ports and IRQ 8, registers the timers, then settles clock_time and the registers so that
// both show the same moment. The timers are armed later, by reset() and by the handlers.
void kv_cmos_c::init() {
  for (const auto& r : kCmosPorts) {
    device_registry.add_port_reader_range(this, read_handler, r.first, r.last, "CMOS RAM", r.widths);
    device_registry.add_port_writer_range(this, write_handler, r.first, r.last, "CMOS RAM", r.widths);
  }
  device_registry.claim_irq(8, "CMOS RTC");

  s64 sync = kv_param_num(KV_PARAM_CLOCK_CMOS_CLOCK_SYNC, 0);
  // The guest-facing second runs on the virtual timers only if the sync setting is 1 or 3 and the
  // RTC option is on as well. The choice must stay fixed afterwards, because second_timer is an
  // index into whichever timer table was picked here.
  rtc_sync = (sync == 1 || sync == 3) && kv_param_num(KV_PARAM_CLOCK_CMOS_RTC_SYNC, 0) != 0;

  // 10000 marks a timer that has no slot yet, so a second init() doesn't register it again.
  if (periodic_timer == 10000)
    periodic_timer =
        kv_pc_services.timer_register_usec(this, periodic_timer_handler, 1000000, true, false, "cmos");
  if (second_timer == 10000) {
    if (rtc_sync)
      second_timer =
          kv_virtual_timers.vtimer_register(this, one_second_timer_handler, 1000000, true, false, "cmos");
    else
      second_timer =
          kv_pc_services.timer_register_usec(this, one_second_timer_handler, 1000000, true, false, "cmos");
  }
  // Unlike the other two this timer runs once per arming: the one-second handler starts it, and it
  // ends the update cycle 244 microseconds later.
  if (update_timer == 10000)
    update_timer = kv_pc_services.timer_register_usec(this, uip_timer_handler, 244, false, false, "cmos");

  const u64 time0 = start_choice();
  if (time0 == 1)
    KV_DLOG_INFO("Using local time for initial clock");
  else if (time0 == 2)
    KV_DLOG_INFO("Using utc time for initial clock");
  else
    KV_DLOG_INFO("Using specified time for initial clock");
  // Set before the image is looked at: without an image, or with one whose time isn't to be used,
  // update_clock() writes this value into the registers.
  clock_time = start_time(time0);

  if (image_enabled()) {
    load_image(kv_param_string(KV_PARAM_CLOCK_CMOS_CMOSIMAGE_PATH, ""));
    // Both mode flags must come from the image's register B before either conversion below, since
    // to_register() and from_register() depend on them.
    binary_mode = (ram[KV_REG_STAT_B] & KV_CRB_BINARY) != 0;
    hour12 = (ram[KV_REG_STAT_B] & KV_CRB_24HOUR) == 0;
    // With this option the image's time registers set the clock. Without it the start time chosen
    // above overwrites the time registers that came with the image.
    if (kv_param_num(KV_PARAM_CLOCK_CMOS_CMOSIMAGE_RTC_INIT, 0))
      update_timeval();
    else
      update_clock();
  } else {
    // Divider 2 and rate 6, for which CRA_change() computes a period of 976 microseconds.
    ram[KV_REG_STAT_A] = 0x26;
    ram[KV_REG_STAT_B] = KV_CRB_24HOUR;
    ram[KV_REG_STAT_C] = 0x00;
    ram[KV_REG_STAT_D] = 0x80;
    ram[KV_REG_EQUIPMENT_BYTE] |= 0x02;  // a math coprocessor is installed
    hour12 = false;
    binary_mode = false;
    update_clock();
  }

  char text[64];
  kv_cmos_time_text(clock_time, text, sizeof(text));
  KV_DLOG_INFO("Setting initial clock to: %s (time0=%" FMT_S64 ")", text, clock_time);
  time_regs_dirty = false;
#if KV_DEBUGGER
  kv_dbg_add_info_device("cmos", this);
#endif
}

// Reads a 64- or 128-byte image into RAM from index 0. After a reported problem the RAM
// keeps what was read; never more than 128 bytes are taken.
void kv_cmos_c::load_image(const char* path) {
  int fd = host_file_open(path, KV_OPEN_RDONLY);
  if (fd < 0) {
    KV_DLOG_PANIC("trying to open cmos image file '%s'", path);
    return;
  }
  u64 size = 0;
  if (!host_file_size(fd, &size)) {
    KV_DLOG_PANIC("CMOS: could not fstat() image file.");
    host_file_close(fd);
    return;
  }
  // Checked before the read, so the size handed to host_file_read() cannot exceed 128 bytes.
  if (size != 64 && size != 128) {
    KV_DLOG_PANIC("CMOS: image file size must be 64 or 128");
    host_file_close(fd);
    return;
  }
  s64 got = host_file_read(fd, ram, static_cast<size_t>(size));
  host_file_close(fd);
  if (got != static_cast<s64>(size)) {
    KV_DLOG_PANIC("CMOS: error reading cmos file.");
    return;
  }
  KV_DLOG_INFO("successfuly read from image file '%s'.", path);
}

// The image is written to a new file beside it that then replaces it, so a failed or
// short write leaves the previous image whole. A 64-byte image comes back as 128 bytes.
bool kv_cmos_c::store_image_file() {
  if (!image_enabled()) return true;
  const char* path = kv_param_string(KV_PARAM_CLOCK_CMOS_CMOSIMAGE_PATH, "");
  unsigned mode = 0;
  // The image must already exist: its permission bits are taken here and given to the replacement
  // file.
  if (!path[0] || !host_file_mode(path, &mode)) {
    KV_DLOG_PANIC("CMOS: error writing cmos file.");
    return false;
  }
  // The temporary name shares the image's directory, so the rename stays within one file system.
  // The create call fills in the X's in place, which is why the later rename and remove can use
  // the same string.
  std::string temp = std::string(path) + ".XXXXXX";
  int fd = host_file_create_temp(temp.data());
  if (fd < 0) {
    KV_DLOG_PANIC("CMOS: error writing cmos file.");
    return false;
  }
  bool ok = host_file_write(fd, ram, KV_CMOS_SIZE) == KV_CMOS_SIZE;
  // The call stands before "&& ok", so the mode is set even after a short write, while the earlier
  // failure is still kept in the result.
  ok = host_file_set_mode(fd, mode & 07777) && ok;
  host_file_close(fd);
  if (ok) ok = host_file_rename(temp.c_str(), path);
  if (!ok) {
    // Reached on any failed step, so no half-written temporary file is left beside the image.
    host_file_remove(temp.c_str());
    KV_DLOG_PANIC("CMOS: error writing cmos file.");
  }
  return ok;
}

// The time, the alarms and the rest of the RAM survive a reset; only the interrupt enables, the
// index and the flags of register C are cleared. PIE has to be off before CRA_change(), which then
// computes the period but leaves the periodic timer disarmed.
void kv_cmos_c::reset(unsigned kind) {
  ram[KV_REG_STAT_B] &= 0x8F;  // PIE, AIE and UIE off
  mem_address = 0;
  ram[KV_REG_STAT_C] = 0;
  arm_second_timer();
  CRA_change();
}

// 1 stands for the host's local time and is the default, 2 for UTC; any other number is itself the
// start time in seconds since 1970.
u64 kv_cmos_c::start_choice() const { return static_cast<u64>(kv_param_num(KV_PARAM_CLOCK_CMOS_TIME0, 1)); }

// Returns the start time in seconds and, as a side effect, sets second_edge_usec for
// arm_second_timer(), so that call must come afterwards.
s64 kv_cmos_c::start_time(u64 time0) {
  // The host's time to the microsecond: a clock that follows the host starts its
  // seconds where the host's begin.
  const u64 wall = host_wall_usec();
  // Zero means there is no host second to line up with, and the first period is then a full
  // second.
  second_edge_usec = 0;
  // If the host is 300,000 microseconds into its second, the next edge lies 700,000 microseconds
  // from the emulated time now.
  if ((time0 == 1 || time0 == 2) && kv_pc_services.follows_host())
    second_edge_usec = kv_pc_services.time_in_usec() + (1000000 - wall % 1000000);
  if (time0 == 1) return static_cast<s64>(wall / 1000000);
  if (time0 == 2) {
    // The registers show UTC: break the host's time down as UTC and read it back as
    // local time.
    time_t now = time_t(wall / 1000000);
    // The result is copied because the C library may reuse its buffer in the next call. On a host
    // two hours ahead of UTC, 12:00 UTC becomes the moment that is 12:00 local time, so
    // localtime() in update_clock() later yields 12:00.
    struct tm utc = *gmtime(&now);
    utc.tm_isdst = -1;
    return static_cast<s64>(mktime(&utc));
  }
  return static_cast<s64>(time0);
}

void kv_cmos_c::on_state_restored() {
  // The mode flags aren't part of the saved state; they are derived again from register B before
  // any time register is converted.
  binary_mode = (ram[KV_REG_STAT_B] & KV_CRB_BINARY) != 0;
  hour12 = (ram[KV_REG_STAT_B] & KV_CRB_24HOUR) == 0;
  // On a clock that follows the host, a clock that started from the host's time shows
  // the host's time again, however long ago the state was saved: the guest reads it as
  // it did at its start. A guest that is setting the clock (SET) keeps what it wrote,
  // and so does a clock started from a given time or the image's.
  const u64 time0 = start_choice();
  const bool from_image = image_enabled() && kv_param_num(KV_PARAM_CLOCK_CMOS_CMOSIMAGE_RTC_INIT, 0);
  if (kv_pc_services.follows_host() && (time0 == 1 || time0 == 2) && !from_image &&
      !(ram[KV_REG_STAT_B] & KV_CRB_SET)) {
    clock_time = start_time(time0);
    update_clock();
    arm_second_timer();
  } else {
    // The clock itself isn't saved either, so it is rebuilt from the restored time registers.
    update_timeval();
  }
  // Recomputes the periodic rate from the restored register A and arms the timer if PIE was on.
  CRA_change();
}

// Only the index and the RAM bytes are declared. Whatever else the device keeps must be derivable
// from them in on_state_restored(), so a new field needs either an entry here or a step there.
void kv_cmos_c::declare_state() {
  kv_list_c* list = state_list("cmos", "CMOS State");
  if (!list) return;
  KV_STATE_NUM(list, mem_address, 16);
  kv_list_c* ramlist = new kv_list_c(list, "ram");
  for (int i = 0; i < KV_CMOS_SIZE; i++) {
    char name[8];
    snprintf(name, sizeof(name), "0x%02x", i);
    new kv_shadow_num_c(ramlist, name, &ram[i], 16);
  }
}

#if KV_DEBUGGER
void kv_cmos_c::show_info(int argc, char* argv[]) {
  kv_dbg_print_text("CMOS RTC\n\n");
  kv_dbg_print_text("Index register: 0x%02x\n\n", mem_address);
  for (int row = 0; row < KV_CMOS_SIZE; row += 16) {
    kv_dbg_print_text("%04x ", row);
    for (int i = 0; i < 16; i++) kv_dbg_print_text(" %02x", ram[row + i]);
    kv_dbg_print_text("\n");
  }
  if (argc > 0) kv_dbg_print_text("\nAdditional options not supported\n");
}
#endif

// Sums bytes 0x10 through 0x2D and stores the high byte and the low byte in separate registers.
// Thirty bytes of 0xFF give 7650, or 0x1DE2, so the 16-bit sum cannot overflow.
void kv_cmos_c::checksum() {
  u16 sum = 0;
  for (int i = 0x10; i <= 0x2D; i++) sum = static_cast<u16>(sum + ram[i]);
  ram[KV_REG_CSUM_HIGH] = static_cast<u8>(sum >> 8);
  ram[KV_REG_CSUM_LOW] = static_cast<u8>(sum & 0xFF);
}

// ---------------------------------------------------------------------------------
// Timers

// The periodic interrupt runs only with a rate and a running divider chain.
void kv_cmos_c::CRA_change() {
  u8 rate = ram[KV_REG_STAT_A] & 0x0F;
  u8 divider = (ram[KV_REG_STAT_A] >> 4) & 0x07;
  // Divider values 0 and 1 have neither of the tested bits set and stop the periodic timer, as
  // does rate 0. The period of -1 then keeps arm_periodic() from starting it when PIE is turned on
  // later.
  if (rate == 0 || (divider & 0x06) == 0) {
    kv_pc_services.timer_disarm(periodic_timer);
    periodic_period_usec = -1;
    return;
  }
  // Rate 6 gives 32,000,000 / 32,768 = 976 microseconds and rate 15 gives 500,000. Rate 1 becomes
  // 8, or 3906 microseconds. The shift is done in 64 bits because 1,000,000 << 14 doesn't fit in
  // 32.
  if (rate <= 2) rate += 7;  // rates 1 and 2 repeat 8 and 9
  // 1,000,000 / (32,768 / 2^(rate - 1)), truncated
  periodic_period_usec = static_cast<s32>((u64(1000000) << (rate - 1)) / 32768u);
  arm_periodic((ram[KV_REG_STAT_B] & KV_CRB_PIE) != 0);
}

// Without a running rate there is nothing to arm: a period of -1 would otherwise become
// an interrupt every 71 minutes.
void kv_cmos_c::arm_periodic(bool on) {
  if (on && periodic_period_usec > 0)
    kv_pc_services.timer_arm_usec(periodic_timer, static_cast<u32>(periodic_period_usec), true);
  else
    kv_pc_services.timer_disarm(periodic_timer);
}

void kv_cmos_c::arm_second_timer() {
  u32 first = 1000000;
  if (second_edge_usec) {
    // The first period ends where the host's second does; the handler makes the next
    // ones whole seconds.
    const u64 now = kv_pc_services.time_in_usec();
    // With the edge at 5,400,000 and now at 5,000,000 the first period is 400,000. With now at
    // 7,000,000 the edge is 1,600,000 behind, 600,000 into a second, so again 400,000 remain. The
    // result is never zero: exactly on an edge it is a full second.
    first =
        u32(now < second_edge_usec ? second_edge_usec - now : 1000000 - (now - second_edge_usec) % 1000000);
  }
  if (rtc_sync)
    kv_virtual_timers.vtimer_arm(second_timer, first, true);
  else
    kv_pc_services.timer_arm_usec(second_timer, first, true);
}

// Tells the handler whether the shortened first period is still in force. An index outside the
// table in use counts as whole, which keeps the lookups below within bounds and makes the handler
// leave the timer alone.
bool kv_cmos_c::second_timer_is_whole() const {
  if (unsigned(second_timer) >= (rtc_sync ? KV_MAX_VIRTUAL_TIMERS : KV_PC_TIMER_SLOTS)) return true;
  if (rtc_sync) return kv_virtual_timers.timer[second_timer].period == 1000000;
  return kv_pc_services.timer[second_timer].period == kv_pc_services.usec_to_ticks(1000000);
}

void kv_cmos_c::periodic_timer_handler(void* owner) {
  kv_cmos_c* c = static_cast<kv_cmos_c*>(owner);
  // PIE is tested again at the tick, so register C and IRQ 8 change only while the guest has the
  // interrupt enabled.
  if (c->ram[KV_REG_STAT_B] & KV_CRB_PIE) {
    c->ram[KV_REG_STAT_C] |= 0xC0;  // IRQF, PF
    device_registry.active_pic->raise_irq(8);
  }
}

// Starts the update cycle in two steps, as the guest can observe: the clock advances and UIP goes
// up now, and uip_timer_handler() changes the registers 244 microseconds later.
void kv_cmos_c::one_second_timer_handler(void* owner) {
  kv_cmos_c* c = static_cast<kv_cmos_c*>(owner);
  // After a first period cut to, say, 400,000 microseconds this sets the repeat to whole seconds;
  // otherwise the clock would go on ticking too fast.
  if (!c->second_timer_is_whole()) {
    if (c->rtc_sync)
      kv_virtual_timers.vtimer_arm(c->second_timer, 1000000, true);
    else
      kv_pc_services.timer_arm_usec(c->second_timer, 1000000, true);
  }
  if ((c->ram[KV_REG_STAT_A] & 0x60) == 0x60) return;  // divider chain held in reset
  // The count goes on while SET is on; only the copy into the registers is held back. A guest that
  // sets and clears SET without writing a time therefore loses no seconds.
  c->clock_time++;
  if (!(c->ram[KV_REG_STAT_B] & KV_CRB_SET)) {
    c->ram[KV_REG_STAT_A] |= 0x80;  // UIP until the update cycle ends
    kv_pc_services.timer_arm_usec(c->update_timer, 244, false);
  }
}

void kv_cmos_c::uip_timer_handler(void* owner) {
  kv_cmos_c* c = static_cast<kv_cmos_c*>(owner);
  u8* ram = c->ram;
  // The registers must be updated first: the alarm below compares against the new time, not the
  // previous second.
  c->update_clock();
  if (ram[KV_REG_STAT_B] & KV_CRB_UIE) {
    ram[KV_REG_STAT_C] |= 0x90;  // IRQF, UF
    device_registry.active_pic->raise_irq(8);
  }
  if (ram[KV_REG_STAT_B] & KV_CRB_AIE) {
    // An alarm byte of 0xC0 or above matches any value, so three such bytes fire every second. The
    // comparison is on raw bytes, so the alarm must be in the same BCD or binary and 12- or
    // 24-hour form as the time.
    auto matches = [ram](int alarm, int now) { return ram[alarm] >= 0xC0 || ram[alarm] == ram[now]; };
    if (matches(KV_REG_SEC_ALARM, KV_REG_SEC) && matches(KV_REG_MIN_ALARM, KV_REG_MIN) &&
        matches(KV_REG_HOUR_ALARM, KV_REG_HOUR)) {
      ram[KV_REG_STAT_C] |= 0xA0;  // IRQF, AF
      device_registry.active_pic->raise_irq(8);
    }
  }
  // UIP drops last, when the registers and interrupt flags are complete, so a guest that waits for
  // it sees a consistent time.
  ram[KV_REG_STAT_A] &= 0x7F;
}

// ---------------------------------------------------------------------------------
// The clock and its registers

u8 kv_cmos_c::to_register(int value) const {
  // In BCD 59 becomes 0x59; only the last two decimal digits are kept.
  if (binary_mode) return static_cast<u8>(value);
  return static_cast<u8>(((value / 10) % 10) << 4 | (value % 10));
}

// The BCD digits aren't checked: 0x59 gives 59, but 0x1A gives 10 + 10 = 20.
int kv_cmos_c::from_register(u8 value) const {
  if (binary_mode) return value;
  return (value >> 4) * 10 + (value & 0x0F);
}

// Copies clock_time into the time registers in the form set by binary_mode and hour12.
// update_timeval() is the opposite direction.
void kv_cmos_c::update_clock() {
  time_t tt = static_cast<time_t>(clock_time);
  struct tm* tm = localtime(&tt);
  if (!tm) return;  // beyond what the host's calendar can show: the registers stay
  ram[KV_REG_SEC] = to_register(tm->tm_sec);
  ram[KV_REG_MIN] = to_register(tm->tm_min);
  int hour = tm->tm_hour;
  if (hour12) {
    // Hour 0 shows as 12 without the PM bit, hour 12 as 12 with it, and hour 13 as 1 with it,
    // which is 0x81.
    bool pm = hour >= 12;
    if (pm) hour -= 12;
    if (hour == 0) hour = 12;
    ram[KV_REG_HOUR] = static_cast<u8>(to_register(hour) | (pm ? 0x80 : 0));
  } else {
    ram[KV_REG_HOUR] = to_register(hour);
  }
  ram[KV_REG_WEEK_DAY] = to_register(tm->tm_wday + 1);
  ram[KV_REG_MONTH_DAY] = to_register(tm->tm_mday);
  ram[KV_REG_MONTH] = to_register(tm->tm_mon + 1);
  // tm_year counts from 1900: for 2024 it is 124, giving year 24 and, below, century 1 + 19 = 20.
  ram[KV_REG_YEAR] = to_register(tm->tm_year % 100);
  u8 century = to_register(tm->tm_year / 100 + 19);
  ram[KV_REG_IBM_CENTURY_BYTE] = century;
  ram[KV_REG_IBM_PS2_CENTURY_BYTE] = century;
}

// Rebuilds clock_time from the time registers. The weekday register isn't used, since mktime()
// works it out from the date, and out-of-range fields are carried over: day 31 of a 30-day month
// becomes day 1 of the next.
void kv_cmos_c::update_timeval() {
  struct tm tm = {};
  tm.tm_sec = from_register(ram[KV_REG_SEC]);
  tm.tm_min = from_register(ram[KV_REG_MIN]);
  if (hour12) {
    // Bit 7 has to be split off before the conversion, or it would count as part of the hour. 12
    // with PM stays 12, 12 without it becomes 0, and 0x81 becomes 13.
    bool pm = (ram[KV_REG_HOUR] & 0x80) != 0;
    int hour = from_register(ram[KV_REG_HOUR] & 0x7F);
    if (pm && hour < 12)
      hour += 12;
    else if (!pm && hour == 12)
      hour = 0;
    tm.tm_hour = hour;
  } else {
    tm.tm_hour = from_register(ram[KV_REG_HOUR]);
  }
  tm.tm_mday = from_register(ram[KV_REG_MONTH_DAY]);
  tm.tm_mon = from_register(ram[KV_REG_MONTH]) - 1;
  // Only this one of the two century registers is read, so write_data() copies a write of the
  // other one into it.
  int century = from_register(ram[KV_REG_IBM_CENTURY_BYTE]);
  int year = from_register(ram[KV_REG_YEAR]);
  // Century 20 and year 24 give 2024 - 1900 = 124. The mask wraps years outside the range: 2156
  // gives 0 and so reads as 1900.
  tm.tm_year = (century * 100 + year - 1900) & 0xFF;  // the registers cover 1900-2155
  // Lets mktime() decide whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  clock_time = static_cast<s64>(mktime(&tm));
}

// ---------------------------------------------------------------------------------
// Ports

u32 kv_cmos_c::read_handler(void* owner, u32 port, unsigned len) {
  return static_cast<kv_cmos_c*>(owner)->read(port);
}

void kv_cmos_c::write_handler(void* owner, u32 port, u32 value, unsigned len) {
  static_cast<kv_cmos_c*>(owner)->write(port, value);
}

u32 kv_cmos_c::read(u32 port) {
  KV_DLOG_DEBUG("CMOS read of CMOS register 0x%02x", mem_address);
  switch (port) {
    case 0x70: KV_DLOG_DEBUG("read of index port 0x70. returning 0xff"); return 0xFF;
    case 0x71: {
      // Taken before the acknowledgement below, so the guest gets the flags that the read clears.
      u8 value = ram[mem_address];
      if (mem_address == KV_REG_STAT_C) {  // reading register C acknowledges
        ram[KV_REG_STAT_C] = 0;
        device_registry.active_pic->lower_irq(8);
      }
      return value;
    }
  }
  KV_DLOG_PANIC("unsupported cmos read, address=0x%04x!", port);
  return 0;
}

void kv_cmos_c::write(u32 port, u32 value) {
  KV_DLOG_DEBUG("CMOS write to address: 0x%04x = 0x%02x", port, value);
  // Seven bits limit the index to 0-127, which is what lets read() and write_data() use it on the
  // RAM unchecked.
  if (port == 0x70)
    mem_address = static_cast<u8>(value & 0x7F);
  else if (port == 0x71)
    write_data(static_cast<u8>(value));
}

void kv_cmos_c::write_data(u8 value) {
  switch (mem_address) {
    case KV_REG_SEC:
    case KV_REG_MIN:
    case KV_REG_HOUR:
    case KV_REG_WEEK_DAY:
    case KV_REG_MONTH_DAY:
    case KV_REG_MONTH:
    case KV_REG_YEAR:
    case KV_REG_IBM_CENTURY_BYTE:
    case KV_REG_IBM_PS2_CENTURY_BYTE:
      ram[mem_address] = value;
      if (mem_address == KV_REG_IBM_PS2_CENTURY_BYTE) ram[KV_REG_IBM_CENTURY_BYTE] = value;
      // With SET on, several registers may be written one by one, so the conversion waits until
      // SET is cleared and the set is complete. With SET off each write moves the clock at once.
      if (ram[KV_REG_STAT_B] & KV_CRB_SET)
        time_regs_dirty = true;
      else
        update_timeval();
      return;
    case KV_REG_SEC_ALARM:
    case KV_REG_MIN_ALARM:
    case KV_REG_HOUR_ALARM:
      ram[mem_address] = value;
      KV_DLOG_DEBUG("alarm time changed to %02x:%02x:%02x", ram[KV_REG_HOUR_ALARM], ram[KV_REG_MIN_ALARM],
                    ram[KV_REG_SEC_ALARM]);
      return;
    case KV_REG_STAT_A: {
      u8 divider = (value >> 4) & 0x07;
      if ((value & 0x60) == 0x60)
        KV_DLOG_INFO("CRA: divider chain RESET");
      else if (divider > 2)
        KV_DLOG_ERROR("CRA: divider chain control 0x%02x", divider);
      // The guest can't change UIP: bit 7 keeps its current value, which belongs to the two update
      // handlers.
      ram[KV_REG_STAT_A] = static_cast<u8>((value & 0x7F) | (ram[KV_REG_STAT_A] & 0x80));
      CRA_change();
      return;
    }
    case KV_REG_STAT_B: {
      if (value & KV_CRB_DST) KV_DLOG_ERROR("write status reg B, daylight savings unsupported");
      // SET stops the update cycle, so its interrupt cannot be enabled then.
      u8 stored = (value & KV_CRB_SET) ? (value & 0xE7) : (value & 0xF7);
      u8 old = ram[KV_REG_STAT_B];
      ram[KV_REG_STAT_B] = stored;
      if ((old ^ stored) & KV_CRB_24HOUR) {
        // The flag must change before update_clock(), which uses it to show the same moment in the
        // new form: 13:00 goes from 0x13 to 0x81 in BCD.
        hour12 = (stored & KV_CRB_24HOUR) == 0;
        update_clock();
      }
      if ((old ^ stored) & KV_CRB_BINARY) {
        binary_mode = (stored & KV_CRB_BINARY) != 0;
        update_clock();
      }
      // Only a change of PIE touches the timer, so rewriting register B with PIE still on doesn't
      // restart a running period.
      if ((old ^ stored) & KV_CRB_PIE) arm_periodic((stored & KV_CRB_PIE) != 0);
      // Clearing SET takes over the registers only if a time register was written meanwhile.
      // Otherwise clock_time has kept counting and is ahead of the frozen registers, and reading
      // them back would set the clock behind.
      if ((old & KV_CRB_SET) && !(stored & KV_CRB_SET) && time_regs_dirty) {
        update_timeval();
        time_regs_dirty = false;
      }
      return;
    }
    case KV_REG_STAT_C:
    case KV_REG_STAT_D:
      KV_DLOG_ERROR("write to control register 0x%02x ignored (read-only)", mem_address);
      return;
    case KV_REG_DIAGNOSTIC_STATUS:
      KV_DLOG_DEBUG("write register 0x0e: 0x%02x", value);
      ram[mem_address] = value;
      return;
    case KV_REG_SHUTDOWN_STATUS:
      ram[mem_address] = value;
      if (value <= 0x0C)
        KV_DLOG_DEBUG("%s", kShutdownActions[value]);
      else
        KV_DLOG_ERROR("unsupported shutdown status: 0x%02x!", value);
      return;
    default:
      KV_DLOG_DEBUG("write reg 0x%02x: value = 0x%02x", mem_address, value);
      ram[mem_address] = value;
      return;
  }
}
