/*
 * Turns packed ADPCM bytes into unsigned 8-bit samples. The decoder picks the tables for the
 * compression code, splits each input byte into two, three or four codes and runs them in order
 * through one helper that updates the caller's state. That state carries the last sample and the
 * current scale, so a stream may be cut between any two bytes as long as the same state goes into
 * each call, in stream order.
 */
#include "devices/sound/sb16_adpcm.h"

namespace {

// One table row per scale: the step of each code (sign in its top bit), and the change
// of scale that follows it (small codes step down, the largest step up, at either end
// the scale stays).
struct adpcm_tables {
  int code_bits, scale_rows;
  const s8* step;
  const s8* adjust;
};

const s8 step2[] = {0, 1,  0,  -1,  1, 3,  -1, -3,  2,  6,  -2,  -6,
                    4, 12, -4, -12, 8, 24, -8, -24, 16, 48, -16, -48};
const s8 adjust2[] = {0, 4, 0, 4, -4, 4, -4, 4, -4, 4, -4, 4, -4, 4, -4, 4, -4, 4, -4, 4, -4, 0, -4, 0};

const s8 step3[] = {0,  1,  2,   3,   0, -1, -2, -3, 1,  3,   5,   7,   -1, -3, -5, -7, 2,  6,   10,  14,
                    -2, -6, -10, -14, 4, 12, 20, 28, -4, -12, -20, -28, 5,  15, 25, 35, -5, -15, -25, -35};
const s8 adjust3[] = {0,  0, 0, 8, 0,  0, 0, 8, -8, 0, 0, 8, -8, 0, 0, 8, -8, 0, 0, 8,
                      -8, 0, 0, 8, -8, 0, 0, 8, -8, 0, 0, 8, -8, 0, 0, 0, -8, 0, 0, 0};

const s8 step4[] = {0, 1,  2,  3,  4,  5,  6,  7,  0,  -1,  -2,  -3,  -4,  -5,  -6,  -7,
                    1, 3,  5,  7,  9,  11, 13, 15, -1, -3,  -5,  -7,  -9,  -11, -13, -15,
                    2, 6,  10, 14, 18, 22, 26, 30, -2, -6,  -10, -14, -18, -22, -26, -30,
                    4, 12, 20, 28, 36, 44, 52, 60, -4, -12, -20, -28, -36, -44, -52, -60};
const s8 adjust4[] = {0,   0, 0, 0, 0, 16, 16, 16, 0,   0, 0, 0, 0, 16, 16, 16, -16, 0, 0, 0, 0, 16, 16, 16,
                      -16, 0, 0, 0, 0, 16, 16, 16, -16, 0, 0, 0, 0, 16, 16, 16, -16, 0, 0, 0, 0, 16, 16, 16,
                      -16, 0, 0, 0, 0, 0,  0,  0,  -16, 0, 0, 0, 0, 0,  0,  0};

const adpcm_tables& tables_for(int code) {
  static const adpcm_tables two = {2, 6, step2, adjust2};
  static const adpcm_tables three = {3, 5, step3, adjust3};
  static const adpcm_tables four = {4, 4, step4, adjust4};
  return code == 2 ? two : code == 3 ? three : four;
}

// The scale is not a row number but the index of the row's first entry: it moves in multiples of
// the row size, and adding the code gives the table entry directly. With two-bit codes, reference
// 0x80 and scale 0, code 3 reads entry 3: step -1 makes the sample 127 and adjustment 4 selects
// the second row.
u8 decode_one(const adpcm_tables& t, kv_sb16_adpcm_state& s, unsigned value) {
  int row_size = 1 << t.code_bits;
  int index = int(s.scale) + int(value);
  int last = row_size * t.scale_rows - 1;
  if (index > last) index = last;
  int sample = int(s.reference) + t.step[index];
  s.reference = u8(sample < 0 ? 0 : sample > 255 ? 255 : sample);
  int scale = int(s.scale) + t.adjust[index];
  s.scale = u8(scale < 0 ? 0 : scale > last - row_size + 1 ? last - row_size + 1 : scale);
  return s.reference;
}

}  // namespace

int kv_sb16_adpcm_samples_per_byte(int code) { return code == 2 ? 4 : code == 3 ? 3 : 2; }

int kv_sb16_adpcm_decode(int code, kv_sb16_adpcm_state& state, const u8* in, int n, u8* out) {
  const adpcm_tables& t = tables_for(code);
  int k = 0;
  for (int i = 0; i < n; i++) {
    u8 b = in[i];
    if (code == 2) {
      for (int shift = 6; shift >= 0; shift -= 2) out[k++] = decode_one(t, state, (b >> shift) & 3);
    } else if (code == 3) {
      // The last code of the byte has two bits: they are its upper two.
      out[k++] = decode_one(t, state, b >> 5);
      out[k++] = decode_one(t, state, (b >> 2) & 7);
      // 0xB7 splits into the codes 5, 5 and 6. The shift makes this third code even, so it can
      // never be 3 or 7, the codes that raise the scale.
      out[k++] = decode_one(t, state, (b & 3) << 1);
    } else {
      out[k++] = decode_one(t, state, b >> 4);
      out[k++] = decode_one(t, state, b & 15);
    }
  }
  return k;
}
