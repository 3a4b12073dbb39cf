// State shared by the debugger's own files.
#pragma once

#include "framework/types.h"

extern u32 kv_dbg_watch_continue;  // a watchpoint stop reports and runs on
extern u32 kv_dbg_auto_disassemble;
extern int kv_dbg_exiting;

// The exit routine's steps (the exit state dump, the shutdown, quit_sim with the code).
void kv_dbg_exit(int code);
// The debugger's ends of kv_dbg_links: the shutdown behind kv_dbg_shutdown and the
// breakpoint tables' test behind kv_dbg_check_breakpoints.
int dbg_shutdown(int exit_code);
class kv_processor_c;
bool dbg_check_breakpoints(kv_processor_c* cpu);
// Sets the debugger's state to that of a fresh start (the guard record, the settings).
void kv_dbg_reset_settings();
// The stop report of every CPU after a run.
void print_guard_results();
// Says that a command's machine work is not part of this debugger yet.
void kv_dbg_not_built(const char* command);
// The command loop's one line: reads it from the top input source. Null at the end of the
// whole input (the caller quits).
const char* kv_dbg_get_command_line();
// Runs one line that the command loop read ('source' or any command line).
void kv_dbg_interpret_line(const char* line);
// The current instruction of one CPU (-1: of every CPU), as the stop report shows it;
// the trace form adds the tick count.
void kv_dbg_print_current_instruction(int cpu);
void kv_dbg_trace_instruction(int cpu);
// Reads up to `len` bytes at a linear address of CPU `c` (through its own paging),
// stopping at the first page that is not mapped: answers how many were read.
unsigned kv_dbg_read_linear_of(kv_processor_c* c, u64 laddr, unsigned len, u8* buf);
// The debugger's own disassembler (its syntax is the debugger's setting).
class kv_disassembler_c;
kv_disassembler_c& kv_dbg_disassembler();
// Run control's ends of kv_dbg_links (the CPU's memory, trace and event hooks).
void kv_dbg_install_run_links();
// The watchpoints changed (or a memory trace): the CPUs' memory hooks follow.
void kv_dbg_memory_hooks_changed();
u32 kv_dbg_watchpoint_count();
bool kv_dbg_watchpoint_on_page(u64 ppf);
// The watchpoint tables (type 0 read, 1 write) as the debugger window edits them: the
// entries copied out (at most 16; answers the count) and a whole table put back.
int kv_dbg_watch_entries(int type, u64* addr, u32* len);
void kv_dbg_set_watch_entries(int type, const u64* addr, const u32* len, int count);
// Opens the debugger window and hands it the command loop; false (after one line saying
// why) when it cannot be shown.
bool kv_dbgwin_open();
