// The configurable CPU model ("cpu.model" = "kv_generic"): every feature it reports comes
// from the "cpuid" options, checked against each other when the masks are built.
#pragma once

#include "cpu/cpuid_model.h"

// The "cpuid" options (and the CPUID-related "cpu" option) as the model reads them.
struct kv_generic_model_options_t {
  char vendor_string[13] = "GenuineIntel";
  char brand_string[49] = "              Intel(R) Pentium(R) 4 CPU        ";
  u32 stepping = 3, model = 3, family = 6;
  bool mmx = true;
  u32 apic = 1;  // 0 legacy, 1 xapic, 2 xapic_ext, 3 x2apic
  u32 sse = 2;   // 0 none ... 6 sse4_2
  bool sse4a = false, misaligned_sse = false, sep = true, movbe = false, adx = false;
  bool aes = false, xsave = false, xsaveopt = false;
  u32 avx = 0;
  bool avx_f16c = false, avx_fma = false;
  u32 bmi = 0;
  bool xop = false, fma4 = false, tbm = false;
  bool x86_64 = true, one_g_pages = false, pcid = false, fsgsbase = false;
  bool smep = false, smap = false, mwait = true;
  u32 vmx = 1;
  bool cpuid_limit_winnt = false;
};

// The options of the process: read from the parameter tree on first use and kept, so
// every CPU (and every later model) sees the values of that first read.
const kv_generic_model_options_t& kv_generic_model_options();

class kv_generic_model_c : public kv_cpuid_model_c {
 public:
  explicit kv_generic_model_c(kv_processor_c* cpu);
  kv_generic_model_c(kv_processor_c* cpu, const kv_generic_model_options_t& options);

  const char* model_name() const override { return "kelvo"; }
  u64 isa_extension_mask() const override { return isa_extensions_bitmask; }
  u32 cpu_extension_mask() const override { return cpu_extensions_bitmask; }
#if KV_SUPPORT_VMX
  u32 vmx_extension_mask() const override { return vmx_extensions_bitmask; }
#endif
  void query_leaf(u32 function, u32 subfunction, cpuid_leaf_t* leaf) const override;
  void log_all_leaves() const override;

  u64 isa_extensions_bitmask = 0;
  u32 cpu_extensions_bitmask = 0;
#if KV_SUPPORT_VMX
  u32 vmx_extensions_bitmask = 0;
#endif
  u32 highest_basic_leaf = 0;
  u32 highest_ext_leaf = 0;

 private:
  void build_isa_mask();
  void build_feature_mask();
#if KV_SUPPORT_VMX
  void build_vmx_mask();
#endif
  bool has_isa(unsigned b) const { return (isa_extensions_bitmask >> b) & 1; }
  bool has_feat(unsigned b) const { return (cpu_extensions_bitmask >> b) & 1; }
  void leaf1(cpuid_leaf_t* leaf) const;
  void extended_leaf1(cpuid_leaf_t* leaf) const;
  u32 leaf7_ebx() const;
  void xsave_leaf(u32 subfunction, cpuid_leaf_t* leaf) const;

  kv_generic_model_options_t opt;
};
