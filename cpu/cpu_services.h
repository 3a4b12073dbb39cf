// What the CPU core calls of the rest of the machine: guest memory, the PC system's clock
// and reset, the device bus, the interrupt and DMA controllers and the CMOS shutdown byte.
// The CPU reaches them only through these functions, so the core can be tested with a RAM
// array, a tick counter and a port 0xE9 buffer, and the board binds them to the real
// machine (machine/cpu_board_binding.cc).
#pragma once

#include "framework/types.h"

class kv_processor_c;

// Access kinds of getHostMemAddr; a kind with bit 0 set writes.
enum : unsigned { KV_ACCESS_READ = 0, KV_ACCESS_WRITE = 1, KV_ACCESS_EXECUTE = 2 };

// Guest memory.
// A host pointer to the 4 KB page of `paddr` when the page may be used directly for that
// kind of access, else null (device ranges, areas beyond RAM). The A20 mask is applied.
u8* getHostMemAddr(kv_processor_c* cpu, u64 paddr, unsigned rw);
// Physical reads and writes within one 4 KB page; they never fault. A write reaches the
// trace caches through invalidate_traces_on_write when the page holds decoded code.
void readPhysicalPage(kv_processor_c* cpu, u64 paddr, unsigned len, void* data);
void writePhysicalPage(kv_processor_c* cpu, u64 paddr, unsigned len, void* data);
// The end of guest RAM (its size in bytes).
u64 guest_memory_end();

// The PC system.
// Advance the clock by one tick or by n ticks, firing the timers that fall due.
void tick_one();
void tick_n(u64 n);
// Ticks left until the next timer event (the PC system's currCountdown).
u32 ticks_to_next_event();
// The countdown itself, which a CPU may decrement in place while it stays above 1 (a tick
// that fires no timer, without a call), or null where the board has none to share.
u32* tick_countdown();
// A halted CPU that nothing on this thread can wake: on a clock that follows the host,
// waits for the next timer in host time (or a host event) and lets it fire, answering
// true; otherwise answers false at once and the CPU steps the clock itself.
bool wait_for_host_time();
// Whether the CPU loop must return at this instruction boundary: the run ends (the PC
// system's kill request) or the simulation loop has work between instructions (a reset,
// a host signal to act on).
bool kill_requested();
// The PC system's A20 address mask.
u64 physical_address_mask();

// The device bus: port reads answer all ones for the width when nobody claims the port.
u32 io_port_read(u16 port, unsigned len);
void io_port_write(u16 port, u32 value, unsigned len);
// The interrupt controller's acknowledge: the vector of the highest-priority request.
u8 pic_acknowledge();
// The DMA hold request and its grant (one transfer burst).
bool dma_hold_requested();
void dma_grant_hold();

// Triple faults: "cpu.reset_on_triple_fault", the CMOS shutdown status byte (register
// 0x0F) for the message, and the hardware reset of the whole machine.
bool cpu_reset_on_triple_fault();
u8 cmos_shutdown_status();
void pc_system_reset_hard();
