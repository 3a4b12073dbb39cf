// The CPU model interface: the base class, the factory by "cpu.model" and the CPU's
// one-time set-up from its model.
#include "cpu/cpuid_model.h"

#include "cpu/cpu.h"
#include "cpu/msr.h"
#include "cpu/cpu_models/predefined_model.h"
#include "cpu/cpuid_generic.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/siminterface.h"

namespace {

// A missing, zero or negative count becomes 1, so the thread and core product in leaf 1 can't be
// zero through such a setting.
u32 read_count(const char* path) {
  s64 v = kv_param_num(path, 1);
  return v < 1 ? 1 : u32(v);
}

}  // namespace

kv_cpuid_model_c::kv_cpuid_model_c(kv_processor_c* cpu) : owner_cpu(cpu) {
  threads_per_core = read_count(KV_PARAM_CPU_N_THREADS);
  cores_per_processor = read_count(KV_PARAM_CPU_N_CORES);
  processors = read_count(KV_PARAM_CPU_N_PROCESSORS);
}

kv_cpuid_model_c::~kv_cpuid_model_c() = default;

namespace {
// The number of bits that hold 0 .. n-1.
u32 id_width(u32 n) {
  u32 w = 0;
  // Counts the bits of n - 1: n = 4 gives 2, n = 5 gives 3, and n = 0 or 1 gives 0.
  for (u32 v = n ? n - 1 : 0; v; v >>= 1) w++;
  return w;
}
}  // namespace

void kv_cpuid_topology_leaf(const kv_cpuid_model_c* m, u32 s, cpuid_leaf_t* leaf) {
  const u32 t = m->threads_per_core, c = m->cores_per_processor, p = m->processors;
  *leaf = {0, 0, s, m->owner_cpu->cpu_id};
  auto level = [&](u32 n, u32 ecx) {
    leaf->eax = id_width(n);
    leaf->ebx = n;
    if (ecx) leaf->ecx = ecx;
  };
  // A level with a count of 1 is skipped and the next wider one takes its place: with 1 thread and
  // 4 cores, subleaf 0 gives EAX = 2, EBX = 4, ECX = 0x200. Where no level applies, EAX and EBX
  // stay zero.
  if (s == 0) {
    if (t >= 2)
      level(t, 0x100);
    else if (c >= 2)
      level(c, 0x200);
    else if (p < 2)
      leaf->eax = leaf->ebx = 1;
    else
      level(p, 0);
  } else if (s == 1) {
    if (t >= 2 && c >= 2)
      level(c, 0x201);
    else if ((t >= 2 || c >= 2) && p >= 2)
      level(p, 0);
  } else if (s == 2) {
    if (t >= 2 && p >= 2) level(p, 0);
  }
}

int kv_cpuid_model_c::msr_read_hook(u32, u64*) const { return -1; }
int kv_cpuid_model_c::msr_write_hook(u32, u64) { return -1; }

kv_cpuid_model_c* kv_create_cpu_model(kv_processor_c* cpu) {
  u64 index = kv_param_enum(KV_PARAM_CPU_MODEL, 0);
  // Choice 0 is the configurable model, the predefined ones follow in choice order.
  if (index == 0) return new kv_generic_model_c(cpu);
  // Predefined choices count from 1, so an index equal to the count is still the last valid one.
  if (index > kv_predefined_model_count()) return nullptr;
  return kv_create_predefined_model(unsigned(index - 1), cpu);
}

bool kv_attach_cpu_model(kv_processor_c* cpu) {
  kv_cpuid_model_c* model = kv_create_cpu_model(cpu);
  if (!model) return false;
  kv_attach_cpu_model(cpu, model);
  return true;
}

void kv_attach_cpu_model(kv_processor_c* cpu, kv_cpuid_model_c* model) {
  // The old model is destroyed first, so the new one must be a different object; on the first call
  // the pointer must be null.
  delete cpu->cpuid_model;
  cpu->cpuid_model = model;
  cpu->isa_extension_mask = model->isa_extension_mask();
  cpu->cpu_extension_mask = model->cpu_extension_mask();
  const kv_pmu_desc_t pmu = model->performance_counters();
  // General counters take bits from 0 and fixed ones from 32: with 4 general and 3 fixed the mask
  // is 0x70000000F.
  cpu->msr.pmu = pmu;
  // IA32_PERF_GLOBAL_CTRL, from version 2: an enable bit per counter.
  cpu->msr.perf_global_ctrl_bits =
      pmu.kind == KV_PMU_INTEL && pmu.version >= 2
          ? ((u64(1) << pmu.general) - 1) | (((u64(1) << pmu.fixed) - 1) << 32)
          : 0;
#if KV_SUPPORT_VMX
  cpu->vmx_extension_mask = model->vmx_extension_mask();
  cpu->build_vmcs_field_offsets();
#endif
  // Comes last because the tables are filtered by the masks stored above.
  cpu->init_FetchDecodeTables();
}
