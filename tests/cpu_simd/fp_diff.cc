/*
 * Runs one instruction's bytes natively and in the emulator from the same starting state, then
 * describes in text where the two results differ. The native side goes through an assembly stub
 * into a page of executable memory, with a SIGFPE handler that jumps back out when the instruction
 * faults. The emulated side copies the state into the simd_diff CPU and test board RAM, executes
 * there and copies the result back. Both sides bring their outcome to one form, with masked flags
 * and the original RBX, so that they can be compared field by field. The page, the working state
 * and the jump buffer are static, so host runs must follow one another and not overlap.
 */
#include "tests/cpu_simd/fp_diff.h"

#include <cpuid.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"
#include "tests/cpu/test_board.h"
#include "tests/cpu_simd/simd_diff.h"

// rdi: the state, rsi: the code. All sixteen YMM registers, MXCSR and every general
// register but RSP and RBP come from the state; RBX points at the memory block.
extern "C" void fp_host_call(void* state, const void* code);
// RBP holds the state throughout, so the tested code must leave RBP and RSP as it found them. RSI
// is pushed last because the state overwrites it, which leaves the code address at the top of the
// stack for the indirect call. The flags are loaded just before that call and saved just after it;
// the moves that follow do not alter them. VZEROUPPER has to wait until the YMM registers are
// stored.
asm(R"(
  .text
  .globl fp_host_call
fp_host_call:
  push %rbx
  push %rbp
  push %r12
  push %r13
  push %r14
  push %r15
  push %rsi
  mov %rdi, %rbp
  vmovdqu 0(%rbp), %ymm0
  vmovdqu 32(%rbp), %ymm1
  vmovdqu 64(%rbp), %ymm2
  vmovdqu 96(%rbp), %ymm3
  vmovdqu 128(%rbp), %ymm4
  vmovdqu 160(%rbp), %ymm5
  vmovdqu 192(%rbp), %ymm6
  vmovdqu 224(%rbp), %ymm7
  vmovdqu 256(%rbp), %ymm8
  vmovdqu 288(%rbp), %ymm9
  vmovdqu 320(%rbp), %ymm10
  vmovdqu 352(%rbp), %ymm11
  vmovdqu 384(%rbp), %ymm12
  vmovdqu 416(%rbp), %ymm13
  vmovdqu 448(%rbp), %ymm14
  vmovdqu 480(%rbp), %ymm15
  mov 512(%rbp), %rax
  mov 520(%rbp), %rcx
  mov 528(%rbp), %rdx
  mov 560(%rbp), %rsi
  mov 568(%rbp), %rdi
  mov 576(%rbp), %r8
  mov 584(%rbp), %r9
  mov 592(%rbp), %r10
  mov 600(%rbp), %r11
  mov 608(%rbp), %r12
  mov 616(%rbp), %r13
  mov 624(%rbp), %r14
  mov 632(%rbp), %r15
  lea 704(%rbp), %rbx
  ldmxcsr 648(%rbp)
  pushq 640(%rbp)
  popfq
  call *(%rsp)
  pushfq
  popq 640(%rbp)
  stmxcsr 648(%rbp)
  mov %rax, 512(%rbp)
  mov %rcx, 520(%rbp)
  mov %rdx, 528(%rbp)
  mov %rsi, 560(%rbp)
  mov %rdi, 568(%rbp)
  mov %r8, 576(%rbp)
  mov %r9, 584(%rbp)
  mov %r10, 592(%rbp)
  mov %r11, 600(%rbp)
  mov %r12, 608(%rbp)
  mov %r13, 616(%rbp)
  mov %r14, 624(%rbp)
  mov %r15, 632(%rbp)
  vmovdqu %ymm0, 0(%rbp)
  vmovdqu %ymm1, 32(%rbp)
  vmovdqu %ymm2, 64(%rbp)
  vmovdqu %ymm3, 96(%rbp)
  vmovdqu %ymm4, 128(%rbp)
  vmovdqu %ymm5, 160(%rbp)
  vmovdqu %ymm6, 192(%rbp)
  vmovdqu %ymm7, 224(%rbp)
  vmovdqu %ymm8, 256(%rbp)
  vmovdqu %ymm9, 288(%rbp)
  vmovdqu %ymm10, 320(%rbp)
  vmovdqu %ymm11, 352(%rbp)
  vmovdqu %ymm12, 384(%rbp)
  vmovdqu %ymm13, 416(%rbp)
  vmovdqu %ymm14, 448(%rbp)
  vmovdqu %ymm15, 480(%rbp)
  vzeroupper
  ldmxcsr 652(%rbp)
  pop %rsi
  pop %r15
  pop %r14
  pop %r13
  pop %r12
  pop %rbp
  pop %rbx
  ret
)");

namespace fp_diff {

// The stub addresses the state by literal offsets: 16 * 32 = 512 bytes of vectors, then 16 * 8
// more to reach 640. Moving a field means changing the assembly as well.
static_assert(offsetof(state_t, gpr) == 512 && offsetof(state_t, flags) == 640 &&
                  offsetof(state_t, mxcsr) == 648 && offsetof(state_t, pad0) == 652 &&
                  offsetof(state_t, mem) == 704,
              "the host stub's offsets");

namespace {

// CF, PF, AF, ZF, SF and OF: bits 0, 2, 4, 6, 7 and 11.
constexpr u32 kArith = 0x8D5;
constexpr u32 kData = 0x40000;  // the code goes where simd_diff::execute_one puts it

sigjmp_buf fault_jump;
volatile u32 fault_mxcsr;

// MXCSR comes from the saved signal context, which holds the interrupted code's registers.
// Returning normally would restart the faulting instruction, so the handler jumps back into
// run_host.
void on_sigfpe(int, siginfo_t*, void* context) {
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
  fault_mxcsr = uc->uc_mcontext.fpregs->mxcsr;
  siglongjmp(fault_jump, 1);
}

}  // namespace

// The stub moves whole YMM registers, so the host needs AVX whatever instruction is tested. The
// instruction and its return byte must fit in the 4096-byte page.
bool run_host(const std::vector<u8>& insn, const state_t& in, outcome_t* out) {
  // Mapped on the first call and kept; the signal handler is installed with it.
  static u8* page = nullptr;
  if (!page) {
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    page = static_cast<u8*>(p);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_sigfpe;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigaction(SIGFPE, &sa, nullptr);
  }
  std::memcpy(page, insn.data(), insn.size());
  // A near return, which brings control back into the stub.
  page[insn.size()] = 0xC3;
  __builtin___clear_cache(reinterpret_cast<char*>(page), reinterpret_cast<char*>(page + insn.size() + 1));
  static state_t work;  // outside the frame that the fault unwinds
  work = in;
  // Bit 1 of EFLAGS is fixed at one. The mask keeps control bits such as TF and DF out of the
  // POPFQ.
  work.flags = (in.flags & kArith) | 2;
  work.pad0 = 0x1F80;  // the host's own MXCSR after the call
  out->vector = -1;
  // Must be armed before the call. It returns 0 here and 1 when the handler jumps back; the saved
  // signal mask is restored as well.
  if (sigsetjmp(fault_jump, 1)) {
    // The instruction faulted: nothing it would have written was written.
    __builtin_ia32_ldmxcsr(0x1F80);
    // The stub was abandoned before it stored anything back, so the result is the input with the
    // MXCSR seen at the fault.
    out->s = in;
    out->s.mxcsr = fault_mxcsr;
    out->vector = 19;
    return true;
  }
  fp_host_call(&work, page);
  out->s = work;
  out->s.flags &= kArith;
  out->s.gpr[3] = in.gpr[3];
  out->s.pad0 = 0;
  return true;
}

void run_emulated(const std::vector<u8>& insn, const state_t& in, outcome_t* out, const options_t& opt) {
  using test_board::ram;
  kv_processor_c* cpu = simd_diff::emulator_cpu(opt.long_mode);
  const unsigned nregs = opt.long_mode ? 16 : 8;
  for (unsigned k = 0; k < nregs; k++) {
    std::memcpy(cpu->vmm[k].bytes, in.ymm[k], sizeof cpu->vmm[k].bytes);
    cpu->gen_reg[k] = kv_reg_t(in.gpr[k]);
  }
  // RBX holds the guest address of the memory block, where the host side has a pointer into its
  // own state.
  cpu->gen_reg[3] = kData;
  cpu->mxcsr = in.mxcsr;
  cpu->CR0 &= ~u32(KV_CR0_EM | KV_CR0_TS);
  // With OSXMMEXCPT set, an unmasked SIMD exception raises vector 19, matching the host side; with
  // it clear, the architecture raises #UD.
  cpu->CR4 |= KV_CR4_OSFXSR | KV_CR4_OSXMMEXCPT;
#if KV_SUPPORT_VEX_XOP
  cpu->CR4 |= KV_CR4_OSXSAVE;
  cpu->XCR0 = 7;
#endif
  // The control registers were written directly, so the gates are recomputed after the last of
  // them.
  cpu->recompute_sse_gate();
  cpu->recompute_avx_gate();
  cpu->set_arith_flags(u32(in.flags) & kArith);
  test_board::guest_write(kData, in.mem, kMemSize);
  out->vector = simd_diff::execute_one(cpu, insn, opt.long_mode);

  // Registers the emulated mode lacks, such as 8 to 15 outside long mode, keep their input values.
  out->s = in;
  for (unsigned k = 0; k < nregs; k++) {
    std::memcpy(out->s.ymm[k], cpu->vmm[k].bytes, sizeof cpu->vmm[k].bytes);
    out->s.gpr[k] = cpu->gen_reg[k];
  }
  // Hides the differing block addresses; a result the instruction writes to RBX is therefore not
  // compared.
  out->s.gpr[3] = in.gpr[3];
  out->s.flags = cpu->fold_eflags() & kArith;
  out->s.mxcsr = cpu->mxcsr;
  out->s.pad0 = 0;
  std::memcpy(out->s.mem, &ram[kData], kMemSize);
}

void release_emulator() { simd_diff::release_emulator(); }

#if KV_SUPPORT_VEX_XOP
kv_processor_c* avx_emulator(bool long_mode) {
  kv_processor_c* cpu = simd_diff::emulator_cpu(long_mode);
  cpu->CR4 |= KV_CR4_OSFXSR | KV_CR4_OSXSAVE | KV_CR4_OSXMMEXCPT;
  cpu->XCR0 = 7;
  cpu->recompute_sse_gate();
  cpu->recompute_avx_gate();
  return cpu;
}
#endif

std::string compare(const outcome_t& host, const outcome_t& emu, const options_t& opt) {
  std::string d;
  char buf[200];
  if (host.vector != emu.vector) {
    std::snprintf(buf, sizeof buf, " vector host %d emulator %d;", host.vector, emu.vector);
    d += buf;
  }
  if (host.s.mxcsr != emu.s.mxcsr) {
    std::snprintf(buf, sizeof buf, " mxcsr host %04x emulator %04x;", host.s.mxcsr, emu.s.mxcsr);
    d += buf;
  }
  // A build with 16-byte vector registers compares the low halves, and the upper words print as
  // zero.
  const unsigned width = KV_VEC_REG_BYTES;
  for (unsigned k = 0; k < opt.regs; k++) {
    if (std::memcmp(host.s.ymm[k], emu.s.ymm[k], width) == 0) continue;
    u64 h[4] = {}, e[4] = {};
    std::memcpy(h, host.s.ymm[k], width);
    std::memcpy(e, emu.s.ymm[k], width);
    std::snprintf(buf, sizeof buf,
                  " ymm%u host %016llx:%016llx:%016llx:%016llx emulator %016llx:%016llx:%016llx:%016llx;", k,
                  (unsigned long long)h[3], (unsigned long long)h[2], (unsigned long long)h[1],
                  (unsigned long long)h[0], (unsigned long long)e[3], (unsigned long long)e[2],
                  (unsigned long long)e[1], (unsigned long long)e[0]);
    d += buf;
  }
  const unsigned ngpr = opt.regs > 8 ? 16 : 8;
  for (unsigned k = 0; k < ngpr; k++) {
    // RSP and RBP belong to the stub and are not part of the host's result.
    if (k == 4 || k == 5) continue;
    // Without wide, the upper halves are ignored: FFFFFFFF80000000 and 0000000080000000 count as
    // equal.
    const u64 m = opt.wide ? ~u64(0) : 0xFFFFFFFFu;
    if ((host.s.gpr[k] & m) == (emu.s.gpr[k] & m)) continue;
    std::snprintf(buf, sizeof buf, " gpr%u host %llx emulator %llx;", k,
                  (unsigned long long)(host.s.gpr[k] & m), (unsigned long long)(emu.s.gpr[k] & m));
    d += buf;
  }
  if (host.s.flags != emu.s.flags) {
    std::snprintf(buf, sizeof buf, " flags host %03llx emulator %03llx;", (unsigned long long)host.s.flags,
                  (unsigned long long)emu.s.flags);
    d += buf;
  }
  // Reports the first differing byte and stops, which keeps the text short.
  for (unsigned k = 0; k < kMemSize; k++) {
    if (host.s.mem[k] == emu.s.mem[k]) continue;
    std::snprintf(buf, sizeof buf, " mem[%u] host %02x emulator %02x;", k, host.s.mem[k], emu.s.mem[k]);
    d += buf;
    break;
  }
  return d;
}

std::string diff_once(const std::string& name, const std::vector<u8>& insn, const state_t& in,
                      const options_t& opt) {
  outcome_t host, emu;
  // An empty string also results when the executable page cannot be mapped, so nothing was
  // compared in that case.
  if (!run_host(insn, in, &host)) return "";
  run_emulated(insn, in, &emu, opt);
  const std::string d = compare(host, emu, opt);
  return d.empty() ? d : name + ":" + d;
}

// The draws come in a fixed order, 64 for vectors, 13 for general registers, 8 for memory and 1
// for flags, so a seeded generator reproduces the state. Registers 3 to 5 consume no draw.
state_t random_state(u64 (*next)(void*), void* rng) {
  state_t s;
  std::memset(&s, 0, sizeof s);
  for (unsigned r = 0; r < 16; r++)
    for (unsigned b = 0; b < 32; b += 8) {
      const u64 v = next(rng);
      std::memcpy(s.ymm[r] + b, &v, 8);
    }
  for (unsigned r = 0; r < 16; r++) s.gpr[r] = (r == 3 || r == 4 || r == 5) ? 0 : next(rng);
  for (unsigned b = 0; b < kMemSize; b += 8) {
    const u64 v = next(rng);
    std::memcpy(s.mem + b, &v, 8);
  }
  s.flags = next(rng) & kArith;
  // All SIMD exceptions are masked here; a test that wants a fault must unmask one.
  s.mxcsr = 0x1F80;
  return s;
}

bool host_has_avx_f16c() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return (c & bit_AVX) && (c & bit_F16C) && (c & bit_OSXSAVE) && (c & bit_SSE4_1);
}

bool host_has_avx2() {
  unsigned a, b, c, d;
  // The order matters: b is valid after the leaf 7 query succeeds, and that query fails when the
  // processor has no such leaf.
  return host_has_avx_f16c() && __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2);
}

bool host_has_fma() {
  unsigned a, b, c, d;
  return host_has_avx_f16c() && __get_cpuid(1, &a, &b, &c, &d) && (c & bit_FMA);
}

bool host_has_aes_pclmul() {
  unsigned a, b, c, d;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_AES) && (c & bit_PCLMUL) && (c & bit_SSE4_2);
}

// The vvvv field is stored inverted. For map 1, pp 1, vvvv 2 and 256 bits, the tail is 13 << 3 | 4
// | 1 = 6D, giving C5 ED; map 2 gives C4 E2 6D. The short form implies map 1 and W = 0. Keeping
// vvvv within 0 to 7 leaves the top two bits of the byte after C5 set, without which 32-bit mode
// decodes LDS.
std::vector<u8> vex(unsigned map, unsigned pp, unsigned vvvv, bool l256, bool w) {
  const u8 tail = u8(((~vvvv & 15) << 3) | (l256 ? 4 : 0) | pp);
  if (map == 1 && !w) return {0xC5, u8(0x80 | tail)};
  return {0xC4, u8(0xE0 | map), u8((w ? 0x80 : 0) | tail)};
}

}  // namespace fp_diff
