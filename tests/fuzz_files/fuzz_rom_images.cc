// Loads up to four ROM images described by the input into one guest memory: per image
// a kind byte, an address (an interesting base picked by one byte plus a 512-byte step,
// or a raw 64-bit value) and a size of up to 3 MB; the image is the signature 0x55 0xAA
// and zeros. Every load may only change
// bytes inside one window of the ROM area (the BIOS area or the expansion area), at
// most the image's size of them, and never RAM, the page of 0xFF bytes that unmapped
// reads use, or anything past the area.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_files.h"
#include "memory/guest_memory.h"

namespace {

const u64 kBases[] = {0,          0xC0000,    0xC8000,    0xDF800,   0xE0000,        0xF0000,
                      0xFFFFF800, 0xFFE00000, 0xFFFE0000, 0x100000,  0x100000000ull, ~u64(0) - 0x7FF,
                      0xFFFF0000, 0xE0000000, 0xDFFFF,    0x80000000};

struct reader_t {
  const uint8_t* p;
  size_t left;
  u64 take(unsigned n) {
    u64 v = 0;
    for (unsigned i = 0; i < n; i++) v |= u64(left ? (left--, *p++) : 0) << (8 * i);
    return v;
  }
};

// The one window a load may touch: [begin, end) of the ROM area.
bool inside_one_window(u64 first, u64 last) {
  static const u64 kWindows[][2] = {{0, KV_MEM_BIOS_AREA_LEN},
                                    {KV_MEM_EXPANSION_OFFSET, KV_MEM_UNMAPPED_OFFSET}};
  for (const auto& w : kWindows)
    if (first >= w[0] && last < w[1]) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kv_fuzz::start_board();
  guest_memory.configureRam(KV_MEM_BLOCK_LEN, KV_MEM_BLOCK_LEN);
  std::string seed;
  const u8 records[][9] = {{0, 0, 0, 0, 0, 0, 1, 0, 0},
                           {1, 1, 0, 0, 0, 0x80, 0, 0, 1},
                           {2, 2, 0, 0, 0, 0x00, 0x20, 0, 0},
                           {2, 3, 0, 0, 0, 0x00, 0x02, 0, 0}};
  for (const auto& r : records) seed.append(reinterpret_cast<const char*>(r), sizeof(r));
  kv_fuzz::write_seed("four", seed);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv_guest_memory_c& m = guest_memory;
  memset(m.rom, 0xFF, KV_MEM_ROM_AREA_LEN);
  memset(m.rom_piece_used, 0, sizeof(m.rom_piece_used));
  const size_t tail =
      size_t(m.actual_vector + m.allocated + KV_MEM_ROM_AREA_LEN + 0xFFF - (m.rom + KV_MEM_ROM_AREA_LEN));
  memset(m.rom + KV_MEM_ROM_AREA_LEN, 0, tail);
  std::vector<u8> before(KV_MEM_ROM_AREA_LEN);
  reader_t in{data, size};
  for (int image = 0; image < 4 && in.left; image++) {
    unsigned kind = unsigned(in.take(1));
    unsigned pick = unsigned(in.take(1));
    u64 addr = pick & 0x80 ? in.take(8) : kBases[pick & 15] + (pick >> 4 & 7) * 512;
    u64 bytes = in.take(3) % 0x300001;
    if (kind & 0x80) bytes &= ~u64(511);  // the sizes the checks let through
    // An option ROM's signature, then zeros up to the size.
    static const u8 kSignature[] = {0x55, 0xAA};
    std::string path = kv_fuzz::write_file("rom.bin", kSignature, bytes < 2 ? bytes : 2);
    if (truncate(path.c_str(), off_t(bytes)) != 0) abort();
    memcpy(before.data(), m.rom, before.size());
    m.loadRomImage(path.c_str(), addr, int(kind % 4));
    u64 first = ~u64(0), last = 0;
    for (u64 at = 0; at < before.size(); at += 4096) {
      if (!memcmp(&before[at], m.rom + at, 4096)) continue;
      for (u64 i = at; i < at + 4096; i++)
        if (before[i] != m.rom[i]) {
          if (first == ~u64(0)) first = i;
          last = i;
        }
    }
    if (first != ~u64(0) && (!inside_one_window(first, last) || last - first >= bytes)) abort();
  }
  for (size_t i = 0; i < tail; i++)
    if (m.rom[KV_MEM_ROM_AREA_LEN + i]) abort();
  for (u64 i = 0; i < 64; i++)
    if (m.vector[m.allocated - 1 - i]) abort();
  return 0;
}
