// CPUID: the CPU model answers the leaf the guest asks for in EAX, subleaf in ECX.
#include "cpu/cpu.h"
#include "cpu/cpuid_model.h"

KV_HANDLER(CPUID) {
#if KV_SUPPORT_VMX
  // A VMX guest's CPUID always goes to its hypervisor.
  if (cpu->in_vmx_guest) cpu->perform_vmexit(KV_VMX_EXIT_CPUID, 0);
#endif
  cpuid_leaf_t leaf = {0, 0, 0, 0};
  if (cpu->cpuid_model) cpu->cpuid_model->query_leaf(cpu->get_reg32(KV_EAX), cpu->get_reg32(KV_ECX), &leaf);
  cpu->set_reg32(KV_EAX, leaf.eax);
  cpu->set_reg32(KV_EBX, leaf.ebx);
  cpu->set_reg32(KV_ECX, leaf.ecx);
  cpu->set_reg32(KV_EDX, leaf.edx);
  return KV_NEXT_INSTR(i);
}
