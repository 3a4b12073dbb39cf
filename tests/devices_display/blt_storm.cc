#include "blt_storm.h"

#include <cstring>
#include <vector>

#include "devices/display/cirrus_blt.h"
#include "framework/logio.h"

namespace kv_test {

namespace {

constexpr uint32_t kGuard = 64 * 1024;
constexpr uint8_t kGuardByte = 0xA5;

struct byte_reader_t {
  const uint8_t* data;
  size_t size, at = 0;
  uint8_t next() { return at < size ? data[at++] : 0; }
};

}  // namespace

bool run_blt_program(const uint8_t* data, size_t size) {
  // A storm provokes thousands of the engine's complaints; none of them is of interest.
  static logfunctions log;
  for (int level = 0; level < N_LOGLEV; level++) log.set_action(level, ACT_IGNORE);
  byte_reader_t in{data, size};
  // 4 KB to 256 KB of video memory: the walks wrap often.
  const uint32_t vram_size = 4096u << (in.next() % 7);
  std::vector<uint8_t> area(kGuard + vram_size + kGuard, kGuardByte);
  uint8_t* vram = area.data() + kGuard;
  memset(vram, 0x11, vram_size);
  uint8_t gr[0x3A] = {}, bg0 = in.next(), fg0 = in.next();

  kv_cirrus_blt_c blt;
  blt.vram = vram;
  blt.vram_size = vram_size;
  blt.gr = gr;
  blt.bg0 = &bg0;
  blt.fg0 = &fg0;
  blt.log = &log;
  blt.svga_bpp = 8u * (1 + in.next() % 4);
  blt.display_start = uint32_t(in.next()) << 8;

  // Programs of up to eight transfers; each is a register set, then source bytes.
  for (int program = 0; program < 8 && in.at < in.size; program++) {
    static const uint8_t kRegs[] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25,
                                    0x26, 0x27, 0x28, 0x29, 0x2A, 0x2C, 0x2D, 0x2E, 0x2F, 0x30, 0x32, 0x33};
    for (uint8_t r : kRegs) gr[r] = in.next();
    // Most programs stay small so that a storm runs many; a few reach the limits.
    const uint8_t size_class = in.next();
    if (size_class < 200) {
      gr[0x21] &= 0x01;
      gr[0x23] &= 0x00;
      gr[0x22] &= 0x3F;
    }
    gr[0x31] = 0x02;
    blt.blt_start();
    uint32_t fed = 0;
    while (blt.wants_source() && fed < 300000) {
      const uint8_t n = in.next();
      if (in.at >= in.size) {
        // Out of input: the rest of the transfer is filled with one value, or a
        // reset abandons it, as a guest may do either.
        if (n & 1) break;
      }
      if (n & 0x80) {
        uint8_t chunk[64];
        for (uint8_t& c : chunk) c = in.next();
        fed += blt.blt_source_bytes(chunk, sizeof(chunk));
      } else {
        blt.blt_source_byte(n);
        fed++;
      }
    }
    if (blt.wants_source()) blt.blt_reset();
  }
  for (uint32_t i = 0; i < kGuard; i++)
    if (area[i] != kGuardByte || area[kGuard + vram_size + i] != kGuardByte) return false;
  return true;
}

}  // namespace kv_test
