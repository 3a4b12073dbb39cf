// Creative's ADPCM as the SB16's DSP plays it: each code moves an 8-bit reference
// sample by a step taken from the code and the current scale, and the code's size
// moves the scale up or down. Two-bit codes come four to a byte, 2.6-bit ones three
// (3 + 3 + 2 bits) and four-bit ones two, the high bits first.
#pragma once

#include "framework/types.h"

struct kv_sb16_adpcm_state {
  u8 reference = 0x80;
  u8 scale = 0;
};

// The DSP's compression code (2: 2-bit, 3: 2.6-bit, 4: 4-bit) and the unsigned 8-bit
// samples of one byte. `code` must be one of the three.
int kv_sb16_adpcm_samples_per_byte(int code);
// Decodes `n` bytes into `out`, which takes `n * kv_sb16_adpcm_samples_per_byte(code)`
// samples; answers how many it wrote.
int kv_sb16_adpcm_decode(int code, kv_sb16_adpcm_state& state, const u8* in, int n, u8* out);
