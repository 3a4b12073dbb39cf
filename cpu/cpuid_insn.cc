// CPUID: the CPU model answers the leaf the guest asks for in EAX, subleaf in ECX.
#include "cpu/cpu.h"
#include "cpu/cpuid_model.h"

KV_HANDLER(CPUID) {
  cpuid_leaf_t leaf = {0, 0, 0, 0};
  if (cpu->cpuid_model) cpu->cpuid_model->query_leaf(cpu->get_reg32(0), cpu->get_reg32(1), &leaf);
  cpu->set_reg32(0, leaf.eax);
  cpu->set_reg32(3, leaf.ebx);
  cpu->set_reg32(1, leaf.ecx);
  cpu->set_reg32(2, leaf.edx);
  return KV_NEXT_INSTR(i);
}
