// Pixels of the remote frame buffer: the server keeps one byte per pixel in the BGR233
// true-colour layout (red bits 0-2, green bits 3-5, blue bits 6-7) and converts to the
// true-colour format a viewer asks for when it sends.
#pragma once

#include <cstddef>

#include "framework/types.h"

// The 16-byte pixel format of the protocol, decoded (the wire form is big-endian).
struct rfb_pixel_format_t {
  u8 bits_per_pixel;
  u8 depth;
  u8 big_endian;
  u8 true_colour;
  u16 red_max, green_max, blue_max;
  u8 red_shift, green_shift, blue_shift;
};

// The server's own format: 8 bits, BGR233.
rfb_pixel_format_t rfb_native_format();
bool rfb_is_native_format(const rfb_pixel_format_t& f);
rfb_pixel_format_t rfb_decode_pixel_format(const u8 wire[16]);
void rfb_encode_pixel_format(const rfb_pixel_format_t& f, u8 wire[16]);

// Whether the server can send in this format: true colour at 8, 16 or 32 bits per pixel,
// every channel's maximum a run of low bits (0 allowed) that fits where its shift puts it.
// A colour-map format is refused: the server has no colour map to offer.
bool rfb_format_supported(const rfb_pixel_format_t& f);

// The BGR233 value of an 8-bit red, green and blue.
u8 rfb_bgr233(u8 red, u8 green, u8 blue);

// One BGR233 byte's value in a client format, as the bytes to send.
struct rfb_pixel_converter_t {
  u8 bytes_per_pixel = 1;
  u8 table[256][4] = {};  // the wire bytes of each BGR233 value

  void set_format(const rfb_pixel_format_t& f);
  // Writes `count` pixels: bytes_per_pixel x count bytes at `out`.
  void convert(const u8* pixels, size_t count, u8* out) const;
};
