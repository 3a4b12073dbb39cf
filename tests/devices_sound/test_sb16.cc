// The SB16 as a guest drives it: DSP reset and answers, time constants, interrupts,
// DMA playback through the board's 8237 controllers into the raw wave file, the mixer
// and its IRQ/DMA selection, and the configuration keyword.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "devices/bus/device_registry.h"
#include "devices/chipset/dma.h"
#include "devices/sound/sb16.h"
#include "devices/sound/soundmod.h"
#include "framework/param.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "memory/guest_memory.h"
#include "periph_board.h"
#include "sb16_fixture.h"

namespace {

TEST_F(SB16Test, ResetNeedsOneThenZeroAndAnswersAA) {
  start_card();
  outb(kReset, 1);
  outb(kReset, 0);
  EXPECT_EQ(inb(kReadStatus), 0xFF);
  EXPECT_EQ(inb(kRead), 0xAA);
  EXPECT_EQ(inb(kRead), 0xAA);  // the empty ring answers its newest byte again
  EXPECT_EQ(inb(kReadStatus), 0x7F);
  dsp({0xE4, 0x12});
  outb(kReset, 0);  // a 0 without a 1 first: no reset
  dsp({0xE8});
  EXPECT_EQ(inb(kRead), 0x12);
  EXPECT_EQ(inb(kWrite), 0x7F);
}

TEST_F(SB16Test, CommandAnswers) {
  start_card();
  dsp_reset();
  struct {
    std::vector<u8> command;
    std::vector<u8> answer;
  } cases[] = {
      {{0xE1}, {4, 5}},
      {{0xE0, 0x5A}, {0xA5}},
      {{0xF9, 0x37}, {0x38}},
      {{0xF9, 0x0F}, {0x07}},
      {{0xF9, 0x0E}, {0xFF}},
      {{0xF9, 0x01}, {0x00}},
      {{0xE4, 0x99, 0xE8}, {0x99}},
      {{0x0E, 0x10, 0x77, 0x0F, 0x10}, {0x77}},
      {{0xD1, 0xD8}, {0xFF}},
      {{0xD3, 0xD8}, {0x00}},
      {{0x20}, {0x80}},
  };
  for (const auto& c : cases) {
    for (u8 b : c.command) outb(kWrite, b);
    std::vector<u8> got;
    for (size_t i = 0; i < c.answer.size(); i++) got.push_back(inb(kRead));
    EXPECT_EQ(got, c.answer) << "command " << std::hex << int(c.command[0]);
    EXPECT_EQ(inb(kReadStatus), 0x7F) << "command " << std::hex << int(c.command[0]);
  }
  // An unknown command takes no arguments: the next byte is a command again.
  dsp({0x03, 0xE0, 0x0F});
  EXPECT_EQ(inb(kRead), 0xF0);
  dsp({0xE3});
  std::string notice;
  for (int i = 0; i < 45; i++) notice.push_back(char(inb(kRead)));
  EXPECT_EQ(notice.size(), 45u);
  EXPECT_EQ(notice.back(), '\0');
  EXPECT_EQ(strlen(notice.c_str()), 44u);
}

TEST_F(SB16Test, TimeConstantsAndSampleRates) {
  start_card();
  dsp({0x40, 0xA5});
  EXPECT_EQ(card->dma.timeconstant, 0xA500);
  EXPECT_EQ(card->dma.samplerate, 10989);
  dsp({0x41, 0xAC, 0x44});
  EXPECT_EQ(card->dma.samplerate, 44100);
  EXPECT_EQ(card->dma.timeconstant, 59732);
  // A rate of 0 divides nothing; the transfer then runs at the default rate.
  dsp({0x41, 0x00, 0x00});
  EXPECT_EQ(card->dma.samplerate, 0);
  dsp({0x14, 0xFF, 0x07});
  EXPECT_EQ(card->dma.samplerate, 10752);
  EXPECT_GT(card->dma.timer, 0);
}

TEST_F(SB16Test, CommandF2RaisesTheIrqAndTheStatusReadAcknowledges) {
  start_card();
  dsp_reset();
  EXPECT_FALSE(irq_level(5));
  dsp({0xF2});
  EXPECT_TRUE(irq_level(5));
  EXPECT_EQ(mixer(0x82) & 0x01, 0x01);
  EXPECT_EQ(inb(kRead), 0xAA);
  inb(kReadStatus);
  EXPECT_FALSE(irq_level(5));
  EXPECT_EQ(mixer(0x82) & 0x07, 0);
  // The mixer moves the card to IRQ 7: the line is released and the new one used.
  set_mixer(0x80, 0x04);
  dsp({0xF2});
  EXPECT_TRUE(irq_level(7));
  EXPECT_FALSE(irq_level(5));
  inb(kReadStatus);
  EXPECT_FALSE(irq_level(7));
}

TEST_F(SB16Test, MixerMovesAPendingIrqOffTheOldLine) {
  start_card();
  dsp_reset();
  dsp({0xF2});
  ASSERT_TRUE(irq_level(5));
  set_mixer(0x80, 0x08);
  EXPECT_FALSE(irq_level(5));
  EXPECT_TRUE(irq_level(10));
  inb(kReadStatus);
  EXPECT_FALSE(irq_level(10));
}

TEST_F(SB16Test, SingleCycle8BitPlaybackLandsInTheRawFileWithOneInterrupt) {
  std::string path = temp_dir("sb16") + "/out.raw";
  start_card(3, path);
  dsp_reset();
  std::vector<u8> data = fill_memory(0x20000, 2048, 3);
  program_dma(1, 0x20000, 2048, false);
  dsp({0x41, 0x2B, 0x11, 0x14, 0xFF, 0x07});  // 11,025 Hz, 2,048 bytes
  EXPECT_EQ(card->dma.count, 2047);
  EXPECT_EQ(card->dma.chunkcount, 1102);
  // One 512-byte burst per period, with the fraction kept: 512,000,000 / 11,025.
  EXPECT_EQ(card->dma.timer, 46439);
  ASSERT_TRUE(run_until_irq(5));
  EXPECT_EQ(card->dma.mode, 0);
  inb(kReadStatus);
  EXPECT_FALSE(irq_level(5));
  std::string got = read_file(path);
  EXPECT_EQ(got, std::string(data.begin(), data.end()));
  // The transfer has stopped: more time raises nothing.
  EXPECT_FALSE(run_until_irq(5, 5));
}

TEST_F(SB16Test, AutoInit16BitStereoOnChannel5RunsBlockAfterBlock) {
  std::string path = temp_dir("sb16") + "/out16.raw";
  start_card(3, path);
  dsp_reset();
  set_mixer(0x81, 0x22);
  EXPECT_EQ(card->dma16, 5);
  std::vector<u8> data = fill_memory(0x40000, 4096, 9);
  program_dma(5, 0x40000, 2048, true);
  // 44.1 kHz signed stereo, blocks of 1,024 samples: 512 frames, 1,024 words.
  dsp({0x41, 0xAC, 0x44, 0xB6, 0x30, 0xFF, 0x03});
  EXPECT_EQ(card->dma.bps, 4);
  EXPECT_EQ(card->dma.count, 1023);
  // 512 bytes at 176,400 bytes a second: 2,902.5 microseconds, the half carried.
  EXPECT_EQ(card->dma.timer, 2902);
  for (int block = 0; block < 4; block++) {
    ASSERT_TRUE(run_until_irq(5)) << block;
    EXPECT_EQ(mixer(0x82) & 0x02, 0x02);
    EXPECT_EQ(inb(kAck16), 0xFF);
    EXPECT_FALSE(irq_level(5));
  }
  dsp({0xD9});  // end of auto-initialisation
  ASSERT_TRUE(irq_level(5));
  inb(kAck16);
  EXPECT_EQ(card->dma.mode, 0);
  std::string got = read_file(path);
  std::string expected(data.begin(), data.end());
  EXPECT_EQ(got, expected + expected);
}

TEST_F(SB16Test, ResetDuringATransferEndsItWithAnInterruptTheGuestCanAcknowledge) {
  start_card();
  dsp_reset();
  program_dma(1, 0x20000, 2048, true);
  dsp({0x48, 0xFF, 0x07, 0x1C});  // 8-bit auto-init
  ASSERT_EQ(card->dma.mode, 2);
  outb(kReset, 1);
  outb(kReset, 0);
  EXPECT_EQ(card->dma.mode, 0);
  EXPECT_EQ(inb(kRead), 0xAA);
  EXPECT_TRUE(irq_level(5));
  inb(kReadStatus);
  EXPECT_FALSE(irq_level(5));
  EXPECT_FALSE(run_until_irq(5, 5));
}

TEST_F(SB16Test, SavedStateHoldsTheRegistersAndARestoreReappliesTheSelection) {
  start_card();
  declare_all_device_state();
  set_mixer(0x22, 0xF3);
  kv_number_param_c* reg22 =
      kv_siminterface->get_param_num("sb16.mixer_reg.0x22", kv_siminterface->state_root());
  ASSERT_NE(reg22, nullptr);
  EXPECT_EQ(reg22->get_value(), 0xF3);
  ASSERT_NE(kv_siminterface->lookup_param("sb16.dsp.dma.samplerate", kv_siminterface->state_root()), nullptr);
  // A restored mixer selects IRQ 7 and 16-bit channel 6: the card moves to them.
  kv_siminterface->get_param_num("sb16.mixer_reg.0x80", kv_siminterface->state_root())->set_value(0x04);
  kv_siminterface->get_param_num("sb16.mixer_reg.0x81", kv_siminterface->state_root())->set_value(0x42);
  after_restore_all_devices();
  EXPECT_EQ(card->irq, 7);
  EXPECT_EQ(card->dma16, 6);
  dsp({0xF2});
  EXPECT_TRUE(irq_level(7));
}

TEST_F(SB16Test, WaveMode2WritesAVocFileOfSoundBlocksAndTheTerminator) {
  std::string path = temp_dir("sb16") + "/out.voc";
  start_card(2, path);
  dsp_reset();
  std::vector<u8> data = fill_memory(0x20000, 2048, 5);
  program_dma(1, 0x20000, 2048, false);
  dsp({0x41, 0x2B, 0x11, 0x14, 0xFF, 0x07});
  ASSERT_TRUE(run_until_irq(5));
  inb(kReadStatus);
  dsp({0x40, 0xA5, 0x80, 0x10, 0x00});  // a silence block
  unload_optional_devices();            // the card ends the file
  std::string voc = read_file(path);
  std::string header("Creative Voice File\x1a\x1a\x00\x14\x01\x1f\x11", 26);
  auto block9 = [&](size_t from, size_t n) {
    std::string b;
    b.push_back('\x09');
    b.push_back(char((n + 12) & 0xFF));
    b.push_back(char((n + 12) >> 8));
    b.push_back('\0');
    b += std::string("\x11\x2b\x00\x00\x08\x01\x00\x00\x00\x00\x00\x00", 12);
    b += std::string(data.begin() + long(from), data.begin() + long(from + n));
    return b;
  };
  std::string expected =
      header + block9(0, 1102) + block9(1102, 946) + std::string("\x03\x03\x00\x00\x10\x00\xa5\x00", 8);
  EXPECT_EQ(voc.size(), expected.size());
  EXPECT_TRUE(voc == expected);
}

TEST_F(SB16Test, TheWaveFileIsNotOpenedThroughALink) {
  std::string dir = temp_dir("sb16");
  std::string target = dir + "/target", link = dir + "/link";
  FILE* fp = fopen(target.c_str(), "w");
  fputs("keep", fp);
  fclose(fp);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  start_card(3, link);
  dsp_reset();
  dsp({0x14, 0x0F, 0x00});
  EXPECT_EQ(card->wavemode, 0);
  EXPECT_EQ(read_file(target), "keep");
  // The guest goes on: the transfer still ends with its interrupt.
  program_dma(1, 0x20000, 16, false);
  EXPECT_TRUE(run_until_irq(5));
}

TEST_F(SB16MidiTest, ResetIsAcknowledgedAndUartModeRaisesTheIrq) {
  start_card();
  outb(kMpuCmd, 0xFF);
  EXPECT_EQ(inb(kMpuCmd), 0x00);
  EXPECT_EQ(inb(kMpuData), 0xFE);
  EXPECT_EQ(inb(kMpuCmd), 0x80);
  outb(kMpuCmd, 0x3F);
  EXPECT_TRUE(irq_level(5));
  EXPECT_EQ(mixer(0x82) & 0x04, 0x04);
  EXPECT_EQ(inb(kMpuData), 0xFE);
  EXPECT_FALSE(irq_level(5));
}

TEST_F(SB16MidiTest, RawModeKeepsRunningStatusAndRealTimeBytesDoNotCutAMessage) {
  std::string path = temp_dir("sb16") + "/out.mid";
  start_midi(3, path);
  outb(kMpuCmd, 0x3F);
  mpu({0x90, 0x3C, 0x64, 0x3E, 0x00, 0x80, 0x3C, 0xF8, 0x40, 0xF0, 0x41, 0x10, 0xF7});
  unload_optional_devices();
  EXPECT_EQ(read_file(path), bytes({0x90, 0x3C, 0x64, 0x90, 0x3E, 0x00, 0xF8, 0x80, 0x3C, 0x40, 0xF0, 0x03,
                                    0x41, 0x10, 0xF7}));
}

TEST_F(SB16MidiTest, StandardMidiFileHasTheTempoTrackAndDeltaTimes) {
  std::string path = temp_dir("sb16") + "/out.mid";
  start_midi(2, path);
  outb(kMpuCmd, 0x3F);
  mpu({0x90, 0x3C, 0x64});
  run_usec(100 * 1302);
  mpu({0x80, 0x3C, 0x40});
  run_usec(200 * 1302);
  mpu({0xC1});
  mpu({0x05});
  EXPECT_EQ(card->program[1], 5);
  unload_optional_devices();
  std::string events =
      bytes({0x00, 0x90, 0x3C, 0x64, 0x64, 0x80, 0x3C, 0x40, 0x81, 0x48, 0xC1, 0x05, 0x00, 0xFF, 0x2F, 0x00});
  u32 track = u32(15 + events.size());
  std::string expected =
      bytes({'M',  'T',  'h',  'd',  0,    0,    0,    6,    0,         0,    0,    1,    0x01,
             0x80, 'M',  'T',  'r',  'k',  0,    0,    0,    u8(track), 0x00, 0xFF, 0x51, 0x03,
             0x07, 0xA1, 0x20, 0x00, 0xFF, 0x58, 0x04, 0x04, 0x02,      0x18, 0x08}) +
      events;
  EXPECT_TRUE(read_file(path) == expected);
}

TEST_F(SB16MidiTest, APrefixCommandTakesOneMessageWithoutUartMode) {
  std::string path = temp_dir("sb16") + "/out.raw";
  start_midi(3, path);
  outb(kMpuCmd, 0xD0);
  mpu({0xC1, 0x05});
  EXPECT_EQ(card->program[1], 5);
  mpu({0x3F});  // no prefix, no UART mode: a command
  EXPECT_EQ(card->uartmode, 1u);
  unload_optional_devices();
  EXPECT_EQ(read_file(path), bytes({0xC1, 0x05}));
}

TEST_F(SB16Test, WithoutA16BitChannelSixteenBitSamplesUseThe8BitChannel) {
  start_card();
  dsp({0x41, 0x56, 0x22, 0xB6, 0x30, 0xFF, 0x03});
  EXPECT_EQ(card->dma.bits, 16);
  EXPECT_EQ(card->dma.bps, 4);
  EXPECT_EQ(card->dma.count, 2047);  // 1,024 samples in bytes
}

TEST_F(SB16Test, MixerKeepsBothVolumeLayoutsConsistent) {
  start_card();
  struct {
    u8 index, value;
    std::vector<std::pair<u8, u8>> reads;
  } cases[] = {
      {0x22, 0xF3, {{0x30, 0xF8}, {0x31, 0x38}, {0x22, 0xF3}}},
      {0x30, 0x9F, {{0x22, 0x93}, {0x30, 0x9F}}},
      {0x31, 0x50, {{0x22, 0x95}}},
      {0x0A, 0x05, {{0x3A, 0xB8}, {0x0A, 0x05}}},
      {0x3A, 0xE0, {{0x0A, 0x07}}},
      {0x04, 0x5A, {{0x32, 0x58}, {0x33, 0xA8}}},
      {0x05, 0x55, {{0x05, 0xFF}}},  // no register: nothing stored
      {0x82, 0x55, {{0x82, 0x40}}},  // read-only status
      {0x81, 0x04, {{0x81, 0x02}}},  // a bad 8-bit channel falls back to channel 1
      {0x80, 0x03, {{0x80, 0x02}}},  // a bad IRQ falls back to IRQ 5
  };
  for (const auto& c : cases) {
    set_mixer(c.index, c.value);
    for (auto r : c.reads)
      EXPECT_EQ(mixer(r.first), r.second)
          << std::hex << "after " << int(c.index) << "=" << int(c.value) << ", reg " << int(r.first);
  }
  EXPECT_EQ(card->irq, 5);
  EXPECT_EQ(card->dma8, 1);
  set_mixer(0x00, 0);  // reset: the volume registers only
  EXPECT_EQ(mixer(0x22), 0xCC);
  EXPECT_EQ(mixer(0x3C), 0x1F);
  EXPECT_EQ(mixer(0x44), 0x80);
  EXPECT_EQ(mixer(0xFD), 0x10);
  EXPECT_EQ(mixer(0xFE), 0x06);
}

TEST_F(SB16Test, UnsupportedPortsAnswerFF) {
  start_card();
  for (u16 port : {0x224, 0x226, 0x227, 0x22B, 0x22D}) EXPECT_EQ(inb(port), 0xFF) << port;
}

TEST_F(SB16Test, SignedAndUnsignedSamplesReachTheModuleAsHostsTakeThem) {
  start_card();
  struct capture_c : kv_sound_module_c {
    capture_c() : kv_sound_module_c(nullptr) {}
    int sendwavepacket(int length, const u8* d) override {
      got.insert(got.end(), d, d + length);
      return KV_SOUND_OK;
    }
    std::vector<u8> got;
  };
  capture_c* m = new capture_c();
  card->sound_module = m;  // the card owns and deletes it
  card->wavemode = 1;
  card->outputinit = 1;
  dsp_reset();
  fill_memory(0x30000, 4, 0);
  u8 samples[4] = {0x00, 0x7F, 0x80, 0xFF};
  guest_memory.dmaWritePhysicalPage(0x30000, 4, samples);
  program_dma(1, 0x30000, 4, false);
  dsp({0x40, 0x83, 0xC0, 0x10, 0x03, 0x00});  // signed 8-bit mono, 4 samples
  ASSERT_TRUE(run_until_irq(5));
  EXPECT_EQ(m->got, (std::vector<u8>{0x80, 0xFF, 0x00, 0x7F}));
}

TEST_F(SB16Test, KeywordNeedsADmaTimerToEnableTheCard) {
  kv_bool_param_c* enabled = kv_siminterface->get_param_bool("sound.sb16.enabled", nullptr);
  char kw[] = "sb16", en[] = "enabled=1", timer[] = "dmatimer=1000000";
  char* without[] = {kw, en};
  kv_siminterface->dispatch_addon_option("test.rc:1", 2, without);
  EXPECT_FALSE(enabled->get_value());
  char* with[] = {kw, en, timer};
  kv_siminterface->dispatch_addon_option("test.rc:2", 3, with);
  EXPECT_TRUE(enabled->get_value());
  EXPECT_EQ(kv_siminterface->get_param_num("sound.sb16.dmatimer", nullptr)->get_value(), 1000000);
  // Any number but 0 is on, and the flag holds 1, as the configuration writer writes it.
  char big[] = "enabled=13333333333333333333";
  char* numbered[] = {kw, big, timer};
  kv_siminterface->dispatch_addon_option("test.rc:3", 3, numbered);
  EXPECT_EQ(enabled->get_value(), 1);
}

}  // namespace

namespace {

// Creative ADPCM reaches the module decoded to unsigned 8-bit samples, with or without
// the reference byte that starts a transfer.
TEST_F(SB16Test, AdpcmTransfersReachTheModuleDecoded) {
  struct adpcm_case {
    u8 command;
    std::vector<u8> data, samples;
  };
  const adpcm_case cases[] = {
      // 4-bit with reference: the step grows with large codes and shrinks with zero.
      {0x75, {0x80, 0x77, 0x08}, {0x80, 0x87, 0x96, 0x98, 0x97}},
      // 2-bit from the resting level, four codes a byte.
      {0x16, {0x55}, {0x81, 0x84, 0x8A, 0x96}},
      // 2.6-bit with reference: the third code of a byte has two bits; the level stops at 0.
      {0x77, {0x10, 0xFF}, {0x10, 0x0D, 0x06, 0x00}},
  };
  start_card();
  struct capture_c : kv_sound_module_c {
    capture_c() : kv_sound_module_c(nullptr) {}
    int startwaveplayback(int frequency, int b, int s, int f) override {
      bits = b, stereo = s, format = f;
      return KV_SOUND_OK;
    }
    int sendwavepacket(int length, const u8* d) override {
      got.insert(got.end(), d, d + length);
      return KV_SOUND_OK;
    }
    std::vector<u8> got;
    int bits = -1, stereo = -1, format = -1;
  };
  capture_c* m = new capture_c();
  card->sound_module = m;  // the card owns and deletes it
  card->wavemode = 1;
  card->outputinit = 1;
  for (const adpcm_case& c : cases) {
    SCOPED_TRACE(c.command);
    m->got.clear();
    dsp_reset();
    std::vector<u8> data = c.data;
    guest_memory.dmaWritePhysicalPage(0x30000, unsigned(data.size()), data.data());
    program_dma(1, 0x30000, u32(c.data.size()), false);
    u16 len = u16(c.data.size() - 1);
    dsp({0x40, 0xD3, c.command, u8(len), u8(len >> 8)});
    ASSERT_TRUE(run_until_irq(5));
    inb(kReadStatus);
    EXPECT_EQ(m->got, c.samples);
    EXPECT_EQ(m->bits, 8);
    EXPECT_EQ(m->stereo, 0);
    EXPECT_EQ(m->format, 0);
  }
}

}  // namespace

namespace {

// At 11,025 Hz a tenth of a second of 16-bit mono is 2,205 bytes: the chunk keeps whole
// frames, so that the sign flip for the host stays on each sample's high byte from one
// chunk to the next.
TEST_F(SB16Test, ChunksHoldWholeFrames) {
  start_card();
  dsp_reset();
  dsp({0x41, 0x2B, 0x11, 0xB0, 0x00, 0xFF, 0x0F});  // unsigned 16-bit mono
  EXPECT_EQ(card->dma.chunkcount, 2204);
  dsp_reset();
  dsp({0x41, 0x2B, 0x11, 0xB0, 0x20, 0xFF, 0x0F});  // stereo: 4,410 bytes
  EXPECT_EQ(card->dma.chunkcount, 4408);
}

}  // namespace

namespace {

// A host output that holds all it can holds the card's DMA with it: nothing moves and
// no interrupt comes until the output takes more, then the transfer goes on.
TEST_F(SB16Test, AFullHostOutputHoldsTheDma) {
  start_card();
  struct busy_c : kv_sound_module_c {
    busy_c() : kv_sound_module_c(nullptr) {}
    int wave_out_ready() override { return busy ? KV_SOUND_ERR : KV_SOUND_OK; }
    int sendwavepacket(int length, const u8*) override {
      played += length;
      return KV_SOUND_OK;
    }
    bool busy = true;
    int played = 0;
  };
  busy_c* m = new busy_c();
  card->sound_module = m;  // the card owns and deletes it
  card->wavemode = 1;
  card->outputinit = 1;
  dsp_reset();
  fill_memory(0x20000, 2048, 3);
  program_dma(1, 0x20000, 2048, false);
  dsp({0x40, 0xD3, 0x14, 0xFF, 0x07});  // 8-bit single-cycle, 2,048 bytes at 22,222 Hz
  EXPECT_FALSE(run_until_irq(5, 500));
  EXPECT_EQ(card->dma.count, 2047);
  m->busy = false;
  ASSERT_TRUE(run_until_irq(5));
  EXPECT_EQ(m->played, 2048);
}

}  // namespace
