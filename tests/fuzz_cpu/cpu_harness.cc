// The CPU fuzz harness: see cpu_harness.h.
#include "tests/fuzz_cpu/cpu_harness.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "cpu/cpuid_model.h"
#include "cpu/trace_cache.h"
#include "framework/logio.h"
#include "framework/pc_system.h"
#include "tests/cpu/test_board.h"

namespace cpu_harness {

namespace {

constexpr u32 kBlock = 0x600, kGarbage = 0x3000, kLog = 0xA00;
constexpr size_t kHeader = kHeaderSize;
constexpr u64 kTickBudget = 30000;

std::vector<u8> g_rom;
kv_processor_c* g_cpu = nullptr;
unsigned g_mode = 0;
FILE* g_log = nullptr;

void load_rom_once() {
  if (!g_rom.empty()) return;
  const std::string bytes = test_board::read_file(KV_FUZZ_ROM);
  if (bytes.size() != test_board::kRomSize) {
    std::fprintf(stderr, "cannot read the fuzz ROM %s\n", KV_FUZZ_ROM);
    std::exit(2);
  }
  g_rom.assign(bytes.begin(), bytes.end());
  // Other messages cost time and say nothing here; panics go on into a scratch file that
  // check_panics reads after each run.
  const int actions[N_LOGLEV] = {ACT_IGNORE, ACT_IGNORE, ACT_IGNORE, ACT_REPORT};
  for (int level = 0; level < N_LOGLEV; level++) {
    default_log_actions[level] = actions[level];
    kv_log_sink()->set_action_for_all(level, actions[level]);
  }
  g_log = std::tmpfile();
  if (!g_log) std::exit(2);
  kv_log_sink()->attach_log_stream(g_log);
}

// The panics that a guest may cause by design: a third exception while delivering a
// double fault (the CPU then shuts down, as the triple-fault setting says) and refused
// local APIC accesses. Any other panic is a finding.
std::string check_panics() {
  std::fflush(g_log);
  long n = std::ftell(g_log);
  if (n <= 0) return "";
  std::string text(size_t(n), '\0');
  std::rewind(g_log);
  if (std::fread(text.data(), 1, text.size(), g_log) != text.size()) std::exit(2);
  static const char* const kAllowed[] = {
      "exception(): 3rd",
      // the board has no 8259: the x87 error line (CR0.NE clear) meets the stub
      "raise_irq called in pic stub",
      // local APIC accesses of a width or alignment it refuses
      "APIC read at address", "Unsupported APIC read", "APIC write with len", "APIC write at unaligned"};
  size_t at = 0;
  std::string found;
  while ((at = text.find(">>PANIC<< ", at)) != std::string::npos) {
    at += 10;
    bool allowed = false;
    for (const char* a : kAllowed) allowed |= text.compare(at, std::strlen(a), a) == 0;
    if (!allowed && found.empty()) found = text.substr(at, text.find('\n', at) - at);
  }
  std::rewind(g_log);
  if (ftruncate(fileno(g_log), 0) != 0) std::exit(2);
  return found;
}

u64 fnv(const u8* p, size_t n) {
  u64 h = 0xcbf29ce484222325ull;
  for (size_t k = 0; k < n; k++) h = (h ^ p[k]) * 0x100000001b3ull;
  return h;
}

}  // namespace

std::string run_input(const u8* data, size_t size) {
  load_rom_once();
  u8 header[kHeader] = {};
  std::memcpy(header, data, size < kHeader ? size : kHeader);
  unsigned& mode = g_mode;
  mode = header[0] & 7;
#if !KV_SUPPORT_X86_64
  if (mode >= 5) mode -= 5;  // no long mode in this build
#endif
  const u16 code = u16(0x1000 + header[2] * 16);

  // One CPU for all runs (a new one costs more than a short run): the machine's
  // configurable model at its defaults, as the built programs have it, and a hard reset
  // before each run.
  kv_processor_c*& cpu = g_cpu;
  if (!cpu) {
    test_board::make_cpus(1, false, false);
    cpu = test_board::cpus[0];
    static const kv_generic_model_options_t kDefaults;
    kv_attach_cpu_model(cpu, new kv_generic_model_c(cpu, kDefaults));
    test_board::load_rom(g_rom);
  }
  std::memset(test_board::ram, 0, test_board::kRamSize);
  test_board::ticks = 0;
  test_board::kill = false;
  test_board::reset_cpus();
  cpu->reset(KV_RESET_KIND_HARD);
  flush_all_trace_caches();
  u8* ram = test_board::ram;
  // HLT after the code: ring 0 stops there, the other rings fault until the log is full.
  std::memset(ram + 0x1000, 0xF4, kGarbage - 0x1000);
  ram[kBlock] = u8(mode);
  ram[kBlock + 1] = header[1];
  std::memcpy(ram + kBlock + 2, &code, 2);
  std::memcpy(ram + kBlock + 4, header + 4, kHeader - 4 - 32);
  if (size > kHeader - 32) {
    size_t n = size - (kHeader - 32);
    std::memcpy(ram + kGarbage, data + kHeader - 32, n < 0x1000 ? n : 0x1000);
  }
  if (size > kHeader) {
    size_t n = size - kHeader, room = kGarbage - code;
    std::memcpy(ram + code, data + kHeader, n < room ? n : room);
  }
  test_board::kill_at_tick = kTickBudget;
  test_board::kill_when_halted = true;
  while (!test_board::kill) cpu->execution_loop();
  return check_panics();
}

kv_processor_c* cpu() { return g_cpu; }
unsigned mode() { return g_mode; }

const char* end_reason() {
  if (g_cpu->activity_state == KV_ACT_HLT) return "halt";
  if (g_cpu->activity_state == KV_ACT_SHUTDOWN) return "shutdown";
  return test_board::ticks < test_board::kill_at_tick ? "stop" : "budget";
}

std::vector<logged_exception_t> exceptions() {
  u32 count;
  std::memcpy(&count, test_board::ram + kLog, 4);
  std::vector<logged_exception_t> out;
  for (unsigned k = 0; k < 16 && k < count; k++) {
    logged_exception_t e;
    std::memcpy(&e, test_board::ram + kLog + 4 + 12 * k, 12);
    out.push_back(e);
  }
  return out;
}

void dump_state(FILE* out) {
  kv_processor_c* cpu = g_cpu;
  std::fprintf(out, "mode %u end %s\n", g_mode, end_reason());
  for (unsigned r = 0; r < 8; r++) std::fprintf(out, "r%u %016" PRIx64 "\n", r, u64(cpu->gen_reg[r]));
  std::fprintf(out, "rip %016" PRIx64 " eflags %08x\n", u64(cpu->RIP()), cpu->fold_eflags());
  for (unsigned s = 0; s < 6; s++) {
    const seg_register_t& r = cpu->sregs[s];
    std::fprintf(out, "seg%u %04x base %016" PRIx64 " limit %08x type %x dpl %u p %u db %u l %u\n", s,
                 r.selector.value, r.cache.u.segment.base, r.cache.u.segment.limit_scaled, r.cache.type,
                 r.cache.dpl, r.cache.p, r.cache.u.segment.d_b, r.cache.u.segment.l);
  }
  std::fprintf(out, "ldtr %04x tr %04x cr0 %08x cr2 %016" PRIx64 " cr3 %016" PRIx64 " cr4 %08x efer %08x\n",
               cpu->LDTR.selector.value, cpu->TR.selector.value, cpu->CR0, cpu->CR2, cpu->CR3, cpu->CR4,
               cpu->EFER);
  std::fprintf(out, "dr6 %08x dr7 %08x\n", cpu->DR6, cpu->DR7);
  const x87_state_t& f = cpu->x87;
  std::fprintf(out, "fpu cw %04x sw %04x top %u tw %04x\n", f.cwd, f.swd & 0xC7FF, f.tos, f.twd);
  for (unsigned k = 0; k < 8; k++)
    std::fprintf(out, "st%u %04x %016" PRIx64 "\n", k, f.st[k].exp, f.st[k].fraction);
  std::fprintf(out, "mxcsr %08x\n", cpu->mxcsr);
  for (unsigned k = 0; k < 8; k++) std::fprintf(out, "xmm%u %016" PRIx64 "\n", k, fnv(cpu->vmm[k].bytes, 16));
  const std::vector<logged_exception_t> log = exceptions();
  std::fprintf(out, "log %zu\n", log.size());
  for (const logged_exception_t& e : log)
    std::fprintf(out, "  vector %u error %x at %x\n", e.vector, e.error, e.at);
  std::fprintf(out, "ram %016" PRIx64 "\n", fnv(test_board::ram, test_board::kRamSize));
  if (const char* path = std::getenv("KV_FUZZ_RAM")) {
    if (FILE* image = std::fopen(path, "wb")) {
      std::fwrite(test_board::ram, 1, test_board::kRamSize, image);
      std::fclose(image);
    }
  }
  std::fflush(out);
}

}  // namespace cpu_harness
