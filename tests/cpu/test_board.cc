/*
 * Backs the CPU core with a minimal machine so that tests can run guest code without a full PC.
 * The test_board functions create and reset the CPUs, fill RAM or ROM and run a guest, while the
 * global functions answer the core's calls for memory, ports, time and reset from the same shared
 * arrays and flags. A run ends through `kill`, which is set by the clock or by the guest's port
 * writes and comes with async_event on every CPU. make_cpus has to come before load_rom and before
 * setting `kill_at_tick`, because it clears both the ROM mapping and the limit.
 */
#include "tests/cpu/test_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "cpu/cpu_services.h"
#include "cpu/cpuid_model.h"
#include "cpu/trace_cache.h"
#include "framework/pc_system.h"

namespace test_board {

u8 ram[kRamSize];
u8 rom[kRomSize];
bool rom_loaded = false;
u64 ticks = 0;
u64 kill_at_tick = 0;
bool kill = false;
bool kill_when_halted = false;
std::vector<kv_processor_c*> cpus;

// Runs after every clock advance. Once `kill` is set it stays set until the next make_cpus, so
// later ticks return at once.
static void check_kill() {
  if (kill) return;
  if ((kill_at_tick && ticks >= kill_at_tick) ||
      (kill_when_halted && cpus.size() == 1 && cpus[0]->activity_state != KV_ACT_ACTIVE)) {
    kill = true;
    for (kv_processor_c* c : cpus) c->async_event |= 1;
  }
}

// Writes the hidden part of CS directly, with no descriptor load. In real mode the base therefore
// stays 0 although selector 0x8 would normally give 0x80, and CS gets the 4 GB limit there too.
// change_cpu_mode comes last because it has to see the new `d_b`.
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

// Starts from zeroed RAM and a zero clock. `kill_when_halted`, `reset_on_triple_fault` and
// `next_vector` keep their values, so a test that changes them must restore them itself.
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
    // The paging and protection features of a 32-bit processor, so that the guest may
    // turn them on in CR4 and EFER.
    for (unsigned f : {KV_FEAT_DE, KV_FEAT_VME, KV_FEAT_PSE, KV_FEAT_PAE, KV_FEAT_PGE, KV_FEAT_PSE36,
                       KV_FEAT_MTRR, KV_FEAT_PAT, KV_FEAT_NX, KV_FEAT_SMEP})
      c->cpu_extension_mask |= 1u << f;
    // Both masks are computed from the CPU's features, so they must follow the loop that sets the
    // extension bits.
    c->cr4_allow_mask = c->compute_cr4_allow_mask();
    c->efer_allow_mask = c->compute_efer_allow_mask();
    c->init_FetchDecodeTables();
    for (unsigned s = 0; s < 6; s++) {
      c->sregs[s].cache.u.segment.base = 0;
      c->sregs[s].cache.u.segment.limit_scaled = protected_mode ? 0xFFFFFFFFu : 0xFFFF;
      c->sregs[s].cache.u.segment.d_b = protected_mode && code32;
    }
    if (protected_mode) {
      c->CR0 |= KV_CR0_PE;
      c->GDTR.base = kGdt;
      // Limits are the table size minus one: three 8-byte descriptors give 0x17, and 32 gates give
      // 255. Vector 0x20, the initial `next_vector`, thus lies past the end of this IDT.
      c->GDTR.limit = 0x17;
      c->IDTR.base = kIdt;
      c->IDTR.limit = 32 * 8 - 1;
    }
    c->gen_reg[4] = kStackTop;
    c->change_cpu_mode();
    set_code(c, 0x1000, protected_mode && code32);
    kv_cpu_table[k] = c;
    cpus.push_back(c);
  }
  if (protected_mode) {
    // A flat 32-bit code and data segment, and 32 interrupt gates into a halting stub.
    const u64 gdt[3] = {0, 0x00CF9B000000FFFFull, 0x00CF93000000FFFFull};
    std::memcpy(ram + kGdt, gdt, sizeof gdt);
    for (unsigned v = 0; v < 32; v++) {
      // A gate splits the handler offset around the selector and type. For 0x90000 the low half is
      // 0 and the high half 9, giving 0x00098E0000080000.
      u64 gate = (u64(kFaultStub & 0xFFFF)) | (u64(0x08) << 16) | (u64(0x8E00) << 32) |
                 (u64(kFaultStub >> 16) << 48);
      std::memcpy(ram + kIdt + 8 * v, &gate, 8);
    }
    const u8 stub[3] = {0xF4, 0xEB, 0xFD};  // hlt; jmp $-1
    std::memcpy(ram + kFaultStub, stub, sizeof stub);
  }
  // The tables and the stub were copied straight into `ram`, bypassing kv_note_code_write, so code
  // decoded from the earlier contents has to be dropped here.
  flush_all_trace_caches();
}

// Aligns the image to the end of the ROM and fills the space before it with 0xFF. A 0x4000-byte
// image starts at rom + 0xC000 and shows at 0xFC000; of a larger one the front is cut off.
void load_rom(const std::vector<u8>& image) {
  std::memset(rom, 0xFF, sizeof rom);
  std::memcpy(rom + kRomSize - std::min<size_t>(image.size(), kRomSize),
              image.data() + (image.size() > kRomSize ? image.size() - kRomSize : 0),
              std::min<size_t>(image.size(), kRomSize));
  rom_loaded = true;
}

void reset_cpus() {
  for (kv_processor_c* c : cpus) c->reset_registers();
  port_e9.clear();
  hard_resets = 0;
}

// Clearing `rom_loaded` turns 0xF0000-0xFFFFF back into plain RAM.
void destroy_cpus() {
  rom_loaded = false;
  for (kv_processor_c* c : cpus) delete c;
  cpus.clear();
  for (unsigned k = 0; k < KV_MAX_CPUS; k++) kv_cpu_table[k] = nullptr;
  kv_cpu_count = 0;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string run_guest_rom(const std::string& path, const guest_run_options_t& options) {
  const std::string bytes = read_file(path);
  EXPECT_EQ(bytes.size(), kRomSize) << path;
  make_cpus(1, false, false);
  kv_processor_c* cpu = cpus[0];
  // If both options are given, `make_model` is attached second. Either way the model is in place
  // before the resets below.
  if (options.model) kv_attach_cpu_model(cpu, new kv_generic_model_c(cpu, *options.model));
  if (options.make_model) kv_attach_cpu_model(cpu, options.make_model(cpu));
  load_rom(std::vector<u8>(bytes.begin(), bytes.end()));
  reset_cpus();
  if (options.hard_reset) cpu->reset(KV_RESET_KIND_HARD);
  reset_on_triple_fault = options.reset_on_triple_fault;
  kill_at_tick = 20000000;
  while (!kill) cpu->execution_loop();
  // The shutdown word sets `kill` without moving the clock, so ticks at or past the limit mean the
  // budget ran out.
  EXPECT_LT(ticks, kill_at_tick) << path << " never wrote the shutdown word";
  std::string out = port_e9;
  destroy_cpus();
  reset_on_triple_fault = false;
  return out;
}

void guest_write(u64 paddr, const void* data, unsigned len) {
  writePhysicalPage(nullptr, paddr, len, const_cast<void*>(data));
}

}  // namespace test_board

using namespace test_board;

// The ROM shows at 0xF0000-0xFFFFF and at the top of the 4 GB space; 0xF0000 and up are
// ROM only once one is loaded.
static u8* rom_at(u64 paddr) {
  if (!test_board::rom_loaded) return nullptr;
  if (paddr >= 0xF0000 && paddr < 0x100000) return test_board::rom + (paddr - 0xF0000);
  if (paddr >= 0xFFFF0000u && paddr < 0x100000000ull) return test_board::rom + (paddr - 0xFFFF0000u);
  return nullptr;
}

// Returns the host address of the start of the page, not of the byte: 0xF1234 in ROM gives rom +
// 0x1000. Null for a ROM write or for an address past RAM means there is no direct pointer;
// writePhysicalPage then drops such stores.
u8* getHostMemAddr(kv_processor_c*, u64 paddr, unsigned rw) {
  if (u8* r = rom_at(paddr)) return (rw & 1) ? nullptr : r - (paddr & 0xFFF);
  return paddr < kRamSize ? ram + (paddr & ~u64(0xFFF)) : nullptr;
}

// Outside ROM, a read that is not wholly inside RAM yields 0xFF in every byte, even when its first
// bytes are in RAM.
void readPhysicalPage(kv_processor_c*, u64 paddr, unsigned len, void* data) {
  if (u8* r = rom_at(paddr))
    std::memcpy(data, r, len);
  else if (paddr + len <= kRamSize)
    std::memcpy(data, ram + paddr, len);
  else
    std::memset(data, 0xFF, len);
}

void writePhysicalPage(kv_processor_c*, u64 paddr, unsigned len, void* data) {
  if (rom_at(paddr) || paddr + len > kRamSize) return;
  std::memcpy(ram + paddr, data, len);
  // Must follow every store to guest RAM, or a CPU could go on running instructions decoded from
  // the old bytes.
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

u32* tick_countdown() { return nullptr; }    // every tick through tick_n
bool wait_for_host_time() { return false; }  // the test clock counts instructions
bool kill_requested() { return test_board::kill; }

u64 physical_address_mask() { return ~u64(0); }

// The device side of the test board: port 0xE9 collects what the guest prints, every
// other port reads as all ones; no interrupt controller, DMA or CMOS.
namespace test_board {
std::string port_e9;
u8 next_vector = 0x20;
bool reset_on_triple_fault = false;
unsigned hard_resets = 0;
}  // namespace test_board

// Length 4 is handled apart because shifting a 32-bit value by 32 is undefined; lengths 1 and 2
// give 0xFF and 0xFFFF.
u32 io_port_read(u16, unsigned len) { return len == 4 ? 0xFFFFFFFFu : (1u << (8 * len)) - 1; }
void io_port_write(u16 port, u32 value, unsigned) {
  if (port == 0xE9) test_board::port_e9.push_back(char(value));
  // Port 0xE8 raises the interrupt line with the written vector, for interrupt tests.
  if (port == 0xE8 && !cpus.empty()) {
    next_vector = u8(value);
    // The line stays high until pic_acknowledge lowers it and hands out the vector.
    cpus[0]->intr_line_high();
  }
  // Port 0xE7 signals an NMI.
  if (port == 0xE7 && !cpus.empty()) cpus[0]->signal_nmi();
  // "Shutdown" written letter by letter to 0x8900 ends the run.
  if (port == 0x8900) {
    static const char kWord[] = "Shutdown";
    static unsigned step = 0;
    // A wrong letter restarts the match, but an 'S' already counts as the first letter, so
    // "SShutdown" still ends the run.
    step = (u8(value) == u8(kWord[step])) ? step + 1 : (u8(value) == 'S' ? 1 : 0);
    if (step == 8) {
      step = 0;
      test_board::kill = true;
      for (kv_processor_c* c : cpus) c->async_event |= 1;
    }
  }
}
u8 pic_acknowledge() {
  for (kv_processor_c* c : cpus) c->intr_line_low();
  return next_vector;
}
bool dma_hold_requested() { return false; }
void dma_grant_hold() {}
bool cpu_reset_on_triple_fault() { return reset_on_triple_fault; }
u8 cmos_shutdown_status() { return 0; }
// Resets registers only: RAM, ROM, the clock and the collected output survive, so the guest can
// carry on after a triple fault.
void pc_system_reset_hard() {
  hard_resets++;
  for (kv_processor_c* c : cpus) c->reset_registers();
}
