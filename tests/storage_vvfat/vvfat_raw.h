// Raw FAT structures as a guest writes them, for the tests and fuzzers that damage a
// folder disk by hand: long-name entries and the short-name checksum (FAT12 entries:
// vvfat_put_fat12 of vvfat.h).
#pragma once

#include "images/vvfat.h"

inline u8 vvfat_short_checksum(const u8* name) {
  u8 c = 0;
  for (int i = 0; i < 11; i++) c = u8((((c & 1) << 7) | (c >> 1)) + name[i]);
  return c;
}

// Long-name entry `ordinal` (0x40 added when `last`) carrying 13 characters.
inline fat_direntry_t vvfat_long_name_entry(int ordinal, bool last, u8 checksum, const u16* chars) {
  static const int offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  fat_direntry_t l = {};
  l.name[0] = u8(ordinal | (last ? 0x40 : 0));
  l.attributes = 0x0F;
  l.reserved[1] = checksum;
  u8* p = reinterpret_cast<u8*>(&l);
  for (int k = 0; k < 13; k++) {
    p[offsets[k]] = u8(chars[k]);
    p[offsets[k] + 1] = u8(chars[k] >> 8);
  }
  return l;
}
