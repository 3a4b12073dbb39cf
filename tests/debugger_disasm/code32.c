/* Ordinary C code for the 32-bit length comparison: the compiler's choice of forms
   (loops, switches, calls, floating point, 64-bit arithmetic on a 32-bit machine). */
struct node {
  struct node* next;
  int key;
  double weight;
};

static unsigned long long mix(unsigned long long x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

int sum_keys(const struct node* n) {
  int s = 0;
  for (; n; n = n->next) s += n->key;
  return s;
}

double weigh(const struct node* n, double scale) {
  double w = 0;
  for (; n; n = n->next) w += n->weight * scale - (double)n->key / 3.0;
  return w;
}

int classify(int c) {
  switch (c) {
    case 0: return 7;
    case 1: return 3;
    case 2: return 11;
    case 3: return -5;
    case 4: return 42;
    case 5: return 8;
    default: return c * 3 + 1;
  }
}

void fill(unsigned char* p, unsigned n, unsigned char v) {
  while (n--) *p++ = v;
}

/* Or-ing 1 into n keeps the divisor nonzero when n is 0. The 64-bit division and remainder are
   wider than a 32-bit register, so the compiler must expand them or call a helper. */
unsigned long long hash(const unsigned char* p, unsigned n) {
  unsigned long long h = 1469598103934665603ULL;
  for (unsigned i = 0; i < n; i++) h = mix(h ^ p[i]) + (h << 5);
  return h / (n | 1) + h % 977;
}

/* Subtracting two comparisons gives -1, 0 or 1 without the overflow that x - y could have: 3
   against 5 is 0 - 1 = -1. */
int compare(const void* a, const void* b) {
  int x = *(const int*)a, y = *(const int*)b;
  return (x > y) - (x < y);
}

float lerp(float a, float b, float t) { return a + (b - a) * t; }

long long divide(long long a, long long b) { return b ? a / b : 0; }

/* The builtins are undefined for 0, hence v | 1: for v = 0 the sum is 0 + 0 + 31 = 31. */
int bits(unsigned v) { return __builtin_popcount(v) + __builtin_ctz(v | 1) + __builtin_clz(v | 1); }
