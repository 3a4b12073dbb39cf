/* A minimal /dev/kvm client: for each case a VM of its own with 128 KB of memory and one
 * vCPU, a few bytes of guest code, and KVM_RUN until the guest halts. Each exit is printed
 * as one KVM-EXIT line, so the test can tell what the nested guest did from what the
 * hypervisor saw. The cases:
 *   real  real mode: OUT to 0xE9, OUT through DX to 0x3F8, an IN whose byte the client
 *         answers and the guest sends back out, HLT
 *   mmio  real mode: a store and a load outside the VM's memory (KVM_EXIT_MMIO), the
 *         loaded byte sent out, HLT
 *   irq   real mode: STI, HLT; the client injects vector 0x20 (KVM_INTERRUPT), whose
 *         handler OUTs a byte and returns to a second HLT
 *   spin  real mode: a million turns of a loop, long enough for the hypervisor's own
 *         timer to interrupt the guest a few times, then HLT with the count in EBX
 *   long  64-bit mode with four-level paging: a 64-bit value through memory, OUT, HLT
 *   apic  32-bit protected mode with KVM's in-kernel local APIC: the guest arms its APIC
 *         timer and halts (in the kernel: no exit); the timer's handler ends the
 *         interrupt, OUTs a byte and then OUTs to port 0xF4, which ends the case */
#include <errno.h>
#include <fcntl.h>
#include <linux/kvm.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "kvm_cpuid.h"

enum { kMemSize = 0x20000, kCode = 0x1000, kHandler = 0x1100, kStack = 0x8000 };

static int kvm, vm, vcpu;
static struct kvm_run *run;
static size_t run_size;
static uint8_t *mem;

static int fail(const char *what) {
  printf("KVM-FAIL %s: %s\n", what, strerror(errno));
  return 1;
}

static int make_vm(int irqchip) {
  vm = ioctl(kvm, KVM_CREATE_VM, 0UL);
  if (vm < 0) return fail("KVM_CREATE_VM");
  if (irqchip && ioctl(vm, KVM_CREATE_IRQCHIP, 0) < 0) return fail("KVM_CREATE_IRQCHIP");
  mem = mmap(NULL, kMemSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return fail("mmap");
  struct kvm_userspace_memory_region region = {
      .slot = 0, .guest_phys_addr = 0, .memory_size = kMemSize, .userspace_addr = (uint64_t)(uintptr_t)mem};
  if (ioctl(vm, KVM_SET_USER_MEMORY_REGION, &region) < 0) return fail("KVM_SET_USER_MEMORY_REGION");
  /* Three pages below the BIOS for the TSS KVM needs to run real mode as virtual-8086 mode
   * when the processor cannot run it unrestricted (EPT off). */
  if (ioctl(vm, KVM_SET_TSS_ADDR, 0xfffbd000UL) < 0) return fail("KVM_SET_TSS_ADDR");
  vcpu = ioctl(vm, KVM_CREATE_VCPU, 0UL);
  if (vcpu < 0) return fail("KVM_CREATE_VCPU");
  const char *failed = give_supported_cpuid(kvm, vcpu);
  if (failed) return fail(failed);
  int size = ioctl(kvm, KVM_GET_VCPU_MMAP_SIZE, 0);
  if (size <= 0) return fail("KVM_GET_VCPU_MMAP_SIZE");
  run_size = (size_t)size;
  run = mmap(NULL, run_size, PROT_READ | PROT_WRITE, MAP_SHARED, vcpu, 0);
  if (run == MAP_FAILED) return fail("mmap kvm_run");
  return 0;
}

/* The vCPU's mapping holds the VM too: without its unmapping the VM would outlive the case. */
static void drop_vm(void) {
  munmap(run, run_size);
  munmap(mem, kMemSize);
  close(vcpu);
  close(vm);
}

static uint64_t value_of(const uint8_t *data, unsigned size) {
  uint64_t v = 0;
  for (unsigned i = size; i-- > 0;) v = v << 8 | data[i];
  return v;
}

/* Runs the vCPU to its last HLT; `inject` > 0: the first HLT is answered with that vector. */
static int run_guest(int inject) {
  struct kvm_regs regs;
  for (int i = 0; i < 32; i++) {
    if (ioctl(vcpu, KVM_RUN, 0) < 0) return fail("KVM_RUN");
    switch (run->exit_reason) {
      case KVM_EXIT_IO: {
        uint8_t *data = (uint8_t *)run + run->io.data_offset;
        const int in = run->io.direction == KVM_EXIT_IO_IN;
        if (in) memset(data, 0x77, run->io.size);
        printf("KVM-EXIT-IO dir=%s port=0x%x size=%u count=%u value=0x%llx\n", in ? "in" : "out",
               run->io.port, run->io.size, run->io.count, (unsigned long long)value_of(data, run->io.size));
        if (run->io.port == 0xf4) return 0; /* the end of a guest whose HLT stays in the kernel */
        break;
      }
      case KVM_EXIT_MMIO:
        if (!run->mmio.is_write) memset(run->mmio.data, 0x42, sizeof run->mmio.data);
        printf("KVM-EXIT-MMIO %s addr=0x%llx len=%u value=0x%llx\n", run->mmio.is_write ? "write" : "read",
               (unsigned long long)run->mmio.phys_addr, run->mmio.len,
               (unsigned long long)value_of(run->mmio.data, run->mmio.len));
        break;
      case KVM_EXIT_HLT:
        if (ioctl(vcpu, KVM_GET_REGS, &regs) < 0) return fail("KVM_GET_REGS");
        printf("KVM-EXIT-HLT rip=0x%llx rbx=0x%llx\n", (unsigned long long)regs.rip,
               (unsigned long long)regs.rbx);
        if (inject <= 0) return 0;
        struct kvm_interrupt irq = {.irq = (unsigned)inject};
        if (ioctl(vcpu, KVM_INTERRUPT, &irq) < 0) return fail("KVM_INTERRUPT");
        printf("KVM-INJECT vector=0x%x\n", inject);
        inject = 0;
        break;
      case KVM_EXIT_FAIL_ENTRY:
        printf("KVM-EXIT-FAIL-ENTRY reason=0x%llx\n",
               (unsigned long long)run->fail_entry.hardware_entry_failure_reason);
        return 1;
      case KVM_EXIT_INTERNAL_ERROR:
        ioctl(vcpu, KVM_GET_REGS, &regs);
        printf("KVM-EXIT-INTERNAL-ERROR suberror=%u rip=0x%llx\n", run->internal.suberror,
               (unsigned long long)regs.rip);
        return 1;
      default: printf("KVM-EXIT-OTHER reason=%u\n", run->exit_reason); return 1;
    }
  }
  printf("KVM-FAIL no halt after 32 exits\n");
  return 1;
}

static const uint8_t real_code[] = {
    0xb0, 0x5a,       /* mov al, 0x5a */
    0xe6, 0xe9,       /* out 0xe9, al */
    0xba, 0xf8, 0x03, /* mov dx, 0x3f8 */
    0xb0, 0x21,       /* mov al, 0x21 */
    0xee,             /* out dx, al */
    0xe4, 0x61,       /* in al, 0x61 */
    0xe6, 0xe9,       /* out 0xe9, al */
    0xf4,             /* hlt */
};
static const uint8_t mmio_code[] = {
    0xb9, 0x00, 0x30,       /* mov cx, 0x3000: ES at 0x30000, past the memory */
    0x8e, 0xc1,             /* mov es, cx */
    0xb0, 0x5a,             /* mov al, 0x5a */
    0x26, 0xa2, 0x10, 0x00, /* mov [es:0x10], al */
    0x26, 0xa0, 0x20, 0x00, /* mov al, [es:0x20] */
    0xe6, 0xe9,             /* out 0xe9, al */
    0xf4,                   /* hlt */
};
static const uint8_t irq_code[] = {
    0xfb,       /* sti */
    0xf4,       /* hlt */
    0xb0, 0x33, /* mov al, 0x33 */
    0xe6, 0xe9, /* out 0xe9, al */
    0xf4,       /* hlt */
};
static const uint8_t irq_handler[] = {
    0xb0, 0x99, /* mov al, 0x99 */
    0xe6, 0xe9, /* out 0xe9, al */
    0xcf,       /* iret */
};
static const uint8_t spin_code[] = {
    0x66, 0xb9, 0x40, 0x42, 0x0f, 0x00, /* mov ecx, 1000000 */
    0x66, 0x31, 0xdb,                   /* xor ebx, ebx */
    0x66, 0x43,                         /* inc ebx */
    0x67, 0xe2, 0xfb,                   /* loop (ecx) back to the inc */
    0xf4,                               /* hlt */
};
static const uint8_t long_code[] = {
    0x48, 0xb8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, /* mov rax, 0x1122334455667788 */
    0x48, 0x89, 0x04, 0x25, 0x00, 0x50, 0x00, 0x00,             /* mov [0x5000], rax */
    0x48, 0x8b, 0x1c, 0x25, 0x00, 0x50, 0x00, 0x00,             /* mov rbx, [0x5000] */
    0xe7, 0xe9,                                                 /* out 0xe9, eax */
    0xf4,                                                       /* hlt */
};

static const uint8_t apic_code[] = {
    0xc7, 0x05, 0xf0, 0x00, 0xe0, 0xfe, 0xff, 0x01, 0x00, 0x00, /* mov dword [0xfee000f0], 0x1ff: enabled */
    0xc7, 0x05, 0xe0, 0x03, 0xe0, 0xfe, 0x0b, 0x00, 0x00, 0x00, /* mov dword [0xfee003e0], 0xb: divide by 1 */
    0xc7, 0x05, 0x20, 0x03, 0xe0, 0xfe, 0x40, 0x00, 0x00, 0x00, /* mov dword [0xfee00320], 0x40: one-shot */
    0xc7, 0x05, 0x80, 0x03, 0xe0, 0xfe, 0x00, 0x00, 0x01, 0x00, /* mov dword [0xfee00380], 0x10000 */
    0xfb,                                                       /* sti */
    0xf4,                                                       /* hlt */
    0xb0, 0x33,                                                 /* mov al, 0x33: only without the interrupt */
    0xe6, 0xe9,                                                 /* out 0xe9, al */
    0xe6, 0xf4,                                                 /* out 0xf4, al */
};
static const uint8_t apic_handler[] = {
    0xc7, 0x05, 0xb0, 0x00, 0xe0, 0xfe, 0x00, 0x00, 0x00, 0x00, /* mov dword [0xfee000b0], 0: EOI */
    0xb0, 0x44,                                                 /* mov al, 0x44 */
    0xe6, 0xe9,                                                 /* out 0xe9, al */
    0xe6, 0xf4,                                                 /* out 0xf4, al */
};

static void flat_segments(struct kvm_sregs *s, int code64) {
  struct kvm_segment code = {
      .base = 0, .limit = 0xffffffff, .selector = 8, .type = 11, .present = 1, .s = 1, .g = 1};
  struct kvm_segment data = code;
  data.selector = 0x10;
  data.type = 3;
  data.l = 0;
  data.db = 1;
  code.l = (uint8_t)code64;
  code.db = (uint8_t)!code64;
  s->cs = code;
  s->ds = s->es = s->fs = s->gs = s->ss = data;
}

static int run_case(const char *name) {
  if (make_vm(!strcmp(name, "apic"))) return 1;
  struct kvm_sregs sregs;
  if (ioctl(vcpu, KVM_GET_SREGS, &sregs) < 0) return fail("KVM_GET_SREGS");
  struct kvm_regs regs = {.rip = kCode, .rsp = kStack, .rflags = 0x2};
  int inject = 0;
  sregs.cs.base = 0;
  sregs.cs.selector = 0;
  if (!strcmp(name, "real")) {
    memcpy(mem + kCode, real_code, sizeof real_code);
  } else if (!strcmp(name, "mmio")) {
    memcpy(mem + kCode, mmio_code, sizeof mmio_code);
  } else if (!strcmp(name, "irq")) {
    memcpy(mem + kCode, irq_code, sizeof irq_code);
    memcpy(mem + kHandler, irq_handler, sizeof irq_handler);
    const uint16_t vector[2] = {kHandler, 0};
    memcpy(mem + 0x20 * 4, vector, sizeof vector);
    inject = 0x20;
  } else if (!strcmp(name, "spin")) {
    memcpy(mem + kCode, spin_code, sizeof spin_code);
  } else if (!strcmp(name, "long")) {
    memcpy(mem + kCode, long_code, sizeof long_code);
    const uint64_t pml4e = 0x11003, pdpte = 0x12003, pde = 0x83; /* the first 2 MB */
    memcpy(mem + 0x10000, &pml4e, 8);
    memcpy(mem + 0x11000, &pdpte, 8);
    memcpy(mem + 0x12000, &pde, 8);
    flat_segments(&sregs, 1);
    sregs.cr3 = 0x10000;
    sregs.cr4 = 0x20;       /* PAE */
    sregs.efer = 0x500;     /* LME, LMA */
    sregs.cr0 = 0x80000011; /* PG, ET, PE */
  } else if (!strcmp(name, "apic")) {
    memcpy(mem + kCode, apic_code, sizeof apic_code);
    memcpy(mem + kHandler, apic_handler, sizeof apic_handler);
    const uint64_t gdt[3] = {0, 0x00cf9b000000ffffull, 0x00cf93000000ffffull};
    memcpy(mem + 0x2000, gdt, sizeof gdt);
    /* vector 0x40: a 32-bit interrupt gate to the handler through selector 8 */
    const uint64_t gate = kHandler | 8u << 16 | 0x8e00ull << 32;
    memcpy(mem + 0x3000 + 0x40 * 8, &gate, sizeof gate);
    flat_segments(&sregs, 0);
    sregs.gdt.base = 0x2000;
    sregs.gdt.limit = sizeof gdt - 1;
    sregs.idt.base = 0x3000;
    sregs.idt.limit = 0x7ff;
    sregs.cr0 = 0x11; /* ET, PE */
  } else {
    printf("KVM-FAIL no case %s\n", name);
    return 1;
  }
  if (ioctl(vcpu, KVM_SET_SREGS, &sregs) < 0) return fail("KVM_SET_SREGS");
  if (ioctl(vcpu, KVM_SET_REGS, &regs) < 0) return fail("KVM_SET_REGS");
  printf("KVM-CASE %s\n", name);
  int rc = run_guest(inject);
  drop_vm();
  return rc;
}

/* A guest that never comes back is a failure to see, not a hung boot. */
static void on_alarm(int sig) {
  static const char text[] = "KVM-FAIL the guest did not come back\n";
  (void)sig;
  (void)!write(1, text, sizeof text - 1);
  _exit(1);
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  signal(SIGALRM, on_alarm);
  kvm = open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (kvm < 0) return fail("open /dev/kvm");
  printf("KVM-API %d\n", ioctl(kvm, KVM_GET_API_VERSION, 0));
  int rc = 0;
  for (int i = 1; i < argc; i++) {
    alarm(30);
    rc |= run_case(argv[i]);
  }
  return rc;
}
