// The CPU model: what kind of processor the guest sees. Every processor owns one model
// object, which fixes at construction the three feature masks the core copies and gates
// everything on (instruction-set extensions, architectural features, VMX capabilities),
// answers every CPUID leaf, and may answer model-specific registers of its own.
#pragma once

#include "cpu/ia_opcodes.h"
#include "cpu/msr.h"
#include "framework/build_options.h"
#include "framework/types.h"

class kv_processor_c;

// The answer to one CPUID query.
struct cpuid_leaf_t {
  u32 eax, ebx, ecx, edx;
};

// Bits of the CPU feature mask (cpu_extension_mask). The two the decoder and the paging
// unit consult, KV_FEAT_1G_PAGES (13) and KV_FEAT_CR8_VIA_LOCK (17), are declared with
// the processor in cpu/cpu.h.
enum : u32 {
  KV_FEAT_DE = 0,
  KV_FEAT_VME = 1,
  KV_FEAT_PSE = 2,
  KV_FEAT_PAE = 3,
  KV_FEAT_PGE = 4,
  KV_FEAT_PSE36 = 5,
  KV_FEAT_MTRR = 6,
  KV_FEAT_PAT = 7,
  KV_FEAT_XAPIC = 8,
  KV_FEAT_X2APIC = 9,
  KV_FEAT_XAPIC_EXT = 10,
  KV_FEAT_NX = 11,
  KV_FEAT_LONG_MODE = 12,
  KV_FEAT_PCID = 14,
  KV_FEAT_SMEP = 15,
  KV_FEAT_FFXSR = 16,
  KV_FEAT_TSC_DEADLINE = 18,
  KV_FEAT_MISALIGNED_SSE = 19
};

// The VMX unit exists in kelvodbg only: in kelvo no model offers VMX, in CPUID or
// through CR4.VMXE, whatever its description says.
inline constexpr bool kv_vmx_unit_built = KV_SUPPORT_VMX != 0;

// One bit of each mask vocabulary, as a mask.
constexpr u64 kv_isa_bit(unsigned b) { return u64(1) << b; }
constexpr u32 kv_feat_bit(unsigned b) { return u32(1) << b; }

class kv_cpuid_model_c {
 public:
  explicit kv_cpuid_model_c(kv_processor_c* cpu);
  virtual ~kv_cpuid_model_c();
  kv_cpuid_model_c(const kv_cpuid_model_c&) = delete;
  kv_cpuid_model_c& operator=(const kv_cpuid_model_c&) = delete;

  virtual const char* model_name() const { return nullptr; }
  virtual u64 isa_extension_mask() const = 0;
  virtual u32 cpu_extension_mask() const = 0;
#if KV_SUPPORT_VMX
  virtual u32 vmx_extension_mask() const { return 0; }
#endif
  virtual void query_leaf(u32 function, u32 subfunction, cpuid_leaf_t* leaf) const = 0;
  virtual void log_all_leaves() const = 0;
  // Model-specific registers the model answers itself: negative leaves the access to the
  // CPU's own fallbacks, zero refuses it (#GP), positive handles it.
  virtual int msr_read_hook(u32 index, u64* value) const;
  virtual int msr_write_hook(u32 index, u64 value);
  // The performance counters the model's CPUID promises (none unless it says so).
  virtual kv_pmu_desc_t performance_counters() const { return {}; }

  kv_processor_c* owner_cpu;
  u32 processors;
  u32 cores_per_processor;
  u32 threads_per_core;
};

// Leaf 0xB, the processor topology, from the model's thread, core and processor counts:
// shared by every model that reports it.
void kv_cpuid_topology_leaf(const kv_cpuid_model_c* model, u32 subfunction, cpuid_leaf_t* leaf);

// Creates the model that "cpu.model" selects for `cpu`; null for a choice this build has
// no model for (the caller reports it).
kv_cpuid_model_c* kv_create_cpu_model(kv_processor_c* cpu);

// The CPU's set-up from its model, done once after the CPU is constructed: the model that
// "cpu.model" selects is created, its masks are copied into the CPU and the handler table
// is filtered by them. False when "cpu.model" names no model of this build.
bool kv_attach_cpu_model(kv_processor_c* cpu);
// The same with a model already made for the CPU (the CPU takes ownership).
void kv_attach_cpu_model(kv_processor_c* cpu, kv_cpuid_model_c* model);
