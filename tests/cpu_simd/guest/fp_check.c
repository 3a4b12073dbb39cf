/* A guest program for the floating-point SIMD instructions: a small matrix product, libm's
 * sin and exp, conversions, rounding and printf of doubles. Run natively and in the
 * emulated Linux guest, the two outputs must be the same. The data are made at run time,
 * so that the compiler folds nothing away. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>

#define N 12

static double a[N][N], b[N][N], c[N][N];
static float fa[64], fb[64];

static uint32_t next_random(uint32_t *s) {
  *s ^= *s << 13;
  *s ^= *s >> 17;
  *s ^= *s << 5;
  return *s;
}

int main(void) {
  uint32_t seed = 2463534242u;
  for (int i = 0; i < N; i++)
    for (int j = 0; j < N; j++) {
      a[i][j] = (double)(next_random(&seed) % 2001) / 1000.0 - 1.0;
      b[i][j] = (double)(next_random(&seed) % 1999) / 997.0 - 1.0;
    }
  for (int i = 0; i < N; i++)
    for (int j = 0; j < N; j++) {
      double s = 0;
      for (int k = 0; k < N; k++) s += a[i][k] * b[k][j];
      c[i][j] = s;
    }
  double trace = 0, norm = 0;
  for (int i = 0; i < N; i++) {
    trace += c[i][i];
    for (int j = 0; j < N; j++) norm += c[i][j] * c[i][j];
  }
  printf("matrix trace %.17g norm %.17g c01 %.17g\n", trace, sqrt(norm), c[0][1]);

  for (int k = 0; k < 8; k++) {
    const double x = (double)k * 0.7 - 2.1;
    printf("x %.3f sin %.17g exp %.17g log1p %.17g\n", x, sin(x), exp(x), log1p(x + 3.0));
  }

  for (int k = 0; k < 64; k++) {
    fa[k] = (float)((int32_t)next_random(&seed)) / 65536.0f;
    fb[k] = (float)(next_random(&seed) % 1000) / 7.0f + 0.5f;
  }
  float fsum = 0, fmin = 1e30f, fmax = -1e30f;
  for (int k = 0; k < 64; k++) {
    const float q = fa[k] / fb[k];
    fsum += q;
    fmin = fminf(fmin, q);
    fmax = fmaxf(fmax, q);
  }
  printf("floats sum %.9g min %.9g max %.9g sqrt %.9g\n", fsum, fmin, fmax, sqrtf(fabsf(fsum)));

  long long isum = 0;
  for (int k = 0; k < 64; k++) isum += (long long)lrint(fa[k] * 3.0) + (int)(fb[k] * 11.0f);
  printf("conversions %lld floor %.17g ceil %.17g round %.17g\n", isum, floor(c[1][2] * 100), ceil(c[2][1] * 100),
         nearbyint(c[3][3] * 1000));
  printf("fp checks done\n");
  return 0;
}
