/*
 * Runs one instruction from the same starting state on the host processor and in the emulator, and
 * describes the differences as text. The host side copies the bytes into an executable page and
 * enters them through an assembly stub that loads and stores the registers. The emulator side
 * loads the state into a board CPU, decodes the instruction and calls its handler directly. RBX
 * addresses the memory block on both sides. As the two blocks lie at different addresses, pointer
 * registers get their input values back before the outcomes are compared. The executable page and
 * the board are kept between calls.
 */
#include "tests/cpu_simd/simd_diff.h"

#include <cpuid.h>
#include <sys/mman.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/trace_cache.h"
#include "tests/cpu/test_board.h"
#if KV_SUPPORT_X86_64
#include "tests/cpu_long/long_mode_cpu.h"
#endif

// rdi: the state, rsi: the code (the instruction and a RET). Every general register but
// RSP and RBP is loaded from the state; RBX points at the memory block instead.
extern "C" void simd_host_call(void* state, const void* code);
// RSI is pushed last, so the code pointer lies at the top of the stack for the indirect call, and
// the seven pushes leave RSP 16-byte aligned there. RBP is the only way back to the state after
// the call, so the tested instruction must preserve RBP and RSP. POPFQ comes last before the call
// and PUSHFQ first after it, so no other instruction disturbs the flags.
asm(R"(
  .text
  .globl simd_host_call
simd_host_call:
  push %rbx
  push %rbp
  push %r12
  push %r13
  push %r14
  push %r15
  push %rsi
  mov %rdi, %rbp
  movdqu 0(%rbp), %xmm0
  movdqu 16(%rbp), %xmm1
  movdqu 32(%rbp), %xmm2
  movdqu 48(%rbp), %xmm3
  movdqu 64(%rbp), %xmm4
  movdqu 80(%rbp), %xmm5
  movdqu 96(%rbp), %xmm6
  movdqu 112(%rbp), %xmm7
  movdqu 128(%rbp), %xmm8
  movdqu 144(%rbp), %xmm9
  movdqu 160(%rbp), %xmm10
  movdqu 176(%rbp), %xmm11
  movdqu 192(%rbp), %xmm12
  movdqu 208(%rbp), %xmm13
  movdqu 224(%rbp), %xmm14
  movdqu 240(%rbp), %xmm15
  mov 256(%rbp), %rax
  mov 264(%rbp), %rcx
  mov 272(%rbp), %rdx
  mov 304(%rbp), %rsi
  mov 312(%rbp), %rdi
  mov 320(%rbp), %r8
  mov 328(%rbp), %r9
  mov 336(%rbp), %r10
  mov 344(%rbp), %r11
  mov 352(%rbp), %r12
  mov 360(%rbp), %r13
  mov 368(%rbp), %r14
  mov 376(%rbp), %r15
  lea 400(%rbp), %rbx
  pushq 384(%rbp)
  popfq
  call *(%rsp)
  pushfq
  popq 384(%rbp)
  mov %rax, 256(%rbp)
  mov %rcx, 264(%rbp)
  mov %rdx, 272(%rbp)
  mov %rsi, 304(%rbp)
  mov %rdi, 312(%rbp)
  mov %r8, 320(%rbp)
  mov %r9, 328(%rbp)
  mov %r10, 336(%rbp)
  mov %r11, 344(%rbp)
  mov %r12, 352(%rbp)
  mov %r13, 360(%rbp)
  mov %r14, 368(%rbp)
  mov %r15, 376(%rbp)
  movdqu %xmm0, 0(%rbp)
  movdqu %xmm1, 16(%rbp)
  movdqu %xmm2, 32(%rbp)
  movdqu %xmm3, 48(%rbp)
  movdqu %xmm4, 64(%rbp)
  movdqu %xmm5, 80(%rbp)
  movdqu %xmm6, 96(%rbp)
  movdqu %xmm7, 112(%rbp)
  movdqu %xmm8, 128(%rbp)
  movdqu %xmm9, 144(%rbp)
  movdqu %xmm10, 160(%rbp)
  movdqu %xmm11, 176(%rbp)
  movdqu %xmm12, 192(%rbp)
  movdqu %xmm13, 208(%rbp)
  movdqu %xmm14, 224(%rbp)
  movdqu %xmm15, 240(%rbp)
  pop %rsi
  pop %r15
  pop %r14
  pop %r13
  pop %r12
  pop %rbp
  pop %rbx
  ret
)");

namespace simd_diff {

// The stub uses literal offsets, with eight bytes per general register: gpr[6], RSI, is at 256 + 6
// * 8 = 304. Moving a field of state_t means changing the assembly too.
static_assert(offsetof(state_t, gpr) == 256 && offsetof(state_t, flags) == 384 &&
                  offsetof(state_t, mem) == 400,
              "the host stub's offsets");

// The trap flag (bit 8) and the direction flag (bit 10) are outside this mask, so random input
// cannot switch them on when the stub loads the flags.
constexpr u32 kArith = 0x8D5;

// The vector is -1 whenever the stub returns. An instruction that faults on the host raises a
// signal instead, so callers should pass only encodings and states the host can execute.
bool run_host(const std::vector<u8>& insn, const state_t& in, outcome_t* out, const options_t& opt) {
  static u8* page = nullptr;
  if (!page) {
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    page = static_cast<u8*>(p);
  }
  std::memcpy(page, insn.data(), insn.size());
  page[insn.size()] = 0xC3;
  __builtin___clear_cache(reinterpret_cast<char*>(page), reinterpret_cast<char*>(page + insn.size() + 1));
  out->s = in;
  out->s.flags = (in.flags & kArith) | 2;
  if (opt.edi_offset >= 0) out->s.gpr[EDI] = reinterpret_cast<u64>(out->s.mem + opt.edi_offset);
  simd_host_call(&out->s, page);
  // The host address of the block would never match the emulator's, so the input value takes its
  // place in the outcome.
  if (opt.edi_offset >= 0) out->s.gpr[EDI] = in.gpr[EDI];
  out->s.flags &= kArith;
  out->s.gpr[EBX] = in.gpr[EBX];
  out->vector = -1;
  return true;
}

namespace {

constexpr u32 kCode = 0x10000, kData = 0x40000;
// Bits 128-255 of every register in kelvodbg: a legacy encoding must leave them alone.
constexpr u8 kUpperLane = 0xA5;

// One board serves successive calls and is rebuilt only when there is none or the mode changes.
// Register contents therefore carry over, and run_emulated must load everything a case depends on.
kv_processor_c* board_cpu(bool long_mode) {
  using namespace test_board;
  static bool in_long_mode = false;
  if (cpus.empty() || in_long_mode != long_mode) {
    kv_init_page_write_stamps();
    make_cpus(1, true, true);
    kv_processor_c* cpu = cpus[0];
    cpu->CR4 |= KV_CR4_OSFXSR;
    cpu->CR0 &= ~(KV_CR0_EM | KV_CR0_TS);
#if KV_SUPPORT_X86_64
    if (long_mode) long_mode::enter(cpu);
#endif
    cpu->recompute_sse_gate();
    in_long_mode = long_mode;
  }
  return cpus[0];
}

}  // namespace

kv_processor_c* emulator_cpu(bool long_mode) { return board_cpu(long_mode); }

void release_emulator() { test_board::destroy_cpus(); }

// Only rec[0] is decoded from guest memory, and its handler is called without the normal trace
// loop. The result is -1 when the handler returns, or the recorded vector when it raises an
// exception, such as 6 for #UD.
int execute_one(kv_processor_c* cpu, const std::vector<u8>& insn, bool long_mode) {
  using test_board::ram;
  std::vector<u8> code = insn;
  code.push_back(0xF4);
  test_board::guest_write(kCode, code.data(), unsigned(code.size()));

  // Two records: a handler that chains on reads the second one's length.
  kv_decoded_insn_t rec[2];
  std::memset(rec, 0, sizeof rec);
  rec[1].execute1 = &kv_processor_c::end_of_trace;  // where a chaining handler goes on
#if KV_SUPPORT_X86_64
  if (long_mode)
    cpu->fetchdecode64(&ram[kCode], &rec[0], 15);
  else
#endif
    cpu->fetchdecode32(&ram[kCode], &rec[0], 15);
  // The handler sees RIP already past the instruction: for a four-byte encoding prev_rip is
  // 0x10000 and RIP is 0x10004.
  cpu->prev_rip = kCode;
  cpu->RIP() = kCode + rec[0].ilen;
  cpu->last_exception_vector = 0xFF;
  // The jump target must be set before the handler runs and is valid only until this function
  // returns.
  if (setjmp(cpu->exception_jump)) return int(cpu->last_exception_vector);
  rec[0].execute1(cpu, &rec[0]);
  return -1;
}

void run_emulated(const std::vector<u8>& insn, const state_t& in, outcome_t* out, const options_t& opt) {
  using test_board::ram;
  const bool long_mode = opt.long_mode;
  kv_processor_c* cpu = board_cpu(long_mode);
  const unsigned nregs = long_mode ? 16 : 8;
  for (unsigned k = 0; k < nregs; k++) {
    // The whole register gets the pattern first and the low 16 bytes are then overwritten, which
    // leaves a known value in any wider part for the check after the run.
    std::memset(cpu->vmm[k].bytes, kUpperLane, sizeof cpu->vmm[k].bytes);
    std::memcpy(cpu->vmm[k].bytes, in.xmm[k], 16);
    cpu->gen_reg[k] = kv_reg_t(in.gpr[k]);
  }
  cpu->gen_reg[EBX] = kData;
  if (opt.edi_offset >= 0) cpu->gen_reg[EDI] = kData + u32(opt.edi_offset);
  cpu->mxcsr = opt.mxcsr;
  // The CPU is reused, so EM, TS and OSFXSR return to their usual values before the options of
  // this case are applied.
  cpu->CR0 = (cpu->CR0 & ~u32(KV_CR0_EM | KV_CR0_TS)) | opt.cr0_set;
  cpu->CR4 = (cpu->CR4 | KV_CR4_OSFXSR) & ~opt.cr4_clear;
  cpu->recompute_sse_gate();
  cpu->set_arith_flags(u32(in.flags) & kArith);
  test_board::guest_write(kData, in.mem, kMemSize);
  out->vector = execute_one(cpu, insn, long_mode);

  // In 32-bit mode only eight registers are read back, and the other slots keep their input
  // values.
  out->s = in;
  for (unsigned k = 0; k < nregs; k++) {
    std::memcpy(out->s.xmm[k], cpu->vmm[k].bytes, 16);
    out->s.gpr[k] = cpu->gen_reg[k];
    // 0x100 is above every real vector and differs from the host's -1, so compare() reports it
    // even if all else agrees.
    for (unsigned b = 16; b < sizeof cpu->vmm[k].bytes; b++)
      if (cpu->vmm[k].bytes[b] != kUpperLane) out->vector = 0x100;  // shows as a difference
  }
  out->s.gpr[EBX] = in.gpr[EBX];
  if (opt.edi_offset >= 0) out->s.gpr[EDI] = in.gpr[EDI];
  out->s.flags = cpu->fold_eflags() & kArith;
  std::memcpy(out->s.mem, &ram[kData], kMemSize);
}

std::string compare(const outcome_t& host, const outcome_t& emu, unsigned xmm_count, bool wide,
                    u32 flag_mask) {
  std::string d;
  char buf[160];
  if (host.vector != emu.vector) {
    std::snprintf(buf, sizeof buf, " vector host %d emulator %d%s;", host.vector, emu.vector,
                  emu.vector == 0x100 ? " (upper lane changed)" : "");
    d += buf;
  }
  for (unsigned k = 0; k < xmm_count; k++) {
    if (std::memcmp(host.s.xmm[k], emu.s.xmm[k], 16) == 0) continue;
    u64 h[2], e[2];
    std::memcpy(h, host.s.xmm[k], 16);
    std::memcpy(e, emu.s.xmm[k], 16);
    std::snprintf(buf, sizeof buf, " xmm%u host %016llx:%016llx emulator %016llx:%016llx;", k,
                  (unsigned long long)h[1], (unsigned long long)h[0], (unsigned long long)e[1],
                  (unsigned long long)e[0]);
    d += buf;
  }
  const unsigned ngpr = xmm_count > 8 ? 16 : 8;
  for (unsigned k = 0; k < ngpr; k++) {
    // The stub neither loads nor stores RSP and RBP, so these slots hold no result from the host.
    if (k == 4 || k == 5) continue;
    // The host executes the instruction in 64-bit mode even for a 32-bit case, so the upper halves
    // count only when `wide` is set.
    const u64 m = wide ? ~u64(0) : 0xFFFFFFFFu;
    if ((host.s.gpr[k] & m) == (emu.s.gpr[k] & m)) continue;
    std::snprintf(buf, sizeof buf, " gpr%u host %llx emulator %llx;", k,
                  (unsigned long long)(host.s.gpr[k] & m), (unsigned long long)(emu.s.gpr[k] & m));
    d += buf;
  }
  if ((host.s.flags & flag_mask) != (emu.s.flags & flag_mask)) {
    std::snprintf(buf, sizeof buf, " flags host %03llx emulator %03llx;",
                  (unsigned long long)(host.s.flags & flag_mask),
                  (unsigned long long)(emu.s.flags & flag_mask));
    d += buf;
  }
  for (unsigned k = 0; k < kMemSize; k++) {
    if (host.s.mem[k] == emu.s.mem[k]) continue;
    std::snprintf(buf, sizeof buf, " mem[%u] host %02x emulator %02x;", k, host.s.mem[k], emu.s.mem[k]);
    d += buf;
    // One wrong store can differ in many bytes, so the first is enough.
    break;
  }
  return d;
}

// Seven of the twelve outcomes (5 to 11) are plain random bits, and the others favour edge values.
// Edge bytes also form wider edges: 00 followed by 80 reads as the 16-bit element 0x8000.
void operands::fill(u8* v) {
  const u64 r = rng_();
  switch (r % 12) {
    case 0: std::memset(v, 0, 16); break;
    case 1: std::memset(v, 0xFF, 16); break;
    case 2:  // the most negative and most positive elements of each width
    case 3: {
      static const u8 edge[] = {0x80, 0x7F, 0x00, 0xFF, 0x01};
      for (unsigned k = 0; k < 16; k++) v[k] = edge[rng_() % 5];
      break;
    }
    case 4:  // small values
      for (unsigned k = 0; k < 16; k++) v[k] = u8(rng_() % 4);
      break;
    default:
      for (unsigned k = 0; k < 16; k += 8) {
        const u64 x = rng_();
        std::memcpy(v + k, &x, 8);
      }
      break;
  }
}

void operands::fill_related(u8* v, const u8* other) {
  fill(v);
  if (rng_() % 2) {
    // Copy some elements (of a random width), so that equality and ordering edges occur.
    const unsigned w = 1u << (rng_() % 4);
    // Elements are copied at their own offsets. With w = 4 there are four, each copied with an
    // even chance.
    for (unsigned k = 0; k < 16; k += w)
      if (rng_() % 2) std::memcpy(v + k, other + k, w);
  }
}

state_t operands::random_state(bool wide) {
  state_t s;
  std::memset(&s, 0, sizeof s);
  for (unsigned k = 0; k < 16; k++) fill(s.xmm[k]);
  for (unsigned k = 1; k < 16; k++) fill_related(s.xmm[k], s.xmm[k - 1]);
  for (unsigned k = 0; k < 16; k++) {
    if (k == 4 || k == 5 || k == EBX) continue;
    // The draw is 64 bits in both modes, so narrow and wide states use up the generator alike.
    const u64 r = rng_();
    s.gpr[k] = wide ? r : (r & 0xFFFFFFFFu);
  }
  s.flags = rng_() & kArith;
  fill(s.mem);
  // Each pass writes 16 bytes, so kMemSize must be a multiple of 16.
  for (unsigned k = 16; k < kMemSize; k += 16) fill_related(s.mem + k, s.mem + k - 16);
  return s;
}

std::string diff_once(const std::string& name, const std::vector<u8>& insn, const state_t& in,
                      unsigned xmm_count, bool wide, u32 flag_mask, const options_t& opt) {
  outcome_t host, emu;
  if (!run_host(insn, in, &host, opt)) return "";
  run_emulated(insn, in, &emu, opt);
  const std::string d = compare(host, emu, xmm_count, wide, flag_mask);
  return d.empty() ? d : name + ":" + d;
}

// SSSE3 and SSE4.1 are required as well, and a host without CPUID leaf 1 counts as having none of
// them.
bool host_has_sse42_aes_pclmul() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return (c & bit_SSE4_2) && (c & bit_AES) && (c & bit_PCLMUL) && (c & bit_SSSE3) && (c & bit_SSE4_1);
}

bool host_has_sse4a() {
  unsigned a, b, c, d;
  if (!__get_cpuid(0x80000001, &a, &b, &c, &d)) return false;
  return c & bit_SSE4a;
}

}  // namespace simd_diff
