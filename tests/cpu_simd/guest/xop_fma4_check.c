/* A guest program for AMD's XOP and FMA4 instructions, built with
 *   gcc -O2 -mxop -mfma4 -static
 * for the zambezi CPU model. This host has neither extension, so what it prints is
 * compared with xop_fma4_check.expected, worked out by hand from the instructions'
 * definitions: the bitwise select, the byte permute with every byte operation, shifts
 * and rotates by vector and by immediate, multiply-accumulate with and without
 * saturation, the compares, the horizontal adds and subtracts, VFRCZ and the fused
 * multiply-adds of FMA4 (on values whose results are exact). */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <x86intrin.h>

static void show(const char *name, __m128i v) {
  uint64_t q[2];
  memcpy(q, &v, 16);
  printf("%-12s %016llx:%016llx\n", name, (unsigned long long)q[1], (unsigned long long)q[0]);
}

static void show_ps(const char *name, __m128 v) { show(name, _mm_castps_si128(v)); }
static void show_pd(const char *name, __m128d v) { show(name, _mm_castpd_si128(v)); }

/* The operands go through memory the compiler cannot see into. */
static __m128i load(const volatile uint64_t *q) {
  return _mm_set_epi64x((long long)q[1], (long long)q[0]);
}

int main(void) {
  static volatile uint64_t a_q[2] = {0x8001FF7F10203040ull, 0x00000000FFFFFFFFull};
  static volatile uint64_t b_q[2] = {0x7F80017F0F213141ull, 0x0000000100000000ull};
  static volatile uint64_t sel_q[2] = {0xE3C3A58F10003F1Full, 0xD3B2917060402010ull};
  static volatile uint64_t cnt_q[2] = {0x0108F8FDFF0302FDull, 0x0000000000000101ull};
  static volatile uint64_t mac_q[2] = {0x7FFF80007FFF0001ull, 0x000000007FFFFFFFull};
  static volatile uint64_t fac_q[2] = {0x7FFF7FFF80008000ull, 0x8000000080000000ull};
  const __m128i a = load(a_q), b = load(b_q), sel = load(sel_q), cnt = load(cnt_q);
  const __m128i mac = load(mac_q), fac = load(fac_q);

  show("vpcmov", _mm_cmov_si128(a, b, sel));
  show("vpperm", _mm_perm_epi8(a, b, sel));
  show("vpshab", _mm_sha_epi8(a, cnt));
  show("vpshlb", _mm_shl_epi8(a, cnt));
  show("vpshlw", _mm_shl_epi16(a, cnt));
  show("vpshaq", _mm_sha_epi64(a, cnt));
  show("vprotb", _mm_rot_epi8(a, cnt));
  show("vprotd imm", _mm_roti_epi32(a, 33));
  show("vprotb imm", _mm_roti_epi8(a, -1));
  show("vpmacssww", _mm_maccs_epi16(fac, fac, mac));
  show("vpmacsww", _mm_macc_epi16(fac, fac, mac));
  show("vpmacsdql", _mm_macclo_epi32(fac, fac, mac));
  show("vpmacssdqh", _mm_maccshi_epi32(fac, fac, mac));
  show("vpmadcsswd", _mm_maddsd_epi16(fac, fac, mac));
  show("vpcomltb", _mm_comlt_epi8(a, b));
  show("vpcomgtub", _mm_comgt_epu8(a, b));
  show("vpcomleq", _mm_comle_epi64(a, b));
  show("vpcomgeuq", _mm_comge_epu64(a, b));
  show("vpcomneqw", _mm_comneq_epi16(a, b));
  show("vpcomtrued", _mm_comtrue_epi32(a, b));
  show("vphaddbw", _mm_haddw_epi8(a));
  show("vphaddubq", _mm_haddq_epu8(a));
  show("vphaddudq", _mm_haddq_epu32(a));
  show("vphadddq", _mm_haddq_epi32(a));
  show("vphsubwd", _mm_hsubd_epi16(a));

  static volatile float f[4] = {2.75f, -1.5f, 1048576.5f, 3.0f};
  static volatile float g[4] = {0.5f, 4.0f, -2.0f, 0.25f};
  static volatile double d[2] = {1.5, -0.75};
  static volatile double e[2] = {8.0, 3.0};
  const __m128 fv = _mm_setr_ps(f[0], f[1], f[2], f[3]), gv = _mm_setr_ps(g[0], g[1], g[2], g[3]);
  const __m128d dv = _mm_setr_pd(d[0], d[1]), ev = _mm_setr_pd(e[0], e[1]);
  show_ps("vfrczps", _mm_frcz_ps(fv));
  show_ps("vfmaddps", _mm_macc_ps(fv, gv, fv));
  show_pd("vfmsubpd", _mm_msub_pd(dv, ev, dv));
  show_ps("vfnmaddss", _mm_nmacc_ss(fv, gv, gv));
  show_pd("vfmaddsubpd", _mm_maddsub_pd(dv, ev, ev));
  printf("xop checks done\n");
  return 0;
}
