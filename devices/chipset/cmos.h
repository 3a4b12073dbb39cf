// The board's battery-backed CMOS memory with its MC146818-style real-time clock.
//
// Ports 0x70 (index) and 0x71 (data), IRQ line 8. 128 bytes of RAM, of which registers
// 0x00-0x0D are the clock. The clock itself is a count of seconds kept here and shown in
// the time registers in BCD or binary, 12- or 24-hour form. Three timers drive it: the
// periodic interrupt, a one-second tick and the 244-microsecond update cycle that
// follows each tick. The RAM can be loaded from and written back to an image file.
#pragma once

#include "devices/bus/iface.h"
#include "framework/types.h"

#define KV_CMOS_SIZE 128

// Register indexes of the clock part.
enum {
  KV_REG_SEC = 0x00,
  KV_REG_SEC_ALARM = 0x01,
  KV_REG_MIN = 0x02,
  KV_REG_MIN_ALARM = 0x03,
  KV_REG_HOUR = 0x04,
  KV_REG_HOUR_ALARM = 0x05,
  KV_REG_WEEK_DAY = 0x06,
  KV_REG_MONTH_DAY = 0x07,
  KV_REG_MONTH = 0x08,
  KV_REG_YEAR = 0x09,
  KV_REG_STAT_A = 0x0A,
  KV_REG_STAT_B = 0x0B,
  KV_REG_STAT_C = 0x0C,
  KV_REG_STAT_D = 0x0D,
  KV_REG_DIAGNOSTIC_STATUS = 0x0E,
  KV_REG_SHUTDOWN_STATUS = 0x0F,
  KV_REG_EQUIPMENT_BYTE = 0x14,
  KV_REG_CSUM_HIGH = 0x2E,
  KV_REG_CSUM_LOW = 0x2F,
  KV_REG_IBM_CENTURY_BYTE = 0x32,
  KV_REG_IBM_PS2_CENTURY_BYTE = 0x37
};

class kv_cmos_c : public kv_cmos_iface_c {
 public:
  kv_cmos_c();
  ~kv_cmos_c() override;

  void init() override;
  void reset(unsigned kind) override;
  void declare_state() override;
  void on_state_restored() override;
#if KV_DEBUGGER
  void show_info(int argc, char* argv[]) override;
#endif

  u32 get_reg(unsigned index) override { return ram[index & 0x7F]; }
  void set_reg(unsigned index, u32 value) override { ram[index & 0x7F] = static_cast<u8>(value); }
  s64 clock_seconds() override { return clock_time; }
  void checksum() override;
  // Writes the RAM to the image file when one is configured; false after a reported
  // failure, in which case the file on disk is left as it was.
  virtual bool store_image_file();

  static u32 read_handler(void* owner, u32 port, unsigned len);
  static void write_handler(void* owner, u32 port, u32 value, unsigned len);
  static void periodic_timer_handler(void* owner);
  static void one_second_timer_handler(void* owner);
  static void uip_timer_handler(void* owner);

  int periodic_timer = 10000;
  s32 periodic_period_usec = 0;
  int second_timer = 10000;  // a virtual timer with rtc_sync, else a PC-system timer
  int update_timer = 10000;
  // Seconds since 1970 in 64 bits, so the clock runs past 2038.
  s64 clock_time = 0;
  u8 mem_address = 0;
  bool time_regs_dirty = false;
  bool hour12 = false;
  bool binary_mode = false;
  bool rtc_sync = false;
  // On a clock that follows the host and a start from the host's time: the guest's
  // microsecond at which a second of the host's wall clock begins, so that the clock's
  // seconds turn with the host's. 0 when they need not.
  u64 second_edge_usec = 0;
  u8 ram[KV_CMOS_SIZE] = {};

 private:
  u32 read(u32 port);
  void write(u32 port, u32 value);
  void write_data(u8 value);
  void update_clock();    // time into registers
  void update_timeval();  // registers into time
  // "clock_cmos.time0", and the time it starts the clock at (seconds since 1970).
  u64 start_choice() const;
  s64 start_time(u64 time0);
  void CRA_change();
  void arm_periodic(bool on);
  void arm_second_timer();
  bool second_timer_is_whole() const;
  u8 to_register(int value) const;
  int from_register(u8 value) const;
  void load_image(const char* path);
};

KV_DEVICE_EXTERN(cmos, kv_cmos_c)

// The local-time text of a clock value without its line break ("Sat Jan  1 00:00:00
// 2000"); "(invalid time)" when the host cannot represent it.
void kv_cmos_time_text(s64 t, char* buffer, unsigned size);
