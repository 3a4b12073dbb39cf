// Model-specific registers: the architectural MSRs the CPU serves from its own state,
// the user-defined MSRs loaded from the "cpu.msrs" file, and the RDMSR/WRMSR paths that
// gate each MSR on the CPU model's features.
#pragma once

#include "framework/build_options.h"
#include "framework/types.h"

class kv_processor_c;
struct kv_decoded_insn_t;

// One user-defined MSR (index 0x000-0xFFF) of the "cpu.msrs" file.
enum : u32 { KV_USER_MSR_PLAIN = 0, KV_USER_MSR_CANONICAL = 1, KV_USER_MSR_PHYSICAL = 2 };
enum : u32 { KV_USER_MSR_COUNT = 0x1000 };
struct kv_user_msr_t {
  u32 index;
  u32 type;
  u64 val64;
  u64 reset;
  u64 reserved;  // bits a write may not change
  u64 ignored;   // bits a write leaves as they were
};

// The VMX capability data RDMSR reports in 0x481-0x491 (the allowed control settings),
// filled by the VMX unit; all zero without it.
struct kv_vmx_msr_caps_t {
  u32 pin, proc, proc2, exit, entry;
  u64 ept_vpid, vmfunc;
  u32 vmcs_enum;  // the highest field index, in bits 9:1
};

// The performance counters of a model, from what its CPUID promises. They count nothing:
// their MSRs hold what the guest writes, RDPMC reads them back, and none overflows.
enum kv_pmu_kind : u8 {
  KV_PMU_NONE,
  KV_PMU_INTEL,  // the P6's two counters (version 0) or the architectural ones of leaf 0xA
  KV_PMU_AMD     // the four of every K7 and later, or the six of the core-counter extension
};
struct kv_pmu_desc_t {
  u8 kind = KV_PMU_NONE;
  u8 version = 0;                     // Intel: leaf 0xA's version
  u8 general = 0, general_width = 0;  // general-purpose counters, and their width in bits
  u8 fixed = 0, fixed_width = 0;      // Intel version 2 and later: the fixed-function ones
  u8 northbridge = 0;                 // AMD: the northbridge counters of the extension
  bool event_select_high = false;     // AMD family 10h and later: event bits 32-35, 40-41
  bool aperf_mperf = false;           // IA32_MPERF and IA32_APERF (leaf 6 ECX bit 0)
  // The last-branch record stack that the processor's model number implies: its depth,
  // where its from and to addresses start, and whether LBR_SELECT filters it.
  u8 lbr_depth = 0;
  u32 lbr_from = 0, lbr_to = 0;
  bool lbr_select = false;
};

// The MSR state of one CPU (names as in the saved state).
struct kv_msr_state_t {
  kv_msr_state_t() = default;
  ~kv_msr_state_t();
  kv_msr_state_t(const kv_msr_state_t&) = delete;
  kv_msr_state_t& operator=(const kv_msr_state_t&) = delete;

  u64 apicbase = 0;
  u32 feature_control = 4;
  u32 sysenter_cs_msr = 0;
  u64 sysenter_esp_msr = 0, sysenter_eip_msr = 0;
  u64 mtrrphys[16] = {};  // base 0, mask 0, base 1, mask 1, ...
  u64 mtrrfix64k = 0;
  u64 mtrrfix16k[2] = {};
  u64 mtrrfix4k[8] = {};
  u64 pat = 0x0007040600070406ull;
  u16 mtrr_deftype = 0;
  u64 star = 0;
  u64 mcg_status = 0;
  u64 misc_enable = 0;
  // IA32_PERF_GLOBAL_CTRL, where the model reports architectural performance monitoring
  // of version 2 or later: the enable bits of its counters (0: no such MSR).
  u64 perf_global_ctrl = 0, perf_global_ctrl_bits = 0;
  // The counters and their controls, as far as the model has them.
  kv_pmu_desc_t pmu;
  u64 pmc[8] = {}, pmc_select[8] = {};
  u64 fixed_ctr[3] = {}, fixed_ctr_ctrl = 0;
  u64 nb_pmc[4] = {}, nb_select[4] = {};
  // What IA32_MPERF and IA32_APERF stand behind the time-stamp counter.
  u64 mperf_offset = 0, aperf_offset = 0;
  // IA32_DEBUGCTL and the last-branch records, which hold what the guest writes: no
  // branch is recorded.
  u64 debugctl = 0, lbr_select = 0;
  u64 lbr_from_ip[16] = {}, lbr_to_ip[16] = {};
  // The control MSRs a predefined model has of its own (the thermal controls, AMD's
  // system configuration), by the model's slot numbers.
  u64 model_msr[12] = {};
#if KV_SUPPORT_X86_64
  u64 lstar = 0, cstar = 0;
  u32 fmask = 0x00020200;
  u64 kernelgsbase = 0;
  u32 tsc_aux = 0;
  kv_vmx_msr_caps_t vmx_caps = {};
#endif
  bool ignore_bad_msrs = false;
  kv_user_msr_t* user[KV_USER_MSR_COUNT] = {};
};

enum : u32 {
  KV_MSR_TSC = 0x10,
  KV_MSR_APICBASE = 0x1B,
  KV_MSR_FEATURE_CONTROL = 0x3A,
  KV_MSR_MTRRCAP = 0xFE,
  KV_MSR_SYSENTER_CS = 0x174,
  KV_MSR_SYSENTER_ESP = 0x175,
  KV_MSR_SYSENTER_EIP = 0x176,
  KV_MSR_MCG_CAP = 0x179,
  KV_MSR_MCG_STATUS = 0x17A,
  KV_MSR_MISC_ENABLE = 0x1A0,
  KV_MSR_PERF_GLOBAL_CTRL = 0x38F,
  KV_MSR_MTRRPHYSBASE0 = 0x200,
  KV_MSR_MTRRFIX64K_00000 = 0x250,
  KV_MSR_MTRRFIX16K_80000 = 0x258,
  KV_MSR_MTRRFIX16K_A0000 = 0x259,
  KV_MSR_MTRRFIX4K_C0000 = 0x268,
  KV_MSR_PAT = 0x277,
  KV_MSR_MTRR_DEFTYPE = 0x2FF,
  KV_MSR_VMX_BASIC = 0x480,
  KV_MSR_VMX_VMFUNC = 0x491,
  KV_MSR_TSC_DEADLINE = 0x6E0,
  KV_MSR_EFER = 0xC0000080,
  KV_MSR_STAR = 0xC0000081,
  KV_MSR_LSTAR = 0xC0000082,
  KV_MSR_CSTAR = 0xC0000083,
  KV_MSR_FMASK = 0xC0000084,
  KV_MSR_FSBASE = 0xC0000100,
  KV_MSR_GSBASE = 0xC0000101,
  KV_MSR_KERNELGSBASE = 0xC0000102,
  KV_MSR_TSC_AUX = 0xC0000103
};

// The MSR accesses of RDMSR, WRMSR and the VMX MSR areas: false refuses the access (the
// caller raises #GP(0)).
bool read_msr_value(kv_processor_c* cpu, u32 index, u64* value);
bool write_msr_value(kv_processor_c* cpu, u32 index, u64 value);
// The MSRs of the model's performance counters: -1 when the index is none of them, 0 when
// the access is refused (#GP), 1 when it is done.
int read_pmu_msr(kv_processor_c* cpu, u32 index, u64* value);
int write_pmu_msr(kv_processor_c* cpu, u32 index, u64 value);
// RDPMC's counter ECX of a model that has counters: false when it has no such counter.
bool read_performance_counter(const kv_processor_c* cpu, u32 ecx, u64* value);
// The APIC base write (MSR 0x1B).
bool relocate_apic(kv_processor_c* cpu, u64 value);
// Every byte a memory type PAT accepts (0, 1, 4, 5, 6, 7).
bool pat_value_ok(u64 value);
// A memory type an MTRR accepts (0, 1, 4, 5, 6).
bool is_valid_mtrr_memtype(u32 type);

// The bodies of the RDMSR and WRMSR instructions (CPL check, the access, #GP(0) on a
// refusal); the handlers of KV_IA_RDMSR and KV_IA_WRMSR call them.
void rdmsr_instruction(kv_processor_c* cpu);
void wrmsr_instruction(kv_processor_c* cpu);

// The CPU's MSR set-up from the options, once after construction: "cpu.ignore_bad_msrs"
// and the user-defined MSRs of the "cpu.msrs" file.
void kv_setup_cpu_msrs(kv_processor_c* cpu);
// Reads user-defined MSRs from a file into the CPU's (empty) table: -1 when the file
// cannot be opened or a line has too few fields, else the field count of the last line
// (0 when the file had none).
int load_msr_definitions(kv_processor_c* cpu, const char* path);
// The MSRs' part of a CPU reset (kind KV_RESET_KIND_HARD or KV_RESET_KIND_SOFT).
void kv_reset_cpu_msrs(kv_processor_c* cpu, unsigned kind);
