// The sound-module factory, the dummy module's record pacing and the speaker's beep.
#include <cstring>
#include <string>
#include <vector>

#include "devices/bus/device_registry.h"
#include "devices/sound/soundmod.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "periph_board.h"

namespace {

// A module that keeps what it is handed.
class recording_module_c : public kv_sound_module_c {
 public:
  explicit recording_module_c(logfunctions* card) : kv_sound_module_c(card) {}
  int startwaveplayback(int frequency, int bits, int stereo, int format) override {
    starts++;
    return KV_SOUND_OK;
  }
  int sendwavepacket(int length, const u8* data) override {
    played.insert(played.end(), data, data + length);
    packets++;
    return KV_SOUND_OK;
  }
  int stopwaveplayback() override {
    stops++;
    return KV_SOUND_OK;
  }
  std::vector<u8> played;
  int starts = 0, packets = 0, stops = 0;
};

class SoundModTest : public PeriphTest {
 protected:
  void SetUp() override {
    PeriphTest::SetUp();
    ASSERT_EQ(soundmod_ctl_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr), 0);
    ctl = static_cast<kv_soundmod_c*>(device_registry.active_soundmod_ctl);
  }
  void TearDown() override {
    soundmod_ctl_plugin_unload();
    PeriphTest::TearDown();
  }
  // Makes `m` the newest module, as init_module does.
  void use(kv_sound_module_c* m) { ctl->current_module = m; }

  kv_soundmod_c* ctl = nullptr;
  logfunctions card_log;
};

TEST_F(SoundModTest, FactoryBuildsTheDummyAndRefusesOtherTypes) {
  EXPECT_EQ(ctl->init_module("dummy", &card_log) != nullptr, true);
  kv_sound_module_c* first = ctl->current_module;
  log_debug_too(true);
  take_log();
  // An unknown type is refused without handing back the module of another card.
  EXPECT_EQ(ctl->init_module("sdl", &card_log), nullptr);
  EXPECT_TRUE(logged("unknown sound module type 'sdl'"));
  EXPECT_EQ(ctl->current_module, first);
  kv_sound_module_c* host = ctl->init_module("default", &card_log);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->module_type(), 3);
  EXPECT_EQ(ctl->current_module, host);
  delete host;
  delete first;
  EXPECT_EQ(ctl->current_module, nullptr);
}

TEST_F(SoundModTest, BeepIsASquareWaveInTenthSecondBlocksOnTheTimer) {
  EXPECT_FALSE(ctl->start_beep(1000));  // no module yet: the speaker's own path
  recording_module_c m(&card_log);
  use(&m);
  ASSERT_TRUE(ctl->start_beep(1000));
  EXPECT_EQ(ctl->beep_half_period, 22);
  ASSERT_EQ(m.packets, 1);
  ASSERT_EQ(m.played.size(), 4410u);
  // 22 samples at 0x40, 22 at 0, and so on; the phase runs on across blocks.
  std::vector<u8> expected;
  for (int i = 0; i < 2 * 4410; i++) expected.push_back((i / 22) % 2 ? 0x00 : 0x40);
  EXPECT_TRUE(ctl->start_beep(440));  // a running beep keeps its pitch
  EXPECT_EQ(ctl->beep_half_period, 22);
  run_usec(100000);
  ASSERT_EQ(m.packets, 2);
  EXPECT_EQ(m.played, expected);
  EXPECT_TRUE(ctl->stop_beep());
  EXPECT_EQ(m.stops, 1);
  run_usec(300000);
  EXPECT_EQ(m.packets, 2);
  EXPECT_TRUE(ctl->stop_beep());  // nothing running: at once
}

TEST_F(SoundModTest, BeepHalfPeriodsAndTheInaudibleTone) {
  recording_module_c m(&card_log);
  use(&m);
  ASSERT_TRUE(ctl->start_beep(440));
  EXPECT_EQ(ctl->beep_half_period, 50);
  ctl->stop_beep();
  m.packets = 0;
  ASSERT_TRUE(ctl->start_beep(30000));  // above 22,050 Hz: nothing is played
  EXPECT_EQ(m.packets, 0);
  EXPECT_FALSE(ctl->beep_running);
  run_usec(200000);
  EXPECT_EQ(m.packets, 0);
}

u32 record_calls = 0;
s32 record_wanted = 0;
u32 count_record(logfunctions*, s32 wanted) {
  record_calls++;
  record_wanted = wanted;
  return 0;
}

TEST_F(SoundModTest, DummyRecordsSilenceAtTheRequestedPace) {
  struct {
    int rate, bits, stereo;
    s32 bytes;
    u64 period_usec;
  } cases[] = {{8000, 8, 0, 800, 100000}, {44100, 16, 1, 8192, 46439}};
  for (const auto& c : cases) {
    kv_sound_module_c m(&card_log);
    record_calls = 0;
    ASSERT_EQ(m.wave_in_open("", count_record), KV_SOUND_OK);
    ASSERT_EQ(m.wave_in_start(c.rate, c.bits, c.stereo, 0), KV_SOUND_OK);
    EXPECT_EQ(m.record_bytes, c.bytes);
    run_usec(c.period_usec - 1);
    EXPECT_EQ(record_calls, 0u) << c.rate;
    run_usec(1);
    EXPECT_EQ(record_calls, 1u) << c.rate;
    EXPECT_EQ(record_wanted, c.bytes);
    m.wave_in_stop();
    run_usec(c.period_usec * 3);
    EXPECT_EQ(record_calls, 1u);
  }
  u8 buf[16];
  memset(buf, 0x55, sizeof(buf));
  kv_sound_module_c m(&card_log);
  m.wave_in_get_packet(16, buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 16), std::string(16, '\0'));
  // Without a handler there is no timer, and a rate of 0 programs none.
  EXPECT_EQ(m.wave_in_open("", nullptr), KV_SOUND_OK);
  EXPECT_EQ(m.record_timer, KV_NO_TIMER);
  kv_sound_module_c z(&card_log);
  z.wave_in_open("", count_record);
  record_calls = 0;
  EXPECT_NE(z.wave_in_start(0, 8, 0, 0), KV_SOUND_OK);
  run_usec(1000000);
  EXPECT_EQ(record_calls, 0u);
}

}  // namespace
