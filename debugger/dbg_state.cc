// The debugger's machine-state commands: the tick count ('ptime'), the frame chain
// ('where'), the stack ('print-stack'), the pending events ('query pending') and DMA
// grants ('take dma'), and the parameter tree ('show "param"', 'tlb', 'restore').
#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/cpu_services.h"
#include "debugger/dbg_commands.h"
#include "debugger/dbg_inspect.h"
#include "framework/debug_guard.h"
#include "framework/debug_hooks.h"
#include "framework/machine_links.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "memory/guest_memory.h"

#if KV_DEBUGGER

namespace {

// The state list of the current CPU ("cpu%d" under the save/restore root).
kv_parameter_c* current_cpu_list() {
  kv_list_c* root = kv_siminterface->state_root();
  if (!root) return nullptr;
  char name[16];
  snprintf(name, sizeof(name), "cpu%d", kv_dbg_current_cpu());
  return kv_siminterface->lookup_param(name, root);
}

// A dword or a word of physical memory at a linear address (translated without side
// effects); false when the address does not translate or the memory does not read.
enum read_result_t { KV_READ_OK, KV_NO_TRANSLATION, KV_NO_MEMORY };
read_result_t read_frame_dword(kv_processor_c* c, u32 laddr, u32* out) {
  u64 phy;
  if (!c->translate_for_debugger(laddr, &phy, false)) return KV_NO_TRANSLATION;
  u8 b[4];
  if (!guest_memory.debugReadPhysical(c, phy, 4, b)) return KV_NO_MEMORY;
  *out = u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16 | u32(b[3]) << 24;
  return KV_READ_OK;
}

}  // namespace

void kv_dbg_ptime() { kv_dbg_print_text("ptime: %" FMT_S64 "\n", s64(kv_current_tick())); }

void kv_dbg_where() {
  kv_processor_c* c = kv_dbg_cpu();
  if (!c) return;
  if (c->cpu_mode == KV_MODE_IA32_REAL || c->cpu_mode == KV_MODE_IA32_V8086) {
    kv_dbg_print_text("'where' only supported in protected mode\n");
    return;
  }
  if (c->cpu_mode != KV_MODE_LONG_64 && c->sregs[KV_SEG_REG_SS].cache.u.segment.base != 0) {
    kv_dbg_print_text("non-zero stack base\n");
    return;
  }
  kv_dbg_print_text("(%d) 0x%08x\n", kv_dbg_current_cpu(), u32(c->RIP()));
  u32 bp = u32(c->gen_reg[KV_EBP]);
  for (int frame = 1; frame < 50; frame++) {
    u32 next_bp, ip;
    read_result_t r = read_frame_dword(c, bp, &next_bp);
    if (r != KV_READ_OK) {
      kv_dbg_print_text(r == KV_NO_TRANSLATION ? "(%d) Could not translate linear address (BP)\n"
                                               : "(%d) Physical memory read error (BP)\n",
                        frame);
      return;
    }
    r = read_frame_dword(c, bp + 4, &ip);
    if (r != KV_READ_OK) {
      kv_dbg_print_text(r == KV_NO_TRANSLATION ? "(%d) Could not translate linear address (IP)\n"
                                               : "(%d) Physical memory read error (IP)\n",
                        frame);
      return;
    }
    kv_dbg_print_text("(%d) 0x%08x\n", frame, ip);
    bp = next_bp;
  }
}

void kv_dbg_print_stack(u64 words) {
  kv_processor_c* c = kv_dbg_cpu();
  if (!c) return;
  if (words == ~u64(0)) words = 16;
  const seg_register_t& ss = c->sregs[KV_SEG_REG_SS];
  const unsigned size = c->cpu_mode == KV_MODE_LONG_64 ? 8 : ss.cache.u.segment.d_b ? 4 : 2;
  const u64 ss_base = u32(ss.cache.u.segment.base);
  u64 addr = size == 8   ? u64(c->gen_reg[KV_RSP])
             : size == 4 ? u32(c->gen_reg[KV_ESP]) + ss_base
                         : u16(c->gen_reg[KV_ESP]) + ss_base;
  kv_dbg_print_text("Stack address size %u\n", size);
  for (u64 n = 0; n < words; n++, addr += size) {
    u8 b[8];
    if (!kv_dbg_read_linear(c, addr, size, b)) return;
    u64 v = 0;
    for (unsigned k = size; k-- > 0;) v = v << 8 | b[k];
    if (size == 8)
      kv_dbg_print_text(" | STACK 0x%08x%08x [0x%08x:0x%08x]\n", u32(addr >> 32), u32(addr), u32(v >> 32),
                        u32(v));
    else if (size == 4)
      kv_dbg_print_text(" | STACK 0x%08x [0x%08x]\n", u32(addr), u32(v));
    else
      kv_dbg_print_text(" | STACK 0x%04x [0x%04x]\n", u32(addr), u32(v));
  }
}

void kv_dbg_query_pending() {
  if (!kv_cpu_count) return;
  const u32 pending = kv_cpu_table[0]->pending_event_summary();
  if (pending & 1) kv_dbg_print_text("pending DMA\n");
  if (pending & 2) kv_dbg_print_text("pending IRQ\n");
  if (!pending) kv_dbg_print_text("pending none\n");
  kv_dbg_print_text("done\n");
}

void kv_dbg_take(const char* what, u64 count) {
  if (strcmp(what, "dma")) {
    kv_dbg_print_text("Error: Take '%s' not understood.\n", what);
    return;
  }
  if (count == 0) {
    kv_dbg_print_text("Error: take what n=0.\n");
    return;
  }
  if (!kv_cpu_count) return;
  // Each grant moves at most one unit and reports it into the DMA event batch: more
  // grants than the batch holds would overrun it.
  if (count > KV_DBG_DMA_BATCH_SIZE) count = KV_DBG_DMA_BATCH_SIZE;
  kv_dbg_dma_batch_flush();
  kv_dbg_dma_batch_capacity = u32(count);
  for (u64 n = 0; n < count; n++)
    if (dma_hold_requested()) dma_grant_hold();
  kv_dbg_dma_batch_capacity = 1;
  kv_dbg_dma_batch_flush();
  if (kv_dbg_guard.report_dma) kv_dbg_print_text("done\n");
}

void kv_dbg_show_param(const char* path) {
  kv_dbg_print_text("show param name: <%s>\n", path);
  kv_parameter_c* p = nullptr;
  if (kv_list_c* root = kv_siminterface->state_root()) p = kv_siminterface->lookup_param(path, root);
  if (!p) {
    if (kv_parameter_c* cpu = current_cpu_list()) p = kv_siminterface->lookup_param(path, cpu);
  }
  if (!p) {
    kv_dbg_print_text("can't find param <%s> in global or default CPU tree\n", path);
    return;
  }
  if (kv_machine_links.dump_param_tree) kv_machine_links.dump_param_tree(p, 0);
}

void kv_dbg_tlb(u64 laddr) {
  char name[32];
  snprintf(name, sizeof(name), "TLB.entry%u", unsigned(laddr >> 12) & 0x3FF);
  kv_dbg_show_param(name);
}

void kv_dbg_restore(const char* name, const char* path) {
  kv_dbg_print_text("restoring param (%s) state from file (%s/%s)\n", name, path, name);
  kv_list_c* root = kv_siminterface->state_root();
  if (!root || !kv_siminterface->restore_kelvo_param(root, path, name)) {
    kv_dbg_print_text("Error: error occured during restore\n");
    return;
  }
  if (kv_machine_links.after_restore_all) kv_machine_links.after_restore_all();
}

#endif  // KV_DEBUGGER
