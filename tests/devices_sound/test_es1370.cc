// The ES1370 as a PCI sound driver programs it: configuration space, the register
// block at BAR 0 with its widths and lanes, the DAC timers' pacing, the frame walk of a
// bus-master channel and its interrupt, and the keyword.
#include <string>
#include <vector>

#include "devices/bus/device_registry.h"
#include "devices/sound/es1370.h"
#include "devices/sound/soundmod.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "memory/guest_memory.h"
#include "periph_board.h"

namespace {

constexpr u16 kBase = 0xC000;
constexpr u16 kCtl = kBase + 0x00, kStatus = kBase + 0x04, kPage = kBase + 0x0C, kSctl = kBase + 0x20,
              kDac1Count = kBase + 0x24, kDac2Count = kBase + 0x28, kAdcCount = kBase + 0x2C;
constexpr u16 kFrameAddr = kBase + 0x30, kFrameCnt = kBase + 0x34, kFrame2Addr = kBase + 0x38,
              kFrame2Cnt = kBase + 0x3C;

class irq_line_c : public kv_pci2isa_iface_c {
 public:
  void pci_set_irq(u8, unsigned, unsigned lvl) override { level = lvl; }
  unsigned level = 0;
};

// Keeps what the card plays and answers recordings with one byte value.
struct capture_c : kv_sound_module_c {
  capture_c() : kv_sound_module_c(nullptr) {}
  int startwaveplayback(int frequency, int bits, int stereo, int format) override {
    started.push_back(frequency);
    return KV_SOUND_OK;
  }
  int sendwavepacket(int length, const u8* d) override {
    packets.push_back(length);
    got.insert(got.end(), d, d + length);
    return KV_SOUND_OK;
  }
  int wave_in_get_packet(int length, u8* buffer) override {
    for (int i = 0; i < length; i++) buffer[i] = 0xAB;
    return KV_SOUND_OK;
  }
  int wave_out_ready() override { return busy ? KV_SOUND_ERR : KV_SOUND_OK; }
  bool busy = false;
  std::vector<int> started, packets;
  std::vector<u8> got;
};

class ES1370Test : public PeriphTest {
 protected:
  void SetUp() override {
    PeriphTest::SetUp();
    kv_test::reset_pci_board();
    saved_pci2isa = device_registry.active_pci2isa;
    device_registry.active_pci2isa = &line;
    ASSERT_EQ(soundmod_ctl_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr), 0);
    load_optional("es1370");
    set_param("sound.es1370.enabled", 1);
    // No module of that type: the card runs silent until a test gives it one.
    set_text("sound.es1370.wavedev", "sdl");
    start_devices();
    card = es1370_model();
    ASSERT_NE(card, nullptr);
    devfunc = card->devfunc;
    cfg_write(devfunc, 0x10, kBase, 4);
    take_log();
  }
  void TearDown() override {
    PeriphTest::TearDown();
    device_registry.active_pci2isa = saved_pci2isa;
    soundmod_ctl_plugin_unload();
    kv_test::reset_pci_board();
  }
  capture_c* capture() {
    capture_c* m = new capture_c();
    delete card->sound_module;
    card->sound_module = m;  // the card owns and deletes it
    card->wave_out_open = true;
    return m;
  }
  std::vector<u8> fill_memory(u32 addr, u32 n, u8 seed) {
    std::vector<u8> data(n);
    for (u32 i = 0; i < n; i++) data[i] = u8(seed + i * 3);
    guest_memory.dmaWritePhysicalPage(addr, n, data.data());
    return data;
  }
  static std::vector<u8> memory(u32 addr, u32 n) {
    std::vector<u8> data(n);
    guest_memory.dmaReadPhysicalPage(addr, n, data.data());
    return data;
  }
  // A frame of `words` words at `addr` for DAC1 (page 0xC, 0x30) or DAC2 (0x38).
  static void frame(u16 addr_port, u32 addr, u32 words) {
    outp(kPage, 0xC, 4);
    outp(addr_port, addr, 4);
    outp(addr_port + 4, words - 1, 4);
  }

  irq_line_c line;
  kv_pci2isa_iface_c* saved_pci2isa = nullptr;
  kv_es1370_card_c* card = nullptr;
  u8 devfunc = 0;
};

TEST_F(ES1370Test, ConfigSpaceIdentity) {
  EXPECT_EQ(cfg_read(devfunc, 0x00, 4), 0x50001274u);
  EXPECT_EQ(cfg_read(devfunc, 0x04, 4), 0x04000005u);
  EXPECT_EQ(cfg_read(devfunc, 0x08, 4), 0x04010000u);
  EXPECT_EQ(cfg_read(devfunc, 0x2C, 4), 0x52495651u);
  EXPECT_EQ(cfg_read(devfunc, 0x3C, 4), 0x800C0100u);
  // The command register keeps I/O space and bus master only; the subsystem ids and
  // the interrupt pin are read-only.
  cfg_write(devfunc, 0x04, 0xFFFF, 2);
  EXPECT_EQ(cfg_read(devfunc, 0x04, 2), 0x0105u);
  cfg_write(devfunc, 0x2C, 0, 4);
  cfg_write(devfunc, 0x3D, 4, 1);
  EXPECT_EQ(cfg_read(devfunc, 0x2C, 4), 0x52495651u);
  EXPECT_EQ(cfg_read(devfunc, 0x3D, 1), 0x01u);
  // BAR 0 is a 64-port I/O window.
  cfg_write(devfunc, 0x10, 0xFFFFFFFF, 4);
  EXPECT_EQ(cfg_read(devfunc, 0x10, 4), 0xFFFFFFC1u);
  cfg_write(devfunc, 0x10, 0xD000, 4);
  EXPECT_EQ(inp(0xD000, 4), 1u);
  EXPECT_EQ(inp(0xD004, 4), 0x60u);
}

TEST_F(ES1370Test, RegistersByWidthAndLane) {
  EXPECT_EQ(inp(kCtl, 4), 1u);
  EXPECT_EQ(inp(kStatus, 4), 0x60u);
  outp(kCtl + 1, 0x30, 1);  // DAC1 rate bits by their byte lane
  EXPECT_EQ(inp(kCtl, 4), 0x3001u);
  EXPECT_EQ(inp(kCtl + 1, 1), 0x30u);
  // Either half of a sample-count register sets both halves.
  outp(kDac1Count + 2, 0x0010, 2);
  EXPECT_EQ(inp(kDac1Count, 4), 0x00100010u);
  outp(kPage, 0xD, 4);
  outp(kFrameAddr, 0x12345678, 4);
  EXPECT_EQ(inp(kFrameAddr, 4), 0x12345678u);
  outp(kPage, 0xC, 4);
  EXPECT_NE(inp(kFrameAddr, 4), 0x12345678u);
  outp(kPage, 0xD, 4);
  take_log();
  EXPECT_EQ(inp(kFrame2Addr, 4), 0xFFFFFFFFu);
  EXPECT_TRUE(logged("reading from phantom frame address"));
  outp(kStatus, 0, 4);
  EXPECT_TRUE(logged("unsupported io write to offset=0x0004!"));
  outp(kPage, 0x3, 4);
  EXPECT_EQ(inp(kFrameAddr, 4), 0xFFFFFFFFu);
  EXPECT_TRUE(logged("unsupported io read from offset=0x0330!"));
  // Ports without a register of that width are not the card's.
  EXPECT_EQ(inp(kBase + 0x30, 1), 0xFFu);
  outp(kBase + 0x10, 0x1234, 2);
  EXPECT_EQ(inp(kBase + 0x10, 4), 0x1234u);
}

TEST_F(ES1370Test, DacTimersPaceTheStepsByRateAndFormat) {
  struct {
    u32 ctl, sctl;
    const char* info;
    int bytes;
    u32 period;
  } cases[] = {
      // DAC1 at 44,100 Hz, 16-bit stereo; at 22,050 Hz, 8-bit mono.
      {0x3040, 0x003, "DAC1: freq = 44100, nchannels 2, fmt 16, shift 2", 8192, 46439},
      {0x2040, 0x000, "DAC1: freq = 22050, nchannels 1, fmt 8, shift 0", 2205, 100000},
      // DAC2 by the divider: 30 is 44,100 Hz; 0 the card's fastest rate.
      {30u << 16 | 0x20, 0x004, "DAC2: freq = 44100, nchannels 2, fmt 8, shift 1", 8192, 92879},
      {0x20, 0x00C, "DAC2: freq = 705600, nchannels 2, fmt 16, shift 2", 8192, 2902},
  };
  for (const auto& c : cases) {
    capture_c* m = capture();
    frame(kFrameAddr, 0x100000, 0x10000);
    frame(kFrame2Addr, 0x100000, 0x10000);
    outp(kDac1Count, 0xFFFF, 4);
    outp(kDac2Count, 0xFFFF, 4);
    outp(kSctl, c.sctl, 4);
    outp(kCtl, c.ctl, 4);
    EXPECT_TRUE(logged(c.info)) << c.info;
    run_usec(c.period - 1);
    EXPECT_TRUE(m->packets.empty()) << c.info;
    run_usec(2 * u64(c.period));
    EXPECT_EQ(m->packets, (std::vector<int>{c.bytes, c.bytes})) << c.info;
    outp(kCtl, 1, 4);
  }
}

TEST_F(ES1370Test, TheFrameWalkWrapsAtItsLastWord) {
  capture_c* m = capture();
  std::vector<u8> data = fill_memory(0x20000, 16, 1);
  frame(kFrame2Addr, 0x20000, 4);
  outp(kDac2Count, 0xFFFF, 4);
  outp(kCtl, 0x20 | 0x1000u << 16, 4);  // DAC2, 8-bit mono, slowly
  // Steps of 6 bytes walk the 16-byte frame and go on round it within a step; the word
  // the DAC plays from counts as taken.
  struct {
    u32 position, leftover;
  } steps[] = {{2, 2}, {3, 0}, {1, 2}, {2, 0}};
  for (const auto& s : steps) {
    card->run_channel(KV_ES1370_DAC2, KV_NO_TIMER, 6);
    EXPECT_EQ(inp(kFrame2Cnt, 4) >> 16, s.position);
    EXPECT_EQ(card->chan[KV_ES1370_DAC2].leftover, s.leftover);
  }
  std::vector<u8> want(data);
  want.insert(want.end(), data.begin(), data.begin() + 8);
  EXPECT_EQ(m->got, want);
  EXPECT_EQ(m->packets, (std::vector<int>{6, 6, 6, 6}));
  // A position the guest set past the frame starts at the frame's first word.
  m->got.clear();
  outp(kFrame2Cnt, 0x00400003, 4);
  card->run_channel(KV_ES1370_DAC2, KV_NO_TIMER, 30);
  want = data;
  want.insert(want.end(), data.begin(), data.begin() + 14);
  EXPECT_EQ(m->got, want);
}

// A driver's buffer need not be a whole number of the frame's words (Linux gives DAC1 at
// 22,050 Hz mono 32,453 samples): the frame count says the whole words, and the period
// that ends within the word after them ends the lap. Every byte of the buffer plays,
// lap after lap, and the position read back never leaves the buffer. At the end of a
// period within a word the position counts that word, so that a driver sees the whole
// period played at its interrupt.
TEST_F(ES1370Test, ABufferOfPartWordsPlaysWholeRoundTheFrame) {
  struct {
    const char* what;
    u32 sctl, bytes, period_samples, step;
  } cases[] = {
      {"16-bit mono, 9 samples in periods of 3", 0x008, 18, 3, 10},
      {"8-bit mono, 19 samples in one period", 0x000, 19, 19, 7},
      {"8-bit stereo, 7 frames in one period", 0x004, 14, 7, 6},
      {"16-bit mono, 8 samples in periods of 2 (whole words)", 0x008, 16, 2, 6},
  };
  for (const auto& c : cases) {
    capture_c* m = capture();
    std::vector<u8> data = fill_memory(0x20000, 32, 5);
    data.resize(c.bytes);
    frame(kFrame2Addr, 0x20000, c.bytes / 4);
    outp(kDac2Count, c.period_samples - 1, 4);
    outp(kSctl, c.sctl, 4);
    outp(kCtl, 0x20 | 0x1000u << 16, 4);
    std::vector<u8> want;
    for (int lap = 0; lap < 3; lap++) want.insert(want.end(), data.begin(), data.end());
    while (m->got.size() < want.size()) {
      card->run_channel(KV_ES1370_DAC2, KV_NO_TIMER, int(c.step));
      EXPECT_LT((inp(kFrame2Cnt, 4) >> 16) * 4, c.bytes) << c.what;
    }
    m->got.resize(want.size());
    EXPECT_EQ(m->got, want) << c.what;
    // A period's end in the middle of a word.
    outp(kFrame2Cnt, c.bytes / 4 - 1, 4);
    outp(kDac2Count, 0, 4);
    card->run_channel(KV_ES1370_DAC2, KV_NO_TIMER, 2);
    EXPECT_EQ(inp(kFrame2Cnt, 4) >> 16, 1u) << c.what;
    outp(kCtl, 1, 4);
  }
}

// A DAC whose step ends within a word has taken that word whole, as its position says:
// what the driver writes into the rest of it afterwards plays next lap, not now.
TEST_F(ES1370Test, TheWordAStepEndsInIsTakenWhole) {
  capture_c* m = capture();
  std::vector<u8> data = fill_memory(0x20000, 16, 9);
  frame(kFrame2Addr, 0x20000, 4);
  outp(kDac2Count, 0xFFFF, 4);
  outp(kSctl, 0x008, 4);  // 16-bit mono
  outp(kCtl, 0x20 | 0x1000u << 16, 4);
  card->run_channel(KV_ES1370_DAC2, KV_NO_TIMER, 6);
  EXPECT_EQ(inp(kFrame2Cnt, 4) >> 16, 2u);
  fill_memory(0x20006, 2, 0xEE);
  card->run_channel(KV_ES1370_DAC2, KV_NO_TIMER, 4);
  EXPECT_EQ(m->got, std::vector<u8>(data.begin(), data.begin() + 10));
}

// Linux's periods are often shorter than a tick: the tick still moves what the rate
// asks for, raising the interrupt of the periods it passes, and the count left is
// that of the period it ends in.
TEST_F(ES1370Test, ATickRunsOnAcrossPeriodEnds) {
  capture_c* m = capture();
  std::vector<u8> data = fill_memory(0x20000, 16, 7);
  frame(kFrame2Addr, 0x20000, 4);
  outp(kDac2Count, 3, 4);  // periods of 4 samples
  outp(kSctl, 0x200, 4);   // DAC2 interrupt, 8-bit mono
  outp(kCtl, 0x20 | 0x1000u << 16, 4);
  card->run_channel(KV_ES1370_DAC2, KV_NO_TIMER, 22);
  std::vector<u8> want(data);
  want.insert(want.end(), data.begin(), data.begin() + 6);
  EXPECT_EQ(m->got, want);
  EXPECT_EQ(m->packets, (std::vector<int>{22}));
  EXPECT_EQ(inp(kDac2Count, 4), 0x00010003u);  // two of the sixth period's four played
  EXPECT_EQ(inp(kFrame2Cnt, 4) >> 16, 2u);     // in the second word
  EXPECT_EQ(inp(kStatus, 4), 0x80000062u);
  EXPECT_EQ(line.level, 1u);
  // The timer's own firings: at 22,050 Hz mono 8-bit, a tick of 2,205 bytes is cut at
  // each period's end, so that the period's interrupt comes when its last sample is
  // due: after a second, 31 periods of 701 bytes.
  m->got.clear();
  m->packets.clear();
  frame(kFrameAddr, 0x100000, 0x1000);
  outp(kDac1Count, 700, 4);  // 701-sample periods, like Linux's short ones
  outp(kCtl, 1, 4);
  outp(kSctl, 0x100, 4);
  outp(kCtl, 0x2040, 4);
  run_usec(1000001);
  EXPECT_EQ(m->packets, std::vector<int>(31, 701));
  EXPECT_EQ(inp(kStatus, 4), 0x80000064u);
}

// A host output that holds all it can holds the playing DAC: its count, its place and
// its interrupts wait with it; the other DAC, which nobody hears, runs on.
TEST_F(ES1370Test, AFullHostOutputHoldsThePlayingDac) {
  capture_c* m = capture();
  frame(kFrameAddr, 0x100000, 0x1000);
  frame(kFrame2Addr, 0x200000, 0x1000);
  outp(kDac1Count, 0xFFFF, 4);
  outp(kDac2Count, 0xFFFF, 4);
  outp(kCtl, 0x2040, 4);  // DAC1 at 22,050 Hz plays
  outp(kCtl, 0x2060 | 30u << 16, 4);
  m->busy = true;
  run_usec(1000000);
  EXPECT_TRUE(m->packets.empty());
  EXPECT_EQ(inp(kFrameCnt, 4) >> 16, 0u);
  EXPECT_NE(inp(kFrame2Cnt, 4) >> 16, 0u);
  m->busy = false;
  run_usec(200001);
  EXPECT_EQ(m->packets, (std::vector<int>{2205, 2205}));
}

TEST_F(ES1370Test, RecordingStaysInsideTheProgrammedFrame) {
  capture();
  fill_memory(0x30000, 64, 0x11);
  std::vector<u8> before = memory(0x30000, 64);
  outp(kPage, 0xD, 4);
  outp(kFrameAddr, 0x30010, 4);
  outp(kFrameAddr + 4, 0x7FFF0003, 4);  // 4 words, position far past them
  outp(kAdcCount, 0xFFFF, 4);
  outp(kCtl, 0x10 | 30u << 16, 4);
  card->run_channel(KV_ES1370_ADC, KV_NO_TIMER, 8192);
  std::vector<u8> after = memory(0x30000, 64);
  std::vector<u8> want(before);
  for (int i = 16; i < 32; i++) want[size_t(i)] = 0xAB;
  EXPECT_EQ(after, want);
}

TEST_F(ES1370Test, AnInterruptAtTheSampleCountAndItsAcknowledge) {
  capture();
  fill_memory(0x20000, 64, 0);
  frame(kFrameAddr, 0x20000, 16);
  outp(kDac1Count, 7, 4);     // 8 samples
  outp(kSctl, 0x100 | 1, 4);  // interrupt enable, 8-bit stereo: 16 bytes
  outp(kCtl, 0x40, 4);        // DAC1 at 5,512 Hz
  card->run_channel(KV_ES1370_DAC1, KV_NO_TIMER, 10);
  EXPECT_EQ(inp(kDac1Count, 4), 0x00020007u);
  EXPECT_EQ(line.level, 0u);
  card->run_channel(KV_ES1370_DAC1, KV_NO_TIMER, 10);  // the count ends 6 bytes in
  EXPECT_EQ(inp(kStatus, 4), 0x80000064u);
  EXPECT_EQ(line.level, 1u);
  EXPECT_EQ(inp(kDac1Count, 4), 0x00050007u);  // 4 bytes into the next period
  outp(kSctl + 1, 0, 1);                       // interrupt enable off
  EXPECT_EQ(inp(kStatus, 4), 0x60u);
  EXPECT_EQ(line.level, 0u);
}

TEST_F(ES1370Test, ARestoredCardPlaysOnWhereItWas) {
  capture_c* m = capture();
  fill_memory(0x40000, 64, 9);
  frame(kFrame2Addr, 0x40000, 16);
  outp(kDac2Count, 0xFFFF, 4);
  outp(kCtl, 0x20 | 0x1000u << 16, 4);  // DAC2 at 344 Hz, 8-bit mono: 34 bytes a step
  run_usec(100000);
  ASSERT_EQ(m->got.size(), 34u);
  declare_all_device_state();
  kv_list_c* root = kv_siminterface->state_root();
  ASSERT_NE(kv_siminterface->lookup_param("es1370.pci_conf", root), nullptr);
  EXPECT_EQ(kv_siminterface->get_param_num("es1370.chan1.frame_cnt", root)->get_value(), 0x0008000F);
  // The restored state moves the block to 0xE000 and the frame's position back to 0.
  kv_siminterface->get_param_num("es1370.chan1.frame_cnt", root)->set_value(0x0000000F);
  kv_siminterface->get_param_num("es1370.chan1.leftover", root)->set_value(0);
  kv_siminterface->get_param_num("es1370.pci_conf.0x11", root)->set_value(0xE0);
  std::vector<u8> first(m->got);
  capture_c* after = capture();  // the old module goes
  after_restore_all_devices();
  EXPECT_EQ(inp(0xE000, 4), 0x10000020u);
  run_usec(100000);
  EXPECT_EQ(after->got, first);
}

TEST_F(ES1370Test, KeywordTakesTheListsParameters) {
  char kw[] = "es1370", en[] = "enabled=0", dev[] = "wavedev=alsa", bad[] = "wavemode=1";
  char* line1[] = {kw, en, dev};
  kv_siminterface->dispatch_addon_option("test.rc:1", 3, line1);
  EXPECT_FALSE(kv_siminterface->get_param_bool("sound.es1370.enabled", nullptr)->get_value());
  EXPECT_STREQ(kv_param_string("sound.es1370.wavedev", ""), "alsa");
  take_log();
  char* line2[] = {kw, bad};
  // A parameter the card does not have refuses the line, naming the ones it has.
  EXPECT_EQ(kv_siminterface->dispatch_addon_option("test.rc:2", 2, line2), -1);
  EXPECT_TRUE(
      logged("test.rc:2: es1370: unknown parameter 'wavemode'; the parameters are: enabled, wavedev"));
}

}  // namespace
