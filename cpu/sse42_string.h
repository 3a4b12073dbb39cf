// The two pure routines of the packed string compares: the comparison matrix of two
// 16-byte operands and its aggregation into the result mask.
//
// imm8: bits 1-0 the data format (0 unsigned bytes, 1 unsigned words, 2 signed bytes, 3
// signed words), bits 3-2 the aggregation (0 equal any, 1 ranges, 2 equal each, 3 equal
// ordered), bits 5-4 the polarity (0 positive, 1 negative, 2 masked positive, 3 masked
// negative), bit 6 the output selection. Row r of the matrix belongs to element r of the
// second operand, column c to element c of the first; only the n x n corner is filled.
#pragma once

#include <cstring>

#include "framework/types.h"

namespace kv_strcmp {

typedef u8 matrix_t[16][16];

inline unsigned element_count(unsigned imm) { return (imm & 1) ? 8 : 16; }

// Element k of a 16-byte operand as the data format reads it.
inline int element(const u8* v, unsigned k, unsigned imm) {
  switch (imm & 3) {
    case 0: return v[k];
    case 1: return int(u16(v[2 * k] | (v[2 * k + 1] << 8)));
    case 2: return int(s8(v[k]));
    default: return int(s16(u16(v[2 * k] | (v[2 * k + 1] << 8))));
  }
}

// The index of the first zero element, or n when there is none.
inline unsigned implicit_length(const u8* v, unsigned imm) {
  const unsigned n = element_count(imm);
  for (unsigned k = 0; k < n; k++)
    if (element(v, k, imm) == 0) return k;
  return n;
}

inline void string_compare_matrix(const u8* first, const u8* second, unsigned imm, matrix_t m) {
  const unsigned n = element_count(imm);
  const bool ranges = ((imm >> 2) & 3) == 1;
  for (unsigned r = 0; r < n; r++) {
    const int y = element(second, r, imm);
    for (unsigned c = 0; c < n; c++) {
      const int x = element(first, c, imm);
      // Ranges: even columns are lower bounds, odd columns upper bounds, both inclusive.
      m[r][c] = u8(ranges ? ((c & 1) ? y <= x : x <= y) : x == y);
    }
  }
}

// The result mask after polarity, bit r for element r of the second operand.
inline u32 string_compare_aggregate(const matrix_t m, unsigned len1, unsigned len2, unsigned imm) {
  const unsigned n = element_count(imm);
  u32 res = 0;
  for (unsigned r = 0; r < n; r++) {
    bool bit = false;
    switch ((imm >> 2) & 3) {
      case 0:  // equal any
        if (r < len2)
          for (unsigned c = 0; c < len1 && !bit; c++) bit = m[r][c];
        break;
      case 1:  // ranges: a pair counts only when both its columns are valid
        if (r < len2)
          for (unsigned c = 0; c + 1 < len1 && !bit; c += 2) bit = m[r][c] && m[r][c + 1];
        break;
      case 2: {  // equal each
        const bool v1 = r < len1, v2 = r < len2;
        bit = (!v1 && !v2) || (v1 && v2 && m[r][r]);
        break;
      }
      default:  // equal ordered: the needle's elements that still fall inside the register
        bit = true;
        for (unsigned k = 0; k + r < n && bit; k++) {
          if (k >= len1) break;
          bit = r + k < len2 && m[r + k][k];
        }
        break;
    }
    res |= u32(bit) << r;
  }
  switch ((imm >> 4) & 3) {
    case 1: res ^= (1u << n) - 1; break;
    case 3: res ^= (1u << len2) - 1; break;
    default: break;
  }
  return res;
}

}  // namespace kv_strcmp
