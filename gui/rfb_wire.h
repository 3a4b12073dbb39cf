// Big-endian fields of the RFB protocol's messages.
#pragma once

#include "framework/types.h"

// Reads and writes 16- and 32-bit values high byte first, a byte at a time, so host byte order and
// alignment play no part.
inline u16 rfb_get16(const u8* p) { return u16(p[0] << 8 | p[1]); }
inline u32 rfb_get32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
inline void rfb_put16(u8* p, u32 v) {
  p[0] = u8(v >> 8);
  p[1] = u8(v);
}
inline void rfb_put32(u8* p, u32 v) {
  rfb_put16(p, v >> 16);
  rfb_put16(p + 2, v);
}
