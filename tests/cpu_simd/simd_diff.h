// The SIMD differential harness: one instruction's bytes run natively on this host (a code
// page called from a stub that loads and stores the whole register state) and in the
// emulator (decoded and executed once on a test-board CPU), from the same register and
// memory state; the test compares every XMM register, the general registers, the
// arithmetic flags and the memory block.
//
// The instruction bytes are the same on both sides. Without a REX prefix an SSE
// instruction means the same in this host's 64-bit mode as in the emulator's 32-bit
// protected mode, provided its memory operand is based on EBX (the stub points RBX at the
// memory block; the guest's EBX holds the block's guest address) and it names neither ESP
// nor EBP. In kelvodbg the same bytes can also run in the emulator's 64-bit mode, where
// REX prefixes reach the qword forms and XMM8-15.
#pragma once

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "framework/types.h"

class kv_processor_c;

namespace simd_diff {

enum : unsigned { kMemSize = 64 };

// The register file of both sides. gpr[3] (RBX) is the memory block's address on each
// side and is neither loaded from nor compared with the case's value.
struct alignas(64) state_t {
  u8 xmm[16][16];
  u64 gpr[16];
  u64 flags;  // the six arithmetic flags, in EFLAGS positions
  u64 pad;
  u8 mem[kMemSize];
};

// Register and ModRM numbers.
enum : unsigned { EAX = 0, ECX = 1, EDX = 2, EBX = 3, ESI = 6, EDI = 7 };

// ModRM bytes: register form reg/rm, and the memory operand [EBX].
constexpr u8 modrm_reg(unsigned reg, unsigned rm) { return u8(0xC0 | ((reg & 7) << 3) | (rm & 7)); }
constexpr u8 modrm_mem(unsigned reg) { return u8(0x03 | ((reg & 7) << 3)); }

// How a side ended: -1 normally, else the exception vector (the emulator only).
struct outcome_t {
  state_t s;
  int vector;
};

// Where EDI points on both sides: at the memory block plus edi_offset (MASKMOVDQU's
// implicit operand), or wherever the state says when it is negative.
struct options_t {
  int edi_offset = -1;
  bool long_mode = false;  // the emulator's 64-bit mode (kelvodbg)
  u32 mxcsr = 0x1F80;
  u32 cr0_set = 0;    // CR0 bits (EM, TS) set for the run
  u32 cr4_clear = 0;  // CR4 bits (OSFXSR) cleared for the run
};

// Runs the bytes on the host. False when this host cannot (no executable page).
bool run_host(const std::vector<u8>& insn, const state_t& in, outcome_t* out, const options_t& opt = {});
// Runs the bytes in the emulator, in 32-bit protected mode or (kelvodbg) 64-bit mode.
void run_emulated(const std::vector<u8>& insn, const state_t& in, outcome_t* out, const options_t& opt = {});
// The test board's CPU in the mode run_emulated will use, for tests that set up or look
// at state beyond the register file.
kv_processor_c* emulator_cpu(bool long_mode = false);
// Releases the test board.
void release_emulator();
// Places the instruction (and a HLT) at the emulator's code address, decodes it in the
// current mode and executes it once; answers the vector it raised, or -1.
int execute_one(kv_processor_c* cpu, const std::vector<u8>& insn, bool long_mode);

// Differences of two outcomes ("" when none): the XMM registers 0..xmm_count-1, the
// general registers (low 32 bits unless wide), flags under flag_mask, the memory block.
std::string compare(const outcome_t& host, const outcome_t& emu, unsigned xmm_count, bool wide,
                    u32 flag_mask);

// Operand values: random 128-bit values mixed with the patterns that reach saturation,
// sign and equality edges.
class operands {
 public:
  explicit operands(u64 seed) : rng_(seed) {}
  void fill(u8* v);                           // one 16-byte value
  void fill_related(u8* v, const u8* other);  // a value that shares elements with `other`
  u64 next() { return rng_(); }
  std::mt19937_64& rng() { return rng_; }
  // A state with random XMM, general registers and flags (gpr[4], gpr[5] left zero).
  state_t random_state(bool wide);

 private:
  std::mt19937_64 rng_;
};

// One differential run: the host and the emulator on the same state; returns the
// difference report prefixed with the case's name, or "".
std::string diff_once(const std::string& name, const std::vector<u8>& insn, const state_t& in,
                      unsigned xmm_count = 8, bool wide = false, u32 flag_mask = 0x8D5,
                      const options_t& opt = {});

// Whether the host CPU has the extensions the tables need.
bool host_has_sse42_aes_pclmul();
bool host_has_sse4a();

}  // namespace simd_diff
