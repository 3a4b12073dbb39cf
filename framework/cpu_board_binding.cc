// Binds what the CPU core calls of the machine to the real guest memory and PC system.
#include "cpu/cpu_services.h"
#include "framework/pc_system.h"
#include "memory/guest_memory.h"

// Free functions forward memory accesses, ticks and status queries to guest_memory and
// kv_pc_services; no state is kept here.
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

// The count goes to tick_many in 32-bit pieces: n = 0x100000000 becomes one call with 0xFFFFFFFF
// and one with 1. With n zero, tick_many(0) is still called.
void tick_n(u64 n) {
  while (n > 0xFFFFFFFFu) {
    kv_pc_services.tick_many(0xFFFFFFFFu);
    n -= 0xFFFFFFFFu;
  }
  kv_pc_services.tick_many(u32(n));
}

u32 ticks_to_next_event() { return kv_pc_services.currCountdown; }

bool kill_requested() { return kv_pc_services.kill_request != 0; }

u64 physical_address_mask() { return kv_pc_services.a20_mask; }
