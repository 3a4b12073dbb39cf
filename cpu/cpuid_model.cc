// The CPU model interface: the base class, the factory by "cpu.model" and the CPU's
// one-time set-up from its model.
#include "cpu/cpuid_model.h"

#include "cpu/cpu.h"
#include "cpu/cpuid_generic.h"
#include "framework/param.h"
#include "framework/siminterface.h"

namespace {

u32 read_count(const char* path) {
  kv_number_param_c* p = kv_siminterface ? kv_siminterface->get_param_num(path) : nullptr;
  s64 v = p ? p->get_value64() : 1;
  return v < 1 ? 1 : u32(v);
}

kv_cpuid_model_c* create_generic(kv_processor_c* cpu) { return new kv_generic_model_c(cpu); }

// The factories in "cpu.model" choice order. The predefined models join this table as
// they land; until then their choices have no factory.
kv_cpuid_model_c* (*const model_factories[])(kv_processor_c*) = {create_generic};

}  // namespace

kv_cpuid_model_c::kv_cpuid_model_c(kv_processor_c* cpu) : owner_cpu(cpu) {
  threads_per_core = read_count("cpu.n_threads");
  cores_per_processor = read_count("cpu.n_cores");
  processors = read_count("cpu.n_processors");
}

kv_cpuid_model_c::~kv_cpuid_model_c() = default;

int kv_cpuid_model_c::msr_read_hook(u32, u64*) const { return -1; }
int kv_cpuid_model_c::msr_write_hook(u32, u64) { return -1; }

kv_cpuid_model_c* kv_create_cpu_model(kv_processor_c* cpu) {
  kv_enum_param_c* p = kv_siminterface ? kv_siminterface->get_param_enum("cpu.model") : nullptr;
  u64 index = p ? u64(p->get_value64() - p->get_min()) : 0;
  if (index >= sizeof model_factories / sizeof model_factories[0]) return nullptr;
  return model_factories[index](cpu);
}

bool kv_attach_cpu_model(kv_processor_c* cpu) {
  kv_cpuid_model_c* model = kv_create_cpu_model(cpu);
  if (!model) return false;
  kv_attach_cpu_model(cpu, model);
  return true;
}

void kv_attach_cpu_model(kv_processor_c* cpu, kv_cpuid_model_c* model) {
  delete cpu->cpuid_model;
  cpu->cpuid_model = model;
  cpu->isa_extension_mask = model->isa_extension_mask();
  cpu->cpu_extension_mask = model->cpu_extension_mask();
#if KV_SUPPORT_VMX
  cpu->vmx_extension_mask = model->vmx_extension_mask();
#endif
  cpu->init_FetchDecodeTables();
}
