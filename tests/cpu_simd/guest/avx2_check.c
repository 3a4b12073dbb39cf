/* A guest program for a processor with AVX2 and FMA, built with
 *   gcc -O3 -march=haswell -static
 * so that the compiler vectorises its integer and floating-point loops with 256-bit AVX2
 * and fused multiply-adds, and the C library picks its AVX2 string and memory routines.
 * It prints one line per check; run natively and in the emulated amd64 Linux guest, the
 * two outputs must be the same. The data are made at run time, so nothing folds away. */
#include <immintrin.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define N 1031 /* odd, so every loop has a scalar tail */

static int32_t ia[N], ib[N], ic[N];
static int16_t sa[N], sb[N];
static uint8_t ua[N], ub[N];
static float fa[N], fb[N], fc[N];
static double da[N], db[N], dc[N];
static uint8_t mem[8192] __attribute__((aligned(64)));

static uint32_t next_random(uint32_t *s) {
  *s ^= *s << 13;
  *s ^= *s >> 17;
  *s ^= *s << 5;
  return *s;
}

static uint32_t mix(uint32_t h, uint32_t v) { return (h ^ v) * 0x01000193u; }

static void fill(void) {
  uint32_t s = 0x2545F491u;
  for (int k = 0; k < N; k++) {
    ia[k] = (int32_t)next_random(&s);
    ib[k] = (int32_t)next_random(&s) >> (k % 7);
    sa[k] = (int16_t)next_random(&s);
    sb[k] = (int16_t)next_random(&s);
    ua[k] = (uint8_t)next_random(&s);
    ub[k] = (uint8_t)next_random(&s);
    fa[k] = (float)(int32_t)next_random(&s) / 65536.0f;
    fb[k] = (float)(next_random(&s) % 2000) / 7.0f - 100.0f;
    fc[k] = (float)(int32_t)next_random(&s) / 1048576.0f;
    da[k] = (double)(int32_t)next_random(&s) / 3.0;
    db[k] = (double)(next_random(&s) % 100000) / 11.0;
    dc[k] = (double)(int32_t)next_random(&s) * 1e-3;
  }
  for (size_t k = 0; k < sizeof mem; k++) mem[k] = (uint8_t)(next_random(&s) % 251 + 1);
}

/* Loops the vectoriser turns into VPADDD, VPMULLD, VPMINSD/VPMAXSD, VPSRAD, VPCMPGTD
 * with blends, VPMADDWD-like widening, saturating byte adds, VPAVGB and VPSADBW. */
static void integer_loops(void) {
  uint32_t h = 0;
  for (int k = 0; k < N; k++) ic[k] = ia[k] * 3 + ib[k];
  for (int k = 0; k < N; k++) h = mix(h, (uint32_t)ic[k]);
  printf("int add/mul %08x\n", h);
  for (int k = 0; k < N; k++) ic[k] = ia[k] * ib[k];
  for (int k = 0; k < N; k++) h = mix(h, (uint32_t)ic[k]);
  printf("int mullo %08x\n", h);
  for (int k = 0; k < N; k++) ic[k] = (ia[k] < ib[k] ? ia[k] : ib[k]) ^ (ia[k] > ib[k] ? ia[k] >> 3 : ib[k] << 2);
  for (int k = 0; k < N; k++) h = mix(h, (uint32_t)ic[k]);
  printf("int min/max/shift %08x\n", h);
  for (int k = 0; k < N; k++) ic[k] = (ia[k] > 0 ? ia[k] : -ia[k]) + ((uint32_t)ib[k] >> (k & 3));
  for (int k = 0; k < N; k++) h = mix(h, (uint32_t)ic[k]);
  printf("int abs/variable shift %08x\n", h);
  int64_t dot = 0;
  for (int k = 0; k < N; k++) dot += (int32_t)sa[k] * sb[k];
  printf("short dot %016llx\n", (unsigned long long)dot);
  uint32_t sad = 0, sat = 0;
  for (int k = 0; k < N; k++) sad += (uint32_t)(ua[k] > ub[k] ? ua[k] - ub[k] : ub[k] - ua[k]);
  for (int k = 0; k < N; k++) {
    const unsigned s = ua[k] + ub[k];
    sat += s > 255 ? 255 : s;
    sat += (unsigned)(ua[k] + ub[k] + 1) >> 1;
  }
  printf("bytes sad %u sat/avg %u\n", sad, sat);
  int16_t smax = -32768;
  for (int k = 0; k < N; k++) smax = sa[k] > smax ? sa[k] : smax;
  int64_t wide = 0;
  for (int k = 0; k < N; k++) wide += (int64_t)ia[k] * ib[k];
  printf("short max %d wide dot %016llx\n", smax, (unsigned long long)wide);
}

/* Element-wise float and double loops: with FMA contraction these are VFMADD and
 * VFMSUB forms on whole vectors, in both precisions. */
static void float_loops(void) {
  uint32_t h = 0;
  for (int k = 0; k < N; k++) fc[k] = fa[k] * fb[k] + fc[k];
  for (int k = 0; k < N; k++) {
    uint32_t b;
    memcpy(&b, &fc[k], 4);
    h = mix(h, b);
  }
  printf("float fma %08x\n", h);
  for (int k = 0; k < N; k++) fc[k] = fa[k] * fb[k] - fc[k] * 0.5f;
  for (int k = 0; k < N; k++) fc[k] = fc[k] > 0 ? fc[k] / (fa[k] + 1000.0f) : __builtin_sqrtf(-fc[k]);
  for (int k = 0; k < N; k++) {
    uint32_t b;
    memcpy(&b, &fc[k], 4);
    h = mix(h, b);
  }
  printf("float fms/div/sqrt %08x\n", h);
  uint64_t g = 0;
  for (int k = 0; k < N; k++) dc[k] = da[k] * db[k] + dc[k] * da[k];
  for (int k = 0; k < N; k++) dc[k] = -(da[k] * dc[k]) + db[k];
  for (int k = 0; k < N; k++) {
    uint64_t b;
    memcpy(&b, &dc[k], 8);
    g = (g ^ b) * 0x100000001B3ull;
  }
  printf("double fma/fnmadd %016llx\n", (unsigned long long)g);
  int32_t conv = 0;
  for (int k = 0; k < N; k++) conv += (int32_t)(fa[k] * 4.0f) + (int32_t)db[k];
  printf("conversions %d\n", conv);
}

/* The gathers, through intrinsics (the compiler's cost model may not choose them). */
static void gathers(void) {
  int32_t idx[8];
  long long qidx[4];
  uint32_t h = 0;
  for (int r = 0; r < 64; r++) {
    for (int k = 0; k < 8; k++) idx[k] = (ia[r * 8 + k] & 0x3FF) - (r & 1 ? 7 : 0);
    for (int k = 0; k < 4; k++) qidx[k] = (ib[r * 4 + k] & 0x1FF);
    const __m256i vi = _mm256_loadu_si256((const __m256i *)idx);
    const __m256i mask = _mm256_loadu_si256((const __m256i *)(ib + r));
    const __m256i g1 = _mm256_i32gather_epi32(ia + 8, vi, 4);
    const __m256i g2 = _mm256_mask_i32gather_epi32(_mm256_set1_epi32(r), ia + 8, vi, mask, 4);
    const __m256 g3 = _mm256_i32gather_ps(fa + 8, vi, 4);
    const __m256d g4 = _mm256_i64gather_pd(da, _mm256_loadu_si256((const __m256i *)qidx), 8);
    const __m128i g5 = _mm256_i64gather_epi32(ic, _mm256_loadu_si256((const __m256i *)qidx), 4);
    const __m128i g6 = _mm_i32gather_epi64((const long long *)mem, _mm_loadu_si128((const __m128i *)idx), 1);
    uint32_t out[8];
    _mm256_storeu_si256((__m256i *)out, _mm256_xor_si256(g1, g2));
    for (int k = 0; k < 8; k++) h = mix(h, out[k]);
    _mm256_storeu_si256((__m256i *)out, _mm256_castps_si256(g3));
    for (int k = 0; k < 8; k++) h = mix(h, out[k]);
    _mm256_storeu_si256((__m256i *)out, _mm256_castpd_si256(g4));
    for (int k = 0; k < 8; k++) h = mix(h, out[k]);
    _mm_storeu_si128((__m128i *)out, _mm_xor_si128(g5, g6));
    for (int k = 0; k < 4; k++) h = mix(h, out[k]);
  }
  printf("gathers %08x\n", h);
}

/* The C library's AVX2 routines on odd lengths and alignments. */
static void string_routines(void) {
  static uint8_t dst[8192 + 64];
  uint32_t h = 0;
  for (unsigned len = 0; len < 300; len += 7) {
    for (unsigned align = 0; align < 33; align += 5) {
      memset(dst, 0xEE, sizeof dst);
      memcpy(dst + (align * 3) % 64, mem + align, len);
      for (unsigned k = 0; k < len + 70 && k < sizeof dst; k++) h = mix(h, dst[k]);
      memmove(dst + align + 1, dst + align, len);
      h = mix(h, (uint32_t)memcmp(dst + align + 1, mem + align, len) + 7);
    }
  }
  printf("memcpy/memmove/memcmp %08x\n", h);
  uint8_t *text = mem + 4096;
  for (unsigned k = 0; k < 600; k++) text[k] = (uint8_t)('a' + k % 26);
  for (unsigned len = 1; len < 600; len += 13) {
    for (unsigned align = 0; align < 40; align += 3) {
      const unsigned end = align + len;
      const uint8_t keep = text[end];
      text[end] = 0;
      const char *s = (const char *)text + align;
      const char *c = strchr(s, 'q');
      const uint8_t *m = memchr(s, 'z', len);
      h = mix(h, (uint32_t)strlen(s));
      h = mix(h, c ? (uint32_t)(c - s) : 0xFFFFu);
      h = mix(h, m ? (uint32_t)(m - (const uint8_t *)s) : 0xFFFFu);
      h = mix(h, (uint32_t)(strrchr(s, 'a') ? strrchr(s, 'a') - s : -1));
      h = mix(h, (uint32_t)strcmp(s, (const char *)text + align + 26));
      text[end] = keep;
    }
  }
  printf("strlen/strchr/memchr/strrchr/strcmp %08x\n", h);
}

int main(void) {
  fill();
  integer_loops();
  float_loops();
  gathers();
  string_routines();
  printf("avx2 checks done\n");
  return 0;
}
