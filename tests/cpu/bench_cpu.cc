// Benchmark: instructions per second of a tight guest loop through the real decoder,
// trace cache and execution loop. Not a test; run it by hand:
//   cpu_bench_rel [million-instructions]     (kelvo's loop: chained handlers)
//   cpu_bench_dbg [million-instructions]     (kelvodbg's loop: one handler per pass)
// The plain build also times the two ways of chaining handlers on the same records:
// a dispatch loop (each handler returns the next record) and tail calls.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/cpu_services.h"
#include "cpu/trace_cache.h"

static u8 ram[1 << 20];
static u64 ticks = 0, kill_at = 0;
static bool kill_flag = false;

u8* getHostMemAddr(kv_processor_c*, u64 paddr, unsigned) {
  return paddr < sizeof ram ? ram + (paddr & ~u64(0xFFF)) : nullptr;
}
void readPhysicalPage(kv_processor_c*, u64 paddr, unsigned len, void* data) {
  std::memcpy(data, ram + paddr, len);
}
void writePhysicalPage(kv_processor_c*, u64 paddr, unsigned len, void* data) {
  std::memcpy(ram + paddr, data, len);
  kv_note_code_write(paddr, len);
}
u64 guest_memory_end() { return sizeof ram; }
static void check_kill() {
  if (ticks >= kill_at && !kill_flag) {
    kill_flag = true;
    kv_cpu_table[0]->async_event |= 1;
  }
}
void tick_one() {
  ticks++;
  check_kill();
}
void tick_n(u64 n) {
  ticks += n;
  check_kill();
}
u32 ticks_to_next_event() {
  return ticks >= kill_at ? 0 : u32(kill_at - ticks > 0xFFFFFFFFu ? 0xFFFFFFFFu : kill_at - ticks);
}
u32* tick_countdown() { return nullptr; }    // every tick through tick_n
bool wait_for_host_time() { return false; }  // the test clock counts instructions
bool kill_requested() { return kill_flag; }
u64 physical_address_mask() { return ~u64(0); }
u32 io_port_read(u16, unsigned) { return 0xFFFFFFFFu; }
void io_port_write(u16, u32, unsigned) {}
u8 pic_acknowledge() { return 0; }
bool dma_hold_requested() { return false; }
void dma_grant_hold() {}
bool cpu_reset_on_triple_fault() { return false; }
u8 cmos_shutdown_status() { return 0; }
void pc_system_reset_hard() {}

static double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

#if KV_HANDLER_CHAINING
// The two chaining styles on bench-local handlers that do the same work.
namespace chain {
struct rec;
typedef const rec* (*fn)(u64* acc, const rec* r);
struct rec {
  fn f;
  u64 pad[7];
};
static const rec* step(u64* acc, const rec* r) {
  ++*acc;
  return r + 1;
}
static const rec* stop(u64*, const rec*) { return nullptr; }
static const rec* step_tail(u64* acc, const rec* r) {
  ++*acc;
  ++r;
#if defined(__clang__)
  [[clang::musttail]] return r->f(acc, r);
#else
  return r->f(acc, r);  // a sibling call at -O2; not guaranteed by GCC
#endif
}
static void run(const char* label, fn body, unsigned passes, bool dispatch) {
  static rec trace[33];
  for (int k = 0; k < 32; k++) trace[k].f = body;
  trace[32].f = stop;
  u64 acc = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (unsigned p = 0; p < passes; p++) {
    const rec* r = trace;
    if (dispatch) {
      while (r) r = r->f(&acc, r);
    } else {
      r->f(&acc, r);
    }
  }
  double s = seconds_since(t0);
  std::printf("  %-28s %8.1f M records/s\n", label, double(acc) / s / 1e6);
}
}  // namespace chain
#endif

int main(int argc, char** argv) {
  u64 millions = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  kv_cpu_count = 1;
  kv_processor_c* cpu = new kv_processor_c(0);
  kv_cpu_table[0] = cpu;
  cpu->isa_extension_mask = ~u64(0);
  cpu->init_FetchDecodeTables();
  cpu->CR0 |= KV_CR0_PE;
  for (auto& s : cpu->sregs) {
    s.cache.u.segment.base = 0;
    s.cache.u.segment.limit_scaled = 0xFFFFFFFFu;
    s.cache.u.segment.d_b = true;
  }
  cpu->change_cpu_mode();
  // 0x1000: L: inc eax; dec ebx; add ecx,edx; jnz L
  const u8 loop[] = {0x40, 0x4B, 0x03, 0xCA, 0x0F, 0x85, 0xF6, 0xFF, 0xFF, 0xFF};
  // 0x3000: L: mov eax,[0x2000]; add [0x2004],eax; push eax; pop ebx; inc ecx; jnz L
  // (the data access paths and the stack window)
  const u8 mem_loop[] = {0x8B, 0x05, 0x00, 0x20, 0x00, 0x00, 0x01, 0x05, 0x04, 0x20, 0x00,
                         0x00, 0x50, 0x5B, 0x41, 0x0F, 0x85, 0xEB, 0xFF, 0xFF, 0xFF};
  std::memcpy(ram + 0x1000, loop, sizeof loop);
  std::memcpy(ram + 0x3000, mem_loop, sizeof mem_loop);
  const struct {
    const char* name;
    u32 start;
  } loops[] = {{"register", 0x1000}, {"memory and stack", 0x3000}};
  for (const auto& l : loops) {
    cpu->RIP() = l.start;
    cpu->set_reg32(1, 1);
    cpu->set_reg32(2, 1);
    cpu->set_reg32(4, 0x8000);
    u64 icount0 = cpu->icount;
    kill_flag = false;
    kill_at = ticks + millions * 1000000;
    auto t0 = std::chrono::steady_clock::now();
    cpu->execution_loop();
    double s = seconds_since(t0);
    u64 n = cpu->icount - icount0;
    std::printf("%s loop, %s: %" FMT_U64 " instructions in %.3f s: %.1f M instructions/s\n",
                kv_build::handler_chaining ? "kelvo (chained)" : "kelvodbg (per instruction)", l.name, n, s,
                double(n) / s / 1e6);
  }
#if KV_HANDLER_CHAINING
  std::printf("chaining styles over 32-record traces:\n");
  unsigned passes = unsigned(millions * 1000000 / 32);
  chain::run("dispatch loop", chain::step, passes, true);
  chain::run("tail calls", chain::step_tail, passes, false);
#endif
  delete cpu;
  return 0;
}
