// The BIOS and VGA BIOS message and panic ports.
#include "periph_board.h"

class BiosdevTest : public PeriphTest {
 protected:
  void SetUp() override {
    PeriphTest::SetUp();
    load_optional("biosdev");
    start_devices();
    take_log();
  }
  static void text(u16 port, const std::string& bytes) {
    for (char c : bytes) outb(port, u8(c));
  }
};

TEST_F(BiosdevTest, TextLinesReachTheSourcesModules) {
  log_debug_too(true);
  struct Case {
    u16 port;
    const char* expect;
  } cases[] = {
      {0x402, "i[BIOS ] Hi\n"},
      {0x403, "d[BIOS ] Hi\n"},
      {0x500, "i[VBIOS] Hi\n"},
      {0x503, "d[VBIOS] Hi\n"},
  };
  for (const Case& c : cases) {
    text(c.port, "Hi\n");
    std::string log = take_log();
    EXPECT_NE(log.find(c.expect), std::string::npos) << c.expect << " in\n" << log;
  }
  text(0x402, "\n");  // a line feed alone is an empty message
  EXPECT_TRUE(logged("i[BIOS ] \n"));
}

TEST_F(BiosdevTest, LongLineIsCutAt79BytesAndControlBytesAreEscaped) {
  text(0x402, std::string(100, 'a'));
  std::string log = take_log();
  EXPECT_NE(log.find("] " + std::string(79, 'a') + "\n"), std::string::npos) << log;
  text(0x402, "\n");  // bytes 81 to 100 form the next line
  EXPECT_NE(take_log().find("] " + std::string(20, 'a') + "\n"), std::string::npos);
  text(0x402, "\x1b[2J\x07ok\n");
  EXPECT_TRUE(logged("] \\x1b[2J\\x07ok\n"));
}

TEST_F(BiosdevTest, PanicPorts) {
  outw(0x400, 0x0123);
  EXPECT_TRUE(logged("p[BIOS ] >>PANIC<< BIOS panic at bios.c, line 291"));
  outw(0x501, 77);
  EXPECT_TRUE(logged("VGABIOS panic at vgabios.c, line 77"));
  outw(0x400, 0);
  EXPECT_FALSE(logged("PANIC"));
  // Port 2 with 0 makes the next completed line a panic, on either text port.
  outb(0x401, 0);
  text(0x403, "disk failed\n");
  EXPECT_TRUE(logged(">>PANIC<< disk failed\n"));
  text(0x402, "plain\n");
  EXPECT_FALSE(logged("PANIC"));
  // Port 2 with a value reports pending text, cut at what was collected.
  text(0x500, "half");
  outw(0x502, 9);
  std::string log = take_log();
  EXPECT_NE(log.find(">>PANIC<< half\n"), std::string::npos) << log;
  outw(0x502, 9);
  EXPECT_TRUE(logged("VGABIOS panic at vgabios.c, line 9"));
}
