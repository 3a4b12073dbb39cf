/* A guest program for the integer SIMD instructions, built with
 *   gcc -O2 -msse4.2 -maes -mpclmul -m32 -static
 * It prints one line per check; run natively and in the emulated Linux guest, the two
 * outputs must be the same. The data are made at run time, so that the compiler folds
 * nothing away, and the C library's own SSE string and memory routines join in. */
#include <immintrin.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Checks integer SIMD results by filling one 4 KiB buffer from a fixed seed and running five
   groups of checks over it, each folding its results into a few printed numbers or 16-byte blocks.
   The buffer must be filled before the first check; after that it is only read, so the groups do
   not depend on each other's order. Its 16-byte alignment is required by the aligned loads in the
   AES, carry-less and integer loops. The program judges nothing itself: a wrong instruction shows
   only as a different line of output. */
static uint8_t buf[4096] __attribute__((aligned(16)));

/* A xorshift step kept in the caller's variable. The state must start non-zero, because zero maps
   to itself forever. */
static uint32_t next_random(uint32_t *s) {
  *s ^= *s << 13;
  *s ^= *s >> 17;
  *s ^= *s << 5;
  return *s;
}

/* CRC-32C by bytes, dwords and the mix the 32-bit mode has. */
static void crc_checks(void) {
  const char *digits = "123456789";
  /* The CRC starts from all ones and is complemented when printed; the instruction itself does
     neither. For these nine digits the result is e3069283. */
  uint32_t c = 0xFFFFFFFF;
  for (int k = 0; k < 9; k++) c = _mm_crc32_u8(c, (uint8_t)digits[k]);
  printf("crc32c check %08x\n", ~c);
  /* The same bytes at three widths. Little-endian loads keep the byte order, so the three printed
     values must be equal, and 4096 divides by 2 and 4, so no tail is left over. */
  uint32_t bytes = 0xFFFFFFFF, words = 0xFFFFFFFF, dwords = 0xFFFFFFFF;
  for (size_t k = 0; k < sizeof buf; k++) bytes = _mm_crc32_u8(bytes, buf[k]);
  for (size_t k = 0; k < sizeof buf; k += 2) {
    uint16_t w;
    memcpy(&w, buf + k, 2);
    words = _mm_crc32_u16(words, w);
  }
  for (size_t k = 0; k < sizeof buf; k += 4) {
    uint32_t d;
    memcpy(&d, buf + k, 4);
    dwords = _mm_crc32_u32(dwords, d);
  }
  printf("crc32c of the buffer %08x %08x %08x\n", ~bytes, ~words, ~dwords);
}

/* The four string compares over every control byte of one family each. */
static void string_checks(void) {
  char text[64];
  /* The remainder keeps the number to one digit, so the length is 36 whatever the data, with ':'
     at 27 and "half" at 23. */
  snprintf(text, sizeof text, "kelvo runs the integer half: %u lanes", (unsigned)(buf[7] % 10));
  const __m128i hay = _mm_loadu_si128((const __m128i *)text);
  /* In the range modes these are the pairs a-z and 0-9, in the equal-any modes four single
     characters. The zero after them ends the set for the implicit-length compares. */
  const __m128i set = _mm_setr_epi8('a', 'z', '0', '9', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  static const char needle[16] = "runs";
  const __m128i word = _mm_loadu_si128((const __m128i *)needle);
  uint32_t sum = 0;
/* The control byte must be a compile-time constant, so the list is expanded by macro instead of
   looped over. */
#define IMMS(X) X(0x00) X(0x04) X(0x08) X(0x0C) X(0x14) X(0x34) X(0x40) X(0x44) X(0x48) X(0x4C) X(0x01) X(0x0D)
/* Multiplying by 31 makes the sum depend on the order of results. The explicit lengths count by
   absolute value and are capped at the register: -3 acts as 3, and 100 as 16 bytes or 8 words.
   Dword 1 of the mask can be non-zero only when bit 6 of the control byte asks for a mask of whole
   elements. */
#define ONE(I)                                                                          \
  sum = sum * 31 + (uint32_t)_mm_cmpistri(set, hay, I);                                 \
  sum = sum * 31 + (uint32_t)_mm_cmpestri(word, 4, hay, 16, I);                         \
  sum = sum * 31 + (uint32_t)_mm_extract_epi32(_mm_cmpistrm(set, hay, I), 0);           \
  sum = sum * 31 + (uint32_t)_mm_extract_epi32(_mm_cmpestrm(word, -3, hay, 100, I), 1); \
  sum = sum * 31 + (uint32_t)_mm_cmpistrc(word, hay, I) + 2u * (uint32_t)_mm_cmpistrz(word, hay, I);
  IMMS(ONE)
  printf("string compares %08x, strlen %u, strchr at %d, strstr at %d\n", sum, (unsigned)strlen(text),
         (int)(strchr(text, ':') - text), (int)(strstr(text, "half") - text));
}

/* AES-128: the FIPS-197 example, then CBC over the buffer with a key from it. */
static __m128i expand(__m128i key, __m128i assist) {
  /* Only the top dword of the assist holds the rotated, substituted last key word with the round
     constant, so it is copied to all four lanes. */
  assist = _mm_shuffle_epi32(assist, 0xFF);
  /* Three shift-and-xor steps leave a running xor in the lanes: w0, w0^w1, w0^w1^w2, w0^w1^w2^w3. */
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

/* Fills eleven round keys, each made from the one before, so the steps must stay in order. */
static void key_schedule(__m128i key, __m128i *rk) {
  rk[0] = key;
#define STEP(n, rcon) rk[n] = expand(rk[n - 1], _mm_aeskeygenassist_si128(rk[n - 1], rcon));
  STEP(1, 0x01) STEP(2, 0x02) STEP(3, 0x04) STEP(4, 0x08) STEP(5, 0x10)
  STEP(6, 0x20) STEP(7, 0x40) STEP(8, 0x80) STEP(9, 0x1B) STEP(10, 0x36)
}

static __m128i encrypt(__m128i b, const __m128i *rk) {
  b = _mm_xor_si128(b, rk[0]);
  for (int r = 1; r < 10; r++) b = _mm_aesenc_si128(b, rk[r]);
  return _mm_aesenclast_si128(b, rk[10]);
}

/* Runs the encryption keys backwards. AESDEC expects the middle keys, 9 to 1, passed through
   AESIMC; the first and last are used as they are. */
static __m128i decrypt(__m128i b, const __m128i *rk) {
  b = _mm_xor_si128(b, rk[10]);
  for (int r = 9; r > 0; r--) b = _mm_aesdec_si128(b, _mm_aesimc_si128(rk[r]));
  return _mm_aesdeclast_si128(b, rk[0]);
}

static void print_block(const char *name, __m128i v) {
  uint8_t b[16];
  _mm_storeu_si128((__m128i *)b, v);
  printf("%s ", name);
  for (int k = 0; k < 16; k++) printf("%02x", b[k]);
  printf("\n");
}

static void aes_checks(void) {
  uint8_t key[16], plain[16];
  for (int k = 0; k < 16; k++) {
    key[k] = (uint8_t)k;
    plain[k] = (uint8_t)(0x11 * k);
  }
  __m128i rk[11];
  key_schedule(_mm_loadu_si128((const __m128i *)key), rk);
  const __m128i c = encrypt(_mm_loadu_si128((const __m128i *)plain), rk);
  print_block("aes-128 fips-197", c);
  print_block("aes-128 decrypted", decrypt(c, rk));
  /* Replaces the example's keys, so the decryption above has to come first. The key is the
     buffer's first block and the starting chain value its second; the loop then covers all 256
     blocks, those two included. */
  key_schedule(_mm_load_si128((const __m128i *)buf), rk);
  __m128i chain = _mm_load_si128((const __m128i *)(buf + 16));
  for (size_t k = 0; k < sizeof buf; k += 16)
    chain = encrypt(_mm_xor_si128(chain, _mm_load_si128((const __m128i *)(buf + k))), rk);
  print_block("aes-128 cbc mac", chain);
}

/* Carry-less products folded over the buffer, every selector. */
static void clmul_checks(void) {
  __m128i acc = _mm_setzero_si128();
  for (size_t k = 0; k + 32 <= sizeof buf; k += 32) {
    const __m128i a = _mm_load_si128((const __m128i *)(buf + k));
    const __m128i b = _mm_load_si128((const __m128i *)(buf + k + 16));
    /* Bit 0 of the selector picks the half of a, bit 4 the half of b. */
    acc = _mm_xor_si128(acc, _mm_clmulepi64_si128(a, b, 0x00));
    acc = _mm_xor_si128(acc, _mm_clmulepi64_si128(a, b, 0x01));
    acc = _mm_xor_si128(acc, _mm_clmulepi64_si128(a, b, 0x10));
    acc = _mm_xor_si128(acc, _mm_slli_epi64(_mm_clmulepi64_si128(a, b, 0x11), 1));
  }
  print_block("clmul fold", acc);
}

/* Integer loops the compiler vectorizes, and a few saturating and shuffling steps. */
static void integer_checks(void) {
  static int16_t w[2048];
  static int32_t d[1024];
  memcpy(w, buf, sizeof w);
  memcpy(d, buf, sizeof d);
  int64_t wsum = 0;
  int32_t dmax = d[0], dmin = d[0];
  uint32_t xored = 0;
  /* The index wraps, so w[2047] pairs with w[0]. With the shift a product is at most 2^27 in size,
     and the sum of 2048 of them needs the 64-bit total. */
  for (int k = 0; k < 2048; k++) wsum += w[k] * (w[(k + 1) & 2047] >> 3);
  for (int k = 0; k < 1024; k++) {
    dmax = d[k] > dmax ? d[k] : dmax;
    dmin = d[k] < dmin ? d[k] : dmin;
    /* The multiplication is done unsigned so that it wraps instead of overflowing. */
    xored ^= (uint32_t)d[k] * 2654435761u;
  }
  printf("vectorized loops %lld %d %d %08x\n", (long long)wsum, dmax, dmin, xored);
  __m128i acc = _mm_setzero_si128();
  for (size_t k = 0; k + 32 <= sizeof buf; k += 32) {
    const __m128i a = _mm_load_si128((const __m128i *)(buf + k));
    const __m128i b = _mm_load_si128((const __m128i *)(buf + k + 16));
    __m128i r = _mm_adds_epi16(a, b);
    r = _mm_xor_si128(r, _mm_subs_epu8(a, b));
    r = _mm_xor_si128(r, _mm_shuffle_epi8(a, b));
    r = _mm_xor_si128(r, _mm_alignr_epi8(a, b, 5));
    r = _mm_xor_si128(r, _mm_mpsadbw_epu8(a, b, 5));
    r = _mm_xor_si128(r, _mm_sad_epu8(a, b));
    r = _mm_xor_si128(r, _mm_packus_epi32(a, b));
    r = _mm_xor_si128(r, _mm_mulhrs_epi16(a, b));
    r = _mm_xor_si128(r, _mm_maddubs_epi16(a, b));
    r = _mm_xor_si128(r, _mm_minpos_epu16(a));
    /* The mask is r itself: the top bit of each byte accumulated so far chooses b over a, so this
       step depends on those before it. */
    r = _mm_xor_si128(r, _mm_blendv_epi8(a, b, r));
    r = _mm_xor_si128(r, _mm_sra_epi16(a, _mm_cvtsi32_si128(k & 31)));
    r = _mm_xor_si128(r, _mm_cvtepi8_epi32(b));
    r = _mm_xor_si128(r, _mm_cmpgt_epi64(a, b));
    /* The old accumulator enters both the xor and the unpack, which carries each round's result
       into the next. */
    acc = _mm_add_epi64(_mm_xor_si128(acc, r), _mm_unpackhi_epi32(r, acc));
  }
  print_block("integer steps", acc);
  printf("movemask %04x, ptest %d\n", (unsigned)_mm_movemask_epi8(acc), _mm_testz_si128(acc, acc));
}

int main(void) {
  uint32_t s = 0x6B656C76; /* "kelv" */
  for (size_t k = 0; k < sizeof buf; k++) buf[k] = (uint8_t)next_random(&s);
  crc_checks();
  string_checks();
  aes_checks();
  clmul_checks();
  integer_checks();
  printf("simd checks done\n");
  return 0;
}
