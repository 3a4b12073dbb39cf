// The debugger's 'u' (disasm) command and its switches: listings of guest code by linear
// address or from the current CS:RIP, the segment size the listing assumes, and the
// syntax and offset format of the debugger's disassembler.
#include "cpu/cpu.h"
#include "cpu/debug_access.h"
#include "debugger/dbg_commands.h"
#include "debugger/dbg_inspect.h"
#include "debugger/disasm.h"
#include "framework/debug_hooks.h"

#if KV_DEBUGGER

namespace {

// The segment size of the listings: 16, 32 or 64, or 0 to follow the current CPU.
unsigned listing_size = 0;

unsigned segment_size(const kv_processor_c* c) {
  if (listing_size) return listing_size;
  if (c->cpu_mode == KV_MODE_LONG_64) return 64;
  return c->sregs[KV_SEG_REG_CS].cache.u.segment.d_b ? 32 : 16;
}

// Lists from `from` until `to` is reached (after one instruction at least) or `count`
// instructions are shown (unlimited when it is all ones).
void list_range(kv_processor_c* c, u64 from, u64 to, u64 count) {
  const unsigned size = segment_size(c);
  for (u64 shown = 0;;) {
    u8 bytes[16];
    if (!kv_dbg_read_linear(c, from, sizeof(bytes), bytes)) return;
    char text[256];
    // Without a code-segment base or an instruction pointer the branch targets print as
    // displacements: the listing's addresses are linear ones.
    const unsigned len = kv_dbg_disassembler().disassemble_one(size == 32, size == 64, ~u64(0), ~u64(0),
                                                               bytes, sizeof(bytes), text, sizeof(text));
    const char* sym = kv_dbg_disasm_symbolic_address(u32(from), 0);
    kv_dbg_print_text("%08x: ", unsigned(from));
    kv_dbg_print_text("(%20s): ", sym ? sym : "");
    kv_dbg_print_text("%-25s ; ", text);
    for (unsigned k = 0; k < len; k++) kv_dbg_print_text("%02x", bytes[k]);
    kv_dbg_print_text("\n");
    from += len ? len : 1;
    shown++;
    if (shown >= count || from >= to) return;
  }
}

}  // namespace

void kv_dbg_disasm(const char* format, int args, u64 first, u64 last) {
  kv_processor_c* c = kv_dbg_cpu();
  if (!c) return;
  const u64 unlimited = ~u64(0);
  u64 count = unlimited;
  if (format) {
    count = 0;
    for (const char* p = format + (format[0] == '/'); *p >= '0' && *p <= '9'; p++)
      count = count > 0xFFFFFFFFu ? count : count * 10 + u64(*p - '0');
  }
  u64 from = first, to = last;
  if (args == 0) {
    kv_dbg_segment_t cs;
    c->debugger_read_segment(KV_SEG_REG_CS, &cs);
    if (!cs.valid) {
      kv_dbg_print_text("Error: segment valid bit cleared\n");
      cs.sel = 0;
    }
    // 64-bit code has neither a segment base nor a limit: RIP is the linear address.
    from = to =
        c->cpu_mode == KV_MODE_LONG_64 ? u64(c->RIP()) : kv_dbg_seg_offset_to_linear(cs.sel, u64(c->RIP()));
  } else if (args == 1) {
    to = from;
  } else if (from > to) {
    from = last;
    to = first;
  }
  if (format && args < 2) to = unlimited;
  list_range(c, from, to, count);
}

void kv_dbg_disasm_switch_mode() { kv_dbg_disassembler().switch_syntax(); }

void kv_dbg_disasm_hex(bool on) { kv_dbg_disassembler().set_hex_offsets(on); }

void kv_dbg_disasm_size(u64 size) {
  if (size != 0 && size != 16 && size != 32 && size != 64) {
    kv_dbg_print_text("Error: disassemble size must be 16/32 or 64.\n");
    return;
  }
  listing_size = unsigned(size);
}

#endif  // KV_DEBUGGER
