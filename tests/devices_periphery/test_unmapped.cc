// Unclaimed ports, the port 0xE9 console and the shutdown word.
#include "devices/chipset/unmapped.h"

#include "devices/bus/device_registry.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "periph_board.h"

class UnmappedTest : public PeriphTest {
 protected:
  void start(bool e9_hack) {
    set_param("misc.port_e9_hack", e9_hack);
    load_optional("unmapped");
    start_devices();
    // Cleared after the start, so a shutdown request left by an earlier case is not taken for one
    // of this run.
    kv_pc_services.kill_request = 0;
    user_quit_requested = 0;
  }
  // Sends one byte per letter and stops before the terminating zero, which never reaches the port.
  static void send(const char* bytes) {
    for (const char* p = bytes; *p; p++) outb(0x8900, u8(*p));
  }
};

TEST_F(UnmappedTest, AnswersAllOnesByWidthAndZeroAt2E0) {
  start(false);
  log_debug_too(true);
  EXPECT_EQ(inp(0x1234, 1), 0xFFu);
  EXPECT_EQ(inp(0x1234, 2), 0xFFFFu);
  EXPECT_EQ(inp(0x1234, 4), 0xFFFFFFFFu);
  // Both ends of the range 0x2E0 to 0x2EF read as zero at each width; 0x2F0 is the first port past
  // it.
  for (unsigned len : {1u, 2u, 4u}) {
    EXPECT_EQ(inp(0x2E0, len), 0u);
    EXPECT_EQ(inp(0x2EF, len), 0u);
  }
  EXPECT_EQ(inp(0x2F0, 1), 0xFFu);
  EXPECT_EQ(inp(0xE9, 1), 0xFFu);  // without the hack 0xE9 is an ordinary port
  std::string log = take_log();
  EXPECT_NE(log.find("unmapped: 8-bit read from 1234 = ff"), std::string::npos) << log;
  EXPECT_NE(log.find("unmapped: 32-bit read from 1234 = ffffffff"), std::string::npos);
  outw(0x4321, 0xBEEF);
  EXPECT_TRUE(logged("unmapped: 16-bit write to 4321 = beef"));
}

TEST_F(UnmappedTest, WithoutTheDeviceUnclaimedReadsStaySilent) {
  load_pic();
  start_devices();
  // Debug output is on, so the silence checked below is not just a matter of the log level.
  log_debug_too(true);
  EXPECT_EQ(inp(0x1234, 1) & 0xFF, 0xFFu);
  EXPECT_FALSE(logged("unmapped:"));
}

TEST_F(UnmappedTest, E9ConsolePrintsAndEscapesControlBytes) {
  start(true);
  EXPECT_EQ(inp(0xE9, 1), 0xE9u);
  // Capturing has to begin before the writes, as the console prints to the standard output.
  testing::internal::CaptureStdout();
  for (u8 c : {u8('O'), u8('K'), u8('\t'), u8(0x1B), u8('['), u8('\n'), u8(0xFF)}) outb(0xE9, c);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "OK\t\\x1b[\n\\xff");
}

TEST_F(UnmappedTest, ShutdownWordEndsTheRun) {
  // The device counts matched letters. In "ShutdowxShutdown" the 'x' drops a count of seven, and
  // the full word after it counts from the start.
  struct Case {
    const char* bytes;
    bool ends;
  } cases[] = {
      {"Shutdown", true},   {"SSShutdown", true},  // a doubled letter of the word keeps the count
      {"ShutxdowN", false},                        // 'x' starts over, and 'd' is not the expected 'S'
      {"Shutxdown", false}, {"ShutdowxShutdown", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    start(false);
    send(c.bytes);
    EXPECT_EQ(kv_pc_services.kill_request != 0, c.ends);
    EXPECT_EQ(user_quit_requested != 0, c.ends);
    EXPECT_EQ(logged("Shutdown port: shutdown requested"), c.ends);
    // Each case gets a newly loaded device, so letters counted in one cannot help the next.
    TearDown();
    SetUp();
  }
}

TEST_F(UnmappedTest, WordWriteOfTheLetterCounts) {
  start(false);
  // The low byte 0x53 is 'S', so this write supplies the first letter and send the other seven.
  outw(0x8900, 0x0053);
  send("hutdown");
  EXPECT_NE(kv_pc_services.kill_request, 0u);
}

TEST(GuestText, EscapesEverythingButPrintableAndLineControls) {
  const u8 text[] = {'a', ' ', '~', '\r', '\n', '\t', 0x00, 0x07, 0x7F, 0x9B, 'z'};
  char out[64];
  size_t n = kv_guest_text(text, sizeof(text), out, sizeof(out));
  EXPECT_STREQ(out, "a ~\r\n\t\\x00\\x07\\x7f\\x9bz");
  // The returned length leaves out the terminating zero.
  EXPECT_EQ(n, strlen(out));
  // Cut at a whole character, never past the buffer.
  char small[8];
  // The tab takes one byte and the escaped zero four. Another four for 0x07 would make nine, too
  // many for eight bytes with the terminator, so it is left out whole.
  kv_guest_text(text + 5, 3, small, sizeof(small));
  EXPECT_STREQ(small, "\t\\x00");
}
