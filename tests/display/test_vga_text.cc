// Text and legacy graphics modes reaching the front end, and the text snapshot.
#include <cstring>

#include "devices/display/vga_core.h"
#include "display_fixture.h"
#include "framework/virtual_timer.h"

class VgaText : public DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    start_vga("none");
    set_mode3();
  }
  void write_text(unsigned row, unsigned column, const char* text, u8 attribute = 0x07) {
    for (unsigned i = 0; text[i]; i++) {
      const u64 at = 0xB8000 + (row * 80 + column + i) * 2;
      poke(at, u8(text[i]));
      poke(at + 1, attribute);
    }
  }
  std::string snapshot_text() {
    char* text;
    unsigned length;
    gui.render_text_screen(&text, &length);
    std::string out(text, length);
    delete[] text;
    return out;
  }
};

TEST_F(VgaText, Mode3IsAnnouncedAndDrawn) {
  update();
  ASSERT_FALSE(gui.dims.empty());
  EXPECT_EQ(gui.dims.back(), (DimensionCall{720, 400, 16, 9, 8}));
  EXPECT_GE(gui.text_calls, 1);
  EXPECT_EQ(gui.last_info.line_offset, 160);
  EXPECT_EQ(gui.last_info.start_address, 0);
  EXPECT_EQ(gui.last_info.blink_bits & KV_BLINK_ENABLED, KV_BLINK_ENABLED);
  EXPECT_EQ(gui.last_info.pixel_pan, 0);  // 9-dot characters with panning register 8
}

TEST_F(VgaText, CursorPositionAndOffScreenCursor) {
  crtc(0x0E, 0x00);
  crtc(0x0F, 0x78);
  update();
  EXPECT_EQ(gui.cursor_x, 40u);
  EXPECT_EQ(gui.cursor_y, 1u);
  crtc(0x0C, 0x01);  // start beyond the cursor
  update();
  EXPECT_EQ(gui.cursor_x, 0xFFFFu);
  EXPECT_EQ(gui.cursor_y, 0xFFFFu);
}

TEST_F(VgaText, PanningOfNineDotCharacters) {
  attr(0x13, 8);
  update();
  EXPECT_EQ(gui.last_info.pixel_pan, 0);
  attr(0x13, 7);
  update();
  EXPECT_EQ(gui.last_info.pixel_pan, 8);
}

TEST_F(VgaText, SnapshotHoldsTheRowsWithCrLf) {
  write_text(0, 0, "SeaBIOS (version test)");
  write_text(2, 4, "No bootable device.  ");
  update();
  std::string expect = "SeaBIOS (version test)\r\n\r\n    No bootable device.\r\n";
  for (int r = 3; r < 25; r++) expect += "\r\n";
  EXPECT_EQ(snapshot_text(), expect);
}

TEST_F(VgaText, BlankScreenIsTwentyFiveLineEnds) {
  update();
  EXPECT_EQ(snapshot_text().size(), 50u);
}

TEST_F(VgaText, SnapshotNeverWritesBackAndStaysInsideWhatWasCopied) {
  update();
  std::vector<u8> before(vga()->text_snapshot, vga()->text_snapshot + 4000);
  snapshot_text();
  EXPECT_TRUE(std::equal(before.begin(), before.end(), vga()->text_snapshot));  // zeros stay zeros
  // A CRTC claiming 256 columns and 1024 rows over a 160-byte line: what is handed out
  // is bounded by what the last update copied.
  crtc(0x01, 0xFF);
  crtc(0x09, 0x00);
  crtc(0x11, 0x0E);
  crtc(0x12, 0xFF);
  crtc(0x07, 0x42);
  u8* cells;
  unsigned rows, columns;
  vga()->get_text_snapshot(&cells, &rows, &columns);
  EXPECT_LE(u64(rows) * columns * 2, u64(vga()->text_snapshot_bytes));
  EXPECT_LE(columns * 2, vga()->text_snapshot_stride);
  snapshot_text();
}

TEST_F(VgaText, TooLargeTextModeIsRefused) {
  crtc(0x13, 0xFF);  // 1020 bytes a row
  crtc(0x09, 0x00);  // one scan line a row: 400 rows
  take_log();
  update();
  EXPECT_TRUE(logged("update(): text mode: out of memory"));
}

// A redraw request in text mode draws every cell at the next update; until then the
// screen still shows the text, and so does the snapshot (the header bar's button may be
// pressed in between, seconds of host time at a high instruction rate).
TEST_F(VgaText, RedrawAreaInTextModeRedrawsEveryCellAndKeepsTheSnapshot) {
  write_text(0, 0, "X");
  update();
  EXPECT_FALSE(gui.whole_text_drawn);
  vga()->redraw_area(0, 0, 0, 10);  // an empty area asks nothing
  vga()->redraw_area(0, 0, 720, 400);
  EXPECT_EQ(snapshot_text().substr(0, 3), "X\r\n");
  update();
  EXPECT_TRUE(gui.whole_text_drawn);
  EXPECT_EQ(snapshot_text().substr(0, 3), "X\r\n");
  write_text(0, 1, "Y");
  update();
  EXPECT_FALSE(gui.whole_text_drawn);
  EXPECT_EQ(snapshot_text().substr(0, 4), "XY\r\n");
}

TEST_F(VgaText, ScreenOffStillAnnouncesTheMode) {
  seq(1, 0x20);
  gui.dims.clear();
  gui.text_calls = 0;
  vga()->last_yres = 0;
  vga()->screen_changed = 1;
  vga()->refresh_display(false);
  EXPECT_EQ(gui.dims.size(), 1u);
  EXPECT_EQ(gui.text_calls, 0);
}

TEST_F(VgaText, BlinkAndCursorFollowTheUpdateRate) {
  // 10 Hz: a blink phase lasts three updates.
  set_param("display.vga_update_frequency", 10);
  EXPECT_EQ(vga()->update_interval, 100000u);
  EXPECT_EQ(vga()->blink_reload, 3u);
}

TEST_F(VgaText, Mode13IsAnnouncedAndDrawnInTiles) {
  set_mode13();
  update();
  ASSERT_FALSE(gui.dims.empty());
  EXPECT_EQ(gui.dims.back(), (DimensionCall{640, 400, 0, 0, 8}));
  poke(0xA0000, 0x2A);
  gui.tiles.clear();
  update();
  ASSERT_FALSE(gui.tiles.empty());
  EXPECT_EQ(gui.tiles.front(), (std::pair<unsigned, unsigned>{0, 0}));
  u8* cells;
  unsigned rows = 1, columns = 1;
  vga()->get_text_snapshot(&cells, &rows, &columns);
  EXPECT_EQ(rows, 0u);
  EXPECT_EQ(columns, 0u);
}

TEST_F(VgaText, DoublewordModeWithoutTheHighBankIsAnErrorAndStillDrawn) {
  set_mode13();
  outp(0x3C2, 0x43);  // select_high_bank clear
  poke(0xA0000, 0x2A);
  take_log();
  gui.tiles.clear();
  update();
  EXPECT_TRUE(logged("update: select_high_bank != 1"));
  EXPECT_FALSE(gui.tiles.empty());
}

TEST_F(VgaText, GraphicsRedrawAreaMarksTheWholeGrid) {
  set_mode13();
  update();
  memset(vga()->tile_dirty, 0, vga()->tiles_across * vga()->tiles_down * 4);
  vga()->redraw_area(0, 0, 640, 480);
  unsigned marked = 0;
  for (u32 i = 0; i < u32(vga()->tiles_across) * vga()->tiles_down; i++) marked += vga()->tile_dirty[i];
  EXPECT_EQ(marked, 40u * 20u);
}

TEST_F(VgaText, RestoreInGraphicsModeAnnouncesAndRedrawsEverything) {
  set_mode13();
  update();
  gui.dims.clear();
  gui.tiles.clear();
  gui.presents = 0;
  vga()->on_state_restored();
  update();
  ASSERT_FALSE(gui.dims.empty());
  EXPECT_EQ(gui.dims.front(), (DimensionCall{640, 400, 0, 0, 8}));
  EXPECT_EQ(gui.tiles.size(), 40u * 17u);  // every tile of the 640 x 400 screen
  EXPECT_GE(gui.presents, 1);
}

TEST_F(VgaText, CursorBlinksEveryThirdUpdateAtTenHertz) {
  set_param("display.vga_update_frequency", 10);
  update();
  // Unchanged text: only the blink steps reach the front end, one call each phase.
  std::vector<u8> phases;
  for (int i = 0; i < 60 && phases.size() < 4; i++) {
    const int before = gui.text_calls;
    vga()->refresh_display(false);
    if (gui.text_calls != before) phases.push_back(gui.last_info.cursor_start & KV_CURSOR_OFF);
    run_usec(1009);  // step out of any retrace window
  }
  ASSERT_GE(phases.size(), 2u);
  EXPECT_NE(phases[0], phases[1]);
}

TEST_F(VgaText, Resolution320x240) {
  gc(6, 0x05);
  crtc(0x11, 0x0E);
  crtc(0x06, 0xBF);
  crtc(0x17, 0xA3);
  crtc(0x14, 0x40);
  crtc(0x09, 0x41);
  gc(5, 0x00);
  unsigned w, h;
  vga()->get_resolution(&h, &w);
  EXPECT_EQ(w, 320u);
  EXPECT_EQ(h, 240u);
}

TEST_F(VgaText, OverrideStopsAndRestartsTheUpdates) {
  update();
  kv_override_device_c card;
  vga()->set_override(true, &card);
  EXPECT_EQ(kv_virtual_timers.timer[vga()->timer_id].active, 0u);
  gui.dims.clear();
  vga()->set_override(false, &card);
  EXPECT_EQ(kv_virtual_timers.timer[vga()->timer_id].active, 1u);
  ASSERT_EQ(gui.dims.size(), 1u);
  EXPECT_EQ(gui.dims[0].x, 720u);
}
