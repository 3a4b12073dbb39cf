// The debugger's current CPU, its disassembler and the linear reads through a CPU's own
// paging that the other command files share. Running the CPUs and the stop report are in
// dbg_run.cc, the inspection commands in their own files.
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
void kv_dbg_set_current_cpu(unsigned n) { current_cpu = n; }

// ---- the commands that the inspection work will fill

void kv_dbg_not_built(const char* command) {
  kv_dbg_print_text("Error: '%s' is not available in this debugger yet.\n", command);
}

void kv_dbg_set_auto_disassemble(bool on) { kv_dbg_auto_disassemble = on; }
void kv_dbg_instrument(const char*) { kv_dbg_print_text("Error: instrumentation not enabled.\n"); }

#endif  // KV_DEBUGGER
