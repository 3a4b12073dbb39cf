// What the inspection commands (registers, memory, tables, disassembly) share among their
// files: the current CPU, the guest-memory reads that report their failures, and the
// descriptor decoding that both 'sreg' and the table listings print.
#pragma once

#include "framework/types.h"

#if KV_DEBUGGER

class kv_processor_c;
class kv_disassembler_c;
struct seg_descriptor_t;

// The debugger's current CPU ('set $cpu'), or null on a machine without CPUs.
kv_processor_c* kv_dbg_cpu();
// The debugger's own disassembler: the stop report and 'u' print with it, so that its
// syntax and offset switches hold for both.
kv_disassembler_c& kv_dbg_disassembler();

// Linear reads through the CPU's paging, page by page; a page that does not translate or
// cannot be read prints why and answers false.
bool kv_dbg_read_linear(kv_processor_c* cpu, u64 laddr, unsigned len, u8* buf);
bool kv_dbg_read_linear_dword(kv_processor_c* cpu, u64 laddr, u32* out);
bool kv_dbg_read_linear_byte(kv_processor_c* cpu, u64 laddr, u8* out);
// The same without messages: how many bytes could be read from the start.
unsigned kv_dbg_read_linear_quiet(kv_processor_c* cpu, u64 laddr, unsigned len, u8* buf);

// A code or data descriptor of the current CPU's GDT or LDT, decoded; false (after the
// reason) for a selector beyond its table, an unreadable entry, a system descriptor or
// one that is not present.
bool kv_dbg_read_pmode_descriptor(u16 selector, seg_descriptor_t* out);
// One 8-byte descriptor, or one 16-byte long-mode system descriptor, as a line of text.
void kv_dbg_decode_descriptor(u32 lo, u32 hi);
void kv_dbg_print_descriptor64(u32 d0, u32 d1, u32 d2, u32 d3);

// The decoded EFLAGS line of 'info flags' and the general-register dump.
void kv_dbg_print_eflags_line(u32 eflags);

#endif  // KV_DEBUGGER
