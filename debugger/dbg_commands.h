// The commands the parser calls, by the area that does their work. One function a
// command; the parser has already checked the syntax and evaluated the expressions.
#pragma once

#include "framework/types.h"

// Input, output and exit.
void kv_dbg_quit_command();
int kverror(const char* message);

// Run control and reports.
int kv_dbg_current_cpu();
void kv_dbg_set_current_cpu(unsigned cpu);  // 'set $cpu', which checks the number
void kv_dbg_continue_command();
void stepN(int cpu, u64 count);
void kv_dbg_step_over_command();
void kv_dbg_trace_command(bool on);
void kv_dbg_trace_reg_command(bool on);
void kv_dbg_trace_mem_command(bool on);
void kv_dbg_show_command(const char* arg);  // null: no argument
void kv_dbg_set_report_switches(u32 value);

// Breakpoints, watchpoints and time breakpoints.
int kv_dbg_vbreak(u64 selector, u64 offset);
int kv_dbg_lbreak(int kind, u64 laddr);
int kv_dbg_pbreak(int kind, u64 paddr);
void kv_dbg_del_breakpoint(u32 number);
void kv_dbg_en_dis_breakpoint(u32 number, bool enable);
void kv_dbg_list_breakpoints();
void kv_dbg_watch(int type, u64 paddr, u32 len);
void kv_dbg_unwatch_all();
void kv_dbg_unwatch(u64 paddr);
void kv_dbg_list_watchpoints();
void kv_dbg_watchpoint_continue(bool go_on);
void kv_dbg_time_breakpoint(bool absolute, u64 value);
void kv_dbg_modebp_toggle();
void kv_dbg_vmexitbp_toggle();

// Registers and machine state.
enum kv_dbg_reg_family_t { KV_DBG_REG8L, KV_DBG_REG8H, KV_DBG_REG16, KV_DBG_REG32, KV_DBG_REG64 };
u64 kv_dbg_get_reg(kv_dbg_reg_family_t family, unsigned reg);
u16 kv_dbg_get_selector(unsigned seg);
u64 kv_dbg_get_rip();
void kv_dbg_info_registers();
void kv_dbg_print_fpu();
void kv_dbg_print_mmx();
void kv_dbg_print_sse();
void kv_dbg_print_avx();
void kv_dbg_print_sregs();
void kv_dbg_print_cregs();
void kv_dbg_print_dregs();
void kv_dbg_info_cpu();
void kv_dbg_info_flags();
void kv_dbg_set_auto_disassemble(bool on);
void kv_dbg_set_dollar(const char* name, u64 value);
void kv_dbg_set_reg(kv_dbg_reg_family_t family, unsigned reg, u64 value);
void kv_dbg_set_rip(u64 value);
void kv_dbg_set_segreg(unsigned seg, u16 selector);
void kv_dbg_ptime();
void kv_dbg_where();
void kv_dbg_print_stack(u64 words);  // all bits set: the default count
void kv_dbg_query_pending();
void kv_dbg_take(const char* what, u64 count);
void kv_dbg_instrument(const char* what);
void kv_dbg_restore(const char* param, const char* path);
void kv_dbg_tlb(u64 laddr);
void kv_dbg_show_param(const char* path);

// Memory, tables, devices and disassembly.
u64 kv_dbg_seg_offset_to_linear(u16 selector, u64 offset);
bool kv_dbg_read_linear(u64 laddr, unsigned len, u8* buf);
bool kv_dbg_read_physical(u64 paddr, unsigned len, u8* buf);
void kv_dbg_examine(const char* command, const char* format, bool has_addr, u64 addr);
void kv_dbg_writemem(const char* path, u64 laddr, u64 len);
void kv_dbg_setpmem(u64 paddr, u64 size, u64 value);
void kv_dbg_crc(u64 first, u64 last);
void kv_dbg_print_string(u64 laddr);
void kv_dbg_page(u64 laddr);
void kv_dbg_info_tab();
void kv_dbg_info_tss();
enum kv_dbg_table_t { KV_DBG_TABLE_IDT, KV_DBG_TABLE_IVT, KV_DBG_TABLE_GDT, KV_DBG_TABLE_LDT };
void kv_dbg_info_table(kv_dbg_table_t which, u64 first, u64 last);
void kv_dbg_info_device(const char* name, const char* options);  // null: absent
void kv_dbg_disasm(const char* format, int args, u64 first, u64 last);
void kv_dbg_disasm_switch_mode();
void kv_dbg_disasm_hex(bool on);
void kv_dbg_disasm_size(u64 size);

// Symbols.
int dbg_load_symbol_file(const char* path, int global, u64 offset);
u32 kv_dbg_get_symbol_value(const char* name);
int kv_dbg_lbreak_symbol(const char* name);
void kv_dbg_info_symbols(const char* prefix);  // null: every symbol
void kv_dbg_info_linux();
const char* kv_dbg_symbolic_address(u32 context, u32 addr, u32 base);
const char* kv_dbg_symbolic_address_16(u32 ip, u32 cs);
const char* kv_dbg_disasm_symbolic_address(u32 addr, u32 base);  // null: no symbol
