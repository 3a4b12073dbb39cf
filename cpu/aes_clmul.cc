// The AES round instructions (AESENC, AESENCLAST, AESDEC, AESDECLAST), AESIMC,
// AESKEYGENASSIST and the carry-less multiply PCLMULQDQ.
//
// An AES state is the 16 bytes of an XMM register, s0 the lowest; s(r + 4c) is row r of
// column c, the byte order of the cipher's definition applied to the register's memory
// image. The round forms take the state from src1 and the round key from src2 (the legacy
// encodings are decoded with src1 = dst = ModRM.reg), AESIMC and AESKEYGENASSIST their one
// source from src1; each result is computed whole before dst is written.
#include <array>

#include "cpu/sse_ops.h"

namespace {

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1, by shift and add.
constexpr u8 gf_mul(u8 a, u8 b) {
  unsigned x = a, r = 0;
  for (; b; b >>= 1) {
    if (b & 1) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11B;
  }
  return u8(r);
}

constexpr u8 rotl8(u8 v, unsigned n) { return u8((v << n) | (v >> (8 - n))); }

struct sboxes_t {
  std::array<u8, 256> fwd{}, inv{};
};

// The S-box is the multiplicative inverse (0 for 0) followed by the affine map; the tables
// are computed at compile time from that definition rather than typed in.
constexpr sboxes_t make_sboxes() {
  std::array<u8, 256> exp{}, log{};
  u8 p = 1;
  for (unsigned k = 0; k < 255; k++) {  // 3 generates the multiplicative group
    exp[k] = p;
    log[p] = u8(k);
    p = gf_mul(p, 3);
  }
  sboxes_t s;
  for (unsigned x = 0; x < 256; x++) {
    const u8 v = x ? exp[(255 - log[x]) % 255] : 0;
    const u8 b = u8(v ^ rotl8(v, 1) ^ rotl8(v, 2) ^ rotl8(v, 3) ^ rotl8(v, 4) ^ 0x63);
    s.fwd[x] = b;
    s.inv[b] = u8(x);
  }
  return s;
}

constexpr sboxes_t sboxes = make_sboxes();
static_assert(sboxes.fwd[0x00] == 0x63 && sboxes.fwd[0x53] == 0xED && sboxes.inv[0x63] == 0x00,
              "the S-box as the cipher defines it");
constexpr const std::array<u8, 256>& aes_sbox = sboxes.fwd;
constexpr const std::array<u8, 256>& aes_inv_sbox = sboxes.inv;

typedef u8 aes_state_t[16];

// ShiftRows or InvShiftRows fused with the substitution: each output byte is the table
// entry of the input byte that the row shift brings to its place.
inline void shift_and_substitute(const aes_state_t in, aes_state_t out, bool inverse) {
  for (unsigned c = 0; c < 4; c++)
    for (unsigned r = 0; r < 4; r++) {
      const unsigned from = inverse ? (c + 4 - r) & 3 : (c + r) & 3;
      const u8 b = in[r + 4 * from];
      out[r + 4 * c] = inverse ? aes_inv_sbox[b] : aes_sbox[b];
    }
}

// Byte k of each column becomes sum over j of coef[j] * a(k + j), indices modulo 4.
inline void mix_columns(aes_state_t s, const u8 (&coef)[4]) {
  for (unsigned c = 0; c < 4; c++) {
    u8 a[4];
    std::memcpy(a, s + 4 * c, 4);
    for (unsigned k = 0; k < 4; k++) {
      u8 v = 0;
      for (unsigned j = 0; j < 4; j++) v ^= gf_mul(a[(k + j) & 3], coef[j]);
      s[4 * c + k] = v;
    }
  }
}

constexpr u8 kMix[4] = {2, 3, 1, 1};
constexpr u8 kInvMix[4] = {0x0E, 0x0B, 0x0D, 0x09};

void aes_inv_mix_columns(aes_state_t s) { mix_columns(s, kInvMix); }

enum aes_round_t { ENC, ENC_LAST, DEC, DEC_LAST };

inline const kv_decoded_insn_t* aes_round(kv_processor_c* cpu, const kv_decoded_insn_t* i, aes_round_t kind) {
  const kv_xmm_t state = xmm_get(cpu, i->src1), key = xmm_get(cpu, i->src2);
  kv_xmm_t r;
  shift_and_substitute(state.b, r.b, kind == DEC || kind == DEC_LAST);
  if (kind == ENC) mix_columns(r.b, kMix);
  if (kind == DEC) aes_inv_mix_columns(r.b);
  for (unsigned k = 0; k < 16; k++) r.b[k] ^= key.b[k];
  xmm_put_vex(cpu, i, i->dst, r);
  return KV_NEXT_INSTR(i);
}

inline u32 sub_word(u32 w) {
  u32 r = 0;
  for (unsigned k = 0; k < 4; k++) r |= u32(aes_sbox[(w >> (8 * k)) & 0xFF]) << (8 * k);
  return r;
}

inline u32 rot_word(u32 w) { return (w >> 8) | (w << 24); }

// The 128-bit carry-less product of two 64-bit polynomials.
inline kv_xmm_t clmul(u64 a, u64 b) {
  u64 lo = 0, hi = 0;
  for (unsigned k = 0; b; k++, b >>= 1) {
    if (!(b & 1)) continue;
    lo ^= a << k;
    if (k) hi ^= a >> (64 - k);
  }
  return kv_xmm_t::of(lo, hi);
}

}  // namespace

KV_HANDLER(AESENC_VdqWdq) { return aes_round(cpu, i, ENC); }
KV_HANDLER(AESENCLAST_VdqWdq) { return aes_round(cpu, i, ENC_LAST); }
KV_HANDLER(AESDEC_VdqWdq) { return aes_round(cpu, i, DEC); }
KV_HANDLER(AESDECLAST_VdqWdq) { return aes_round(cpu, i, DEC_LAST); }

KV_HANDLER(AESIMC_VdqWdq) {
  kv_xmm_t r = xmm_get(cpu, i->src1);
  aes_inv_mix_columns(r.b);
  xmm_put_vex(cpu, i, i->dst, r);
  return KV_NEXT_INSTR(i);
}

// Dwords 1 and 3 of the source, substituted, and each also rotated and XORed with RCON.
KV_HANDLER(AESKEYGENASSIST_VdqWdqIb) {
  const kv_xmm_t s = xmm_get(cpu, i->src1);
  const u32 rcon = i->imm & 0xFF, x1 = sub_word(s.e<u32>(1)), x3 = sub_word(s.e<u32>(3));
  kv_xmm_t r;
  r.put<u32>(0, x1);
  r.put<u32>(1, rot_word(x1) ^ rcon);
  r.put<u32>(2, x3);
  r.put<u32>(3, rot_word(x3) ^ rcon);
  xmm_put_vex(cpu, i, i->dst, r);
  return KV_NEXT_INSTR(i);
}

// imm8 bit 0 picks the qword of the first source, bit 4 that of the second.
KV_HANDLER(PCLMULQDQ_VdqWdqIb) {
  const u64 a = xmm_get(cpu, i->src1).q(i->imm & 1), b = xmm_get(cpu, i->src2).q((i->imm >> 4) & 1);
  xmm_put_vex(cpu, i, i->dst, clmul(a, b));
  return KV_NEXT_INSTR(i);
}
