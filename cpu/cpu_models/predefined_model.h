// The predefined CPU models: real processors whose instruction set, features and every
// CPUID answer are fixed in code. One engine answers for all of them from a constant
// description per processor; each processor is a class of its own (named after its
// "cpu.model" choice) only so that the factory table and a reader can name it.
#pragma once

#include "cpu/cpuid_model.h"

// A CPUID leaf of a model's table. Leaves that look at the subfunction (4, 7, 0xB, 0xD
// and 0x8000001D) are listed once per subfunction; every other one with KV_ANY_SUB.
struct kv_model_leaf_t {
  u32 function, subfunction;
  cpuid_leaf_t value;
};
constexpr u32 KV_ANY_SUB = 0xFFFFFFFFu;

// What a function above the model's highest leaves answers.
enum kv_model_fallback : u8 {
  KV_FALLBACK_ZERO,
  KV_FALLBACK_LEAF2,
  KV_FALLBACK_LEAFA,
  KV_FALLBACK_LEAFB,  // with the subfunction
  KV_FALLBACK_LEAFD   // with the subfunction
};

// How leaf 1 EBX is built.
enum kv_model_leaf1_ebx : u8 {
  KV_EBX_ZERO,          // nothing reported
  KV_EBX_APIC_ID,       // CLFLUSH size and the initial APIC id
  KV_EBX_APIC_ID_COUNT  // those and the logical processor count
};

// The parts of the answers taken from the CPU at the moment of the query, and the
// models' odd corners.
enum : u32 {
  KV_MODEL_OSXSAVE = 1u << 0,          // leaf 1 ECX bit 27 follows CR4.OSXSAVE
  KV_MODEL_SYSCALL_IN_64 = 1u << 1,    // 0x80000001 EDX bit 11 only in 64-bit mode
  KV_MODEL_AMD_APIC_BIT = 1u << 2,     // 0x80000001 EDX bit 9 follows the APIC too
  KV_MODEL_XSAVE_LEAF = 1u << 3,       // leaf 0xD subfunction 0 from XCR0
  KV_MODEL_TOPOLOGY = 1u << 4,         // leaf 0xB from the CPU counts
  KV_MODEL_CORES_80000008 = 1u << 5,   // 0x80000008 ECX = cores per processor - 1
  KV_MODEL_CORES_8000001E = 1u << 6,   // 0x8000001E EBX = (cores per processor - 1) << 8
  KV_MODEL_HAMMER_TIME = 1u << 7,      // function 0x8FFFFFFF answers a message
  KV_MODEL_PERFMON_WARNING = 1u << 8,  // leaf 0xA warns that it is not implemented
  KV_MODEL_IBS_WARNING = 1u << 9,      // leaf 0x8000001B likewise
  KV_MODEL_WINNT_LEAF2 = 1u << 10,     // "cpu.cpuid_limit_winnt": highest basic leaf 2
  KV_MODEL_WINNT_LEAF1 = 1u << 11      // "cpu.cpuid_limit_winnt": highest basic leaf 1
};

struct kv_model_desc_t {
  const char* name;    // the "cpu.model" choice text
  const char* vendor;  // twelve characters
  u32 signature;       // leaf 1 EAX
  u32 highest_basic;
  u32 highest_ext;  // 0: no extended leaves
  u64 isa_mask;
  u32 feature_mask;
  u32 vmx_mask;
  u32 leaf1_ecx, leaf1_edx;  // as with the APIC enabled and CR4.OSXSAVE clear
  kv_model_leaf1_ebx leaf1_ebx;
  kv_model_fallback fallback;
  u32 quirks;
  const char* brand;              // leaves 0x80000002-0x80000004, or null
  const kv_model_leaf_t* leaves;  // every other leaf that is not all zero
  unsigned leaf_count;
  const char* const* warnings;  // info messages at construction, null-terminated
};

class kv_predefined_model_c : public kv_cpuid_model_c {
 public:
  kv_predefined_model_c(kv_processor_c* cpu, const kv_model_desc_t& desc);

  const char* model_name() const override { return desc.name; }
  u64 isa_extension_mask() const override {
    return kv_vmx_unit_built ? desc.isa_mask : desc.isa_mask & ~kv_isa_bit(KV_ISA_VMX);
  }
  u32 cpu_extension_mask() const override { return desc.feature_mask; }
#if KV_SUPPORT_VMX
  u32 vmx_extension_mask() const override { return kv_vmx_unit_built ? desc.vmx_mask : 0; }
#endif
  void query_leaf(u32 function, u32 subfunction, cpuid_leaf_t* leaf) const override;
  void log_all_leaves() const override;
  int msr_read_hook(u32 index, u64* value) const override;
  int msr_write_hook(u32 index, u64 value) override;
  kv_pmu_desc_t performance_counters() const override;

  const kv_model_desc_t& desc;

 private:
  bool knows(u32 function) const;
  void answer(u32 function, u32 subfunction, cpuid_leaf_t* leaf) const;
  void leaf1(cpuid_leaf_t* leaf) const;
  void xsave_leaf0(cpuid_leaf_t* leaf) const;
  bool from_table(u32 function, u32 subfunction, cpuid_leaf_t* leaf) const;
};

// The predefined models of this build, in "cpu.model" choice order from choice 1.
unsigned kv_predefined_model_count();
// Creates model `index` (0 for choice 1) for the CPU and logs its construction warnings.
kv_cpuid_model_c* kv_create_predefined_model(unsigned index, kv_processor_c* cpu);
