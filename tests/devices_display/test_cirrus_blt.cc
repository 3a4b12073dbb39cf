// The Cirrus BLT engine against a plain reference model, on a 64 KB video memory: every
// raster operation forward and backward, colour expansion (opaque, transparent,
// inverted), the 8 x 8 pattern in its three kinds, solid fill and system-to-screen
// transfers. The model is written from the chip's description alone, one pixel at a
// time; the engine must leave video memory exactly as the model does.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "blt_storm.h"
#include "devices/display/cirrus_blt.h"
#include "framework/logio.h"

namespace {

constexpr u32 kVram = 64 * 1024;
const u8 kFg[4] = {0xF1, 0xF2, 0xF3, 0xF4};
const u8 kBg[4] = {0xB1, 0xB2, 0xB3, 0xB4};
const u8 kRops[16] = {0x00, 0x05, 0x06, 0x09, 0x0B, 0x0D, 0x0E, 0x50,
                      0x59, 0x6D, 0x90, 0x95, 0xAD, 0xD0, 0xD6, 0xDA};

struct BltCase {
  const char* name;
  u8 mode, rop, mode_ext, skip;
  u32 width, height;  // bytes, lines
  u32 dpitch, spitch, dst, src;
};

u8 rop_of(u8 code, u8 s, u8 d) {
  switch (code) {
    case 0x00: return 0;
    case 0x05: return s & d;
    case 0x06: return d;
    case 0x09: return u8(s & ~d);
    case 0x0B: return u8(~d);
    case 0x0D: return s;
    case 0x0E: return 0xFF;
    case 0x50: return u8(~s & d);
    case 0x59: return s ^ d;
    case 0x6D: return s | d;
    case 0x90: return u8(~(s | d));
    case 0x95: return u8(~(s ^ d));
    case 0xAD: return u8(s | ~d);
    case 0xD0: return u8(~s);
    case 0xD6: return u8(~s | d);
    case 0xDA: return u8(~(s & d));
    default: return d;
  }
}

// The bytes a system-to-screen transfer of the case takes from the CPU.
u32 source_bytes(const BltCase& c) {
  const u32 pw = ((c.mode >> 4) & 3) + 1;
  if (c.mode & 0x40) return (c.mode & 0x80) ? 8 : 64 * pw;
  if (c.mode & 0x80) return (c.width / pw + 7) / 8 * c.height;
  return ((c.width + 3) & ~3u) * c.height;
}

// The reference: what each pixel of the block becomes, computed directly.
void reference(std::vector<u8>& m, const BltCase& c, const std::vector<u8>& sys) {
  const u32 mask = u32(m.size()) - 1;
  const u32 pw = ((c.mode >> 4) & 3) + 1;
  const u8 mode = c.mode & ~0x30;
  const u32 skip_px = pw == 3 ? (c.skip & 0x1Fu) / 3 : c.skip & 7u;
  const u32 skip_b = pw == 3 ? c.skip & 0x1Fu : (c.skip & 7u) * pw;
  const u8 inv = (c.mode_ext & 2) ? 0xFF : 0;
  auto put = [&](u32 a, u8 s) {
    a &= mask;
    m[a] = rop_of(c.rop, s, m[a]);
  };
  auto line = [&](u32 y) { return c.dst + y * c.dpitch; };
  auto bit = [](u8 byte, u32 i) { return (byte >> (7 - i % 8)) & 1; };

  if ((c.mode_ext & 4) && (mode & 0xCA) == 0xC0) {
    for (u32 y = 0; y < c.height; y++)
      for (u32 x = 0; x < c.width; x += pw)
        for (u32 k = 0; k < pw; k++) put(line(y) + x + k, kFg[k]);
    return;
  }
  // The source of expansions and patterns: video memory or the CPU's bytes.
  const bool from_cpu = (mode & 0x04) != 0;
  auto src_at = [&](u32 i) { return from_cpu ? sys[i] : m[(c.src + i) & mask]; };

  if (mode & 0x40) {
    const u32 base = from_cpu ? 0 : (c.src & ~7u) - c.src;  // relative to c.src for src_at
    const u32 stride = pw == 3 ? 32 : 8 * pw;
    for (u32 y = 0; y < c.height; y++) {
      const u32 pl = (c.src + y) & 7;
      const u8 bits = src_at(base + pl);
      for (u32 x = skip_b, j = skip_px; x < c.width; x += pw, j++) {
        if ((mode & 0x88) == 0x88) {
          if (bit(u8(bits ^ inv), j))
            for (u32 k = 0; k < pw; k++) put(line(y) + x + k, kFg[k]);
        } else if (mode & 0x80) {
          for (u32 k = 0; k < pw; k++) {
            const u32 idx = x % (8 * pw) + k;
            put(line(y) + x + k, (bit(bits, idx / pw) ? kFg : kBg)[idx % pw]);
          }
        } else {
          for (u32 k = 0; k < pw; k++) put(line(y) + x + k, src_at(base + pl * stride + x % (8 * pw) + k));
        }
      }
    }
    return;
  }
  if (mode & 0x80) {
    const u32 n = c.width / pw;
    u32 start = 0;
    for (u32 y = 0; y < c.height; y++) {
      if (mode & 0x08) {
        u32 used = 1;
        for (u32 x = skip_b, j = skip_px; x < c.width; x += pw, j++) {
          used = j / 8 + 1;
          if (bit(u8(src_at(start + j / 8) ^ inv), j))
            for (u32 k = 0; k < pw; k++) put(line(y) + x + k, kFg[k]);
        }
        start += from_cpu ? (n + 7) / 8 : used;
      } else {
        for (u32 i = 0; i < n; i++)
          for (u32 k = 0; k < pw; k++)
            if (i * pw + k >= skip_b)
              put(line(y) + i * pw + k, (bit(src_at(start + i / 8), i) ? kFg : kBg)[k]);
        start += (n + 7) / 8;
      }
    }
    return;
  }
  if (from_cpu) {
    const u32 padded = (c.width + 3) & ~3u;
    for (u32 y = 0; y < c.height; y++)
      for (u32 x = 0; x < c.width; x++) put(line(y) + x, sys[y * padded + x]);
    return;
  }
  const bool back = mode & 1;
  for (u32 y = 0; y < c.height; y++)
    for (u32 x = 0; x < c.width; x++) {
      const u32 d = back ? c.dst - y * c.dpitch - x : c.dst + y * c.dpitch + x;
      const u32 s = back ? c.src - y * c.spitch - x : c.src + y * c.spitch + x;
      put(d, m[s & mask]);
    }
}

class CirrusBlt : public ::testing::Test {
 protected:
  void SetUp() override {
    blt.vram = vram.data();
    blt.vram_size = kVram;
    blt.gr = gr;
    blt.bg0 = &kBg[0];
    blt.fg0 = &kFg[0];
    blt.log = &log;
    blt.owner = this;
    blt.redraw = [](void* owner, unsigned x, unsigned y, unsigned w, unsigned h) {
      static_cast<CirrusBlt*>(owner)->redraws.push_back({x, y, w, h});
    };
  }

  void program(const BltCase& c) {
    gr[0x10] = kBg[1], gr[0x12] = kBg[2], gr[0x14] = kBg[3];
    gr[0x11] = kFg[1], gr[0x13] = kFg[2], gr[0x15] = kFg[3];
    gr[0x20] = u8(c.width - 1), gr[0x21] = u8((c.width - 1) >> 8);
    gr[0x22] = u8(c.height - 1), gr[0x23] = u8((c.height - 1) >> 8);
    gr[0x24] = u8(c.dpitch), gr[0x25] = u8(c.dpitch >> 8);
    gr[0x26] = u8(c.spitch), gr[0x27] = u8(c.spitch >> 8);
    gr[0x28] = u8(c.dst), gr[0x29] = u8(c.dst >> 8), gr[0x2A] = u8(c.dst >> 16);
    gr[0x2C] = u8(c.src), gr[0x2D] = u8(c.src >> 8), gr[0x2E] = u8(c.src >> 16);
    gr[0x2F] = c.skip;
    gr[0x30] = c.mode;
    gr[0x32] = c.rop;
    gr[0x33] = c.mode_ext;
    gr[0x31] = CIRRUS_BLT_START | CIRRUS_BLT_BUSY;
  }

  // Runs the case on the engine and on the model and compares the whole memory.
  void check(const BltCase& c, bool span_feed = false) {
    SCOPED_TRACE(c.name);
    // Fresh random memory for every case, so that no case runs on what an earlier one
    // left (a block of zeros hides most raster operations).
    std::mt19937 fill(12345 + checks++);
    for (u8& b : vram) b = u8(fill());
    std::vector<u8> sys;
    if (c.mode & 0x04) {
      std::mt19937 rng(777);
      sys.resize(source_bytes(c));
      for (u8& b : sys) b = u8(rng());
    }
    std::vector<u8> expect = vram;
    reference(expect, c, sys);
    redraws.clear();
    program(c);
    blt.blt_start();
    if (c.mode & 0x04) {
      ASSERT_TRUE(blt.wants_source());
      if (span_feed) {
        EXPECT_EQ(blt.blt_source_bytes(sys.data(), u32(sys.size())), sys.size());
      } else {
        for (size_t i = 0; i < sys.size(); i++) {
          ASSERT_TRUE(blt.wants_source()) << "finished early at byte " << i;
          blt.blt_source_byte(sys[i]);
        }
      }
    }
    EXPECT_FALSE(blt.wants_source());
    EXPECT_EQ(gr[0x31] & (CIRRUS_BLT_START | CIRRUS_BLT_BUSY), 0) << "the engine is still busy";
    EXPECT_EQ(redraws.size(), 1u);
    for (u32 i = 0; i < kVram; i++)
      if (vram[i] != expect[i]) {
        ADD_FAILURE() << "first difference at 0x" << std::hex << i << ": engine 0x" << int(vram[i])
                      << ", model 0x" << int(expect[i]);
        break;
      }
  }

  struct Rect {
    unsigned x, y, w, h;
  };
  std::vector<u8> vram = std::vector<u8>(kVram);
  u8 gr[0x3A] = {};
  logfunctions log;
  kv_cirrus_blt_c blt;
  std::vector<Rect> redraws;
  u32 checks = 0;
};

TEST_F(CirrusBlt, EveryRopCopiesForwardAndBackward) {
  for (u8 rop : kRops) {
    const std::string fwd = "forward rop " + std::to_string(rop), bwd = "backward rop " + std::to_string(rop);
    check({fwd.c_str(), 0x00, rop, 0, 0, 37, 9, 640, 512, 0x2345, 0x8123});
    check({bwd.c_str(), 0x01, rop, 0, 0, 37, 9, 640, 512, 0x9345, 0xC123});
  }
}

TEST_F(CirrusBlt, CasesAgreeWithTheModel) {
  const BltCase cases[] = {
      {"one byte", 0x00, 0x0D, 0, 0, 1, 1, 64, 64, 0x100, 0x200},
      {"overlapping forward, destination above", 0x00, 0x0D, 0, 0, 100, 20, 320, 320, 0x1000, 0x1140},
      {"overlapping backward, destination below", 0x01, 0x0D, 0, 0, 100, 20, 320, 320, 0x3140, 0x3000},
      {"copy wraps at the end of memory", 0x00, 0x0D, 0, 0, 300, 8, 1024, 1024, 0xFE00, 0x1000},
      {"pitch 0 draws every line over the first", 0x00, 0x59, 0, 0, 50, 5, 0, 100, 0x400, 0x800},
      {"opaque expansion, 1 byte", 0x80, 0x0D, 0, 0, 40, 6, 128, 0, 0x2000, 0x100},
      {"opaque expansion, 2 bytes, skip 3", 0x90, 0x0D, 0, 3, 32, 4, 256, 0, 0x2000, 0x100},
      {"opaque expansion, 4 bytes, xor", 0xB0, 0x59, 0, 2, 64, 3, 512, 0, 0x2000, 0x100},
      {"transparent expansion, 2 bytes, skip 3", 0x98, 0x0D, 0, 3, 32, 4, 256, 0, 0x2000, 0x101},
      {"transparent expansion, inverted", 0x88, 0x0D, 2, 1, 45, 7, 100, 0, 0x4000, 0x333},
      {"pattern, 1 byte, line 5 first", 0x40, 0x0D, 0, 0, 40, 12, 64, 0, 0x5000, 0x605},
      {"pattern, 2 bytes, skip 2", 0x50, 0x6D, 0, 2, 48, 10, 128, 0, 0x5000, 0x603},
      {"pattern, 3 bytes", 0x60, 0x0D, 0, 0, 48, 9, 160, 0, 0x5000, 0x600},
      {"pattern, 4 bytes", 0x70, 0x0D, 0, 0, 96, 9, 384, 0, 0x5000, 0x607},
      {"expanded pattern, 2 bytes", 0xD0, 0x0D, 0, 0, 32, 11, 64, 0, 0x7000, 0x702},
      {"expanded pattern, 1 byte, skip 1", 0xC0, 0x95, 0, 1, 24, 9, 64, 0, 0x7000, 0x704},
      {"transparent pattern, inverted", 0xC8, 0x0D, 2, 2, 30, 10, 64, 0, 0x7400, 0x801},
      {"solid fill, 4 bytes", 0xF0, 0x0D, 4, 5, 64, 6, 256, 0, 0x9000, 0x1234},
      {"solid fill, 3 bytes, not", 0xE0, 0xD0, 4, 0, 30, 4, 96, 0, 0x9800, 0},
      {"skip as wide as the line draws nothing", 0x90, 0x0D, 0, 7, 12, 3, 64, 0, 0xA000, 0x100},
      {"system source, width 10 padded to 12", 0x04, 0x0D, 0, 0, 10, 2, 64, 0, 0xB000, 0},
      {"system source, rop and", 0x04, 0x05, 0, 0, 33, 5, 100, 0, 0xB100, 0},
      {"system expansion, 2 bytes", 0x94, 0x0D, 0, 1, 34, 5, 128, 0, 0xB800, 0},
      {"system transparent expansion", 0x8C, 0x0D, 0, 0, 21, 6, 64, 0, 0xBC00, 0},
      {"system pattern, 1 byte", 0x44, 0x0D, 0, 0, 20, 10, 64, 0, 0xC000, 5},
      {"system expanded pattern, 4 bytes", 0xF4, 0x0D, 0, 0, 64, 9, 256, 0, 0xC800, 3},
  };
  for (const BltCase& c : cases) check(c);
  for (const BltCase& c : cases)
    if (c.mode & 0x04) check(c, true);
}

// What goes beyond the table's cases: the redraw rectangle, an unknown ROP, the engine's
// reset, and the two requests the engine refuses.
TEST_F(CirrusBlt, RedrawRectangleUnknownRopAndRefusals) {
  blt.svga_bpp = 16;
  blt.display_start = 0x100;
  check({"rectangle", 0x00, 0x0D, 0, 0, 40, 3, 640, 640, 0x100 + 2 * 640 + 20, 0x8000});
  ASSERT_EQ(redraws.size(), 1u);
  EXPECT_EQ(redraws[0].x, 10u);
  EXPECT_EQ(redraws[0].y, 2u);
  EXPECT_EQ(redraws[0].w, 20u);
  EXPECT_EQ(redraws[0].h, 3u);

  for (u8& b : vram) b = u8(rand());
  std::vector<u8> before = vram;
  program({"unknown rop", 0x00, 0x66, 0, 0, 20, 2, 64, 64, 0x100, 0x200});
  blt.blt_start();
  EXPECT_EQ(vram, before);
  EXPECT_EQ(gr[0x31] & 3, 0);

  // Memory to memory, and a system-memory destination: refused, and the engine is idle.
  for (u8 mode : {u8(0x06), u8(0x02)}) {
    program({"refused", mode, 0x0D, 0, 0, 20, 2, 64, 64, 0x100, 0x200});
    blt.blt_start();
    EXPECT_EQ(vram, before);
    EXPECT_EQ(gr[0x31] & 3, 0) << "mode " << int(mode);
    EXPECT_FALSE(blt.wants_source());
  }

  // A system-to-screen copy abandoned half way: the reset ends it.
  program({"abandoned", 0x04, 0x0D, 0, 0, 16, 4, 64, 0, 0x100, 0});
  blt.blt_start();
  blt.blt_source_byte(1);
  EXPECT_TRUE(blt.wants_source());
  blt.blt_reset();
  EXPECT_FALSE(blt.wants_source());
  EXPECT_EQ(gr[0x31] & 3, 0);

  // A colour-expanded line narrower than one pixel takes no source bytes at all.
  program({"empty", 0xB4, 0x0D, 0, 0, 2, 4, 64, 0, 0x100, 0});
  blt.blt_start();
  EXPECT_FALSE(blt.wants_source());
  EXPECT_EQ(gr[0x31] & 3, 0);
}

// Random register programs: whatever the registers say, nothing outside video memory
// changes. A fixed seed, so a failure repeats; the libFuzzer target explores further.
TEST(CirrusBltStorm, RandomProgramsStayInsideVideoMemory) {
  std::mt19937 rng(20261227);
  std::vector<uint8_t> input;
  for (int run = 0; run < 400; run++) {
    input.resize(64 + rng() % 512);
    for (uint8_t& b : input) b = uint8_t(rng());
    ASSERT_TRUE(kv_test::run_blt_program(input.data(), input.size())) << "run " << run;
  }
}

}  // namespace
