/*
 * Runs one x87 test form on the host processor and in the emulator, leaving both results in the
 * same layout for comparison. A case file is loaded once, a state image is built into the data
 * area, and either runner then works on its own copy of that area with its address in RBX or EBX.
 * Both keep the loaded code in static storage, so one program run has to stay with one forms
 * object.
 */
#include "tests/fpu_x87/x87_runner.h"

#include <sys/mman.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/trace_cache.h"
#include "tests/cpu/test_board.h"

// rdi: code, rsi: data (becomes rbx), rdx: where the flags go.
extern "C" void x87_native_call(const void* code, void* data, u64* flags);
// RBX belongs to the caller and is saved. The flags are pushed straight after the call, and the
// pops and moves that follow do not change them.
asm(R"(
  .text
  .globl x87_native_call
x87_native_call:
  push %rbx
  mov %rsi, %rbx
  push %rdx
  call *%rdi
  pushfq
  pop %rax
  pop %rdx
  mov %rax, (%rdx)
  pop %rbx
  ret
)");

namespace x87_test {

constexpr u32 kFlagsMask = 0x45;  // CF, PF, ZF

// The file starts with three 32-bit words: the count, the offset of the names and the offset of
// the table. The whole file is kept, so file offsets index code directly.
bool forms::load(const char* path) {
  FILE* fp = std::fopen(path, "rb");
  if (!fp) return false;
  u8 buf[65536];
  size_t n = std::fread(buf, 1, sizeof buf, fp);
  std::fclose(fp);
  code.assign(buf, buf + n);
  u32 count, names_at, table_at;
  std::memcpy(&count, &code[0], 4);
  std::memcpy(&names_at, &code[4], 4);
  std::memcpy(&table_at, &code[8], 4);
  const char* p = reinterpret_cast<const char*>(&code[names_at]);
  for (u32 k = 0; k < count; k++) {
    u32 off;
    std::memcpy(&off, &code[table_at + 4 * k], 4);
    offsets.push_back(off);
    names.emplace_back(p);
    p += names.back().size() + 1;
  }
  return true;
}

void build_image(u8* data, u16 cw, unsigned live, const extended80_t (&regs)[8]) {
  u8* img = data + kInImage;
  std::memset(img, 0, 108);
  const unsigned top = 5;
  u32 v = 0xFFFF0000u | cw;
  std::memcpy(img + 0, &v, 4);
  v = 0xFFFF0000u | (top << 11);
  std::memcpy(img + 4, &v, 4);
  u32 tags = 0xFFFF;
  // Tags go by physical register, 0 for valid and 3 for empty. With TOP 5 and two live registers,
  // R5 and R6 are cleared: 0xFFFF becomes 0xC3FF. The contents below go in ST order instead.
  for (unsigned k = 0; k < live; k++) tags &= ~(3u << (2 * ((top + k) & 7)));
  v = 0xFFFF0000u | tags;
  std::memcpy(img + 8, &v, 4);
  for (unsigned k = 0; k < 8; k++) {
    std::memcpy(img + 28 + 10 * k, &regs[k].fraction, 8);
    std::memcpy(img + 28 + 10 * k + 8, &regs[k].exp, 2);
  }
}

extended80_t saved_register(const u8* data, unsigned k) {
  extended80_t r;
  std::memcpy(&r.fraction, data + kOutImage + 28 + 10 * k, 8);
  std::memcpy(&r.exp, data + kOutImage + 28 + 10 * k + 8, 2);
  return r;
}

void run_native(const forms& f, unsigned index, const u8* data, outcome& out) {
  static u8* exec = nullptr;
  static size_t exec_size = 0;
  if (!exec) {
    exec_size = (f.code.size() + 4095) & ~size_t(4095);
    exec = static_cast<u8*>(
        mmap(nullptr, exec_size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    std::memcpy(exec, f.code.data(), f.code.size());
  }
  std::memcpy(out.data, data, kDataSize);
  u64 flags = 0;
  x87_native_call(exec + f.offsets[index], out.data, &flags);
  out.eflags = u32(flags) & kFlagsMask;
  out.exception = -1;
}

void run_emulated(const forms& f, unsigned index, const u8* data, outcome& out) {
  using namespace test_board;
  constexpr u32 kCode = 0x10000, kData = 0x40000;
  static kv_processor_c* loaded_for = nullptr;
  if (cpus.empty()) {
    kv_init_page_write_stamps();
    make_cpus(1, true, true);
  }
  kv_processor_c* cpu = cpus[0];
  if (loaded_for != cpu) {
    guest_write(kCode, f.code.data(), unsigned(f.code.size()));
    loaded_for = cpu;
  }
  guest_write(kData, data, kDataSize);
  cpu->gen_reg[3] = kData;  // EBX
  u32 rip = kCode + f.offsets[index];
  out.exception = -1;
  // Stops at the RET opcode that ends a form, or after 16 instructions.
  for (int steps = 0; steps < 16 && ram[rip] != 0xC3; steps++) {
    // The second record ends the chain that a handler goes on into.
    kv_decoded_insn_t rec[2];
    std::memset(rec, 0, sizeof rec);
    rec[1].execute1 = &kv_processor_c::end_of_trace;
    kv_decoded_insn_t& insn = rec[0];
    cpu->fetchdecode32(&ram[rip], &insn, 15);
    cpu->prev_rip = rip;
    cpu->RIP() = rip + insn.ilen;
    // Armed again before each instruction: a handler that raises an exception jumps back here, and
    // the data area is still copied out.
    if (setjmp(cpu->exception_jump)) {
      out.exception = int(cpu->last_exception_vector);
      break;
    }
    insn.execute1(cpu, &insn);
    rip = u32(cpu->RIP());
  }
  std::memcpy(out.data, &ram[kData], kDataSize);
  out.eflags = (cpu->get_CF() ? 1u : 0u) | (cpu->get_PF() ? 4u : 0u) | (cpu->get_ZF() ? 0x40u : 0u);
}

}  // namespace x87_test
