// "snapshot.txt" and "snapshot.bmp" through the header bar's snapshot button, and the
// BMP layout itself.
#include <unistd.h>

#include <cstring>

#include "display_fixture.h"
#include "gui/snapshot.h"

// Checks the bytes of BMP images built straight from pixel arrays, then follows screen contents
// through a running display into files. The display tests share one path: start the VGA, set a
// mode or a bare screen size, and for the picture tests write guest memory and call update() so
// that the front end has the content before a button is pressed. They enter a temporary folder
// first because the files have relative names.
TEST(BmpFormat, SizesStridesAndPixelConversion) {
  std::vector<u8> bmp;
  std::vector<u8> pixels(640 * 480, 0);
  u8 palette[1024] = {};
  ASSERT_TRUE(kv_build_bmp(pixels.data(), 640, 480, 8, palette, &bmp));
  // Eight-bit images carry 256 palette entries of four bytes, so 54 + 1024 = 1078 bytes come
  // before the pixels.
  EXPECT_EQ(bmp.size(), 1078u + 640 * 480);
  pixels.assign(800 * 600 * 2, 0);
  EXPECT_EQ(kv_bmp_stride(800, 16), 2400u);
  ASSERT_TRUE(kv_build_bmp(pixels.data(), 800, 600, 16, palette, &bmp));
  EXPECT_EQ(bmp.size(), 54u + 2400 * 600);
  // The pixel is 0x7FFF in little-endian order: each five-bit channel is 31, and 31 << 3 gives
  // 0xF8.
  const u8 white15[2] = {0xFF, 0x7F};
  ASSERT_TRUE(kv_build_bmp(white15, 1, 1, 15, palette, &bmp));
  EXPECT_EQ(bmp[54], 0xF8);
  EXPECT_EQ(bmp[55], 0xF8);
  EXPECT_EQ(bmp[56], 0xF8);
  EXPECT_EQ(bmp.size(), 58u);  // one pixel padded to four bytes
}

class Snapshots : public DisplayTest {};

TEST_F(Snapshots, TextSnapshotFileReplacesALinkInsteadOfFollowingIt) {
  start_vga("none");
  set_mode3();
  const char* hello = "Hello";
  for (int i = 0; hello[i]; i++) poke(0xB8000 + i * 2, u8(hello[i]));
  update();
  enter_temp_folder();
  // The link dangles, so writing through it would create "victim"; the last check shows that no
  // such file appeared.
  ASSERT_EQ(symlink("victim", "snapshot.txt"), 0);
  kv_host_gui_c::snapshot_button();
  std::string expect = "Hello\r\n";
  for (int r = 1; r < 25; r++) expect += "\r\n";
  EXPECT_EQ(read_file("snapshot.txt"), expect);
  EXPECT_EQ(read_file("victim"), "");
  EXPECT_NE(access("victim", F_OK), 0);
}

TEST_F(Snapshots, CopyGoesToTheClipboardOrToCopyTxt) {
  start_vga("none");
  set_mode3();
  poke(0xB8000, 'A');
  update();
  enter_temp_folder();
  kv_host_gui_c::copy_button();
  EXPECT_EQ(gui.clipboard.substr(0, 3), "A\r\n");
  gui.clipboard_works = 0;
  kv_host_gui_c::copy_button();
  EXPECT_EQ(read_file("copy.txt").substr(0, 3), "A\r\n");
}

TEST_F(Snapshots, VbeModeSnapshotMatchesTheFrameBuffer) {
  set_param("pci.enabled", 1);
  start_vga("vbe", true);
  // The guest maps BAR0, sets 1024 x 768 x 32 with the linear frame buffer and fills it.
  cfg_write(0x10, 0x10, 0xFD000000, 4);
  vbe(1, 1024);
  vbe(2, 768);
  vbe(3, 32);
  vbe(4, 0x41);
  std::vector<u8> frame(1024 * 768 * 4);
  // A line is 4096 bytes, so i >> 12 adds the line number. Without it i * 7 repeats every 256
  // bytes, all lines would be equal and a wrong line order would pass.
  for (size_t i = 0; i < frame.size(); i++) frame[i] = u8(i * 7 + (i >> 12));
  poke_block(0xFD000000, frame);
  update();
  enter_temp_folder();
  kv_host_gui_c::snapshot_button();
  const std::string bmp = read_file("snapshot.bmp");
  ASSERT_EQ(bmp.size(), 54u + 1024 * 3 * 768);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  // Bottom-up lines of blue, green, red.
  for (unsigned row : {0u, 1u, 383u, 767u}) {
    const size_t line = 54 + size_t(row) * 1024 * 3;
    const size_t src = size_t(767 - row) * 1024 * 4;
    for (unsigned x : {0u, 1u, 1023u})
      for (int c = 0; c < 3; c++)
        ASSERT_EQ(u8(bmp[line + x * 3 + c]), frame[src + x * 4 + c]) << row << " " << x;
  }
  EXPECT_EQ(gui.capture_active, 0u);
  EXPECT_EQ(gui.snapshot_framebuffer, nullptr);
}

TEST_F(Snapshots, PlanarGraphicsSnapshotGoesThroughTiles) {
  start_vga("none");
  set_mode13();
  outp(0x3C8, 1);
  outp(0x3C9, 63);
  outp(0x3C9, 0);
  outp(0x3C9, 0);
  poke(0xA0000, 1);
  update();
  enter_temp_folder();
  kv_host_gui_c::snapshot_button();
  const std::string bmp = read_file("snapshot.bmp");
  ASSERT_EQ(bmp.size(), 1078u + 640 * 400);
  // Top-left pixel (two screen pixels wide) is in the last line of the file.
  const size_t last = 1078 + size_t(399) * 640;
  EXPECT_EQ(u8(bmp[last]), 1);
  EXPECT_EQ(u8(bmp[last + 1]), 1);
  EXPECT_EQ(u8(bmp[last + 2]), 0);
  // Entry 1 starts at byte 58 and is stored blue, green, red; the DAC's 63 becomes 63 << 2 = 0xFC.
  EXPECT_EQ(u8(bmp[54 + 4 + 2]), 0xFC);  // palette entry 1: red
}

TEST_F(Snapshots, CaptureBufferRefusedLeavesNoCaptureActive) {
  start_vga("none");
  gui.dimension_update(0, 0, 0, 0, 8);
  enter_temp_folder();
  take_log();
  kv_host_gui_c::snapshot_button();
  EXPECT_TRUE(logged("snapshot button failed: cannot allocate memory"));
  EXPECT_EQ(gui.capture_active, 0u);
}
