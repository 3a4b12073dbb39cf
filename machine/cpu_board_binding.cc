// Binds what the CPU core calls of the machine to the real guest memory and PC system.
#include "cpu/cpu_services.h"
#include "devices/bus/device_registry.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "memory/guest_memory.h"

u8* getHostMemAddr(kv_processor_c* cpu, u64 paddr, unsigned rw) {
  return guest_memory.getHostMemAddr(cpu, paddr, rw);
}

void readPhysicalPage(kv_processor_c* cpu, u64 paddr, unsigned len, void* data) {
  guest_memory.readPhysicalPage(cpu, paddr, len, data);
}

void writePhysicalPage(kv_processor_c* cpu, u64 paddr, unsigned len, void* data) {
  guest_memory.writePhysicalPage(cpu, paddr, len, data);
}

u64 guest_memory_end() { return guest_memory.get_memory_len(); }

void tick_one() { kv_pc_services.tick_one(); }

// A step longer than the 32-bit countdown, in pieces it can take.
[[gnu::noinline]] static void tick_n_pieces(u64 n) {
  while (n > 0xFFFFFFFFu) {
    kv_pc_services.tick_many(0xFFFFFFFFu);
    n -= 0xFFFFFFFFu;
  }
  kv_pc_services.tick_many(u32(n));
}

// kelvodbg calls this after an instruction whose tick may fire a timer: the common case
// saves no register.
void tick_n(u64 n) {
  if (KV_UNLIKELY(n > 0xFFFFFFFFu)) return tick_n_pieces(n);
  kv_pc_services.tick_many(u32(n));
}

u32 ticks_to_next_event() { return kv_pc_services.currCountdown; }

u32* tick_countdown() { return &kv_pc_services.currCountdown; }

bool wait_for_host_time() {
  if (!kv_pc_services.follows_host()) return false;
  kv_pc_services.wait_for_next_event();
  return true;
}

bool kill_requested() { return (kv_pc_services.kill_request | kv_pc_services.loop_request) != 0; }

u64 physical_address_mask() { return kv_pc_services.a20_mask; }

u32 io_port_read(u16 port, unsigned len) { return device_registry.port_read(port, len); }

void io_port_write(u16 port, u32 value, unsigned len) { device_registry.port_write(port, value, len); }

u8 pic_acknowledge() { return device_registry.active_pic->IAC(); }

bool dma_hold_requested() { return kv_pc_services.HRQ != 0; }

void dma_grant_hold() { device_registry.active_dma->raise_HLDA(); }

bool cpu_reset_on_triple_fault() { return kv_param_bool(KV_PARAM_CPU_RESET_ON_TRIPLE_FAULT, false); }

u8 cmos_shutdown_status() { return u8(device_registry.active_cmos->get_reg(0x0F)); }

void pc_system_reset_hard() { kv_pc_services.Reset(KV_RESET_KIND_HARD); }
