// The CMOS memory and real-time clock, read and set through ports 0x70/0x71 in UTC, with
// its interrupts seen through the interrupt controllers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "chipset_board.h"
#include "devices/bus/device_registry.h"
#include "devices/chipset/cmos.h"
#include "devices/chipset/pic.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/virtual_timer.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

const s64 kY2000 = 946684800;  // 2000-01-01 00:00:00 UTC, a Saturday

class Cmos : public BoardTest {
 protected:
  static void SetUpTestSuite() {
    BoardTest::SetUpTestSuite();
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void SetUp() override {
    BoardTest::SetUp();
    set_param("clock_cmos.clock_sync", 0);
    set_param("clock_cmos.cmosimage.enabled", 0);
    set_param("clock_cmos.cmosimage.rtc_init", 0);
    set_param("clock_cmos.time0", kY2000);
  }
  void TearDown() override {
    BoardTest::TearDown();
    set_param("clock_cmos.cmosimage.enabled", 0);
  }
  void start(s64 time0 = kY2000) {
    set_param("clock_cmos.time0", time0);
    pic = load_pic();
    cmos = load_cmos();
    start_devices();
    program_pics(0xFB, 0xFE);  // line 8 through line 2
  }
  static u8 rd(u8 reg) {
    outb(0x70, reg);
    return inb(0x71);
  }
  static void wr(u8 reg, u8 value) {
    outb(0x70, reg);
    outb(0x71, value);
  }
  // Takes every pending interrupt as the CPU would; answers how many were the RTC's.
  int take_rtc_interrupts() {
    int n = 0;
    while (g_cpu.intr) {
      if (device_registry.active_pic->IAC() == 0x70) {
        n++;
        rd(0x0C);  // the handler reads register C, which lets line 8 go
      }
      outb(0xA0, 0x20);
      outb(0x20, 0x20);
    }
    return n;
  }
  std::string temp_dir() { return scratch.path(); }
  kv_pic_c* pic = nullptr;
  kv_cmos_c* cmos = nullptr;
  kv_test::ScratchDir scratch{"cmos"};
};

TEST_F(Cmos, SpecifiedTimeShowsInBcdRegisters) {
  start();
  std::string log = take_log();
  EXPECT_NE(log.find("Using specified time for initial clock"), std::string::npos);
  EXPECT_NE(log.find("Setting initial clock to: Sat Jan  1 00:00:00 2000 (time0=946684800)"),
            std::string::npos);
  EXPECT_EQ(rd(0x00), 0x00);
  EXPECT_EQ(rd(0x02), 0x00);
  EXPECT_EQ(rd(0x04), 0x00);
  EXPECT_EQ(rd(0x06), 0x07);  // Saturday
  EXPECT_EQ(rd(0x07), 0x01);
  EXPECT_EQ(rd(0x08), 0x01);
  EXPECT_EQ(rd(0x09), 0x00);
  EXPECT_EQ(rd(0x32), 0x20);
  EXPECT_EQ(rd(0x37), 0x20);
  EXPECT_EQ(rd(0x0A), 0x26);
  EXPECT_EQ(rd(0x0B), 0x02);
  EXPECT_EQ(rd(0x0D), 0x80);
  EXPECT_EQ(inb(0x70), 0xFF);  // the index does not read back
  outb(0x70, 0x80 | 0x09);     // bit 7 (NMI mask) is dropped
  EXPECT_EQ(inb(0x71), 0x00);
}

TEST_F(Cmos, UpdateCycleEndsWithUpdateInterrupt) {
  start();
  wr(0x0B, 0x12);  // UIE, 24 hours
  run_usec(1000000);
  EXPECT_EQ(rd(0x0A) & 0x80, 0x80);  // update in progress for 244 us
  EXPECT_EQ(rd(0x00), 0x00);
  run_usec(244);
  EXPECT_EQ(rd(0x0A) & 0x80, 0x00);
  EXPECT_EQ(rd(0x00), 0x01);
  EXPECT_EQ(cmos->clock_seconds(), kY2000 + 1);
  EXPECT_TRUE(g_cpu.intr);
  EXPECT_EQ(device_registry.active_pic->IAC(), 0x70);
  // Register C answers its flags once and lets the line go.
  EXPECT_EQ(pic->slave.IRQ_in & 1, 1);
  EXPECT_EQ(rd(0x0C), 0x90);
  EXPECT_EQ(pic->slave.IRQ_in & 1, 0);
  EXPECT_EQ(rd(0x0C), 0x00);
}

TEST_F(Cmos, SetBitHoldsTimeWritesUntilCleared) {
  start();
  wr(0x0B, 0x82);  // SET
  wr(0x00, 0x30);
  wr(0x02, 0x15);
  EXPECT_EQ(cmos->clock_seconds(), kY2000);
  run_usec(1000300);  // the clock counts on, but no update cycle runs
  EXPECT_EQ(cmos->clock_seconds(), kY2000 + 1);
  EXPECT_EQ(rd(0x0A) & 0x80, 0x00);
  EXPECT_EQ(rd(0x00), 0x30);
  wr(0x0B, 0x02);  // clear SET: the written time takes effect
  EXPECT_EQ(cmos->clock_seconds(), kY2000 + 15 * 60 + 30);
  wr(0x0B, 0x92);  // UIE is refused while SET is on
  EXPECT_EQ(rd(0x0B), 0x82);
}

TEST_F(Cmos, ModeSwitchesRewriteTheRegisters) {
  start(kY2000 + 30 * 60);  // 00:30:00
  wr(0x0B, 0x00);           // 12-hour BCD
  EXPECT_EQ(rd(0x04), 0x12);
  wr(0x0B, 0x02);
  wr(0x04, 0x12);  // 12:30 in 24-hour mode
  wr(0x0B, 0x00);
  EXPECT_EQ(rd(0x04), 0x92);
  EXPECT_EQ(cmos->clock_seconds(), kY2000 + 12 * 3600 + 30 * 60);
  wr(0x04, 0x12);  // "12 AM" is midnight
  EXPECT_EQ(cmos->clock_seconds(), kY2000 + 30 * 60);
  wr(0x0B, 0x06);  // binary, 24 hours
  wr(0x04, 23);
  wr(0x02, 59);
  EXPECT_EQ(rd(0x04), 23);
  EXPECT_EQ(rd(0x32), 20);
  wr(0x0B, 0x02);  // back to BCD
  EXPECT_EQ(rd(0x04), 0x23);
  EXPECT_EQ(rd(0x02), 0x59);
}

TEST_F(Cmos, AlarmFiresWhenTimeMatches) {
  start();
  wr(0x01, 0x02);
  wr(0x03, 0x00);
  wr(0x05, 0xC0);  // any hour
  wr(0x0B, 0x22);  // AIE
  run_usec(1000244);
  EXPECT_EQ(take_rtc_interrupts(), 0);
  run_usec(1000000);
  EXPECT_EQ(take_rtc_interrupts(), 1);
  run_usec(1000000);
  EXPECT_EQ(take_rtc_interrupts(), 0);
}

TEST_F(Cmos, PeriodicRateSixInterruptsEvery976Microseconds) {
  start();
  wr(0x0B, 0x42);  // PIE with register A's rate 6
  EXPECT_EQ(cmos->periodic_period_usec, 976);
  int n = 0;
  for (int t = 0; t < 100000; t += 100) {
    run_usec(100);
    n += take_rtc_interrupts();
  }
  EXPECT_EQ(n, 100000 / 976);
  // A stopped divider chain (bits 6-5 clear) stops it, whatever the rate.
  wr(0x0A, 0x06);
  EXPECT_EQ(cmos->periodic_period_usec, -1);
  run_usec(10000);
  EXPECT_EQ(take_rtc_interrupts(), 0);
  // Turning PIE off and on again without a running rate arms nothing.
  wr(0x0B, 0x02);
  wr(0x0B, 0x42);
  run_usec(10000);
  EXPECT_EQ(take_rtc_interrupts(), 0);
}

TEST_F(Cmos, ClockRunsPast2038And2106) {
  start(4102444800LL);  // 2100-01-01: beyond 32-bit signed seconds
  EXPECT_EQ(rd(0x32), 0x21);
  EXPECT_EQ(rd(0x09), 0x00);
  EXPECT_EQ(cmos->clock_seconds(), 4102444800LL);
  wr(0x09, 0x50);  // 2150: beyond 32-bit unsigned seconds
  EXPECT_EQ(cmos->clock_seconds(), 5680281600LL);
  run_usec(1000244);
  EXPECT_EQ(rd(0x09), 0x50);
  EXPECT_EQ(rd(0x32), 0x21);
  EXPECT_EQ(rd(0x00), 0x01);
  // The registers cover 1900-2155: 2156 wraps to 1900.
  wr(0x09, 0x56);
  run_usec(1000000);
  EXPECT_EQ(rd(0x32), 0x19);
  EXPECT_EQ(rd(0x09), 0x00);
}

TEST_F(Cmos, SixtyFourByteImageIsReadAndWrittenBackWhole) {
  std::string path = temp_dir() + "/cmos.img";
  std::vector<u8> image(64);
  for (int i = 0; i < 64; i++) image[i] = static_cast<u8>(0xA0 + i);
  image[0x0A] = 0x26;
  image[0x0B] = 0x02;
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(image.data()), 64);
  }
  set_param("clock_cmos.cmosimage.enabled", 1);
  set_text("clock_cmos.cmosimage.path", path.c_str());
  start();
  EXPECT_TRUE(logged("successfuly read from image file '" + path + "'."));
  EXPECT_EQ(rd(0x20), 0xC0);
  EXPECT_EQ(rd(0x3F), 0xDF);
  EXPECT_EQ(rd(0x40), 0x00);
  EXPECT_EQ(rd(0x00), 0x00);  // the start time replaced the image's time
  wr(0x50, 0x5A);
  unload_core_devices();  // the end of the run writes the image back
  std::ifstream f(path, std::ios::binary);
  std::vector<u8> back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(back.size(), 128u);
  for (int i = 0x10; i < 0x40; i++) {
    if (i == 0x32 || i == 0x37) continue;  // the century, which the clock keeps
    EXPECT_EQ(back[i], image[i]) << "byte " << i;
  }
  EXPECT_EQ(back[0x32], 0x20);
  EXPECT_EQ(back[0x50], 0x5A);
  // Nothing left beside it.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(temp_dir())) entries += e.exists();
  EXPECT_EQ(entries, 1);
}

TEST_F(Cmos, ImageWithRtcInitSetsTheClockFromItsRegisters) {
  std::string path = temp_dir() + "/cmos.img";
  std::vector<u8> image(128, 0);
  image[0x00] = 0x45;  // 12:34:45 on 2024-02-29
  image[0x02] = 0x34;
  image[0x04] = 0x12;
  image[0x07] = 0x29;
  image[0x08] = 0x02;
  image[0x09] = 0x24;
  image[0x32] = 0x20;
  image[0x0A] = 0x26;
  image[0x0B] = 0x02;
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(image.data()), 128);
  }
  set_param("clock_cmos.cmosimage.enabled", 1);
  set_param("clock_cmos.cmosimage.rtc_init", 1);
  set_text("clock_cmos.cmosimage.path", path.c_str());
  start();
  EXPECT_EQ(cmos->clock_seconds(), 1709210085LL);
}

TEST_F(Cmos, BadImagesAreReportedAndFailedWriteBackKeepsTheOldFile) {
  std::string path = temp_dir() + "/odd.img";
  {
    std::ofstream f(path, std::ios::binary);
    f << std::string(100, 'x');
  }
  set_param("clock_cmos.cmosimage.enabled", 1);
  set_text("clock_cmos.cmosimage.path", path.c_str());
  start();
  EXPECT_TRUE(logged("CMOS: image file size must be 64 or 128"));
  // Write back onto a path that cannot be replaced (a folder): reported, nothing left.
  std::string folder = temp_dir() + "/folder.img";
  fs::create_directory(folder);
  set_text("clock_cmos.cmosimage.path", folder.c_str());
  EXPECT_FALSE(cmos->store_image_file());
  EXPECT_TRUE(logged("CMOS: error writing cmos file."));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(fs::file_size(path), 100u);
  int entries = 0;
  for (const auto& e : fs::directory_iterator(temp_dir())) entries += e.exists();
  EXPECT_EQ(entries, 2);
  set_param("clock_cmos.cmosimage.enabled", 0);
  set_text("clock_cmos.cmosimage.path", "/nonexistent/kv/cmos.img");
  set_param("clock_cmos.cmosimage.enabled", 1);
  EXPECT_FALSE(cmos->store_image_file());
  set_param("clock_cmos.cmosimage.enabled", 0);
}

TEST_F(Cmos, RtcSyncRunsTheSecondOnTheVirtualTimers) {
  set_param("clock_cmos.clock_sync", 1);  // realtime
  set_param("clock_cmos.rtc_sync", 1);
  start();
  set_param("clock_cmos.clock_sync", 0);
  set_param("clock_cmos.rtc_sync", 0);
  ASSERT_TRUE(cmos->rtc_sync);
  const virtual_timer_t& t = kv_virtual_timers.timer[cmos->second_timer];
  EXPECT_STREQ(t.id, "cmos");
  EXPECT_NE(t.active, 0u);  // armed by the reset
  EXPECT_EQ(t.period, 1000000u);
  // The fixture's virtual time follows emulated time: the second still comes.
  run_usec(1000244);
  EXPECT_EQ(rd(0x00), 0x01);
}

// A restored machine whose clock follows the host and started from the host's time
// shows the host's time again, however old the saved registers; a clock started from a
// given time, one that counts emulated time, and one the guest is setting keep them.
TEST_F(Cmos, ARestoredClockFollowingTheHostShowsTheHostsTime) {
  struct {
    const char* what;
    bool follows_host;
    s64 time0;
    u8 stat_b;
    bool host_time;
  } cases[] = {
      {"following the host, from UTC", true, 2, 0x02, true},
      {"following the host, from local time", true, 1, 0x02, true},
      {"following the host, from a given time", true, kY2000 + 7, 0x02, false},
      {"counting emulated time, from UTC", false, 2, 0x02, false},
      {"following the host, the guest setting it", true, 2, 0x82, false},
  };
  start(2);
  for (const auto& c : cases) {
    kv_pc_services.follow_host_clock(c.follows_host);
    set_param("clock_cmos.time0", c.time0);
    // The saved registers: 2000-01-01 00:00:00.
    const u8 saved[][2] = {{0x00, 0x00}, {0x02, 0x00}, {0x04, 0x00}, {0x06, 0x07}, {0x07, 0x01},
                           {0x08, 0x01}, {0x09, 0x00}, {0x32, 0x20}, {0x37, 0x20}, {0x0B, c.stat_b}};
    for (const auto& r : saved) cmos->set_reg(r[0], r[1]);
    cmos->on_state_restored();
    const s64 now = s64(time(nullptr));
    if (c.host_time) {
      EXPECT_LE(std::llabs(cmos->clock_seconds() - now), 2) << c.what;
      EXPECT_NE(rd(0x09), 0x00) << c.what;
    } else {
      EXPECT_EQ(cmos->clock_seconds(), kY2000) << c.what;
    }
    kv_pc_services.follow_host_clock(false);
  }
}

TEST_F(Cmos, ChecksumCoversTheConfigurationBytes) {
  start();
  for (u8 i = 0x10; i <= 0x2D; i++) cmos->set_reg(i, 0x10);
  cmos->checksum();
  EXPECT_EQ(rd(0x2E), 0x01);  // 30 x 0x10 = 0x1E0
  EXPECT_EQ(rd(0x2F), 0xE0);
}

TEST_F(Cmos, ResetClearsInterruptEnablesAndKeepsTheClock) {
  start();
  wr(0x0B, 0x72);
  wr(0x40, 0x77);
  cmos->reset(11);
  EXPECT_EQ(rd(0x0B), 0x02);
  EXPECT_EQ(rd(0x40), 0x77);
  EXPECT_EQ(cmos->clock_seconds(), kY2000);
  wr(0x0C, 0xFF);  // read-only
  EXPECT_TRUE(logged("write to control register 0x0c ignored (read-only)"));
  wr(0x0F, 0x42);
  EXPECT_TRUE(logged("unsupported shutdown status: 0x42!"));
}

}  // namespace
