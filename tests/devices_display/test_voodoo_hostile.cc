// A guest that programs the 3D card with nonsense: random configuration cycles, register,
// frame buffer and texture writes and reads of 1, 2, 4 and 8 bytes at every alignment,
// with the display refreshed and snapshots taken in between. The card must neither crash
// nor touch memory outside its own (run under AddressSanitizer for the latter).
#include <random>
#include <vector>

#include "voodoo_fixture.h"

namespace {

TEST_F(VoodooTest, HostileAccessStormStaysInsideTheCard) {
  start_card();
  // A 32-bit front end screen, so that refreshes convert pixels into it.
  std::vector<u8> screen(1024 * 768 * 4);
  gui.fb_bpp = 32;
  gui.fb_width = 1024;
  gui.fb_height = 768;
  u8* const own_framebuffer = gui.framebuffer;  // the front end's, given back at the end
  const u32 own_size = gui.framebuffer_size;
  gui.framebuffer = screen.data();
  gui.framebuffer_size = u32(screen.size());
  std::mt19937 rng(20261227);
  const unsigned lengths[] = {1, 2, 4, 8};
  // Registers that steer the layout and the output get the most attention.
  const u32 hot_registers[] = {0x114, 0x110, 0x130, 0x210, 0x214, 0x218, 0x21C, 0x220,
                               0x224, 0x208, 0x20C, 0x128, 0x228, 0x22C, 0x080, 0x124};
  for (int i = 0; i < 300000; i++) {
    const unsigned len = lengths[rng() % 4];
    const u32 r = rng();
    u64 value = (u64(rng()) << 32) | rng();
    if (rng() % 3 == 0) value &= 0xFFFF;
    switch (r % 8) {
      case 0: {
        const u8 reg = u8(rng());
        if (reg >= 0x10 && reg <= 0x13) continue;  // the window stays where the test reads it
        card()->write_config(reg, u32(value), 1 + rng() % 4);
        card()->read_config(u8(rng()), 1 + rng() % 4);
        break;
      }
      case 1: mem_write(kBase + hot_registers[rng() % 16] + rng() % 4, value, len); break;
      case 2: mem_write(kBase + (rng() & 0x3FFFFF), value, len); break;
      case 3:
      case 4: mem_write(kLfb + (rng() & 0x3FFFFF), value, len); break;
      case 5: mem_write(kTex + (rng() & 0x7FFFFF), value, len); break;
      case 6: mem_read(kBase + (rng() & 0xFFFFFF), len); break;
      default:
        if (rng() % 64 == 0) {
          card()->refresh_display(rng() % 2);
          card()->on_state_restored();
        }
        if (rng() % 256 == 0 && gui.set_framebuffer_capture(true)) {
          card()->refresh_display(true);  // the snapshot's copy
          gui.set_framebuffer_capture(false);
        }
        run_usec(rng() % 700);
        break;
    }
  }
  // The card still answers as itself.
  EXPECT_EQ(card()->read_config(0x00, 2), 0x121Au);
  gui.framebuffer = own_framebuffer;
  gui.framebuffer_size = own_size;
}

}  // namespace
