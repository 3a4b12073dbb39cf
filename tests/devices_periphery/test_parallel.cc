// The printer ports: registers after init, the strobe and init pulses, interrupt mode,
// offline printing and the configuration keywords.
#include "devices/ports/parallel.h"

#include "devices/bus/device_registry.h"
#include "framework/param.h"
#include "framework/siminterface.h"
#include "periph_board.h"

class ParallelTest : public PeriphTest {
 protected:
  std::string out_path;
  void start() {
    out_path = temp_dir("lpt") + "/lpt.out";
    load_pic();
    load_optional("parallel");
    set_text("ports.parallel.1.file", out_path.c_str());
    start_devices();
    take_log();
  }
};

TEST_F(ParallelTest, StrobePrintsAndAcknowledges) {
  start();
  EXPECT_EQ(inb(0x379), 0xD8);
  EXPECT_EQ(inb(0x37A), 0x0C);
  EXPECT_EQ(inb(0x378), 0x00);
  for (u8 c : {u8('h'), u8('i')}) {
    outb(0x378, c);
    // 0x0D sets the strobe, bit 0, and 0x0C drops it again; the byte put on the data port before
    // is what gets printed.
    outb(0x37A, 0x0D);
    outb(0x37A, 0x0C);
    // Reading the status has an effect: the first read shows bit 6 low and ends the pulse, so the
    // next gives 0xD8.
    EXPECT_EQ(inb(0x379), 0x98);  // acknowledge pulse
    EXPECT_EQ(inb(0x379), 0xD8);
  }
  EXPECT_EQ(read_file(out_path), "hi");
}

TEST_F(ParallelTest, InitPulseAndInterruptMode) {
  start();
  // Bit 2 is low in 0x08 and high in 0x0C, which makes the init pulse.
  outb(0x37A, 0x08);
  outb(0x37A, 0x0C);
  // Each status read moves the printer one step on: bit 7 low, then bit 6 low, then idle.
  EXPECT_EQ(inb(0x379), 0x58);  // busy while initialising
  EXPECT_EQ(inb(0x379), 0x98);
  EXPECT_EQ(inb(0x379), 0xD8);
  outb(0x37A, 0x1C);  // interrupt mode claims line 7
  EXPECT_STREQ(device_registry.irq_owner_of(7), "Parallel Port 1");
  outb(0x378, 'x');
  outb(0x37A, 0x1D);
  EXPECT_TRUE(irq_level(7));
  // Read for its effect, as it lowers the interrupt line.
  inb(0x379);
  EXPECT_FALSE(irq_level(7));
  outb(0x37A, 0x0C);
  EXPECT_EQ(device_registry.irq_owner_of(7), nullptr);
}

TEST_F(ParallelTest, OfflinePrinterAndUnsupportedBits) {
  start();
  outb(0x37A, 0x04);  // select off
  EXPECT_EQ(inb(0x379) & 0x10, 0);
  outb(0x37A, 0x05);
  EXPECT_TRUE(logged("data is valid, but printer is offline"));
  EXPECT_EQ(read_file(out_path), "");
  // 0xCC is 0x0C with bits 6 and 7 added; they bring the message and are missing from the value
  // read back.
  outb(0x37A, 0xCC);
  EXPECT_TRUE(logged("write: parport1: unsupported control bit ignored"));
  EXPECT_EQ(inb(0x37A), 0x0C);  // bits 0-5 applied
}

TEST_F(ParallelTest, ConfigurationKeywords) {
  start();
  struct Case {
    const char* keyword;
    const char* message;
  } cases[] = {{"parport0", "ctx: parportX directive malformed."},
               {"parport3", "ctx: parportX port number out of range."},
               {"parportx1", "ctx: unknown directive 'parportx1'"}};
  for (const Case& c : cases) {
    // The parser takes non-const char pointers, so the keyword is copied out of its literal.
    char kw[16];
    snprintf(kw, sizeof(kw), "%s", c.keyword);
    char* params[] = {kw};
    parse_parport_option("ctx", 1, params);
    EXPECT_TRUE(logged(c.message)) << c.keyword;
  }
}
