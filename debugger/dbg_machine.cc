// What the debugger's commands do to the machine: the register and memory accessors the
// expressions use, and for the inspection commands that are not built yet a stub that
// says so. Running the CPUs and the stop report are in dbg_run.cc.
#include <cstring>

#include "cpu/cpu.h"
#include "debugger/dbg_commands.h"
#include "debugger/dbg_internal.h"
#include "debugger/disasm.h"
#include "framework/debug_guard.h"
#include "framework/debug_hooks.h"
#include "framework/logio.h"
#include "framework/machine_links.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "memory/guest_memory.h"

#if KV_DEBUGGER

namespace {

unsigned current_cpu = 0;

kv_processor_c* cpu_now() { return kv_cpu_count ? kv_cpu_table[current_cpu] : nullptr; }

}  // namespace

kv_disassembler_c& kv_dbg_disassembler() {
  static kv_disassembler_c d;
  return d;
}

unsigned kv_dbg_read_linear_of(kv_processor_c* c, u64 laddr, unsigned len, u8* buf) {
  unsigned done = 0;
  while (done < len) {
    unsigned n = 0x1000 - unsigned(laddr & 0xFFF);
    if (n > len - done) n = len - done;
    u64 phy;
    if (!c->translate_for_debugger(laddr, &phy, false) || !kv_dbg_read_physical(phy, n, buf + done)) break;
    laddr += n;
    done += n;
  }
  return done;
}

int kv_dbg_current_cpu() { return int(current_cpu); }

// ---- the accessors of the expressions

u64 kv_dbg_get_reg(kv_dbg_reg_family_t family, unsigned reg) {
  const kv_processor_c* c = cpu_now();
  if (!c || reg > 15) return 0;
  const u64 v = c->gen_reg[reg];
  switch (family) {
    case KV_DBG_REG8L: return u8(v);
    case KV_DBG_REG8H: return u8(v >> 8);
    case KV_DBG_REG16: return u16(v);
    case KV_DBG_REG32: return u32(v);
    default: return v;
  }
}

u16 kv_dbg_get_selector(unsigned seg) {
  const kv_processor_c* c = cpu_now();
  return c && seg < 6 ? c->sregs[seg].selector.value : 0;
}

u64 kv_dbg_get_rip() {
  const kv_processor_c* c = cpu_now();
  return c ? u64(c->RIP()) : 0;
}

bool kv_dbg_read_physical(u64 paddr, unsigned len, u8* buf) {
  kv_processor_c* c = cpu_now();
  if (!c) return false;
  while (len) {
    unsigned n = 0x1000 - unsigned(paddr & 0xFFF);
    if (n > len) n = len;
    if (!guest_memory.debugReadPhysical(c, paddr, n, buf)) return false;
    paddr += n;
    buf += n;
    len -= n;
  }
  return true;
}

bool kv_dbg_read_linear(u64 laddr, unsigned len, u8* buf) {
  kv_processor_c* c = cpu_now();
  return c && kv_dbg_read_linear_of(c, laddr, len, buf) == len;
}

u64 kv_dbg_seg_offset_to_linear(u16 selector, u64 offset) {
  kv_processor_c* c = cpu_now();
  if (!c || c->cpu_mode == KV_MODE_IA32_REAL || c->cpu_mode == KV_MODE_IA32_V8086)
    return u64(selector) * 16 + offset;
  if (selector < 4) {
    kv_dbg_print_text("kv_dbg_read_pmode_descriptor: Dereferencing a NULL selector!\n");
    return 0;
  }
  // The descriptor's base from the GDT or the LDT.
  const u64 table = (selector & 4) ? c->LDTR.cache.u.segment.base : c->GDTR.base;
  u8 d[8];
  if (!kv_dbg_read_linear(table + (selector & ~7u), 8, d)) return 0;
  const u32 base = u32(d[2] | d[3] << 8 | d[4] << 16 | u32(d[7]) << 24);
  return base + offset;
}

// ---- the commands that the inspection work will fill

void kv_dbg_not_built(const char* command) {
  kv_dbg_print_text("Error: '%s' is not available in this debugger yet.\n", command);
}

void kv_dbg_info_registers() { kv_dbg_not_built("regs"); }
void kv_dbg_print_fpu() { kv_dbg_not_built("fpu"); }
void kv_dbg_print_mmx() { kv_dbg_not_built("mmx"); }
void kv_dbg_print_sse() { kv_dbg_not_built("sse"); }
void kv_dbg_print_avx() { kv_dbg_not_built("ymm"); }
void kv_dbg_print_sregs() { kv_dbg_not_built("sreg"); }
void kv_dbg_print_cregs() { kv_dbg_not_built("creg"); }
void kv_dbg_print_dregs() { kv_dbg_not_built("dreg"); }
void kv_dbg_info_cpu() { kv_dbg_not_built("info cpu"); }
void kv_dbg_info_flags() { kv_dbg_not_built("info flags"); }
void kv_dbg_set_auto_disassemble(bool on) { kv_dbg_auto_disassemble = on; }
void kv_dbg_set_dollar(const char*, u64) { kv_dbg_not_built("set $"); }
void kv_dbg_set_reg(kv_dbg_reg_family_t, unsigned, u64) { kv_dbg_not_built("set"); }
void kv_dbg_set_rip(u64) { kv_dbg_not_built("set"); }
void kv_dbg_set_segreg(unsigned, u16) { kv_dbg_not_built("set"); }
void kv_dbg_print_stack(u64) { kv_dbg_not_built("print-stack"); }
void kv_dbg_query_pending() { kv_dbg_not_built("query pending"); }
void kv_dbg_take(const char* what, u64) {
  if (strcmp(what, "dma")) {
    kv_dbg_print_text("Error: Take '%s' not understood.\n", what);
    return;
  }
  kv_dbg_not_built("take dma");
}
void kv_dbg_instrument(const char*) { kv_dbg_print_text("Error: instrumentation not enabled.\n"); }
void kv_dbg_restore(const char*, const char*) { kv_dbg_not_built("restore"); }
void kv_dbg_tlb(u64) { kv_dbg_not_built("tlb"); }
void kv_dbg_show_param(const char*) { kv_dbg_not_built("show"); }
void kv_dbg_examine(const char* command, const char*, bool, u64) { kv_dbg_not_built(command); }
void kv_dbg_writemem(const char*, u64, u64) { kv_dbg_not_built("writemem"); }
void kv_dbg_setpmem(u64, u64, u64) { kv_dbg_not_built("setpmem"); }
void kv_dbg_crc(u64, u64) { kv_dbg_not_built("crc"); }
void kv_dbg_print_string(u64) { kv_dbg_not_built("print-string"); }
void kv_dbg_page(u64) { kv_dbg_not_built("page"); }
void kv_dbg_info_tab() { kv_dbg_not_built("info tab"); }
void kv_dbg_info_tss() { kv_dbg_not_built("info tss"); }
void kv_dbg_info_table(kv_dbg_table_t, u64, u64) { kv_dbg_not_built("info"); }
void kv_dbg_info_device(const char*, const char*) { kv_dbg_not_built("info device"); }
void kv_dbg_disasm(const char*, int, u64, u64) { kv_dbg_not_built("disasm"); }
void kv_dbg_disasm_switch_mode() { kv_dbg_not_built("disasm switch-mode"); }
void kv_dbg_disasm_hex(bool) { kv_dbg_not_built("disasm hex"); }
void kv_dbg_disasm_size(u64) { kv_dbg_not_built("disasm size"); }

#endif  // KV_DEBUGGER
