// The desktop window's drawing and host input without a display: the text screen drawn
// into the frame (stretch, line graphics, split screen, cursor) and the ring of host
// events the window's thread fills, drained into a recording keyboard and mouse.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devices/bus/device_registry.h"
#include "devices/input/ps2_scancodes.h"
#include "framework/logio.h"
#include "gui/host_gui.h"
#include "gui/win32_gui.h"
#include "gui/win32_gui_screen.h"
#include "host/host_window.h"
#include "tests/support/log_capture.h"

namespace {

constexpr unsigned kHeader = 32;
constexpr u32 kGrey = 0xAAAAAA, kBlue = 0x0000FF, kGreen = 0x00FF00;

// ---- Drawing

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    screen.set_header_height(kHeader);
    screen.set_palette(1, 0, 0, 255);
    screen.set_palette(2, 0, 255, 0);
    screen.set_palette(7, 0xAA, 0xAA, 0xAA);
    memset(&info, 0, sizeof(info));
    info.line_offset = 160;
    info.line_compare = 0x3FF;
    info.cursor_start = 0x20;  // off
    for (unsigned i = 0; i < 16; i++) info.palette[i] = u8(i);
    memset(gui.text_font, 0, sizeof(gui.text_font));
    gui.text_font[0xC4 * 32 + 5] = 0xFF;  // a line across the cell
    gui.text_font['A' * 32 + 5] = 0xFF;
    gui.text_font[0xDB * 32 + 0] = 0xFF;
  }
  u32 at(unsigned x, unsigned y) const { return screen.pixel(screen.guest_left() + x, kHeader + y); }

  kv_host_gui_c gui;
  win32_screen_c screen;
  text_mode_info_t info;
};

TEST_F(ScreenTest, NarrowTextModesAreStretched) {
  struct Case {
    unsigned w, h, fw, fh, stretch, shown, frame;
  };
  const Case cases[] = {
      {360, 400, 9, 16, 2, 720, 720},  // 40 columns
      {720, 400, 9, 16, 1, 720, 720},  // 80 columns
      {640, 480, 0, 0, 1, 640, 640},   // graphics
      {320, 200, 0, 0, 1, 320, 640},   // a narrow graphics mode keeps its size, centred
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    screen.set_mode(c.w, c.h, 8, c.fw, c.fh);
    EXPECT_EQ(screen.stretch(), c.stretch);
    EXPECT_EQ(screen.guest_width(), c.shown);
    EXPECT_EQ(screen.frame_width(), c.frame);
    EXPECT_EQ(screen.guest_left(), (c.frame - c.shown) / 2);
    EXPECT_EQ(screen.frame_height(), kHeader + c.h + kWin32StatusHeight);
  }
}

TEST_F(ScreenTest, NinthColumnRepeatsOnlyForLineGraphics) {
  screen.set_mode(720, 400, 8, 9, 16);
  std::vector<u8> text(160 * 25 + 2, 0);
  text[0] = 0xC4, text[1] = 0x07;
  text[2] = 'A', text[3] = 0x07;
  for (u32 graphics : {1u, 0u}) {
    SCOPED_TRACE(graphics);
    info.line_graphics = graphics;
    screen.draw_text(gui, nullptr, text.data(), 0, 0, info);
    EXPECT_EQ(at(7, 5), kGrey);
    EXPECT_EQ(at(8, 5), graphics ? kGrey : 0u);  // 0xC4's ninth column
    EXPECT_EQ(at(9 + 8, 5), 0u);                 // 'A' is no line-graphics character
  }
}

TEST_F(ScreenTest, SplitScreenShowsVideoMemoryFromItsStart) {
  // Line compare 199 of a 400-line mode: rows 0 to 12 from the start address, row 12 cut
  // after its 8th line, and the lines from 200 on from video memory's offset 0.
  screen.set_mode(720, 400, 8, 9, 16);
  const unsigned start = 160 * 30;
  std::vector<u8> memory(start + 160 * 26, 0);
  for (unsigned i = 0; i < memory.size(); i += 2) memory[i + 1] = i < start ? 0x10 : 0x20;
  info.start_address = u16(start);
  info.line_compare = 199;
  screen.draw_text(gui, nullptr, memory.data() + start, 0, 0, info);
  EXPECT_EQ(at(0, 0), kGreen);
  EXPECT_EQ(at(0, 199), kGreen);
  EXPECT_EQ(at(0, 200), kBlue);
  EXPECT_EQ(at(700, 399), kBlue);
}

TEST_F(ScreenTest, CursorCellsAreRedrawnWhenItMoves) {
  screen.set_mode(720, 400, 8, 9, 16);
  std::vector<u8> text(160 * 25 + 2, 0);
  for (unsigned i = 0; i < text.size(); i += 2) text[i + 1] = 0x07;
  // Start 14 and end 13 is no cursor.
  info.cursor_start = 14;
  info.cursor_end = 13;
  screen.draw_text(gui, nullptr, text.data(), 0, 0, info);
  EXPECT_EQ(at(0, 14), 0u);
  info.cursor_end = 15;
  screen.draw_text(gui, text.data(), text.data(), 0, 0, info);
  EXPECT_EQ(at(0, 14), kGrey);
  EXPECT_EQ(at(0, 13), 0u);
  // Nothing else changed: both the old and the new cursor cell are drawn again.
  screen.draw_text(gui, text.data(), text.data(), 1, 0, info);
  EXPECT_EQ(at(0, 14), 0u);
  EXPECT_EQ(at(9, 14), kGrey);
}

TEST_F(ScreenTest, PixelsOutsideTheModeAreNotDrawn) {
  screen.set_mode(640, 480, 32, 0, 0);
  std::vector<u8> tile(16 * 24 * 4, 0xFF);
  screen.draw_pixels(tile.data(), 16 * 4, 632, 470, 16, 24);  // hangs over the corner
  screen.draw_pixels(tile.data(), 16 * 4, 4000, 4000, 16, 24);
  EXPECT_EQ(at(639, 479), 0xFFFFFFu);
  // The status strip below the guest's screen keeps its own colour.
  EXPECT_NE(screen.pixel(639, kHeader + 480), 0xFFFFFFu);
}

// ---- Host input

struct recording_keyboard_c : kv_keyboard_iface_c {
  std::vector<u32> keys;
  void gen_scancode(u32 key) override { keys.push_back(key); }
};

struct motion_t {
  int dx, dy, dz;
  unsigned buttons;
  bool absolute;
  bool operator==(const motion_t& o) const {
    return dx == o.dx && dy == o.dy && dz == o.dz && buttons == o.buttons && absolute == o.absolute;
  }
};
std::vector<motion_t> motions;

class InputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kv_test::capture_log();
    kv_test::set_log_actions(ACT_REPORT);
    if (!kv_general_log) kv_general_log = new logfunctions();
    install_windows_gui(nullptr, 0, 0, nullptr);
  }
  void SetUp() override {
    device_registry.active_keyboard = &keyboard;
    device_registry.attach_primary_mouse(
        this,
        [](void*, int dx, int dy, int dz, unsigned buttons, bool absolute) {
          motions.push_back({dx, dy, dz, buttons, absolute});
        },
        nullptr);
    device_registry.mouse_enabled = 1;
    kv_gui->set_absolute_mouse(false);
    kv_gui->poll_host_input();  // whatever an earlier case left
    motions.clear();
    kv_test::take_log();
  }
  void TearDown() override { device_registry.active_keyboard = nullptr; }

  static host_window_event_t event(host_window_event_t::kind_t kind) {
    host_window_event_t e;
    memset(&e, 0, sizeof(e));
    e.kind = kind;
    return e;
  }
  static void key(u16 scancode, bool down, bool repeat = false, u32 host_key = 0) {
    host_window_event_t e = event(host_window_event_t::KEY);
    e.scancode = scancode;
    e.host_key = host_key;
    e.down = down;
    e.repeat = repeat;
    win32_take_host_event(e);
  }
  static void pointer(host_window_event_t::kind_t kind, int x, int y, unsigned button, bool down,
                      unsigned buttons) {
    host_window_event_t e = event(kind);
    e.x = x;
    e.y = y;
    e.dx = 1;
    e.button = button;
    e.down = down;
    e.buttons = buttons;
    win32_take_host_event(e);
  }

  recording_keyboard_c keyboard;
};

TEST_F(InputTest, KeysReachTheKeyboardByTheirPcCodes) {
  key(0x1E, true);  // A
  key(0x1E, false);
  key(0x2A, true);  // a held SHIFT the host repeats is pressed once
  key(0x2A, true, true);
  key(0x2A, false);
  key(0x148, true);  // the arrow key, not the keypad's
  kv_gui->poll_host_input();
  EXPECT_EQ(keyboard.keys, (std::vector<u32>{KV_KEY_A, KV_KEY_A | KV_KEY_RELEASE_BIT, KV_KEY_SHIFT_L,
                                             KV_KEY_SHIFT_L | KV_KEY_RELEASE_BIT, KV_KEY_UP}));
}

TEST_F(InputTest, UnknownHostKeysAreDroppedWithADebugLine) {
  kv_test::set_log_actions(ACT_REPORT);
  key(0, true, false, 299);  // no PC key at all
  key(0x54, true);           // a PC code no guest key has
  kv_gui->poll_host_input();
  EXPECT_TRUE(keyboard.keys.empty());
  const std::string log = kv_test::take_log();
  EXPECT_NE(log.find("host key 299 has no PC key: dropped"), std::string::npos) << log;
  EXPECT_NE(log.find("host key 0x054 has no guest key: dropped"), std::string::npos) << log;
}

TEST_F(InputTest, AtMostNineteenEventsWait) {
  for (unsigned i = 0; i < 25; i++) key(u16(0x10 + i), true);
  kv_gui->poll_host_input();
  EXPECT_EQ(keyboard.keys.size(), 19u);
  EXPECT_NE(kv_test::take_log().find("enq_scancode: buffer full"), std::string::npos);
}

TEST_F(InputTest, AbsolutePointerAtTheScreensCentre) {
  kv_gui->set_absolute_mouse(true);
  pointer(host_window_event_t::MOTION, 320, int(kHeader) + 240, 0, false, 0);
  kv_gui->poll_host_input();
  ASSERT_EQ(motions.size(), 1u);
  EXPECT_EQ(motions[0], (motion_t{16383, 16383, 0, 0, true}));
}

TEST_F(InputTest, PlainMiddleClickArrivesAtItsRelease) {
  // The middle button may be part of the capture combination: its press waits.
  pointer(host_window_event_t::BUTTON, 100, 100, 4, true, 4);
  kv_gui->poll_host_input();
  EXPECT_TRUE(motions.empty());
  pointer(host_window_event_t::BUTTON, 100, 100, 4, false, 0);
  kv_gui->poll_host_input();
  ASSERT_EQ(motions.size(), 3u);
  EXPECT_EQ(motions[0].buttons, 4u);
  EXPECT_EQ(motions[2].buttons, 0u);
}

}  // namespace
