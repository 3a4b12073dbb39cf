// What the debugger's "info device" command prints for each chipset device.
#include <gtest/gtest.h>

#include <string>

#include "chipset_board.h"
#include "devices/bus/device_registry.h"
#include "devices/chipset/cmos.h"
#include "devices/chipset/dma.h"
#include "devices/chipset/pic.h"
#include "devices/chipset/pit.h"
#include "framework/siminterface.h"

namespace {

// Collects the debugger's output while it stands in for the simulator interface.
class OutputCapture : public kv_siminterface_c {
 public:
  void debugger_output(const char* text) override { out += text; }
  std::string out;
};

class ShowInfo : public BoardTest {
 protected:
  // Swaps the global interface pointer for a local capture while show_info runs, then puts the
  // real one back before the capture goes out of scope. The words become the argument count and
  // vector, so an empty list means a count of 0.
  std::string info(kv_device_model_c* dev, std::vector<const char*> words) {
    OutputCapture capture;
    kv_siminterface_c* real = kv_siminterface;
    kv_siminterface = &capture;
    dev->show_info(static_cast<int>(words.size()), const_cast<char**>(words.data()));
    kv_siminterface = real;
    return capture.out;
  }
};

TEST_F(ShowInfo, EachDevicePrintsItsState) {
  kv_device_model_c* pic = load_pic();
  kv_device_model_c* pit = load_pit();
  kv_device_model_c* cmos = load_cmos();
  kv_dma_c* dma = load_dma();
  start_devices();
  // The mask 0xFE comes back below as the master's IMR, while the slave is expected to read ff.
  program_pics(0xFE);
  // Control word 0x34 selects counter 0, low byte then high byte, mode 2. The two zero bytes load
  // a count of 0, which the 8254 counts as 65536, hence 1193182 / 65536 = 18.206 Hz.
  outb(0x43, 0x34);
  outb(0x40, 0x00);
  outb(0x40, 0x00);
  dma->registerDMA8Channel(2, nullptr, nullptr, "floppy");

  EXPECT_EQ(info(pic, {}),
            "i8259A PIC\n\nmaster IMR = fe\nmaster ISR = 00\nmaster IRR = 00\nmaster IRQ = 00\n"
            "slave IMR = ff\nslave ISR = 00\nslave IRR = 00\nslave IRQ = 00\n");
  EXPECT_NE(info(pic, {"x"}).find("\nAdditional options not supported\n"), std::string::npos);

  std::string all = info(pit, {});
  EXPECT_NE(all.find("82C54 PIT\n\nGATE #2 = 1\nSpeaker = 0\n\n"), std::string::npos);
  EXPECT_NE(all.find("counter #0: freq=18.206, OUT=1\n"), std::string::npos);
  EXPECT_NE(all.find("info device 'pit' 'counter=N' - show status of counter N\n"), std::string::npos);
  EXPECT_NE(info(pit, {"counter=0"}).find("counter #0: freq=18.206\ncount: 0\n"), std::string::npos);
  EXPECT_NE(info(pit, {"counter=7"}).find("\nInvalid PIT counter number: 7\n"), std::string::npos);
  // The option needs its "=N" part; the bare word is reported as unknown.
  EXPECT_NE(info(pit, {"count"}).find("\nUnknown option: 'count'\n"), std::string::npos);

  std::string dump = info(cmos, {});
  // Searching backwards from position 0 can match only there, so this checks that the dump starts
  // with the text.
  EXPECT_EQ(dump.rfind("CMOS RTC\n\nIndex register: 0x00\n\n0000 ", 0), 0u);
  EXPECT_NE(dump.find("\n0070 "), std::string::npos);

  std::string channels = info(dma, {});
  EXPECT_NE(channels.find("i8237A DMA controller\n\nDMA channel 2 (not active: DRQ=0, mask=1)\n"
                          "DMA channel 4 (cascade)\n"),
            std::string::npos);
}

}  // namespace
