// Writes the BMP file that a snapshot of the "vbe_lfb" test ROM's screen must equal:
// 1024 x 768, dword i of the guest frame buffer holding i, as 24-bit lines bottom-up.
// Written from the file format alone, independent of the emulator's own writer.
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const unsigned w = 1024, h = 768, stride = w * 3, size = 54 + stride * h;
  std::vector<unsigned char> f(size, 0);
  auto put = [&](unsigned at, unsigned v, int n) {
    for (int i = 0; i < n; i++) f[at + i] = (unsigned char)(v >> (8 * i));
  };
  f[0] = 'B';
  f[1] = 'M';
  put(2, size, 4);
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, w, 4);
  put(22, h, 4);
  put(26, 1, 2);
  put(28, 24, 2);
  for (unsigned row = 0; row < h; row++)
    for (unsigned x = 0; x < w; x++) put(54 + row * stride + x * 3, (h - 1 - row) * w + x, 3);
  FILE* out = fopen(argv[1], "wb");
  if (!out) return 1;
  bool ok = fwrite(f.data(), 1, f.size(), out) == f.size();
  return fclose(out) == 0 && ok ? 0 : 1;
}
