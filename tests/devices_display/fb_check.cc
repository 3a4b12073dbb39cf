// Compares a snapshot BMP with the test picture (fb_pattern.h) as the guest drew it in
// RGB 5:6:5: every pixel's colour, with the bits the 16-bit pixel could not hold clear.
// Read from the BMP format alone (24-bit, bottom-up lines padded to 4 bytes).
//   cirrus_fb_check snapshot.bmp width height
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fb_pattern.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const unsigned w = unsigned(atoi(argv[2])), h = unsigned(atoi(argv[3]));
  FILE* in = fopen(argv[1], "rb");
  if (!in) {
    fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  std::vector<unsigned char> f;
  for (int c; (c = fgetc(in)) != EOF;) f.push_back((unsigned char)c);
  fclose(in);
  auto get = [&](size_t at, int n) {
    unsigned v = 0;
    for (int i = 0; i < n; i++) v |= unsigned(f[at + i]) << (8 * i);
    return v;
  };
  if (f.size() < 54 || f[0] != 'B' || f[1] != 'M' || get(18, 4) != w || get(22, 4) != h || get(28, 2) != 24) {
    fprintf(stderr, "not a %u x %u 24-bit BMP\n", w, h);
    return 1;
  }
  const size_t offset = get(10, 4), stride = (w * 3 + 3) & ~3u;
  if (f.size() < offset + stride * h) {
    fprintf(stderr, "the BMP is short\n");
    return 1;
  }
  unsigned bad = 0;
  for (unsigned y = 0; y < h; y++)
    for (unsigned x = 0; x < w; x++) {
      unsigned r, g, b;
      fb_pattern_rgb(x, y, w, h, &r, &g, &b);
      const unsigned char* p = &f[offset + size_t(h - 1 - y) * stride + x * 3];
      if (p[0] != (b & 0xF8) || p[1] != (g & 0xFC) || p[2] != (r & 0xF8)) {
        if (bad++ < 5)
          fprintf(stderr, "pixel (%u, %u): %02x%02x%02x, expected %02x%02x%02x\n", x, y, p[2], p[1], p[0],
                  r & 0xF8, g & 0xFC, b & 0xF8);
      }
    }
  if (bad) fprintf(stderr, "%u pixels differ\n", bad);
  return bad ? 1 : 0;
}
