// The remote frame buffer's own glyphs: an 8 x 8 font for the status line and the
// 8 x 16 text font shown until the display adapter loads its own. Both cover the
// printable ASCII characters; every other character is blank.
#pragma once

#include "framework/types.h"

// Row r (0-7) of character c, bit 7 the leftmost pixel.
u8 rfb_small_glyph_row(u8 c, unsigned r);
// Fills a text font of 256 characters x 32 bytes (rows 0-15 used, bit 7 leftmost).
void rfb_fill_text_font(u8 font[8192]);
