#include "tests/cpu/test_board.h"

#include <cstring>

#include "cpu/cpu_services.h"
#include "cpu/icache.h"

namespace test_board {

u8 ram[kRamSize];
u64 ticks = 0;
u64 kill_at_tick = 0;
bool kill = false;
std::vector<kv_processor_c*> cpus;

static void check_kill() {
  if (kill_at_tick && ticks >= kill_at_tick && !kill) {
    kill = true;
    for (kv_processor_c* c : cpus) c->async_event |= 1;
  }
}

void set_code(kv_processor_c* cpu, u32 laddr, bool code32) {
  seg_register_t& cs = cpu->sregs[KV_SEG_REG_CS];
  cs.cache.u.segment.base = 0;
  cs.cache.u.segment.limit_scaled = 0xFFFFFFFFu;
  cs.cache.u.segment.d_b = code32;
  cs.selector.value = 0x8;
  cpu->RIP() = laddr;
  cpu->prev_rip = laddr;
  cpu->change_cpu_mode();
}

void make_cpus(unsigned n, bool protected_mode, bool code32) {
  destroy_cpus();
  std::memset(ram, 0, sizeof ram);
  ticks = 0;
  kill_at_tick = 0;
  kill = false;
  kv_cpu_count = n;
  for (unsigned k = 0; k < n; k++) {
    kv_processor_c* c = new kv_processor_c(k);
    c->isa_extension_mask = ~u64(0);
    c->init_FetchDecodeTables();
    for (unsigned s = 0; s < 6; s++) {
      c->sregs[s].cache.u.segment.base = 0;
      c->sregs[s].cache.u.segment.limit_scaled = protected_mode ? 0xFFFFFFFFu : 0xFFFF;
      c->sregs[s].cache.u.segment.d_b = protected_mode && code32;
    }
    if (protected_mode) c->CR0 |= KV_CR0_PE;
    c->change_cpu_mode();
    set_code(c, 0x1000, protected_mode && code32);
    kv_cpu_table[k] = c;
    cpus.push_back(c);
  }
  flush_all_trace_caches();
}

void destroy_cpus() {
  for (kv_processor_c* c : cpus) delete c;
  cpus.clear();
  for (unsigned k = 0; k < KV_MAX_CPUS; k++) kv_cpu_table[k] = nullptr;
  kv_cpu_count = 0;
}

void guest_write(u64 paddr, const void* data, unsigned len) {
  writePhysicalPage(nullptr, paddr, len, const_cast<void*>(data));
}

}  // namespace test_board

using namespace test_board;

u8* getHostMemAddr(kv_processor_c*, u64 paddr, unsigned) {
  return paddr < kRamSize ? ram + (paddr & ~u64(0xFFF)) : nullptr;
}

void readPhysicalPage(kv_processor_c*, u64 paddr, unsigned len, void* data) {
  if (paddr + len <= kRamSize) std::memcpy(data, ram + paddr, len);
  else std::memset(data, 0xFF, len);
}

void writePhysicalPage(kv_processor_c*, u64 paddr, unsigned len, void* data) {
  if (paddr + len > kRamSize) return;
  std::memcpy(ram + paddr, data, len);
  kv_note_code_write(paddr, len);
}

u64 guest_memory_end() { return kRamSize; }

void tick_one() {
  ticks++;
  check_kill();
}

void tick_n(u64 n) {
  ticks += n;
  check_kill();
}

u32 ticks_to_next_event() {
  if (!kill_at_tick) return 0xFFFFFFFFu;
  return ticks >= kill_at_tick ? 0 : u32(kill_at_tick - ticks);
}

bool kill_requested() { return kill; }

u64 physical_address_mask() { return ~u64(0); }
