/*
 * Turns the server's one-byte BGR233 pixels into the viewer's true-colour layout through a
 * 256-entry table, so that sending costs one lookup and copy per pixel. A format decoded from the
 * wire has to pass rfb_format_supported before set_format builds the table from it, because
 * neither set_format nor convert checks it again.
 */
#include "gui/rfb_pixels.h"

#include <cstring>

#include "gui/rfb_wire.h"

namespace {
// A maximum is usable when it is 2^n - 1 and n bits fit above the shift.
bool channel_fits(u16 max, u8 shift, unsigned bits) {
  // A run of low bits shares no bit with its successor: 7 & 8 is 0, while 5 & 6 is 4 and is
  // refused.
  if (max & (max + 1u)) return false;
  unsigned width = 0;
  while (max >> width) width++;
  // Testing the shift by itself matters for a maximum of 0, whose width is 0; set_format still
  // shifts by it.
  return shift < bits && shift + width <= bits;
}

// A channel of `from_max` steps scaled to `to_max`, rounded to the nearest step.
u32 scale(unsigned value, unsigned from_max, unsigned to_max) {
  // Adding half the divisor rounds: 3 of 7 scaled to 31 gives (93 + 3) / 7 = 13.
  return (value * to_max + from_max / 2) / from_max;
}
}  // namespace

rfb_pixel_format_t rfb_native_format() {
  rfb_pixel_format_t f;
  f.bits_per_pixel = 8;
  f.depth = 8;
  f.big_endian = 1;
  f.true_colour = 1;
  f.red_max = 7;
  f.green_max = 7;
  f.blue_max = 3;
  f.red_shift = 0;
  f.green_shift = 3;
  f.blue_shift = 6;
  return f;
}

bool rfb_is_native_format(const rfb_pixel_format_t& f) {
  // Byte order does not matter for one byte per pixel.
  return f.bits_per_pixel == 8 && f.depth == 8 && f.true_colour && f.red_max == 7 && f.green_max == 7 &&
         f.blue_max == 3 && f.red_shift == 0 && f.green_shift == 3 && f.blue_shift == 6;
}

rfb_pixel_format_t rfb_decode_pixel_format(const u8 wire[16]) {
  rfb_pixel_format_t f;
  f.bits_per_pixel = wire[0];
  f.depth = wire[1];
  f.big_endian = wire[2] != 0;
  f.true_colour = wire[3] != 0;
  f.red_max = rfb_get16(wire + 4);
  f.green_max = rfb_get16(wire + 6);
  f.blue_max = rfb_get16(wire + 8);
  f.red_shift = wire[10];
  f.green_shift = wire[11];
  f.blue_shift = wire[12];
  return f;
}

void rfb_encode_pixel_format(const rfb_pixel_format_t& f, u8 wire[16]) {
  // Clears the three padding bytes at the end, which no field below fills.
  memset(wire, 0, 16);
  wire[0] = f.bits_per_pixel;
  wire[1] = f.depth;
  wire[2] = f.big_endian;
  wire[3] = f.true_colour;
  rfb_put16(wire + 4, f.red_max);
  rfb_put16(wire + 6, f.green_max);
  rfb_put16(wire + 8, f.blue_max);
  wire[10] = f.red_shift;
  wire[11] = f.green_shift;
  wire[12] = f.blue_shift;
}

bool rfb_format_supported(const rfb_pixel_format_t& f) {
  const unsigned bits = f.bits_per_pixel;
  if (!f.true_colour || (bits != 8 && bits != 16 && bits != 32)) return false;
  return channel_fits(f.red_max, f.red_shift, bits) && channel_fits(f.green_max, f.green_shift, bits) &&
         channel_fits(f.blue_max, f.blue_shift, bits);
}

u8 rfb_bgr233(u8 red, u8 green, u8 blue) {
  // Rounds as scale does: red 128 gives (896 + 127) / 255 = 4.
  return u8((blue * 3 + 127) / 255 << 6 | (green * 7 + 127) / 255 << 3 | (red * 7 + 127) / 255);
}

void rfb_pixel_converter_t::set_format(const rfb_pixel_format_t& f) {
  bytes_per_pixel = u8(f.bits_per_pixel / 8);
  for (unsigned v = 0; v < 256; v++) {
    const u32 pixel = scale(v & 7, 7, f.red_max) << f.red_shift |
                      scale(v >> 3 & 7, 7, f.green_max) << f.green_shift |
                      scale(v >> 6, 3, f.blue_max) << f.blue_shift;
    for (unsigned b = 0; b < bytes_per_pixel; b++) {
      // For pixel 0xF800 in two bytes, big-endian order stores F8 00 and little-endian 00 F8.
      const unsigned byte = f.big_endian ? bytes_per_pixel - 1 - b : b;
      table[v][b] = u8(pixel >> (8 * byte));
    }
  }
}

void rfb_pixel_converter_t::convert(const u8* pixels, size_t count, u8* out) const {
  switch (bytes_per_pixel) {
    case 1:
      for (size_t i = 0; i < count; i++) out[i] = table[pixels[i]][0];
      break;
    case 2:
      for (size_t i = 0; i < count; i++, out += 2) memcpy(out, table[pixels[i]], 2);
      break;
    // Four bytes is the one size left, since supported formats have 8, 16 or 32 bits.
    default:
      for (size_t i = 0; i < count; i++, out += 4) memcpy(out, table[pixels[i]], 4);
      break;
  }
}
