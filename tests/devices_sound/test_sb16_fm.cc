// The SB16's FM synthesiser as a guest programs it through 0x388/0x389 and 0x222/0x223
// (the MIDI notes it plays land in the raw MIDI file), and the emulator port at 0x333.
#include <string>

#include "sb16_fixture.h"

namespace {

constexpr u16 kEmul = 0x333;

class SB16FmTest : public SB16MidiTest {
 protected:
  // Raw MIDI into a file, and the card's own log at its most verbose.
  void start_fm() {
    dir = temp_dir("sb16fm");
    set_text("sound.sb16.log", (dir + "/sb16.log").c_str());
    set_param("sound.sb16.loglevel", 5);
    start_midi(3, dir + "/out.mid");
  }
  static void fm(int chip, u8 reg, u8 value) {
    outb(chip ? 0x222 : 0x388, reg);
    outb(chip ? 0x223 : 0x389, value);
  }
  // Frequency and key-on of channel `ch` (0-8) of a chip.
  static void key_on(int chip, int ch, u16 fnum, int block) {
    fm(chip, u8(0xA0 + ch), u8(fnum));
    fm(chip, u8(0xB0 + ch), u8(0x20 | block << 2 | fnum >> 8));
  }
  static void key_off(int chip, int ch, u16 fnum, int block) {
    fm(chip, u8(0xB0 + ch), u8(block << 2 | fnum >> 8));
  }
  std::string midi() { return read_file(dir + "/out.mid"); }
  std::string card_log() { return read_file(dir + "/sb16.log"); }
  static void emul(std::initializer_list<u8> bytes) {
    for (u8 b : bytes) outb(kEmul, b);
  }
  static std::string emul_read(int n) {
    std::string s;
    for (int i = 0; i < n; i++) s.push_back(char(inb(kEmul)));
    return s;
  }

  std::string dir;
};

TEST_F(SB16FmTest, FNumberAndBlockGiveTheMidiNote) {
  start_fm();
  struct {
    u16 fnum;
    int block;
    u8 note;
  } cases[] = {
      {363, 4, 60},  // 275.373 Hz
      {580, 4, 68},  // 439.991 Hz
      {343, 4, 59},  // what Linux's OPL3 driver writes for its middle C
      {363, 5, 72}, {363, 3, 48}, {1, 0, 0},
  };
  fm(0, 0x43, 0x00);  // an output level: notes are played with velocity 0x7F
  std::string want;
  for (const auto& c : cases) {
    key_on(0, 0, c.fnum, c.block);
    key_off(0, 0, c.fnum, c.block);
    want += bytes({0x90, c.note, 0x7F, 0x80, c.note, 0x00});
  }
  EXPECT_EQ(midi(), want);
  EXPECT_TRUE(contains(card_log(), "New frequency 275.373 is key 0 in octave -1; midi note 60"));
  EXPECT_TRUE(contains(card_log(), "New frequency 439.991 is key 8 in octave -1; midi note 68"));
}

TEST_F(SB16FmTest, EachFmChannelGetsAMidiChannelOfItsOwnSkippingTheDrums) {
  start_fm();
  // Without an output level written since the mode switch the velocity is 0.
  key_on(0, 0, 363, 4);
  fm(0, 0xB0, 0x31);  // key-on again: no second note
  std::string want = bytes({0x90, 60, 0x00});
  // Chip 1's register 0xA0 is channel 9, its operator register 0x40 operator 18.
  fm(1, 0x40, 0x3F);
  key_on(1, 0, 580, 4);
  want += bytes({0x91, 68, 0x7F});
  for (int ch = 1; ch <= 8; ch++) {
    key_on(0, ch, 363, 4);
    want += bytes({u8(0x91 + ch), 60, 0x00});
  }
  key_on(1, 1, 363, 4);  // the eleventh channel keyed on: MIDI channel 11
  want += bytes({0x9B, 60, 0x00});
  EXPECT_EQ(midi(), want);
  EXPECT_EQ(card->opl.chan[9].freq, 0x1000 | 580);
  EXPECT_EQ(card->opl.oper[18][1], 0x00);
}

TEST_F(SB16FmTest, FourOperatorPairsHaveNoSecondChannel) {
  start_fm();
  fm(1, 0x05, 0x01);  // OPL3
  fm(1, 0x04, 0x01);  // channels 0 and 3 form one 4-operator channel
  take_log();
  fm(0, 0xA3, 0x10);
  EXPECT_TRUE(contains(card_log(), "Attempt to write 10 to unknown OPL(0) register a3"));
  // Operator 9 (register 0x2B) is channel 3's second: now channel 0's fourth.
  fm(0, 0x2B, 0x21);
  EXPECT_TRUE(contains(card_log(), "Is Channel 0, Oper 9, Subop 3"));
  EXPECT_EQ(card->opl.chan[0].nop, 4);
  EXPECT_EQ(card->opl.chan[3].nop, 0);
}

TEST_F(SB16FmTest, ClearingOpl3ModeResetsTheModelAndEndsSoundingNotes) {
  start_fm();
  key_on(0, 0, 363, 4);
  fm(1, 0x05, 0x01);  // mode 0 to 3 keeps everything
  EXPECT_TRUE(contains(card_log(), "OPL3 mode enabled"));
  EXPECT_EQ(card->opl.chan[0].freq, 0x1000 | 363);
  fm(1, 0x05, 0x00);
  EXPECT_EQ(midi(), bytes({0x90, 60, 0x00, 0x80, 60, 0x00}));
  EXPECT_EQ(card->opl.mode, 0);
  EXPECT_EQ(card->opl.chan[0].freq, 0);
  // The MIDI channels went back to the pool.
  key_on(0, 5, 363, 4);
  EXPECT_EQ(midi().substr(6), bytes({0x90, 60, 0x00}));
}

TEST_F(SB16FmTest, TheDetectionSequenceSeesTimer1Expire) {
  start_fm();
  fm(0, 0x04, 0x60);
  fm(0, 0x04, 0x80);
  EXPECT_EQ(inb(0x388), 0x00);
  fm(0, 0x02, 0xFF);
  fm(0, 0x04, 0x21);
  run_usec(170);
  EXPECT_EQ(inb(0x388), 0xC0);
  EXPECT_EQ(inb(0x228), 0xC0);
  fm(0, 0x04, 0x80);
  EXPECT_EQ(inb(0x388), 0x00);
}

TEST_F(SB16FmTest, TheTickRunsWhileEitherChipHasATimerStarted) {
  start_fm();
  // Chip 1 in double-OPL2 mode has timers of its own.
  emul({9, 2});
  fm(1, 0x03, 0xFF);  // timer 2, preset 0x3FC: expires on the fifth tick
  fm(1, 0x04, 0x42);
  fm(0, 0x04, 0x01);
  fm(0, 0x04, 0x00);  // chip 0 stops its timers; chip 1's keeps running
  EXPECT_TRUE(card->opl.timer_running);
  run_usec(5 * 80 + 10);
  EXPECT_EQ(inb(0x222), 0xA0);
  EXPECT_EQ(inb(0x388), 0x00);
  fm(1, 0x04, 0x00);
  EXPECT_FALSE(card->opl.timer_running);
}

TEST_F(SB16FmTest, SavedStateHoldsTheFmModelAndTheRemapTable) {
  start_fm();
  emul({3, 0x10, 0x20});
  key_on(0, 2, 363, 4);
  declare_all_device_state();
  kv_list_c* root = kv_siminterface->state_root();
  auto value = [&](const char* path) {
    kv_number_param_c* p = kv_siminterface->get_param_num(path, root);
    return p ? p->get_value() : -1;
  };
  EXPECT_EQ(value("sb16.opl.chan.2.freq"), 0x1000 | 363);
  EXPECT_EQ(value("sb16.opl.chan.2.midion"), 1);
  EXPECT_EQ(value("sb16.opl.chip1.index"), 0xB2);
  EXPECT_EQ(value("sb16.emul.remaps"), 1);
  EXPECT_EQ(value("sb16.emul.remaplist.0x00.oldprogch"), 0x10);
  EXPECT_EQ(value("sb16.emul.remaplist.0x00.newprogch"), 0x20);
  // A restored chip whose timer 1 runs gets its tick back.
  auto set = [&](const char* path, s64 v) { kv_siminterface->get_param_num(path, root)->set_value(v); };
  set("sb16.opl.chip1.tmask", 0x01);
  set("sb16.opl.chip1.timer1", 0xFF);
  set("sb16.opl.timer_running", 1);
  after_restore_all_devices();
  run_usec(170);
  EXPECT_EQ(inb(0x388), 0xC0);
}

// ---- the emulator port

TEST_F(SB16FmTest, EmulatorCommandsAnswerWithTheAcknowledgeFirst) {
  start_fm();
  emul({10});
  EXPECT_EQ(emul_read(2), "\xFE\x55");
  EXPECT_EQ(inb(kEmul), 0x00);
  EXPECT_TRUE(contains(card_log(), "emulator port not ready - no data in buffer"));
  struct {
    u8 slot;
    std::string text;
  } slots[] = {
      {0, "SB16 Emulator for Kelvo\n"},
      {1, "UART mode=0 (force=0)\n"},
      {3, "0 remappings active\n"},
      {4, "Resources are A220 I5 D1 H0 T6 P330; Adlib at 388\n"},
      {5, "Current OPL2/3 mode: single OPL2 (OPL3 disabled)\n"},
      {6, "no info. Only slots 0..5 have values.\n"},
  };
  for (const auto& s : slots) {
    emul({5, s.slot});
    EXPECT_EQ(emul_read(int(s.text.size()) + 1), "\xFE" + s.text) << int(s.slot);
    EXPECT_EQ(inb(kEmul), 0x00);
  }
  // A command's arguments may come one write at a time; the acknowledge is there at once.
  emul({2});
  EXPECT_EQ(inb(kEmul), 0xFE);
  emul({1, 2, 3});
  EXPECT_EQ(inb(kEmul), 0x00);
  emul({4});
  EXPECT_EQ(inb(kEmul), 0x04);
  emul({0x0C});  // unknown
  EXPECT_TRUE(contains(card_log(), "emulator command 0c unknown, ignored."));
  emul({9, 3});  // from mode 0 to OPL3 without a reset
  emul({5, 5});
  EXPECT_EQ(emul_read(27),
            "\xFE"
            "Current OPL2/3 mode: OPL3\n");
  emul({0});
  EXPECT_EQ(emul_read(2), std::string("\xFE\x00", 2));
  emul({5, 3});
  EXPECT_EQ(emul_read(21),
            "\xFE"
            "0 remappings active\n");
}

TEST_F(SB16FmTest, ProgramAndBankMappingsFollowTheGuestsChanges) {
  start_fm();
  outb(kMpuCmd, 0x3F);
  emul({3, 0x10, 0x20});
  emul({4, 0xFF, 0xFF, 0x21, 0x05, 0xFF, 0xFF});  // program 0x21: bank MSB 5 too
  EXPECT_EQ(emul_read(2), "\xFE\x06");
  mpu({0xC3, 0x10});
  mpu({0xC3, 0x21});
  mpu({0xC0, 0x11});
  EXPECT_EQ(midi(), bytes({0xC3, 0x10, 0xC3, 0x20, 0xC3, 0x21, 0xB3, 0x00, 0x05, 0xC0, 0x11}));
  emul({7});
  mpu({0xC3, 0x10});
  EXPECT_EQ(midi().substr(11), bytes({0xC3, 0x10}));
}

TEST_F(SB16FmTest, ForcedUartModeOutlivesAnMpuReset) {
  start_fm();
  emul({8, 1});
  outb(kMpuCmd, 0xFF);
  mpu({0x90, 0x3C, 0x64});
  EXPECT_EQ(midi(), bytes({0x90, 0x3C, 0x64}));
  emul({5, 1});
  EXPECT_EQ(emul_read(23),
            "\xFE"
            "UART mode=1 (force=1)\n");
  // Command 11 feeds the MIDI stream directly.
  emul({11, 0x80, 11, 0x3C, 11, 0x00});
  EXPECT_EQ(midi().substr(3), bytes({0x80, 0x3C, 0x00}));
}

TEST_F(SB16FmTest, ClosingTheOutputsFinishesTheFilesAndStopsTheCard) {
  dir = temp_dir("sb16fm");
  set_param("sound.sb16.midimode", 2);
  set_text("sound.sb16.midi", (dir + "/out.mid").c_str());
  start_card(2, dir + "/out.voc");
  key_on(0, 0, 363, 4);
  auto play_block = [&] {
    dsp_reset();
    fill_memory(0x20000, 256, 1);
    program_dma(1, 0x20000, 256, false);
    dsp({0x41, 0x2B, 0x11, 0x14, 0xFF, 0x00});
    EXPECT_TRUE(run_until_irq(5));
    inb(kReadStatus);
  };
  play_block();
  emul({6});
  std::string smf = midi();
  ASSERT_EQ(smf.size(), 45u);
  EXPECT_EQ(smf.substr(18, 4), bytes({0, 0, 0, 23}));
  EXPECT_EQ(smf.substr(37), bytes({0x00, 0x90, 60, 0x00, 0x00, 0xFF, 0x2F, 0x00}));
  std::string voc = read_file(dir + "/out.voc");
  ASSERT_GT(voc.size(), 26u + 256u);
  EXPECT_EQ(voc.back(), '\0');
  // Nothing more is written, not even at the end of the run; the guest's transfers
  // still end with their interrupts.
  key_off(0, 0, 363, 4);
  play_block();
  unload_optional_devices();
  EXPECT_EQ(read_file(dir + "/out.mid"), smf);
  EXPECT_EQ(read_file(dir + "/out.voc"), voc);
}

}  // namespace
