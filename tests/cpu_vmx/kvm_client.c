/* A minimal /dev/kvm client: one VM, one vCPU in real mode, a few bytes of guest code
 * that write a byte to a port and halt. Each exit is printed as one KVM-EXIT line, so the
 * test can tell what the nested guest did from what the hypervisor saw. */
#include <errno.h>
#include <fcntl.h>
#include <linux/kvm.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

enum { kGuestBase = 0x1000, kGuestSize = 0x1000 };

static int fail(const char *what) {
  printf("KVM-FAIL %s: %s\n", what, strerror(errno));
  return 1;
}

int main(void) {
  /* mov al, 0x5a; out 0xe9, al; mov dx, 0x3f8; mov al, 0x21; out dx, al; hlt */
  static const uint8_t code[] = {0xb0, 0x5a, 0xe6, 0xe9, 0xba, 0xf8, 0x03, 0xb0, 0x21, 0xee, 0xf4};
  setvbuf(stdout, NULL, _IONBF, 0);
  int kvm = open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (kvm < 0) return fail("open /dev/kvm");
  printf("KVM-API %d\n", ioctl(kvm, KVM_GET_API_VERSION, 0));
  int vm = ioctl(kvm, KVM_CREATE_VM, 0UL);
  if (vm < 0) return fail("KVM_CREATE_VM");
  uint8_t *mem = mmap(NULL, kGuestSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return fail("mmap");
  memcpy(mem, code, sizeof code);
  struct kvm_userspace_memory_region region = {.slot = 0,
                                               .guest_phys_addr = kGuestBase,
                                               .memory_size = kGuestSize,
                                               .userspace_addr = (uint64_t)(uintptr_t)mem};
  if (ioctl(vm, KVM_SET_USER_MEMORY_REGION, &region) < 0) return fail("KVM_SET_USER_MEMORY_REGION");
  /* Three pages below the BIOS for the TSS KVM needs to run real mode as virtual-8086 mode
   * when the processor cannot run it unrestricted (EPT off). */
  if (ioctl(vm, KVM_SET_TSS_ADDR, 0xfffbd000UL) < 0) return fail("KVM_SET_TSS_ADDR");
  int vcpu = ioctl(vm, KVM_CREATE_VCPU, 0UL);
  if (vcpu < 0) return fail("KVM_CREATE_VCPU");
  int run_size = ioctl(kvm, KVM_GET_VCPU_MMAP_SIZE, 0);
  if (run_size <= 0) return fail("KVM_GET_VCPU_MMAP_SIZE");
  struct kvm_run *run = mmap(NULL, (size_t)run_size, PROT_READ | PROT_WRITE, MAP_SHARED, vcpu, 0);
  if (run == MAP_FAILED) return fail("mmap kvm_run");

  struct kvm_sregs sregs;
  if (ioctl(vcpu, KVM_GET_SREGS, &sregs) < 0) return fail("KVM_GET_SREGS");
  sregs.cs.base = 0;
  sregs.cs.selector = 0;
  if (ioctl(vcpu, KVM_SET_SREGS, &sregs) < 0) return fail("KVM_SET_SREGS");
  struct kvm_regs regs = {.rip = kGuestBase, .rflags = 0x2};
  if (ioctl(vcpu, KVM_SET_REGS, &regs) < 0) return fail("KVM_SET_REGS");

  for (int i = 0; i < 16; i++) {
    if (ioctl(vcpu, KVM_RUN, 0) < 0) return fail("KVM_RUN");
    switch (run->exit_reason) {
      case KVM_EXIT_IO: {
        const uint8_t *data = (const uint8_t *)run + run->io.data_offset;
        printf("KVM-EXIT-IO dir=%s port=0x%x size=%u count=%u value=0x%02x\n",
               run->io.direction == KVM_EXIT_IO_OUT ? "out" : "in", run->io.port, run->io.size, run->io.count,
               data[0]);
        break;
      }
      case KVM_EXIT_HLT:
        if (ioctl(vcpu, KVM_GET_REGS, &regs) < 0) return fail("KVM_GET_REGS");
        printf("KVM-EXIT-HLT rip=0x%llx\n", (unsigned long long)regs.rip);
        return 0;
      case KVM_EXIT_FAIL_ENTRY:
        printf("KVM-EXIT-FAIL-ENTRY reason=0x%llx\n",
               (unsigned long long)run->fail_entry.hardware_entry_failure_reason);
        return 1;
      case KVM_EXIT_INTERNAL_ERROR:
        printf("KVM-EXIT-INTERNAL-ERROR suberror=%u\n", run->internal.suberror);
        return 1;
      default: printf("KVM-EXIT-OTHER reason=%u\n", run->exit_reason); return 1;
    }
  }
  printf("KVM-FAIL no halt after 16 exits\n");
  return 1;
}
