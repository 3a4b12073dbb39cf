// A guest that programs the adapter with nonsense: random port values of every width
// and random window and frame-buffer writes, with refreshes and snapshots in between.
// Nothing may read or write outside the adapter's buffers (run under AddressSanitizer).
#include <random>

#include "display_fixture.h"

namespace {
const u16 kPorts[] = {0x3B4, 0x3B5, 0x3BA, 0x3C0, 0x3C1, 0x3C2, 0x3C3, 0x3C4, 0x3C5, 0x3C6, 0x3C7,
                      0x3C8, 0x3C9, 0x3CA, 0x3CC, 0x3CE, 0x3CF, 0x3D4, 0x3D5, 0x3DA, 0x1CE, 0x1CF};
}

class Hostile : public DisplayTest {
 protected:
  void storm(unsigned seed, bool pci) {
    std::mt19937 rng(seed);
    char* text;
    unsigned length;
    for (int round = 0; round < 400; round++) {
      for (int i = 0; i < 50; i++) {
        const u16 port = kPorts[rng() % (sizeof(kPorts) / sizeof(kPorts[0]))];
        const unsigned len = 1u << (rng() % 3);
        if (rng() & 1)
          outp(port, rng(), len);
        else
          inp(port, len);
      }
      // Steer towards the extended modes now and then.
      if (round % 7 == 0) {
        vbe(u16(rng() % 12), u16(rng()));
        vbe(4, u16(rng() | 1));
      }
      if (pci && round % 13 == 0) cfg_write(0x10, u8(rng() & 0xFC), rng(), 4);
      for (int i = 0; i < 20; i++) poke(0xA0000 + rng() % 0x20000, u8(rng()));
      for (int i = 0; i < 20; i++) poke(vga()->lfb_base + rng() % 0x1000000, u8(rng()));
      vga()->refresh_display(round % 5 == 0);
      run_usec(rng() % 20000);
      gui.render_text_screen(&text, &length);
      delete[] text;
      u8* cells;
      unsigned rows, columns;
      vga()->get_text_snapshot(&cells, &rows, &columns);
      ASSERT_LE(u64(rows) * columns * 2, u64(KV_VGA_TEXT_SNAPSHOT_SIZE));
    }
  }
};

TEST_F(Hostile, PlainVga) {
  start_vga("none");
  for (unsigned seed = 1; seed <= 3; seed++) storm(seed, false);
}

TEST_F(Hostile, VbeOnIsa) {
  start_vga("vbe");
  for (unsigned seed = 11; seed <= 13; seed++) storm(seed, false);
}

TEST_F(Hostile, VbeOnPciWithCaptures) {
  start_vga("vbe", true);
  enter_temp_folder();
  for (unsigned seed = 21; seed <= 22; seed++) {
    storm(seed, true);
    kv_host_gui_c::snapshot_button();
  }
}

// A damaged saved state: every register byte and derived value random, then the
// restore's re-derivation, updates and snapshots.
TEST_F(Hostile, DamagedSavedState) {
  start_vga("vbe", true);
  enter_temp_folder();
  std::mt19937 rng(77);
  for (int round = 0; round < 40; round++) {
    kv_vbe_vga_c* v = vga();
    u8* regs = reinterpret_cast<u8*>(&v->s);
    for (size_t i = 0; i < sizeof(v->s); i++) regs[i] = u8(rng());
    v->line_offset = rng() % 0x10000;
    v->line_compare = rng() & 0x3FF;
    v->vertical_display_end = rng() & 0x3FF;
    v->charmap_address = u16(rng());
    v->plane_shift = u8(rng());
    v->plane_offset = rng();
    v->dac_shift = u8(rng());
    v->x_dotclockdiv2 = rng() & 1;
    v->y_doublescan = rng() & 1;
    v->enabled = rng() & 1;
    v->xres = u16(rng() % 3000);
    v->yres = u16(rng() % 2000);
    v->bpp = u16(rng() % 40);
    v->bank = u16(rng());
    v->bpp_multiplier = u8(rng());
    v->virtual_xres = u16(rng());
    v->virtual_start = rng();
    v->visible_screen_size = rng();
    v->on_state_restored();
    for (int i = 0; i < 20; i++) poke(0xA0000 + rng() % 0x20000, u8(rng()));
    v->refresh_display(true);
    char* text;
    unsigned length;
    gui.render_text_screen(&text, &length);
    delete[] text;
    if (round % 10 == 0) kv_host_gui_c::snapshot_button();
  }
}
