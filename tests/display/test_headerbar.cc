// The header bar's shortcut, toggle and status items, and the display contract's
// framebuffer helpers.
#include <cstring>

#include "devices/input/ps2_scancodes.h"
#include "display_fixture.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "gui/host_gui.h"

class HeaderBar : public DisplayTest {
 protected:
  // The base SetUp goes first because start_vga needs the ports, timers and kv_gui that it
  // installs. Starting the adapter also creates the pictures and buttons the tests below look at.
  void SetUp() override {
    DisplayTest::SetUp();
    start_vga("none");
  }
  // Returns just the keys sent by this one press, since the record is cleared first. An empty
  // result means that nothing was typed.
  std::vector<u32> shortcut(const char* value) {
    set_text("keyboard_mouse.keyboard.user_shortcut", value);
    keyboard.keys.clear();
    kv_host_gui_c::user_shortcut_button();
    return keyboard.keys;
  }
};

TEST_F(HeaderBar, UserShortcut) {
  const u32 R = KV_KEY_RELEASE_BIT;
  // Keys go down in the order written and come up in reverse, each release being the key number
  // with the release bit set.
  EXPECT_EQ(shortcut("ctrl-alt-del"),
            (std::vector<u32>{KV_KEY_CTRL_L, KV_KEY_ALT_L, KV_KEY_DELETE, KV_KEY_DELETE | R, KV_KEY_ALT_L | R,
                              KV_KEY_CTRL_L | R}));
  EXPECT_EQ(shortcut("shift-henkan"), (std::vector<u32>{KV_KEY_SHIFT_L, 122, 122 | R, KV_KEY_SHIFT_L | R}));
  EXPECT_EQ(shortcut("f12"), (std::vector<u32>{KV_KEY_F12, KV_KEY_F12 | R}));
  take_log();
  // Without dashes the whole string counts as one name, and no key has it.
  EXPECT_TRUE(shortcut("ctrlaltdel").empty());
  EXPECT_TRUE(logged("Unknown shortcut ctrlaltdel ignored"));
  // henkan was accepted above behind shift, but on its own it sends nothing.
  EXPECT_TRUE(shortcut("henkan").empty());
  // One unknown part drops the whole shortcut, so the ctrl in front of it is not sent either.
  EXPECT_TRUE(shortcut("ctrl-foo").empty());
  EXPECT_TRUE(logged("Unknown shortcut foo ignored"));
  EXPECT_TRUE(shortcut("none").empty());
  // More keys than the shortcut holds are refused whole.
  EXPECT_TRUE(shortcut("f1-f2-f3-f4-f5").empty());
  EXPECT_TRUE(logged("Unknown shortcut f5 ignored"));
  // Four keys are the most a shortcut holds: four presses and four releases make 8 codes.
  EXPECT_EQ(shortcut("ctrl-alt-shift-del").size(), 8u);
}

// Turning the machine off is the user's orderly end of the run: the machine stops at the
// next instruction boundary, with no panic (which would end the run as a failure).
TEST_F(HeaderBar, PowerButtonStopsTheMachineWithoutAPanic) {
  // Both flags are globals that outlive the test, so they are cleared before it and again at the
  // end; otherwise a later test would start with a stop already requested.
  kv_pc_services.kill_request = 0;
  user_quit_requested = 0;
  take_log();
  kv_host_gui_c::power_button();
  std::string log = take_log();
  EXPECT_EQ(kv_pc_services.kill_request, 1u);
  EXPECT_EQ(user_quit_requested, 1u);
  EXPECT_NE(log.find("POWER button turned off."), std::string::npos) << log;
  EXPECT_EQ(log.find(">>PANIC<<"), std::string::npos) << log;
  kv_pc_services.kill_request = 0;
  user_quit_requested = 0;
}

TEST_F(HeaderBar, MouseCaptureToggle) {
  // One key or button event and whether toggle_keys_changed must report a capture toggle for it.
  struct Step {
    u32 bits;
    bool down, toggles;
  };
  struct Case {
    // The steps show what each method expects: 0 is Ctrl with left and right together or with the
    // middle button, 1 is Ctrl with F10, 2 is Ctrl with Alt, and 3 is F12 alone. Under method 0 a
    // repeated middle press does not toggle twice; under method 3 F12 is ignored while Ctrl is
    // held and works after both are released.
    u8 method;
    std::vector<Step> steps;
  } cases[] = {
      {0, {{KV_TOGGLE_CTRL, true, false}, {KV_TOGGLE_LEFT, true, false}, {KV_TOGGLE_RIGHT, true, true}}},
      {0, {{KV_TOGGLE_CTRL, true, false}, {KV_TOGGLE_MIDDLE, true, true}, {KV_TOGGLE_MIDDLE, true, false}}},
      {1, {{KV_TOGGLE_F10, true, false}, {KV_TOGGLE_CTRL, true, true}}},
      {2, {{KV_TOGGLE_CTRL, true, false}, {KV_TOGGLE_ALT, true, true}}},
      {3,
       {{KV_TOGGLE_CTRL, true, false},
        {KV_TOGGLE_F12, true, false},
        {KV_TOGGLE_CTRL, false, false},
        {KV_TOGGLE_F12, false, false},
        {KV_TOGGLE_F12, true, true}}},
  };
  for (const Case& c : cases) {
    gui.toggle_method = c.method;
    // The keys held down are remembered between calls, so leftovers from one case would complete a
    // combination in the next.
    gui.toggle_keys = 0;
    for (size_t i = 0; i < c.steps.size(); i++)
      EXPECT_EQ(gui.toggle_keys_changed(c.steps[i].bits, c.steps[i].down), c.steps[i].toggles)
          << "method " << int(c.method) << " step " << i;
  }
  // The last case left toggle_method at 3, yet the hint still names the Ctrl and third button
  // combination: changing the field directly does not change the text.
  EXPECT_STREQ(gui.toggle_hint_text(), "CTRL + 3rd button");
}

TEST_F(HeaderBar, StatusItems) {
  // Forgets items registered while the adapter started, so that the numbers handed out begin at 0.
  // Ten fit, and the eleventh is refused with -1.
  gui.status_item_count = 0;
  for (int i = 0; i < 10; i++) EXPECT_EQ(gui.add_status_item(i == 0 ? "FLOPPY-A:" : "HD", i == 0), i);
  EXPECT_EQ(gui.add_status_item("EXTRA", 0), -1);
  // The label is cut to 7 characters.
  EXPECT_STREQ(gui.status_items[0].text, "FLOPPY-");
  gui.status_draws.clear();
  gui.set_status_item(0, 1, 0);
  gui.set_status_item(0, 1, 0);
  // Setting a state that is already shown does not draw again.
  EXPECT_EQ(gui.status_draws.size(), 1u);
  EXPECT_EQ(gui.status_items[0].remaining, 5);
  // The lit item counts down from 5, so the fifth tick switches it off and draws it inactive.
  for (int i = 0; i < 5; i++) kv_host_gui_c::status_led_tick(&gui);
  EXPECT_EQ(gui.status_items[0].active, 0u);
  EXPECT_EQ(gui.status_draws.back(), (std::vector<unsigned>{0, 0, 0}));
}

TEST_F(HeaderBar, PasteNeedsAKeymap) {
  take_log();
  kv_host_gui_c::paste_button();
  EXPECT_TRUE(logged("keyboard_mapping disabled, so paste cannot work"));
}

TEST_F(HeaderBar, FramebufferHelpers) {
  framebuffer_format_t fb = {};
  gui.fb_bpp = 32;
  gui.describe_framebuffer(&fb);
  // Each top value is one past the colour's highest bit: red occupies bits 16 to 23, hence 24.
  EXPECT_EQ(fb.red_top, 24);
  EXPECT_EQ(fb.green_top, 16);
  EXPECT_EQ(fb.blue_top, 8);
  EXPECT_EQ(fb.red_mask, 0xFF0000u);
  EXPECT_EQ(fb.palette_indexed, 0);
  EXPECT_EQ(fb.little_endian, 1);
  gui.fb_width = 640;
  gui.fb_height = 480;
  unsigned w, h;
  // Tiles are 16 x 24, but from x = 635 just 640 - 635 = 5 columns remain on the screen.
  gui.locate_tile(635, 0, &w, &h);
  EXPECT_EQ(w, 5u);
  EXPECT_EQ(h, 24u);
  gui.tiles.clear();
  // The region covers x 5 to 14 and y 30 to 39, which lies within the single tile whose corner is
  // (0, 24).
  gui.region_drawn_in_place(5, 30, 10, 10);
  EXPECT_EQ(gui.tiles, (std::vector<std::pair<unsigned, unsigned>>{{0, 24}}));
  gui.tiles.clear();
  gui.region_drawn_in_place(0, 0, 640, 480);
  // 640 / 16 = 40 columns times 480 / 24 = 20 rows.
  EXPECT_EQ(gui.tiles.size(), 800u);
  // During a capture the description follows the guest's screen and not the window: 800 pixels of
  // 16 bits make 1600 bytes a line.
  gui.capture_active = 1;
  gui.guest_xres = 800, gui.guest_yres = 600, gui.guest_bpp = 16;
  gui.query_framebuffer(&fb);
  EXPECT_EQ(fb.snapshot_active, 1u);
  EXPECT_EQ(fb.line_bytes, 1600);
  // A tile outside the captured screen (and a capture without a buffer) is dropped.
  u8 tile[16 * 24 * 4] = {};
  gui.put_tile(tile, 900, 0);
  gui.capture_active = 0;
  // A character has 32 font bytes, so byte 8191 = 255 * 32 + 31 is the last one of character 255.
  gui.set_font_byte(8191, 1);
  EXPECT_EQ(gui.char_changed[255], 1u);
}

TEST_F(HeaderBar, HeadlessFrontEndInstalls) {
  kv_gui = nullptr;
  install_nogui_gui(nullptr, 103, 0, nullptr);
  ASSERT_NE(kv_gui, nullptr);
  EXPECT_FALSE(kv_gui->set_palette_entry(1, 2, 3, 4));
  u16 x, y, bpp;
  kv_gui->host_screen_limits(&x, &y, &bpp);
  EXPECT_EQ(x, 1024);
  EXPECT_EQ(y, 768);
  EXPECT_EQ(bpp, 32);
  delete kv_gui;
  // TearDown unloads the devices with kv_gui still set, so it must not be left pointing at the
  // deleted front end.
  kv_gui = &gui;
}

TEST_F(HeaderBar, PicturesAndButtons) {
  ASSERT_EQ(gui.bitmaps.size(), 16u);
  ASSERT_EQ(gui.buttons.size(), 12u);
  EXPECT_EQ(gui.tooltips.front(), "Change floppy A: media");
  EXPECT_EQ(gui.tooltips.back(), "Send keyboard shortcut");
  EXPECT_EQ(gui.buttons[3][1], unsigned(KV_HB_LEFT));
  EXPECT_EQ(gui.buttons[4][1], unsigned(KV_HB_RIGHT));
  // Each ejected or released picture is its pair crossed out on both diagonals.
  for (int pair : {KV_BMAP_FLOPPY_A, KV_BMAP_FLOPPY_B, KV_BMAP_CDROM, KV_BMAP_MOUSE}) {
    const std::vector<u8>& in = gui.bitmaps[pair];
    const std::vector<u8>& out = gui.bitmaps[pair + 1];
    for (int r = 0; r < 32; r++) {
      // Rows are 4 bytes with the leftmost pixel in bit 0. For r = 10 the falling diagonal is byte
      // 41, bit 2, and the rising one, at column 21, is byte 42, bit 5.
      EXPECT_TRUE(out[r * 4 + r / 8] & (1 << (r & 7)));
      EXPECT_TRUE(out[r * 4 + (31 - r) / 8] & (1 << ((31 - r) & 7)));
    }
    // The cross may add pixels but must not erase one of the original picture.
    for (size_t i = 0; i < in.size(); i++) EXPECT_EQ(in[i] & ~out[i], 0) << pair;
  }
  // The mouse button shows the capture state.
  const unsigned mouse = gui.capture_button_id();
  gui.show_mouse_capture(true);
  EXPECT_EQ(gui.buttons[mouse][0], gui.bitmap_ids[KV_BMAP_MOUSE]);
  gui.show_mouse_capture(false);
  EXPECT_EQ(gui.buttons[mouse][0], gui.bitmap_ids[KV_BMAP_MOUSE_RELEASED]);
}

// Derives from DisplayTest and not HeaderBar, whose SetUp starts the adapter before a test could
// set the display options.
class DisplayOptions : public DisplayTest {};

TEST_F(DisplayOptions, TokensLoseTheirBlanksAndStopAtNone) {
  set_text("display.displaylib_options", " a = 1 ,b=2, none, c");
  start_vga("none");
  // The program name comes first, as in an argv, and nothing from "none" onwards is passed on.
  EXPECT_EQ(gui.options, (std::vector<std::string>{"kelvo", "a=1", "b=2"}));
}

TEST_F(DisplayOptions, TokensBeyondTheSixteenthAreRefused) {
  std::string text;
  for (int i = 0; i < 18; i++) text += "t" + std::to_string(i) + ",";
  set_text("display.displaylib_options", text.c_str());
  take_log();
  start_vga("none");
  const std::string log = take_log();
  EXPECT_NE(log.find("too many parameters, max is 16"), std::string::npos);
  // The limit includes the leading program name, so fewer than 16 of the 18 tokens get through.
  EXPECT_EQ(gui.options.size(), 16u);
}
