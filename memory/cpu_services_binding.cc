// The CPU core's view of guest memory, served by `guest_memory`.
#include "cpu/cpu_services.h"
#include "memory/guest_memory.h"

// `getHostMemAddr` below hands the CPU's access kind on as a bare number, so unequal values would
// turn one kind into another.
static_assert(unsigned(KV_ACCESS_READ) == unsigned(KV_READ) && unsigned(KV_ACCESS_WRITE) == unsigned(KV_WRITE) &&
                  unsigned(KV_ACCESS_EXECUTE) == unsigned(KV_EXECUTE),
              "the CPU and guest memory must agree on access kinds");

u8* getHostMemAddr(kv_processor_c* cpu, u64 paddr, unsigned rw) {
  return guest_memory.getHostMemAddr(cpu, paddr, rw);
}

void readPhysicalPage(kv_processor_c* cpu, u64 paddr, unsigned len, void* data) {
  guest_memory.readPhysicalPage(cpu, paddr, len, data);
}

void writePhysicalPage(kv_processor_c* cpu, u64 paddr, unsigned len, void* data) {
  guest_memory.writePhysicalPage(cpu, paddr, len, data);
}

// Exclusive end: 32 MB of guest RAM gives 0x2000000, the first address past it; 0 before
// `configureRam` and after `releaseRam`.
u64 guest_memory_end() { return guest_memory.get_memory_len(); }
