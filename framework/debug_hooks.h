// What the rest of the emulator uses of the internal debugger, declared low so that any
// layer may report to it without linking it. The switch record exists in both programs
// (kelvo only ever clears it); the operations exist in kelvodbg only. The simple ones
// (the report switches, the stop request, the output routine, the 'info device' list)
// live here; the rest reach the debugger through kv_dbg_links, which the debugger fills
// (kv_dbg_install_links) when the machine starts. With the record empty a layer runs as
// if no debugger were there: nothing stops, a shutdown ends the run as kelvo does.
#pragma once

#include "framework/build_options.h"
#include "framework/types.h"

// The debugger's report switches.
struct kv_dbg_switches_t {
  u32 interrupts;
  u32 exceptions;
  u32 print_timestamps;
  u32 magic_break_enabled;
#if KV_DEBUGGER
  u32 apic;
#endif
};
extern kv_dbg_switches_t kv_dbg;

#if KV_DEBUGGER
class kv_device_model_c;
class kv_processor_c;

struct kv_dbg_links_t {
  int (*shutdown)(int exit_code);
  void (*run_command_line)(const char* text);
  void (*push_command_file)(const char* path);
  int (*load_symbol_file)(const char* path, int global, u64 offset);
  // The breakpoint tables' test of the CPU's next instruction (framework/debug_guard.h).
  bool (*check_breakpoints)(kv_processor_c* cpu);
  // Every text the output routine prints, for the debugger's log file.
  void (*log_text)(const char* text);
  // The memory hooks behind kv_dbg_mem_hooks (framework/debug_guard.h).
  bool (*page_hooked)(const kv_processor_c* cpu, u64 ppf);
  void (*linear_access)(kv_processor_c* cpu, u64 laddr, u64 paddr, unsigned len, unsigned pl, unsigned kind,
                        const void* data);
  void (*physical_access)(kv_processor_c* cpu, u64 paddr, unsigned len, unsigned kind, unsigned what,
                          const void* data);
  // The CPU's per-instruction trace (before the instruction runs) and its reports.
  void (*trace_instruction)(kv_processor_c* cpu);
  void (*note_exception)(kv_processor_c* cpu, unsigned vector, u32 error_code);
  void (*note_interrupt)(kv_processor_c* cpu, unsigned vector, u32 error_code);
  void (*note_halt)(kv_processor_c* cpu);
  void (*note_branch_events)();
};
extern kv_dbg_links_t kv_dbg_links;
// Implemented by the debugger: fills kv_dbg_links.
void kv_dbg_install_links();

// The event reports' switches as their callers test them: the guard record's A20, port
// I/O and IRQ switches (the IRQ one also stands for the DMA reports, which are always set
// together with it).
extern u32& kv_dbg_a20_switch;
extern u32& kv_dbg_io_report;
extern u32& kv_dbg_event_reports;
extern u32 kv_dbg_synchronous_dma;

// The DMA reports come in batches of `kv_dbg_dma_batch_capacity` records (1, or n during
// 'take dma n'), printed when the batch is full or flushed.
enum { KV_DBG_DMA_BATCH_SIZE = 512 };
extern u32 kv_dbg_dma_batch_capacity;
void kv_dbg_dma_batch_flush();
void kv_dbg_dma_batch_reset();

#define KV_MAX_TIME_BREAKPOINTS 5
extern u64 kv_timebp_ticks[KV_MAX_TIME_BREAKPOINTS];
extern int kv_timebp_count;
extern int kv_timebp_timer;

// Implemented by the debugger; only the machine above it calls them.
void kv_dbg_start();
void kv_dbg_reset_input();

int kv_dbg_shutdown(int exit_code);
void kv_dbg_request_stop();
void kv_dbg_run_command_line(const char* text);
void kv_dbg_push_command_file(const char* path);
void kv_dbg_print_text(const char* fmt, ...) KV_PRINTF(1, 2);
bool kv_dbg_add_info_device(const char* name, kv_device_model_c* device);
void kv_dbg_forget_info_device(const kv_device_model_c* device);
// The 'info device' list as the command reads it: the n-th name in registration order
// (null past the end), and whether a name is registered (with its device).
const char* kv_dbg_info_device_name(unsigned n);
bool kv_dbg_find_info_device(const char* name, kv_device_model_c** device);
void kv_dbg_note_irq(unsigned vector, unsigned line);
void kv_dbg_note_dma(u64 addr, unsigned len, unsigned write, u32 value);
void kv_dbg_note_a20(unsigned state);
void kv_dbg_note_port_io(unsigned port, unsigned len, unsigned write, u32 value);
int kv_dbg_load_symbol_file(const char* path, int global, u64 offset);
#endif
