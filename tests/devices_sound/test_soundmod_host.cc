// The host sound module over SDL's disk driver, which writes the played stream to a
// file: what a card plays comes out byte for byte, the ring holds 62 packets, and a host
// without a sound device gives one line and silence.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "devices/bus/device_registry.h"
#include "devices/sound/soundmod_host.h"
#include "framework/plugin.h"
#include "host/host_clock.h"
#include "periph_board.h"
#include "temp_dir.h"

namespace {

class HostSoundTest : public PeriphTest {
 protected:
  void SetUp() override {
    PeriphTest::SetUp();
    ASSERT_EQ(soundmod_ctl_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr), 0);
  }
  void TearDown() override {
    soundmod_ctl_plugin_unload();
    unsetenv("SDL_AUDIODRIVER");
    unsetenv("SDL_DISKAUDIOFILE");
    unsetenv("SDL_DISKAUDIODELAY");
    PeriphTest::TearDown();
  }
  void use_disk_driver(const std::string& file, const char* delay_ms) {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", delay_ms, 1);
  }
  static std::vector<u8> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
  }
  // Where the packets end when they come in order and back to back after the silence
  // (0x80) that the device plays before the first one; 0 when they do not.
  static size_t played_after_silence(const std::vector<u8>& got, const std::vector<u8>& sent) {
    size_t first = 0;
    while (first < got.size() && got[first] == 0x80) first++;
    if (first + sent.size() > got.size() || !std::equal(sent.begin(), sent.end(), got.begin() + long(first)))
      return 0;
    return first + sent.size();
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }

  kv_test::ScratchDir dir{"hostsound"};
  logfunctions card_log;
};

TEST_F(HostSoundTest, PlayedPacketsReachTheDeviceUnchangedAndCloseDrainsThem) {
  std::string out = dir.file("disk.raw");
  // The driver's own pace (a period of 1,024 samples each 1024/11025 s) is kept: the
  // packets are queued well ahead of it.
  use_disk_driver(out, "5");
  kv_host_sound_module_c m(&card_log);
  ASSERT_EQ(m.openwaveoutput("any"), KV_SOUND_OK);
  ASSERT_EQ(m.startwaveplayback(11025, 8, 0, 0), KV_SOUND_OK);
  struct stat st;
  EXPECT_NE(stat(out.c_str(), &st), 0) << "the host device opens with the first packet, not before";
  std::vector<u8> sent;
  for (int p = 0; p < 3; p++) {
    std::vector<u8> packet(3000);
    for (size_t i = 0; i < packet.size(); i++) packet[i] = u8(1 + (i * 7 + p * 13) % 120);
    ASSERT_EQ(m.sendwavepacket(int(packet.size()), packet.data()), KV_SOUND_OK);
    sent.insert(sent.end(), packet.begin(), packet.end());
  }
  m.stopwaveplayback();
  m.closewaveoutput();
  std::vector<u8> got = read_file(out);
  // The device plays silence before the first packet and after the last one.
  size_t end = played_after_silence(got, sent);
  ASSERT_NE(end, 0u);
  for (size_t i = end; i < got.size(); i++) ASSERT_EQ(got[i], 0x80) << "at " << i;
}

TEST_F(HostSoundTest, TheRingHoldsSixtyTwoPacketsAndRefusesTheNext) {
  // A device that takes one period and then sleeps: nothing finishes during the test.
  use_disk_driver(dir.file("slow.raw"), "1500");
  kv_host_sound_module_c m(&card_log);
  m.pace_any_output = true;
  m.openwaveoutput("");
  m.startwaveplayback(44100, 16, 1, 1);
  std::vector<u8> packet(8192, 0x11);
  take_log();
  for (int i = 0; i < 61; i++) ASSERT_EQ(m.sendwavepacket(8192, packet.data()), KV_SOUND_OK);
  EXPECT_EQ(m.wave_ready, 1);
  EXPECT_EQ(m.wave_out_ready(), KV_SOUND_OK);
  ASSERT_EQ(m.sendwavepacket(8192, packet.data()), KV_SOUND_OK);
  EXPECT_EQ(m.wave_ready, 0);
  EXPECT_EQ(m.wave_out_ready(), KV_SOUND_ERR);
  EXPECT_EQ(m.sendwavepacket(8192, packet.data()), KV_SOUND_ERR);
  EXPECT_TRUE(logged("Output buffer overflow! Not played. Iswaveready was 0"));
}

// A file output takes sound at a pace of its own: holding the card on it would make a
// run differ from run to run, and dropping packets would lose sound. It keeps them all.
TEST_F(HostSoundTest, AFileOutputKeepsEveryPacketAndNeverHoldsTheCard) {
  std::string out = dir.file("file.raw");
  use_disk_driver(out, "200");
  kv_host_sound_module_c m(&card_log);
  m.openwaveoutput("");
  m.startwaveplayback(11025, 8, 0, 0);
  std::vector<u8> sent;
  take_log();
  for (int p = 0; p < 100; p++) {
    std::vector<u8> packet(64, u8(1 + p));
    ASSERT_EQ(m.sendwavepacket(int(packet.size()), packet.data()), KV_SOUND_OK) << "packet " << p;
    ASSERT_EQ(m.wave_out_ready(), KV_SOUND_OK) << "packet " << p;
    sent.insert(sent.end(), packet.begin(), packet.end());
  }
  m.closewaveoutput();
  EXPECT_FALSE(logged("Output buffer overflow"));
  std::vector<u8> got = read_file(out);
  EXPECT_NE(std::search(got.begin(), got.end(), sent.begin(), sent.end()), got.end());
}

// A card late by many of the file's periods (a loaded host, a guest between two DMA
// bursts) leaves no silence inside the stream: the file waits for its next period.
TEST_F(HostSoundTest, AFileOutputWaitsForACardThatIsLate) {
  std::string out = dir.file("late.raw");
  use_disk_driver(out, "1");
  kv_host_sound_module_c m(&card_log);
  m.openwaveoutput("");
  m.startwaveplayback(11025, 8, 0, 0);
  std::vector<u8> sent;
  for (int p = 0; p < 4; p++) {
    std::vector<u8> packet(700, u8(1 + p));
    ASSERT_EQ(m.sendwavepacket(int(packet.size()), packet.data()), KV_SOUND_OK);
    sent.insert(sent.end(), packet.begin(), packet.end());
    host_sleep_usec(60000);
  }
  m.closewaveoutput();
  EXPECT_NE(played_after_silence(read_file(out), sent), 0u);
}

TEST_F(HostSoundTest, NoHostDeviceGivesOneLineAndSilence) {
  setenv("SDL_AUDIODRIVER", "kelvo-no-such-driver", 1);
  kv_host_sound_module_c m(&card_log);
  m.openwaveoutput("");
  m.startwaveplayback(22050, 8, 0, 0);
  u8 packet[512] = {};
  take_log();
  for (int i = 0; i < 5; i++) m.sendwavepacket(sizeof packet, packet);
  m.startwaveplayback(44100, 16, 1, 1);
  m.sendwavepacket(sizeof packet, packet);
  EXPECT_EQ(m.wave_out_ready(), KV_SOUND_OK);
  // Recording goes on with silence in the recorded encoding.
  ASSERT_EQ(m.wave_in_open("", nullptr), KV_SOUND_OK);
  ASSERT_EQ(m.wave_in_start(8000, 8, 0, 0), KV_SOUND_OK);
  u8 rec[64];
  memset(rec, 0x33, sizeof rec);
  m.wave_in_get_packet(sizeof rec, rec);
  for (u8 b : rec) ASSERT_EQ(b, 0x80);
  m.wave_in_close();
  std::string log = take_log();
  EXPECT_EQ(count(log, "no sound output:"), 1u) << log;
  EXPECT_NE(log.find("kelvo-no-such-driver"), std::string::npos) << "the line names what failed:\n" << log;
  EXPECT_EQ(count(log, "no sound input:"), 1u) << log;
}

TEST_F(HostSoundTest, MidiWithoutASequencerFailsOnceAndClearly) {
  struct stat st;
  if (stat("/dev/snd/seq", &st) == 0) GTEST_SKIP() << "this host has a MIDI sequencer";
  kv_host_sound_module_c m(&card_log);
  take_log();
  EXPECT_EQ(m.midi_out_open(""), KV_SOUND_ERR);
  const u8 note[2] = {0x3C, 0x7F};
  EXPECT_EQ(m.midi_out_send(0, 0x90, 2, note), KV_SOUND_ERR);
  std::string log = take_log();
  EXPECT_EQ(count(log, "no MIDI output: cannot open the ALSA sequencer"), 1u) << log;
}

}  // namespace
