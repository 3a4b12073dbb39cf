// The CPU's saved state: the list "cpu%d" under the save/restore root, with every
// register, segment cache, control, debug and model-specific register, the local APIC,
// the x87 unit, the vector registers and the TLB. Most entries are shadows over the
// processor's own fields, so saving and restoring copy nothing; the few that are not
// plain fields (EFLAGS, selectors, booleans, vector quadwords, CR4 with the SSE gate it
// decides) go through state hooks.
//
// A state folder comes from outside the program, so the restore hooks keep every value
// in the range its field can hold: a selector is split again, an APIC divide factor is
// derived from its divide-configuration register, and the APIC's timer handle stays the
// one this run registered.
#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/cpuid_model.h"
#include "fpu/x87.h"
#include "framework/param.h"
#include "framework/siminterface.h"

namespace {

// ---- entries that are not plain shadows

s64 save_bool(void* field, kv_parameter_c*) { return *static_cast<bool*>(field) ? 1 : 0; }
void restore_bool(void* field, kv_parameter_c*, s64 v) { *static_cast<bool*>(field) = v != 0; }

void flag(kv_list_c* list, const char* name, bool* field) {
  kv_bool_param_c* p = new kv_bool_param_c(list, name, nullptr, nullptr, 0, 1);
  p->set_state_hooks(field, save_bool, restore_bool);
}

void flag(kv_list_c* list, const char* name, u32* field) { new kv_shadow_flag_c(list, name, field); }

template <typename T>
void hex(kv_list_c* list, const char* name, T* field, u8 highbit = sizeof(T) * 8 - 1) {
  new kv_shadow_num_c(list, name, field, 16, highbit);
}

template <typename T>
void dec(kv_list_c* list, const char* name, T* field) {
  new kv_shadow_num_c(list, name, field, 10);
}

// A number without storage of its own: (owner, save, restore) and the range.
kv_number_param_c* hooked(kv_list_c* list, const char* name, void* owner, param_save_hook_t save,
                          param_restore_hook_t restore, s64 max, int base = 16) {
  kv_number_param_c* p = new kv_number_param_c(list, name, nullptr, nullptr, 0, max, 0, 1);
  p->set_base(base);
  p->set_state_hooks(owner, save, restore);
  return p;
}

// One quadword of a vector register (the register is a byte array).
s64 save_quad(void* at, kv_parameter_c*) {
  u64 v;
  std::memcpy(&v, at, 8);
  return s64(v);
}
void restore_quad(void* at, kv_parameter_c*, s64 v) {
  u64 u = u64(v);
  std::memcpy(at, &u, 8);
}

const char* parent_name(kv_parameter_c* p) {
  kv_parameter_c* parent = p->get_parent();
  return parent ? parent->get_name() : "";
}

// The segment register (or LDTR, TR) that a "selector" entry belongs to, by its list.
seg_register_t* selector_owner(kv_processor_c* cpu, kv_parameter_c* p) {
  static const char* const names[6] = {"ES", "CS", "SS", "DS", "FS", "GS"};
  const char* list = parent_name(p);
  for (unsigned s = 0; s < 6; s++)
    if (!std::strcmp(list, names[s])) return &cpu->sregs[s];
  if (!std::strcmp(list, "LDTR")) return &cpu->LDTR;
  if (!std::strcmp(list, "TR")) return &cpu->TR;
  return nullptr;
}

s64 param_save_handler(void* owner, kv_parameter_c* p) {
  kv_processor_c* cpu = static_cast<kv_processor_c*>(owner);
  const char* name = p->get_name();
  if (!std::strcmp(name, "EFLAGS")) return cpu->fold_eflags();
  if (!std::strcmp(name, "selector"))
    if (seg_register_t* seg = selector_owner(cpu, p)) return seg->selector.value;
  cpu->log.log_panic("Unknown param %s in param_save handler !", name);
  return 0;
}

void param_restore_handler(void* owner, kv_parameter_c* p, s64 value) {
  kv_processor_c* cpu = static_cast<kv_processor_c*>(owner);
  const char* name = p->get_name();
  if (!std::strcmp(name, "EFLAGS")) {
    cpu->store_eflags(u32(value));
    return;
  }
  if (!std::strcmp(name, "selector")) {
    if (seg_register_t* seg = selector_owner(cpu, p)) {
      kv_processor_c::split_selector(u16(value), &seg->selector);
      return;
    }
  }
  cpu->log.log_panic("Unknown param %s in param_restore handler !", name);
}

// CR4 decides with CR0 (restored before it) whether SSE instructions run: the gate that
// caches that answer is derived again as CR4 comes back.
s64 save_cr4(void* owner, kv_parameter_c*) { return static_cast<kv_processor_c*>(owner)->CR4; }
void restore_cr4(void* owner, kv_parameter_c*, s64 value) {
  kv_processor_c* cpu = static_cast<kv_processor_c*>(owner);
  cpu->CR4 = u32(value);
  cpu->recompute_sse_gate();
}

// ---- the lists

void segment_list(kv_processor_c* cpu, kv_list_c* parent, const char* name, seg_register_t* seg,
                  bool with_l) {
  kv_list_c* list = new kv_list_c(parent, name);
  hooked(list, "selector", cpu, param_save_handler, param_restore_handler, 0xFFFF);
  seg_descriptor_t& d = seg->cache;
  hex(list, "valid", &d.valid, 2);
  flag(list, "p", &d.p);
  hex(list, "dpl", &d.dpl, 1);
  flag(list, "segment", &d.segment);
  hex(list, "type", &d.type, 3);
  hex(list, "base", &d.u.segment.base);
  hex(list, "limit_scaled", &d.u.segment.limit_scaled);
  flag(list, "granularity", &d.u.segment.granularity);
  flag(list, "d_b", &d.u.segment.d_b);
#if KV_SUPPORT_X86_64
  if (with_l) flag(list, "l", &d.u.segment.l);
#else
  (void)with_l;
#endif
  flag(list, "avl", &d.u.segment.avl);
}

void table_register_list(kv_list_c* parent, const char* name, kv_table_register_t* r) {
  kv_list_c* list = new kv_list_c(parent, name);
  hex(list, "base", &r->base);
  hex(list, "limit", &r->limit);
}

void msr_list(kv_processor_c* cpu, kv_list_c* parent) {
  kv_msr_state_t& m = cpu->msr;
  kv_list_c* list = new kv_list_c(parent, "MSR");
  hex(list, "apicbase", &m.apicbase);
  hex(list, "EFER", &cpu->EFER);
  hex(list, "star", &m.star);
#if KV_SUPPORT_X86_64
  if ((cpu->cpu_extension_mask >> KV_FEAT_LONG_MODE) & 1) {
    hex(list, "lstar", &m.lstar);
    hex(list, "cstar", &m.cstar);
    hex(list, "fmask", &m.fmask);
    hex(list, "kernelgsbase", &m.kernelgsbase);
    hex(list, "tsc_aux", &m.tsc_aux);
  }
#endif
  hex(list, "sysenter_cs_msr", &m.sysenter_cs_msr);
  hex(list, "sysenter_esp_msr", &m.sysenter_esp_msr);
  hex(list, "sysenter_eip_msr", &m.sysenter_eip_msr);
  char name[32];
  for (unsigned n = 0; n < 8; n++) {
    std::snprintf(name, sizeof name, "mtrrphysbase%u", n);
    hex(list, name, &m.mtrrphys[2 * n]);
    std::snprintf(name, sizeof name, "mtrrphysmask%u", n);
    hex(list, name, &m.mtrrphys[2 * n + 1]);
  }
  hex(list, "mtrrfix64k_00000", &m.mtrrfix64k);
  hex(list, "mtrrfix16k_80000", &m.mtrrfix16k[0]);
  hex(list, "mtrrfix16k_a0000", &m.mtrrfix16k[1]);
  for (unsigned n = 0; n < 8; n++) {
    std::snprintf(name, sizeof name, "mtrrfix4k_%05x", 0xC0000u + n * 0x8000u);
    hex(list, name, &m.mtrrfix4k[n]);
  }
  hex(list, "pat", &m.pat);
  hex(list, "mtrr_deftype", &m.mtrr_deftype);
  hex(list, "mcg_status", &m.mcg_status);
  hex(list, "misc_enable", &m.misc_enable);
  if (m.perf_global_ctrl_bits) hex(list, "perf_global_ctrl", &m.perf_global_ctrl);
  // The performance counters the model has, and their controls.
  const kv_pmu_desc_t& p = m.pmu;
  for (unsigned n = 0; n < p.general && n < 8; n++) {
    std::snprintf(name, sizeof name, "pmc%u", n);
    hex(list, name, &m.pmc[n]);
    std::snprintf(name, sizeof name, "pmc_select%u", n);
    hex(list, name, &m.pmc_select[n]);
  }
  for (unsigned n = 0; n < p.fixed && n < 3; n++) {
    std::snprintf(name, sizeof name, "fixed_ctr%u", n);
    hex(list, name, &m.fixed_ctr[n]);
  }
  if (p.fixed) hex(list, "fixed_ctr_ctrl", &m.fixed_ctr_ctrl);
  if (p.aperf_mperf) {
    hex(list, "mperf_offset", &m.mperf_offset);
    hex(list, "aperf_offset", &m.aperf_offset);
  }
  if (p.lbr_depth) {
    hex(list, "debugctl", &m.debugctl);
    hex(list, "lbr_select", &m.lbr_select);
    for (unsigned n = 0; n < p.lbr_depth && n < 16; n++) {
      std::snprintf(name, sizeof name, "lbr_from%u", n);
      hex(list, name, &m.lbr_from_ip[n]);
      std::snprintf(name, sizeof name, "lbr_to%u", n);
      hex(list, name, &m.lbr_to_ip[n]);
    }
  }
  for (unsigned n = 0; n < sizeof m.model_msr / sizeof m.model_msr[0]; n++) {
    std::snprintf(name, sizeof name, "model_msr%u", n);
    hex(list, name, &m.model_msr[n]);
  }
  for (unsigned n = 0; n < p.northbridge && n < 4; n++) {
    std::snprintf(name, sizeof name, "nb_pmc%u", n);
    hex(list, name, &m.nb_pmc[n]);
    std::snprintf(name, sizeof name, "nb_select%u", n);
    hex(list, name, &m.nb_select[n]);
  }
}

// The user MSR's number is its slot in the table: a restore may not move it.
s64 save_msr_index(void* msr, kv_parameter_c*) { return static_cast<kv_user_msr_t*>(msr)->index; }
void restore_msr_index(void* msr, kv_parameter_c* p, s64 v) {
  const kv_user_msr_t* m = static_cast<kv_user_msr_t*>(msr);
  if (u64(v) != m->index)
    p->kv_assert_module()->log_error("saved user MSR %s names MSR 0x%x, kept 0x%03x", p->get_name(),
                                     unsigned(v), m->index);
}

void user_msr_list(kv_processor_c* cpu, kv_list_c* parent) {
  kv_list_c* list = new kv_list_c(parent, "USER_MSR");
  for (unsigned n = 0; n < KV_USER_MSR_COUNT; n++) {
    kv_user_msr_t* m = cpu->msr.user[n];
    if (!m) continue;
    char name[16];
    std::snprintf(name, sizeof name, "msr_0x%03x", n);
    kv_list_c* entry = new kv_list_c(list, name);
    hooked(entry, "index", m, save_msr_index, restore_msr_index, 0xFFFFFFFF, 10);
    new kv_shadow_num_c(entry, "type", &m->type, 10, 1);
    hex(entry, "val64", &m->val64);
    hex(entry, "reset", &m->reset);
    hex(entry, "reserved", &m->reserved);
    hex(entry, "ignored", &m->ignored);
  }
}

void sse_list(kv_processor_c* cpu, kv_list_c* parent) {
  kv_list_c* list = new kv_list_c(parent, "SSE");
  hex(list, "mxcsr", &cpu->mxcsr);
  constexpr unsigned quads = sizeof(kv_vec_reg_t) / 8;
  for (unsigned r = 0; r < KV_GENERAL_REGS; r++) {
    for (unsigned q = 0; q < quads; q++) {
      char name[16];
      std::snprintf(name, sizeof name, "xmm%02u_%u", r, q);
      hooked(list, name, cpu->vmm[r].bytes + 8 * q, save_quad, restore_quad, -1);
    }
  }
}

void vector_bits_list(kv_list_c* parent, const char* name, u8* bits) {
  kv_list_c* list = new kv_list_c(parent, name);
  for (unsigned v = 0; v < 256; v++) {
    char entry[8];
    std::snprintf(entry, sizeof entry, "0x%02x", v);
    new kv_shadow_num_c(list, entry, &bits[v], 10, 0);
  }
}

// The divide factor follows from the divide-configuration register restored before it.
s64 save_divide_factor(void* apic, kv_parameter_c*) {
  return static_cast<kv_local_apic_c*>(apic)->timer_divide_factor;
}
void restore_divide_factor(void* apic, kv_parameter_c*, s64) {
  kv_local_apic_c* a = static_cast<kv_local_apic_c*>(apic);
  const u32 n = (a->timer_divconf & 3) | ((a->timer_divconf >> 1) & 4);
  a->timer_divide_factor = 1u << ((n + 1) & 7);
}

// The timer handles are this run's registrations with the PC system's timer service.
s64 save_timer_handle(void* handle, kv_parameter_c*) { return *static_cast<int*>(handle); }
void restore_timer_handle(void* handle, kv_parameter_c* p, s64 v) {
  if (v != *static_cast<int*>(handle))
    p->kv_assert_module()->log_info("saved %s %d differs from this run's %d, kept", p->get_name(), int(v),
                                    *static_cast<int*>(handle));
}

void lapic_list(kv_processor_c* cpu, kv_list_c* parent) {
  kv_local_apic_c& a = cpu->lapic;
  kv_list_c* list = new kv_list_c(parent, "local_apic");
  hex(list, "base_addr", &a.base_addr);
  hex(list, "apic_id", &a.apic_id);
  hex(list, "mode", &a.mode, 1);
  hex(list, "spurious_vector", &a.spurious_vector);
  flag(list, "software_enabled", &a.software_enabled);
  flag(list, "focus_disable", &a.focus_disable);
  hex(list, "task_priority", &a.task_priority, 7);
  hex(list, "ldr", &a.ldr);
  hex(list, "dest_format", &a.dest_format);
  vector_bits_list(list, "isr", a.isr);
  vector_bits_list(list, "tmr", a.tmr);
  vector_bits_list(list, "irr", a.irr);
  if ((cpu->cpu_extension_mask >> KV_FEAT_XAPIC_EXT) & 1) {
    hex(list, "xapic_ext", &a.xapic_ext);
    vector_bits_list(list, "ier", a.ier);
  }
  hex(list, "error_status", &a.error_status);
  hex(list, "shadow_error_status", &a.shadow_error_status);
  hex(list, "icr_hi", &a.icr_hi);
  hex(list, "icr_lo", &a.icr_lo);
  kv_list_c* lvt = new kv_list_c(list, "lvt");
  for (unsigned n = 0; n < KV_LVT_ENTRIES; n++) {
    char entry[4];
    std::snprintf(entry, sizeof entry, "%u", n);
    hex(lvt, entry, &a.lvt[n]);
  }
  hex(list, "timer_initial", &a.timer_initial);
  hex(list, "timer_current", &a.timer_current);
  hex(list, "timer_divconf", &a.timer_divconf);
  hooked(list, "timer_divide_factor", &a, save_divide_factor, restore_divide_factor, 128, 10);
  hooked(list, "timer_handle", &a.timer_handle, save_timer_handle, restore_timer_handle, 63, 10);
  flag(list, "timer_active", &a.timer_active);
  hex(list, "ticksInitial", &a.ticksInitial);
#if KV_SUPPORT_VMX
  hooked(list, "vmx_timer_handle", &a.vmx_timer_handle, save_timer_handle, restore_timer_handle, 63, 10);
  hex(list, "vmx_preemption_timer_initial", &a.vmx_preemption_timer_initial);
  hex(list, "vmx_preemption_timer_fire", &a.vmx_preemption_timer_fire);
  hex(list, "vmx_preemption_timer_value", &a.vmx_preemption_timer_value);
  hex(list, "vmx_preemption_timer_rate", &a.vmx_preemption_timer_rate);
  flag(list, "vmx_timer_active", &a.vmx_timer_active);
#endif
}

void tlb_list(kv_processor_c* cpu, kv_list_c* parent) {
  kv_list_c* list = new kv_list_c(parent, "TLB");
  flag(list, "split_large", &cpu->split_large);
  for (unsigned n = 0; n < KV_TLB_ENTRIES; n++) {
    char name[16];
    std::snprintf(name, sizeof name, "entry%u", n);
    kv_list_c* e = new kv_list_c(list, name);
    hex(e, "lpf", &cpu->TLB[n].lpf);
    hex(e, "lpf_mask", &cpu->TLB[n].lpf_mask);
    hex(e, "ppf", &cpu->TLB[n].ppf);
    hex(e, "accessBits", &cpu->TLB[n].accessBits);
  }
}

bool has_isa(const kv_processor_c* cpu, unsigned bit) { return (cpu->isa_extension_mask >> bit) & 1; }

}  // namespace

void kv_processor_c::build_state_tree() {
  kv_list_c* root = kv_siminterface ? kv_siminterface->state_root() : nullptr;
  if (!root) return;
  char name[16];
  std::snprintf(name, sizeof name, "cpu%u", cpu_id);
  kv_list_c* list = new kv_list_c(root, name);

  hex(list, "isa_extensions_bitmask", &isa_extension_mask);
  hex(list, "cpu_extensions_bitmask", &cpu_extension_mask);
#if KV_SUPPORT_VMX
  hex(list, "vmx_extensions_bitmask", &vmx_extension_mask);
#endif
  dec(list, "cpu_mode", &cpu_mode);
  hex(list, "activity_state", &activity_state);
  hex(list, "inhibit_mask", &inhibit_mask);
  hex(list, "inhibit_icount", &inhibit_icount);
  hex(list, "debug_trap", &debug_trap);
  dec(list, "icount", &icount);
  dec(list, "icount_last_sync", &icount_last_sync);

#if KV_SUPPORT_X86_64
  static const char* const reg_names[KV_GENERAL_REGS] = {"RAX", "RCX", "RDX", "RBX", "RSP", "RBP",
                                                         "RSI", "RDI", "R8",  "R9",  "R10", "R11",
                                                         "R12", "R13", "R14", "R15"};
  static const unsigned reg_order[KV_GENERAL_REGS] = {KV_RAX, KV_RBX, KV_RCX, KV_RDX, KV_RSP, KV_RBP,
                                                      KV_RSI, KV_RDI, KV_R8,  KV_R9,  KV_R10, KV_R11,
                                                      KV_R12, KV_R13, KV_R14, KV_R15};
  const char* rip_name = "RIP";
#else
  static const char* const reg_names[KV_GENERAL_REGS] = {"EAX", "ECX", "EDX", "EBX",
                                                         "ESP", "EBP", "ESI", "EDI"};
  static const unsigned reg_order[KV_GENERAL_REGS] = {KV_EAX, KV_EBX, KV_ECX, KV_EDX,
                                                      KV_ESP, KV_EBP, KV_ESI, KV_EDI};
  const char* rip_name = "EIP";
#endif
  for (unsigned k = 0; k < KV_GENERAL_REGS; k++) hex(list, reg_names[reg_order[k]], &gen_reg[reg_order[k]]);
  hex(list, rip_name, &gen_reg[KV_RIP_REG]);
  hooked(list, "EFLAGS", this, param_save_handler, param_restore_handler, 0xFFFFFFFF);

  hex(list, "DR0", &DR0);
  hex(list, "DR1", &DR1);
  hex(list, "DR2", &DR2);
  hex(list, "DR3", &DR3);
  hex(list, "DR6", &DR6);
  hex(list, "DR7", &DR7);
  hex(list, "CR0", &CR0);
  hex(list, "CR2", &CR2);
  hex(list, "CR3", &CR3);
  hooked(list, "CR4", this, save_cr4, restore_cr4, 0xFFFFFFFF)->set_format("0x%08x");
  if (has_isa(this, KV_ISA_XSAVE)) hex(list, "XCR0", &XCR0);
  hex(list, "tsc_last_reset", &tsc_last_reset);
#if KV_SUPPORT_X86_64
  new kv_shadow_num_c(list, "tsc_offset", reinterpret_cast<s64*>(&tsc_offset), 16);
#endif

  static const char* const seg_names[6] = {"ES", "CS", "SS", "DS", "FS", "GS"};
  for (unsigned s = 0; s < 6; s++) segment_list(this, list, seg_names[s], &sregs[s], true);
  table_register_list(list, "GDTR", &GDTR);
  table_register_list(list, "IDTR", &IDTR);
  segment_list(this, list, "LDTR", &LDTR, false);
  segment_list(this, list, "TR", &TR, false);
  hex(list, "smbase", &smbase);

  kv_list_c* pdptr = new kv_list_c(list, "PDPTR_CACHE");
  for (unsigned n = 0; n < 4; n++) {
    std::snprintf(name, sizeof name, "entry%u", n);
    hex(pdptr, name, &PDPTR_CACHE[n]);
  }

  msr_list(this, list);
  user_msr_list(this, list);
  x87_register_state(list, x87);
  if (has_isa(this, KV_ISA_SSE)) sse_list(this, list);

  kv_list_c* monitor = new kv_list_c(list, "MONITOR");
  hex(monitor, "monitor_addr", &monitor_addr);
  flag(monitor, "armed", &armed);

  lapic_list(this, list);

  hex(list, "pending_event", &pending_event);
  hex(list, "event_mask", &event_mask);
  hex(list, "async_event", &async_event);
#if KV_DEBUGGER
  flag(list, "in_repeat", &in_repeat);
#endif
  flag(list, "in_smm", &in_smm);
  tlb_list(this, list);
#if KV_SUPPORT_VMX
  build_vmx_state_tree(list);
#endif
}
