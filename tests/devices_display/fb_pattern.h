/* The picture the guest draws through /dev/fb0 and the checker expects: red grows to the
 * right, green downwards, blue is a checkerboard of 8 x 8 squares crossed by the
 * diagonal. C, for the guest program and the host checker alike. */
#ifndef KV_TEST_FB_PATTERN_H
#define KV_TEST_FB_PATTERN_H

static inline void fb_pattern_rgb(unsigned x, unsigned y, unsigned w, unsigned h, unsigned* r, unsigned* g,
                                  unsigned* b) {
  *r = w > 1 ? x * 255 / (w - 1) : 0;
  *g = h > 1 ? y * 255 / (h - 1) : 0;
  *b = (((x >> 3) ^ (y >> 3)) & 1) ? 0xFF : (x == y ? 0x80 : 0x00);
}

#endif
