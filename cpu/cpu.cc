// The CPU object: construction, the CPU table, and the core's mode and gate helpers.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/cpuid_model.h"
#include "cpu/msr.h"
#include "cpu/trace_cache.h"
#include "fpu/x87.h"
#include "framework/debug_guard.h"
#include "framework/pc_system.h"

kv_processor_c* kv_cpu_table[KV_MAX_CPUS];
unsigned kv_cpu_count = 0;
unsigned kv_cpus_take_turns = 0;
kv_processor_c* kv_lone_cpu = nullptr;
unsigned kv_lone_cpu_give_way = 0;

void kv_processor_c::lone_cpu_give_way() {
  kv_lone_cpu_give_way = 1;
  kv_lone_cpu->async_event |= 1;
}

kv_processor_c::kv_processor_c(unsigned id) {
  // Everything up to the log module is plain data: start from all zeros.
  std::memset(static_cast<void*>(gen_reg), 0,
              reinterpret_cast<char*>(&log) - reinterpret_cast<char*>(gen_reg));
  char name[16], tag[16];
  std::snprintf(name, sizeof name, "cpu%x", id);
  std::snprintf(tag, sizeof tag, "CPU%x", id);
  log.set_log_name_and_tag(name, tag);
  cpu_id = id;
  clock_countdown = shared_clock_countdown();
  cpuid_model = nullptr;
  isa_extension_mask = 0;
  cpu_extension_mask = vmx_extension_mask = 0;
#if KV_SUPPORT_VMX
  vmx_reset();
#endif
  fault_restore_rsp = 0;
  fault_restore_ac_mask = 0;
  set_alignment_check_mask(0);
  fault_restore_rsp_valid = 0;
  fault_restore_ac_valid = 0;
  inhibit_mask = 0;
  inhibit_icount = 0;
  std::memset(&GDTR, 0, sizeof GDTR);
  std::memset(&IDTR, 0, sizeof IDTR);
  std::memset(&LDTR, 0, sizeof LDTR);
  std::memset(&TR, 0, sizeof TR);
  DR0 = DR1 = DR2 = DR3 = 0;
  DR6 = 0xFFFF0FF0u;
  DR7 = 0x400;
  debug_trap = 0;
  CR0 = 0x60000010u;
  CR2 = CR3 = 0;
  CR4 = cr4_allow_mask = 0;
  EFER = efer_allow_mask = 0;
  tsc_last_reset = 0;
#if KV_SUPPORT_X86_64
  tsc_offset = 0;
#endif
  XCR0 = 1;
  xcr0_allow_mask = 1;
  std::memset(vmm, 0, sizeof vmm);
  mxcsr = 0x1F80;
  mxcsr_mask = 0xFFBF;
  monitor_addr = 0;
  armed = 0;
  smbase = 0x30000;
  delivering_event = nmi_blocked_at_iret = ext_flag = 0;
  activity_state = KV_ACT_ACTIVE;
  pending_event = event_mask = 0;
  in_smm = 0;
  current_fault_class = 0;
  last_operand_offset = 0;
  last_exception_vector = last_exception_error = 0;
#if KV_DEBUGGER
  dbg_break_kind = dbg_magic_break = dbg_stop_reason = 0;
  dbg_trace_instructions = 0;
  dbg_guard_icount = 0;
#endif
  trace_cache = nullptr;
  // Every store path consults the write stamps, so they exist as soon as a CPU does.
  kv_init_page_write_stamps();
  split_large = 0;
  tlb_wp_writes = 0;
  std::memset(PDPTR_CACHE, 0, sizeof PDPTR_CACHE);
  std::memset(&split_access, 0, sizeof split_access);
  for (tlb_entry_t& e : TLB) {
    e.lpf = kv_address_t(~u64(0));
    e.ppf = 0;
    e.host_page = nullptr;
    e.accessBits = 0;
    e.lpf_mask = 0xFFF;
    kv_tlb_set_fast_tags(e);
  }
  reset_registers();
}

kv_processor_c::~kv_processor_c() {
  KV_LOG_DEBUG(&log, "Exit.");
  std::free(trace_cache);
  delete device_code;
  delete cpuid_model;  // attached models belong to the CPU
}

// The register state a hardware reset leaves, as far as the core owns it: real mode at
// F000:FFF0, all six arithmetic flags clear, the fetch window empty.
void kv_processor_c::reset_registers() {
  for (unsigned r = 0; r < KV_REG_SLOTS; r++) gen_reg[r] = 0;
  EFLAGS = 0x2;
  lazy_result = 0x100;
  lazy_aux = 0x100;
  for (unsigned s = 0; s < 6; s++) {
    seg_register_t& sr = sregs[s];
    std::memset(&sr, 0, sizeof sr);
    sr.cache.valid = KV_SEG_VALID_CACHE;
    sr.cache.p = true;
    sr.cache.segment = true;
    sr.cache.type = s == KV_SEG_REG_CS ? 0xB : 0x3;
    sr.cache.u.segment.limit_scaled = 0xFFFF;
  }
  sregs[KV_SEG_REG_CS].selector.value = 0xF000;
  sregs[KV_SEG_REG_CS].selector.index = 0xF000 >> 3;
  sregs[KV_SEG_REG_CS].cache.u.segment.base = 0xFFFF0000u;
  RIP() = 0xFFF0;
  sync_chain();
  prev_rip = RIP();
  CR0 = 0x60000010u;
  CR2 = CR3 = 0;
  CR4 = 0;
  cr4_allow_mask = compute_cr4_allow_mask();
  EFER = 0;
  efer_allow_mask = compute_efer_allow_mask();
  DR0 = DR1 = DR2 = DR3 = 0;
  DR6 = 0xFFFF0FF0u;
  DR7 = 0x400;
  GDTR.base = IDTR.base = 0;
  GDTR.limit = IDTR.limit = 0xFFFF;
  // LDTR holds the null selector with an LDT at base 0, limit 0xFFFF, and TR a busy
  // 32-bit TSS there: nothing of the tables loaded before the reset survives it.
  for (seg_register_t* r : {&LDTR, &TR}) {
    std::memset(r, 0, sizeof *r);
    r->cache.valid = KV_SEG_VALID_CACHE;
    r->cache.p = true;
    r->cache.u.segment.limit_scaled = 0xFFFF;
  }
  LDTR.cache.type = 2;
  TR.cache.type = 11;
  activity_state = KV_ACT_ACTIVE;
  async_event = 0;
  pending_event = 0;
  event_mask = 0;
  inhibit_mask = 0;
  debug_trap = 0;
  current_fault_class = 0;
  ext_flag = delivering_event = 0;
  fault_restore_rsp_valid = 0;
  fault_restore_ac_valid = 0;
  update_interrupt_mask();
  // Application processors wait for their start-up IPI with NMI, SMI and INIT masked;
  // the loop must look at them.
  if (cpu_id != 0) {
    event_mask |= KV_PEND_NMI | KV_PEND_SMI | KV_PEND_INIT;
    activity_state = KV_ACT_WAIT_FOR_SIPI;
    async_event = 1;
  }
  tlb_flush_all();
  in_repeat = 0;
  sse_gate_open = avx_gate_open = 0;
  change_cpu_mode();
}

// A hardware reset (power-on, the reset button, a triple fault) starts the whole
// processor over; a soft reset (INIT, port 0x92) keeps the instruction count, the x87
// state, the MTRRs, PAT, the TSC and SMBASE, as real processors do.
void kv_processor_c::reset(unsigned kind) {
  const bool hard = kind == KV_RESET_KIND_HARD;
  if (hard)
    KV_LOG_INFO(&log, "cpu hardware reset");
  else if (kind == KV_RESET_KIND_SOFT)
    KV_LOG_INFO(&log, "cpu software reset");
  else
    KV_LOG_INFO(&log, "cpu reset");
  // The count goes on across every reset: the clock and the multi-CPU turns measure the
  // guest's time by its difference, which a reset in the middle of a turn must not wrap.
  sync_chain();
  icount_last_sync = icount;
  inhibit_icount = 0;
  in_smm = 0;
  reset_registers();
  if (hard) smbase = 0x30000;
#if KV_SUPPORT_VMX
  vmx_reset();
#endif
#if KV_SUPPORT_X86_64
  tsc_offset = 0;
#endif
  kv_reset_cpu_msrs(this, kind);
  lapic.reset(kind);
  if (cpu_id != 0)
    KV_LOG_INFO(&log, "CPU[%d] is an application processor. Halting until SIPI.", int(cpu_id));
  else
    KV_LOG_INFO(&log, "CPU[%d] is the bootstrap processor", 0);
  if (hard) x87_reset_hard(x87);
  reset_simd_state(kind);
  stack_window_size = 0;
  for (auto& w : stack_window_alt) w.size = 0;
  invalidate_fetch_window();
#if KV_DEBUGGER
  dbg_break_kind = dbg_magic_break = dbg_stop_reason = 0;
  dbg_trace_instructions = 0;
  kv_dbg_cpu_state_t& dbg = kv_dbg_cpu_state[cpu_id];
  dbg.trace = dbg.trace_reg = dbg.trace_mem = dbg.mode_break = dbg.vmexit_break = 0;
#endif
  refresh_after_context_change();
  if (cpuid_model) cpuid_model->log_all_leaves();
}

void kv_processor_c::update_fetch_mode_mask() {
  u32 m = 0;
  if (sregs[KV_SEG_REG_CS].cache.u.segment.d_b) m |= KV_FETCH_MODE_D_B;
  if (cpu_mode == KV_MODE_LONG_64) m |= KV_FETCH_MODE_64;
  if (sse_gate_open) m |= KV_FETCH_MODE_SSE;
  if (avx_gate_open) m |= KV_FETCH_MODE_AVX;
  set_fetch_mode_mask(m);
}

// An SSE instruction while the SSE state is not available: #UD without OSFXSR or with
// CR0.EM, else #NM for CR0.TS.
KV_HANDLER(sse_state_fault) {
  (void)i;
  if ((cpu->CR0 & KV_CR0_EM) || !(cpu->CR4 & KV_CR4_OSFXSR)) cpu->exception(6, 0);
  cpu->exception(7, 0);
}

KV_HANDLER(avx_state_fault) {
  (void)i;
  if (cpu->cpu_mode <= KV_MODE_IA32_V8086 || !(cpu->CR4 & KV_CR4_OSXSAVE) || (~cpu->XCR0 & 0x6))
    cpu->exception(6, 0);
  cpu->exception(7, 0);
}
