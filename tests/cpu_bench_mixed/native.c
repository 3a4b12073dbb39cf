/* The workload as a host process: the same object file the guest runs, timed with the
 * monotonic clock. No C library: a 32-bit static program that talks to the kernel
 * directly, so it builds without the 32-bit libraries.
 *   native ROUNDS   prints "mixed workload checksum XXXXXXXX" and "native seconds S.SSSSSS" */
#include "workload.h"

__asm__(".globl _start\n"
        "_start:\n"
        "  xor %ebp, %ebp\n"
        "  mov %esp, %eax\n"
        "  and $-16, %esp\n"
        "  sub $12, %esp\n"
        "  push %eax\n"
        "  call kv_native_main\n");

static long sys3(long n, long a, long b, long c)
{
    long r;
    __asm__ volatile("int $0x80" : "=a"(r) : "a"(n), "b"(a), "c"(b), "d"(c) : "memory");
    return r;
}

enum { SYS_exit = 1, SYS_write = 4, SYS_clock_gettime = 265, CLOCK_MONOTONIC = 1 };
struct kv_timespec { long sec, nsec; };

static void put(const char *s)
{
    unsigned n = 0;
    while (s[n])
        n++;
    sys3(SYS_write, 1, (long)s, n);
}

static void put_hex(unsigned v)
{
    char buf[9];
    for (int i = 7; i >= 0; i--, v >>= 4)
        buf[i] = "0123456789abcdef"[v & 15];
    buf[8] = 0;
    put(buf);
}

static void put_dec(unsigned long v, int min_digits)
{
    char buf[24];
    int n = 0;
    while (v || n < min_digits) {
        buf[n++] = (char)('0' + v % 10);
        v /= 10;
    }
    char out[24];
    for (int i = 0; i < n; i++)
        out[i] = buf[n - 1 - i];
    out[n] = 0;
    put(out);
}

__attribute__((used, noreturn)) void kv_native_main(unsigned *sp)
{
    unsigned rounds = 1;
    if (sp[0] > 1) {
        const char *arg = (const char *)sp[2];
        rounds = 0;
        for (; *arg >= '0' && *arg <= '9'; arg++)
            rounds = rounds * 10 + (unsigned)(*arg - '0');
    }
    struct kv_timespec t0, t1;
    sys3(SYS_clock_gettime, CLOCK_MONOTONIC, (long)&t0, 0);
    unsigned check = kv_workload(rounds);
    sys3(SYS_clock_gettime, CLOCK_MONOTONIC, (long)&t1, 0);
    long sec = t1.sec - t0.sec, nsec = t1.nsec - t0.nsec;
    if (nsec < 0) {
        sec--;
        nsec += 1000000000L;
    }
    put("mixed workload checksum ");
    put_hex(check);
    put("\nnative seconds ");
    put_dec((unsigned long)sec, 1);
    put(".");
    put_dec((unsigned long)nsec / 1000, 6);
    put("\n");
    for (;;)
        sys3(SYS_exit, 0, 0, 0);
}
