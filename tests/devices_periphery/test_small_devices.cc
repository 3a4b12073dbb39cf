// Speaker, external FPU interrupt and game port.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "devices/bus/device_registry.h"
#include "devices/input/gameport.h"
#include "devices/ports/speaker.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "host/host_beep.h"
#include "periph_board.h"

namespace {
// Beeps arrive while the test sleeps on the host, so the list is shared between threads and every
// access takes this lock.
std::mutex beeps_lock;
std::vector<std::pair<u32, u32>> beeps;
void record_beep(u32 frequency, u32 duration_ms) {
  std::lock_guard<std::mutex> g(beeps_lock);
  beeps.push_back({frequency, duration_ms});
}
size_t beep_count() {
  std::lock_guard<std::mutex> g(beeps_lock);
  return beeps.size();
}
// Refuses to open an output; the reason written here ends the log message the speaker test looks
// for.
bool no_host_output(char* why, size_t size) {
  snprintf(why, size, "no such device");
  return false;
}
}  // namespace

TEST_F(PeriphTest, SpeakerPlaysEachToneAfterItEnds) {
  kv_speaker_c::play_host_beep = record_beep;
  kv_speaker_c::open_host_beep = no_host_output;
  load_optional("speaker");
  start_devices();
  std::string log = take_log();
  EXPECT_NE(log.find("Using system beep for output"), std::string::npos) << log;
  device_registry.active_speaker->stop_beep();  // nothing started: nothing played
  device_registry.active_speaker->start_beep(1193.18f);
  // The recorded length comes from emulated time: 250000 microseconds between start and stop
  // become 250 ms. The frequency loses its fraction, 1193.18 giving 1193.
  run_usec(250000);
  device_registry.active_speaker->stop_beep();
  device_registry.active_speaker->start_beep(440.0f);
  run_usec(100000);
  device_registry.active_speaker->stop_beep();
  // Playback runs in host time, so this waits up to 300 times 10 ms for both tones.
  for (int i = 0; i < 300 && beep_count() < 2; i++) host_sleep_ms(10);
  // A host without a sound output is named once, after the first tone opened it.
  const std::string silent = "no host sound output, the beep is silent: no such device";
  // take_log hands out only what is new, so the pieces are joined in log; the check for a single
  // message needs the whole run.
  for (int i = 0; i < 300 && log.find(silent) == std::string::npos; i++) {
    host_sleep_ms(10);
    device_registry.active_speaker->stop_beep();
    log += take_log();
  }
  EXPECT_NE(log.find(silent), std::string::npos) << log;
  device_registry.active_speaker->stop_beep();
  log += take_log();
  EXPECT_EQ(log.find(silent), log.rfind(silent)) << log;
  {
    std::lock_guard<std::mutex> g(beeps_lock);
    ASSERT_EQ(beeps.size(), 2u);
    // One at a time, in order, each with its own frequency and length.
    std::sort(beeps.begin(), beeps.end());
    // The sort is by frequency, which puts the second tone, 440 Hz, first.
    EXPECT_EQ(beeps[0], std::make_pair(440u, 100u));
    EXPECT_EQ(beeps[1], std::make_pair(1193u, 250u));
    beeps.clear();
  }
  kv_speaker_c::open_host_beep = host_beep_open;
  // Taking the board down by hand shows the stub speaker coming back. SetUp then builds a board
  // again for the TearDown that the test framework runs after the body.
  TearDown();
  EXPECT_EQ(device_registry.active_speaker, &device_registry.stub_speaker);
  SetUp();
}

TEST_F(PeriphTest, ExternalFpuLineIsLoweredByPortF0AndReset) {
  load_pic();
  load_optional("extfpuirq");
  start_devices();
  EXPECT_STREQ(device_registry.irq_owner_of(13), "External FPU IRQ");
  device_registry.active_pic->raise_irq(13);  // what the FPU does with CR0.NE clear
  outw(0xF0, 0);                              // a word write is refused
  EXPECT_TRUE(irq_level(13));
  outb(0xF0, 0x5A);
  EXPECT_FALSE(irq_level(13));
  // Raised again so that the reset has a high line to lower.
  device_registry.active_pic->raise_irq(13);
  reset_all_devices(KV_RESET_KIND_HARD);
  EXPECT_FALSE(irq_level(13));
}

namespace {
host_joystick_state_t fake_stick;
bool fake_present = true;
// Without a stick the state is left untouched and false is returned.
bool fake_poll(host_joystick_state_t* s) {
  if (fake_present) *s = fake_stick;
  return fake_present;
}
}  // namespace

TEST_F(PeriphTest, GamePortTimesTheAxesFromTheHostStick) {
  kv_gameport_c::poll_joystick = fake_poll;
  fake_present = true;
  load_optional("gameport");
  start_devices();
  // The time grows with the position. A straight line between the two ends puts 32767 near 570
  // microseconds, inside its wider window.
  struct Case {
    u32 position;
    u64 before, after;  // microseconds after the write: bit still set, bit clear
  } cases[] = {{32767, 500, 600}, {0, 24, 25}, {65535, 1116, 1117}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    fake_stick = {c.position, 65535, false, false};
    outb(0x201, 0);
    run_usec(c.before);
    EXPECT_EQ(inb(0x201) & 0x01, 0x01);
    run_usec(c.after - c.before);
    EXPECT_EQ(inb(0x201) & 0x01, 0x00);
    // Longer than the slowest axis takes, so bits 0 and 1 are both clear in the next read.
    run_usec(2000);
    EXPECT_EQ(inb(0x201), 0xFC);  // the second stick's axes and buttons stay 1
  }
  fake_stick.button1 = true;
  // A pressed button reads as 0, and the change shows without another write to the port.
  EXPECT_EQ(inb(0x201) & 0x10, 0);
  device_registry.active_gameport->set_enabled(false);
  EXPECT_EQ(inb(0x201), 0xFF);
  device_registry.active_gameport->set_enabled(true);
  // The button is still held, so bit 4 is 0 and an enabled port cannot read 0xFF.
  EXPECT_NE(inb(0x201), 0xFF);
}

TEST_F(PeriphTest, GamePortWithoutAHostStick) {
  kv_gameport_c::poll_joystick = fake_poll;
  fake_present = false;
  load_optional("gameport");
  start_devices();
  // Before a write the four axis bits are 0 and the released buttons 1; the write sets the axis
  // bits too.
  EXPECT_EQ(inb(0x200), 0xF0);
  outb(0x200, 1);
  EXPECT_EQ(inb(0x200), 0xFF);
  // The flag is shared by the game port tests, so it goes back to its initial value.
  fake_present = true;
}
