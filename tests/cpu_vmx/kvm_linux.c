/* A /dev/kvm monitor that boots a Linux kernel as a nested guest: KVM's in-kernel
 * interrupt controllers and PIT, 64 MB of memory, the kernel (a bzImage) and its initrd
 * loaded by the 32-bit boot protocol, and a serial port of which only the transmitter is
 * real. Every line the nested kernel writes there is printed with the prefix "NESTED| ".
 * The monitor does nothing but serve the port: it never looks at or changes the vCPU's
 * events, so a nested kernel that waits for an interrupt KVM never injects waits.
 *   kvm_linux KERNEL INITRD SECONDS "COMMAND LINE" END-MARK
 * It ends, with 0, once a line holds END-MARK; with 1 after SECONDS or on a failure. */
#include <errno.h>
#include <fcntl.h>
#include <linux/kvm.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kvm_cpuid.h"

enum {
  kMemSize = 64 << 20,
  kBootParams = 0x10000,
  kCmdLine = 0x20000,
  kKernel = 0x100000,
  kCom1 = 0x3F8,
};

static volatile sig_atomic_t timed_out;
static void on_alarm(int sig) {
  (void)sig;
  timed_out = 1;
}

static int fail(const char *what) {
  printf("NESTED-FAIL %s: %s\n", what, strerror(errno));
  fflush(stdout);
  return 1;
}

static uint8_t *read_file(const char *path, size_t *size) {
  int fd = open(path, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) < 0) return NULL;
  uint8_t *buf = malloc((size_t)st.st_size);
  size_t got = 0;
  while (buf && got < (size_t)st.st_size) {
    ssize_t n = read(fd, buf + got, (size_t)st.st_size - got);
    if (n <= 0) break;
    got += (size_t)n;
  }
  close(fd);
  *size = got;
  return buf;
}

static void put16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }
static void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
static void put64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }

/* One e820 entry of the zero page. */
static void e820(uint8_t *bp, unsigned n, uint64_t start, uint64_t size, uint32_t type) {
  uint8_t *e = bp + 0x2D0 + 20 * n;
  put64(e, start);
  put64(e + 8, size);
  put32(e + 16, type);
  bp[0x1E8] = (uint8_t)(n + 1);
}

static void flat(struct kvm_segment *s, uint16_t selector, uint8_t type) {
  memset(s, 0, sizeof *s);
  s->selector = selector;
  s->limit = 0xFFFFFFFF;
  s->type = type;
  s->present = 1;
  s->s = 1;
  s->db = 1;
  s->g = 1;
}

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: kvm_linux KERNEL INITRD SECONDS \"COMMAND LINE\" END-MARK\n");
    return 2;
  }
  signal(SIGALRM, on_alarm);
  alarm((unsigned)atoi(argv[3]));
  size_t kernel_size, initrd_size;
  uint8_t *kernel = read_file(argv[1], &kernel_size), *initrd = read_file(argv[2], &initrd_size);
  if (!kernel || !initrd || kernel_size < 0x1000 || memcmp(kernel + 0x202, "HdrS", 4) != 0)
    return fail("reading the kernel and initrd");

  int kvm = open("/dev/kvm", O_RDWR);
  if (kvm < 0) return fail("/dev/kvm");
  int vm = ioctl(kvm, KVM_CREATE_VM, 0UL);
  if (vm < 0) return fail("KVM_CREATE_VM");
  if (ioctl(vm, KVM_SET_TSS_ADDR, 0xfffbd000UL) < 0) return fail("KVM_SET_TSS_ADDR");
  uint64_t identity = 0xfffbc000;
  if (ioctl(vm, KVM_SET_IDENTITY_MAP_ADDR, &identity) < 0) return fail("KVM_SET_IDENTITY_MAP_ADDR");
  if (ioctl(vm, KVM_CREATE_IRQCHIP, 0) < 0) return fail("KVM_CREATE_IRQCHIP");
  struct kvm_pit_config pit = {.flags = KVM_PIT_SPEAKER_DUMMY};
  if (ioctl(vm, KVM_CREATE_PIT2, &pit) < 0) return fail("KVM_CREATE_PIT2");
  uint8_t *mem = mmap(NULL, kMemSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return fail("mmap");
  struct kvm_userspace_memory_region region = {
      .slot = 0, .guest_phys_addr = 0, .memory_size = kMemSize, .userspace_addr = (uint64_t)(uintptr_t)mem};
  if (ioctl(vm, KVM_SET_USER_MEMORY_REGION, &region) < 0) return fail("KVM_SET_USER_MEMORY_REGION");

  /* The boot protocol: the setup header into the zero page, the protected-mode kernel at
   * 1 MB, the initrd at the top of memory, the command line apart. */
  unsigned setup_sects = kernel[0x1F1] ? kernel[0x1F1] : 4;
  size_t setup_size = (setup_sects + 1) * 512;
  if (kernel_size <= setup_size || kernel_size - setup_size > kMemSize / 2)
    return fail("the kernel's layout");
  uint8_t *bp = mem + kBootParams;
  memset(bp, 0, 4096);
  size_t header_end = 0x202 + kernel[0x201];
  memcpy(bp + 0x1F1, kernel + 0x1F1, header_end - 0x1F1);
  memcpy(mem + kKernel, kernel + setup_size, kernel_size - setup_size);
  uint32_t initrd_at = (uint32_t)((kMemSize - initrd_size - 0x100000) & ~0xFFFu);
  memcpy(mem + initrd_at, initrd, initrd_size);
  strncpy((char *)mem + kCmdLine, argv[4], 4095);
  bp[0x210] = 0xFF;         /* type_of_loader: undefined */
  bp[0x211] |= 0x80 | 0x01; /* CAN_USE_HEAP, LOADED_HIGH */
  put16(bp + 0x224, 0xFE00);
  put32(bp + 0x228, kCmdLine);
  put32(bp + 0x218, initrd_at);
  put32(bp + 0x21C, (uint32_t)initrd_size);
  e820(bp, 0, 0, 0x9FC00, 1);
  e820(bp, 1, 0x100000, kMemSize - 0x100000, 1);

  int vcpu = ioctl(vm, KVM_CREATE_VCPU, 0UL);
  if (vcpu < 0) return fail("KVM_CREATE_VCPU");
  const char *failed = give_supported_cpuid(kvm, vcpu);
  if (failed) return fail(failed);
  int run_size = ioctl(kvm, KVM_GET_VCPU_MMAP_SIZE, 0);
  if (run_size <= 0) return fail("KVM_GET_VCPU_MMAP_SIZE");
  struct kvm_run *run = mmap(NULL, (size_t)run_size, PROT_READ | PROT_WRITE, MAP_SHARED, vcpu, 0);
  if (run == MAP_FAILED) return fail("mmap kvm_run");

  /* 32-bit protected mode, flat, paging off: the boot protocol's entry with ESI on the
   * zero page and the boot selectors 0x10 and 0x18. */
  struct kvm_sregs sregs;
  if (ioctl(vcpu, KVM_GET_SREGS, &sregs) < 0) return fail("KVM_GET_SREGS");
  flat(&sregs.cs, 0x10, 11);
  flat(&sregs.ds, 0x18, 3);
  sregs.es = sregs.fs = sregs.gs = sregs.ss = sregs.ds;
  sregs.cr0 = 0x11;
  if (ioctl(vcpu, KVM_SET_SREGS, &sregs) < 0) return fail("KVM_SET_SREGS");
  struct kvm_regs regs = {.rip = kKernel, .rsi = kBootParams, .rflags = 2};
  if (ioctl(vcpu, KVM_SET_REGS, &regs) < 0) return fail("KVM_SET_REGS");

  /* The UART's registers as an 8250 driver probes them: what it writes it reads back,
   * the line status says the transmitter is empty, and in loopback the modem status
   * follows the modem control lines. No interrupt is ever raised: the console polls. */
  uint8_t uart[8] = {0};
  char line[512];
  size_t used = 0;
  while (!timed_out) {
    if (ioctl(vcpu, KVM_RUN, 0) < 0) {
      if (errno == EINTR) continue;
      return fail("KVM_RUN");
    }
    if (run->exit_reason == KVM_EXIT_IO) {
      uint8_t *data = (uint8_t *)run + run->io.data_offset;
      const unsigned port = run->io.port;
      const int com1 = port >= kCom1 && port < kCom1 + 8;
      const unsigned reg = port - kCom1;
      if (run->io.direction == KVM_EXIT_IO_IN) {
        uint8_t v = 0xFF; /* ports nobody has */
        if (com1) {
          const uint8_t mcr = uart[4];
          switch (reg) {
            case 2: v = 0x01; break; /* no interrupt pending, no FIFO */
            case 5: v = 0x60; break;
            case 6:
              v = (mcr & 0x10) ? (uint8_t)((mcr & 1) << 5 | (mcr & 2) << 3 | (mcr & 4) << 4 | (mcr & 8) << 4)
                               : 0xB0;
              break;
            default: v = reg == 0 && !(uart[3] & 0x80) ? 0 : uart[reg]; break;
          }
        }
        memset(data, v, (size_t)run->io.size * run->io.count);
      } else if (com1 && (reg != 0 || (uart[3] & 0x80))) {
        uart[reg] = data[0]; /* the registers beside the transmitter, and the divisor */
      } else if (port == kCom1) {
        for (unsigned k = 0; k < run->io.count; k++) {
          const char c = (char)data[k * run->io.size];
          if (c != '\n' && c != '\r' && used < sizeof line - 1) line[used++] = c;
          if (c != '\n') continue;
          line[used] = 0;
          printf("NESTED| %s\n", line);
          fflush(stdout);
          used = 0;
          if (strstr(line, argv[5])) return 0;
        }
      }
      continue;
    }
    if (run->exit_reason == KVM_EXIT_MMIO || run->exit_reason == KVM_EXIT_INTR) continue;
    printf("NESTED-EXIT reason=%u\n", run->exit_reason);
    return 1;
  }
  printf("NESTED-TIMEOUT after %s s\n", argv[3]);
  return 1;
}
