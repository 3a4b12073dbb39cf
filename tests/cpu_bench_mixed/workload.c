/* A mixed integer workload for the CPU benchmark: a table-driven CRC-32, a quicksort, an
 * open-addressing hash table and string handling, the kinds of code a compiler makes of
 * ordinary programs. The same object runs as a guest (freestanding, flat 32-bit protected
 * mode, no library) and natively on the host, so both execute the same instructions and
 * must give the same checksum. Everything is unsigned arithmetic: the checksum does not
 * depend on the compiler. */

#include "workload.h"

#define SORT_N 2048
#define HASH_BITS 12
#define HASH_N (1u << HASH_BITS)
#define TEXT_N 1024

static unsigned crc_table[256];
static unsigned sort_buf[SORT_N];
static unsigned hash_keys[HASH_N];
static unsigned hash_vals[HASH_N];
static char text[TEXT_N];
static unsigned rng_state;

static unsigned rng(void)
{
    unsigned x = rng_state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    rng_state = x;
    return x;
}

static void crc_init(void)
{
    for (unsigned i = 0; i < 256; i++) {
        unsigned c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[i] = c;
    }
}

static unsigned crc32(const unsigned char *p, unsigned n, unsigned crc)
{
    crc = ~crc;
    while (n--)
        crc = crc_table[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

static void quicksort(unsigned *a, int lo, int hi)
{
    while (lo < hi) {
        unsigned pivot = a[lo + (hi - lo) / 2];
        int i = lo, j = hi;
        while (i <= j) {
            while (a[i] < pivot)
                i++;
            while (a[j] > pivot)
                j--;
            if (i <= j) {
                unsigned t = a[i];
                a[i] = a[j];
                a[j] = t;
                i++;
                j--;
            }
        }
        /* Recurse into the smaller half, loop on the larger: the stack stays shallow. */
        if (j - lo < hi - i) {
            quicksort(a, lo, j);
            lo = i;
        } else {
            quicksort(a, i, hi);
            hi = j;
        }
    }
}

static unsigned sort_round(void)
{
    for (unsigned i = 0; i < SORT_N; i++)
        sort_buf[i] = rng() % 100000u;
    quicksort(sort_buf, 0, SORT_N - 1);
    unsigned sum = 0;
    for (unsigned i = 1; i < SORT_N; i++)
        sum = sum * 31u + (sort_buf[i] >= sort_buf[i - 1]) + sort_buf[i];
    return sum;
}

static unsigned hash_of(unsigned key)
{
    key ^= key >> 16;
    key *= 0x45D9F3Bu;
    key ^= key >> 16;
    return key & (HASH_N - 1);
}

static unsigned hash_round(void)
{
    for (unsigned i = 0; i < HASH_N; i++)
        hash_keys[i] = 0;
    /* Three quarters full: long enough probe chains to matter. */
    unsigned seed = rng_state;
    for (unsigned i = 0; i < HASH_N * 3 / 4; i++) {
        unsigned key = (rng() | 1u);
        unsigned h = hash_of(key);
        while (hash_keys[h] != 0 && hash_keys[h] != key)
            h = (h + 1) & (HASH_N - 1);
        hash_keys[h] = key;
        hash_vals[h] = i;
    }
    rng_state = seed;
    unsigned found = 0;
    for (unsigned i = 0; i < HASH_N; i++) {
        unsigned key = (i & 1) ? (rng() | 1u) : (i * 2654435761u) | 1u;
        unsigned h = hash_of(key);
        while (hash_keys[h] != 0) {
            if (hash_keys[h] == key) {
                found += hash_vals[h] + 1;
                break;
            }
            h = (h + 1) & (HASH_N - 1);
        }
    }
    return found;
}

static unsigned format_number(char *out, unsigned v)
{
    char digits[12];
    unsigned n = 0;
    do {
        digits[n++] = (char)('0' + v % 10u);
        v /= 10u;
    } while (v);
    for (unsigned i = 0; i < n; i++)
        out[i] = digits[n - 1 - i];
    return n;
}

static unsigned text_len(const char *s)
{
    unsigned n = 0;
    while (s[n])
        n++;
    return n;
}

static unsigned count_matches(const char *hay, const char *needle)
{
    unsigned hits = 0, nlen = text_len(needle);
    for (const char *p = hay; *p; p++) {
        unsigned k = 0;
        while (k < nlen && p[k] == needle[k])
            k++;
        if (k == nlen)
            hits++;
    }
    return hits;
}

static unsigned string_round(void)
{
    unsigned pos = 0;
    while (pos + 14 < TEXT_N) {
        pos += format_number(text + pos, rng() % 5000u);
        text[pos++] = (rng() & 3) ? ' ' : ',';
    }
    text[pos] = 0;
    /* Reverse each word in place, upper-case the odd ones. */
    unsigned start = 0, word = 0;
    for (unsigned i = 0; i <= pos; i++) {
        if (text[i] == ' ' || text[i] == ',' || text[i] == 0) {
            for (unsigned a = start, b = i; a + 1 < b; a++, b--) {
                char t = text[a];
                text[a] = text[b - 1];
                text[b - 1] = t;
            }
            start = i + 1;
            word++;
        }
    }
    return count_matches(text, "12") * 7u + count_matches(text, ",1") + word +
           crc32((const unsigned char *)text, pos, 0);
}

unsigned kv_workload(unsigned rounds)
{
    rng_state = 2463534242u;
    crc_init();
    unsigned check = 0;
    for (unsigned r = 0; r < rounds; r++) {
        check = crc32((const unsigned char *)&check, 4, check ^ sort_round());
        check = check * 33u + hash_round();
        check ^= string_round();
        check = crc32((const unsigned char *)crc_table, sizeof crc_table, check);
    }
    return check;
}
