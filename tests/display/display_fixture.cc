/*
 * Sets up a VGA adapter on an otherwise bare board for one test and takes it down again. SetUp
 * rebuilds the global state the devices share (parameter tree, port space, PCI board, timers,
 * kv_gui) and plugs in the recording front end; the test then calls start_vga, which loads,
 * initialises and resets the adapter. From there a test programs registers with set_mode3 or
 * set_mode13, fills memory with the poke calls, and lets update run the refresh, whose results
 * land in gui. TearDown unhooks the globals before the fixture object they point to goes away.
 */
#include "display_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/logio.h"
#include "framework/param.h"
#include "framework/param_tree.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "framework/virtual_timer.h"
#include "gui/host_gui.h"
#include "memory/guest_memory.h"
#include "temp_dir.h"

PlainCmos DisplayTest::cmos;

void DisplayTest::SetUpTestSuite() { kv_test::start_bare_board(); }

void DisplayTest::SetUp() {
  // Panics are reported and the run goes on, so a test sees them in the log.
  kv_test::set_log_actions(ACT_IGNORE);
  // This has to come before the set_text below, or the reset would lose the VGA BIOS path.
  reset_param_tree();
  // cmos is static and shared by the whole suite, so its contents would otherwise carry over from
  // the previous test.
  memset(cmos.ram, 0, sizeof(cmos.ram));
  device_registry.setup_port_space();
  device_registry.active_cmos = &cmos;
  device_registry.active_keyboard = &keyboard;
  kv_test::reset_pci_board();
  kv_virtual_timers.start_virtual_timers(0, 1000000);
  kv_gui = &gui;
  set_text("memory.standard.vgarom.path", KV_SEABIOS_DIR "/vgabios-stdvga.bin");
  take_log();
}

void DisplayTest::TearDown() {
  unload_optional_devices();
  unload_core_devices();
  device_registry.point_to_stubs();
  kv_test::release_timers();
  kv_virtual_timers.clear_virtual_timers();
  // Every test loads its VGA BIOS afresh.
  memset(guest_memory.rom_piece_used, 0, sizeof(guest_memory.rom_piece_used));
  // gui is a member of the fixture, so the global pointer would dangle once the test object is
  // destroyed.
  kv_gui = nullptr;
  leave_temp_folder();
}

void DisplayTest::start_vga(const char* extension, bool pci) {
  set_text("display.vga_extension", extension);
  set_param("pci.enabled", pci ? 1 : 0);
  set_text("pci.slot.1", pci ? "pcivga" : "");
  vga_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr);
  init_all_devices();
  device_registry.reset_all(KV_RESET_KIND_HARD);
}

u8 DisplayTest::peek(u64 addr) {
  u8 b = 0;
  guest_memory.readPhysicalPage(nullptr, addr, 1, &b);
  return b;
}

void DisplayTest::poke(u64 addr, u8 value) { guest_memory.writePhysicalPage(nullptr, addr, 1, &value); }

void DisplayTest::poke_block(u64 addr, const std::vector<u8>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    u64 at = addr + done;
    // Bytes left in the current 4096-byte page, cut below to what remains. 40 bytes at 0xA0FF0 go
    // out as 16 bytes up to the page end and then 24 at 0xA1000.
    size_t n = size_t(4096 - (at & 4095));
    if (n > bytes.size() - done) n = bytes.size() - done;
    guest_memory.writePhysicalPage(nullptr, at, unsigned(n), const_cast<u8*>(bytes.data() + done));
    done += n;
  }
}

void DisplayTest::set_mode3() {
  static const u8 kCrtc[25] = {0x5F, 0x4F, 0x50, 0x82, 0x55, 0x81, 0xBF, 0x1F, 0x00, 0x4F, 0x0D, 0x0E, 0x00,
                               0x00, 0x00, 0x00, 0x9C, 0x8E, 0x8F, 0x28, 0x1F, 0x96, 0xB9, 0xA3, 0xFF};
  static const u8 kSeq[5] = {0x03, 0x00, 0x03, 0x00, 0x02};
  static const u8 kGc[9] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x0E, 0x00, 0xFF};
  static const u8 kAttr[21] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07, 0x38, 0x39, 0x3A,
                               0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x0C, 0x00, 0x0F, 0x08, 0x00};
  outp(0x3C2, 0x67);
  for (int i = 0; i < 5; i++) seq(u8(i), kSeq[i]);
  // Bit 7 of CRTC register 0x11 write-protects registers 0 to 7. It is cleared first so that the
  // loop can load them; the loop's own 0x8E then sets it again.
  crtc(0x11, 0x0E);
  for (int i = 0; i < 25; i++) crtc(u8(i), kCrtc[i]);
  for (int i = 0; i < 9; i++) gc(u8(i), kGc[i]);
  for (int i = 0; i < 21; i++) attr(u8(i), kAttr[i]);
  // attr() leaves the attribute port waiting for a data byte. Reading 0x3DA makes the next write
  // an index again, so the 0x20 turns the palette on instead of landing in a register.
  inp(0x3DA);
  outp(0x3C0, 0x20);
}

void DisplayTest::set_mode13() {
  static const u8 kCrtc[25] = {0x5F, 0x4F, 0x50, 0x82, 0x54, 0x80, 0xBF, 0x1F, 0x00, 0x41, 0x00, 0x00, 0x00,
                               0x00, 0x00, 0x00, 0x9C, 0x8E, 0x8F, 0x28, 0x40, 0x96, 0xB9, 0xA3, 0xFF};
  static const u8 kSeq[5] = {0x03, 0x01, 0x0F, 0x00, 0x0E};
  static const u8 kGc[9] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x05, 0x0F, 0xFF};
  outp(0x3C2, 0x63);
  for (int i = 0; i < 5; i++) seq(u8(i), kSeq[i]);
  crtc(0x11, 0x0E);
  for (int i = 0; i < 25; i++) crtc(u8(i), kCrtc[i]);
  for (int i = 0; i < 9; i++) gc(u8(i), kGc[i]);
  for (int i = 0; i < 16; i++) attr(u8(i), u8(i));
  attr(0x10, 0x41);
  attr(0x11, 0x00);
  attr(0x12, 0x0F);
  attr(0x13, 0x00);
  attr(0x14, 0x00);
  inp(0x3DA);
  outp(0x3C0, 0x20);
}

void DisplayTest::update() {
  // The number of tries is bounded, so an adapter that keeps reporting a changed screen cannot
  // hang the test: at most 64 steps of 997 microseconds pass.
  for (int i = 0; i < 64; i++) {
    vga()->refresh_display(false);
    if (!vga()->screen_changed) return;
    run_usec(997);
  }
}

std::string DisplayTest::enter_temp_folder() {
  std::string dir = kv_test::make_temp_dir("display");
  EXPECT_FALSE(dir.empty());
  char cwd[4096];
  // Call this once per test: a second call would record the first temporary folder as the place to
  // return to.
  saved_folder = getcwd(cwd, sizeof(cwd)) ? cwd : kv_test::temp_root();
  temp_folder = dir;
  EXPECT_EQ(chdir(dir.c_str()), 0);
  return temp_folder;
}

void DisplayTest::leave_temp_folder() {
  // An empty name means no folder was entered, which lets TearDown call this for each test.
  if (temp_folder.empty()) return;
  EXPECT_EQ(chdir(saved_folder.c_str()), 0);
  kv_test::remove_tree(temp_folder);
  temp_folder.clear();
}

std::string read_file(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  // A missing file and an empty one both give an empty string.
  if (!f) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}
