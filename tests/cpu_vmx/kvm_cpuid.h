/* A step the /dev/kvm programs share: the vCPU gets the CPUID KVM offers, whole, so
 * that it may enter long mode and a kernel finds what it looks for. Returns the ioctl
 * that failed, or NULL. */
#ifndef KV_KVM_CPUID_H
#define KV_KVM_CPUID_H
#include <linux/kvm.h>
#include <stddef.h>
#include <sys/ioctl.h>

static const char *give_supported_cpuid(int kvm, int vcpu) {
  static struct {
    struct kvm_cpuid2 head;
    struct kvm_cpuid_entry2 entries[128];
  } cpuid;
  cpuid.head.nent = 128;
  if (ioctl(kvm, KVM_GET_SUPPORTED_CPUID, &cpuid) < 0) return "KVM_GET_SUPPORTED_CPUID";
  if (ioctl(vcpu, KVM_SET_CPUID2, &cpuid) < 0) return "KVM_SET_CPUID2";
  return NULL;
}

#endif
