// The MMX instructions against this host's own CPU. Each case restores the same x87 image
// on both sides (random significands, exponents, tags and TOP), runs one instruction and
// saves the unit again with FXSAVE: the register significands, their sign-and-exponent
// words, the tag byte and TOP must agree, and so must the general registers and the
// memory block the instruction may write. Every immediate of PSHUFW, PALIGNR, PINSRW,
// PEXTRW and the shifts by immediate is swept; the shifts by register see counts at and
// beyond the element width and counts whose high dword is set.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cpu/simd.h"
#include "tests/cpu_simd/simd_board.h"

// The host side: x87 image in, six general registers in and out, x87 image out.
struct alignas(64) mmx_host_state_t {
  u8 image[512];
  u64 gpr[6];  // rax, rcx, rdx, rbx, rsi, rdi
  u8 pad[16];
  u8 out[512];
};
static_assert(offsetof(mmx_host_state_t, gpr) == 512 && offsetof(mmx_host_state_t, out) == 576,
              "stub offsets");

extern "C" void kv_mmx_host_call(mmx_host_state_t* s, const void* code);
asm(R"(
  .text
  .globl kv_mmx_host_call
  .type kv_mmx_host_call, @function
kv_mmx_host_call:
  push %rbx
  push %rbp
  push %r12
  push %r13
  mov %rdi, %r12
  mov %rsi, %r13
  fxrstor 0(%r12)
  mov 512(%r12), %rax
  mov 520(%r12), %rcx
  mov 528(%r12), %rdx
  mov 536(%r12), %rbx
  mov 544(%r12), %rsi
  mov 552(%r12), %rdi
  call *%r13
  mov %rax, 512(%r12)
  mov %rcx, 520(%r12)
  mov %rdx, 528(%r12)
  mov %rbx, 536(%r12)
  mov %rsi, 544(%r12)
  mov %rdi, 552(%r12)
  fxsave 576(%r12)
  pop %r13
  pop %r12
  pop %rbp
  pop %rbx
  ret
  .size kv_mmx_host_call, .-kv_mmx_host_call
)");

namespace {

using test_board::ram;

// The operand shapes of the table.
enum form_t {
  kPqQq,    // mm, mm/m64 (mm/m32 for the low unpacks)
  kPqIb,    // group shift: mm, imm8 (register form only)
  kPqEd,    // mm, r/m32
  kEdPq,    // r/m32, mm (and MOVQ m64, mm)
  kGdPq,    // r32, mm (register form only)
  kPqEw,    // PINSRW mm, r32/m16, imm8
  kMqPq,    // m64, mm (memory form only)
  kMaskmov  // MASKMOVQ mm, mm: to [EDI]
};

struct insn_t {
  const char* name;
  std::vector<u8> opcode;  // bytes up to and including the opcode byte
  form_t form;
  bool imm;             // an immediate byte follows, swept 0-255
  unsigned nnn = 0;     // ModRM.reg of a group
  bool counts = false;  // the source is a shift count
};

const std::vector<insn_t>& table() {
  static const std::vector<insn_t> t = {
      {"punpcklbw", {0x0F, 0x60}, kPqQq, false},
      {"punpcklwd", {0x0F, 0x61}, kPqQq, false},
      {"punpckldq", {0x0F, 0x62}, kPqQq, false},
      {"packsswb", {0x0F, 0x63}, kPqQq, false},
      {"pcmpgtb", {0x0F, 0x64}, kPqQq, false},
      {"pcmpgtw", {0x0F, 0x65}, kPqQq, false},
      {"pcmpgtd", {0x0F, 0x66}, kPqQq, false},
      {"packuswb", {0x0F, 0x67}, kPqQq, false},
      {"punpckhbw", {0x0F, 0x68}, kPqQq, false},
      {"punpckhwd", {0x0F, 0x69}, kPqQq, false},
      {"punpckhdq", {0x0F, 0x6A}, kPqQq, false},
      {"packssdw", {0x0F, 0x6B}, kPqQq, false},
      {"movd mm, r/m32", {0x0F, 0x6E}, kPqEd, false},
      {"movq mm, mm/m64", {0x0F, 0x6F}, kPqQq, false},
      {"pshufw", {0x0F, 0x70}, kPqQq, true},
      {"psrlw imm", {0x0F, 0x71}, kPqIb, true, 2},
      {"psraw imm", {0x0F, 0x71}, kPqIb, true, 4},
      {"psllw imm", {0x0F, 0x71}, kPqIb, true, 6},
      {"psrld imm", {0x0F, 0x72}, kPqIb, true, 2},
      {"psrad imm", {0x0F, 0x72}, kPqIb, true, 4},
      {"pslld imm", {0x0F, 0x72}, kPqIb, true, 6},
      {"psrlq imm", {0x0F, 0x73}, kPqIb, true, 2},
      {"psllq imm", {0x0F, 0x73}, kPqIb, true, 6},
      {"pcmpeqb", {0x0F, 0x74}, kPqQq, false},
      {"pcmpeqw", {0x0F, 0x75}, kPqQq, false},
      {"pcmpeqd", {0x0F, 0x76}, kPqQq, false},
      {"movd r/m32, mm", {0x0F, 0x7E}, kEdPq, false},
      {"movq mm/m64, mm", {0x0F, 0x7F}, kPqQq, false},
      {"pinsrw", {0x0F, 0xC4}, kPqEw, true},
      {"pextrw", {0x0F, 0xC5}, kGdPq, true},
      {"psrlw", {0x0F, 0xD1}, kPqQq, false, 0, true},
      {"psrld", {0x0F, 0xD2}, kPqQq, false, 0, true},
      {"psrlq", {0x0F, 0xD3}, kPqQq, false, 0, true},
      {"paddq", {0x0F, 0xD4}, kPqQq, false},
      {"pmullw", {0x0F, 0xD5}, kPqQq, false},
      {"pmovmskb", {0x0F, 0xD7}, kGdPq, false},
      {"psubusb", {0x0F, 0xD8}, kPqQq, false},
      {"psubusw", {0x0F, 0xD9}, kPqQq, false},
      {"pminub", {0x0F, 0xDA}, kPqQq, false},
      {"pand", {0x0F, 0xDB}, kPqQq, false},
      {"paddusb", {0x0F, 0xDC}, kPqQq, false},
      {"paddusw", {0x0F, 0xDD}, kPqQq, false},
      {"pmaxub", {0x0F, 0xDE}, kPqQq, false},
      {"pandn", {0x0F, 0xDF}, kPqQq, false},
      {"pavgb", {0x0F, 0xE0}, kPqQq, false},
      {"psraw", {0x0F, 0xE1}, kPqQq, false, 0, true},
      {"psrad", {0x0F, 0xE2}, kPqQq, false, 0, true},
      {"pavgw", {0x0F, 0xE3}, kPqQq, false},
      {"pmulhuw", {0x0F, 0xE4}, kPqQq, false},
      {"pmulhw", {0x0F, 0xE5}, kPqQq, false},
      {"movntq", {0x0F, 0xE7}, kMqPq, false},
      {"psubsb", {0x0F, 0xE8}, kPqQq, false},
      {"psubsw", {0x0F, 0xE9}, kPqQq, false},
      {"pminsw", {0x0F, 0xEA}, kPqQq, false},
      {"por", {0x0F, 0xEB}, kPqQq, false},
      {"paddsb", {0x0F, 0xEC}, kPqQq, false},
      {"paddsw", {0x0F, 0xED}, kPqQq, false},
      {"pmaxsw", {0x0F, 0xEE}, kPqQq, false},
      {"pxor", {0x0F, 0xEF}, kPqQq, false},
      {"psllw", {0x0F, 0xF1}, kPqQq, false, 0, true},
      {"pslld", {0x0F, 0xF2}, kPqQq, false, 0, true},
      {"psllq", {0x0F, 0xF3}, kPqQq, false, 0, true},
      {"pmuludq", {0x0F, 0xF4}, kPqQq, false},
      {"pmaddwd", {0x0F, 0xF5}, kPqQq, false},
      {"psadbw", {0x0F, 0xF6}, kPqQq, false},
      {"maskmovq", {0x0F, 0xF7}, kMaskmov, false},
      {"psubb", {0x0F, 0xF8}, kPqQq, false},
      {"psubw", {0x0F, 0xF9}, kPqQq, false},
      {"psubd", {0x0F, 0xFA}, kPqQq, false},
      {"psubq", {0x0F, 0xFB}, kPqQq, false},
      {"paddb", {0x0F, 0xFC}, kPqQq, false},
      {"paddw", {0x0F, 0xFD}, kPqQq, false},
      {"paddd", {0x0F, 0xFE}, kPqQq, false},
      {"pshufb", {0x0F, 0x38, 0x00}, kPqQq, false},
      {"phaddw", {0x0F, 0x38, 0x01}, kPqQq, false},
      {"phaddd", {0x0F, 0x38, 0x02}, kPqQq, false},
      {"phaddsw", {0x0F, 0x38, 0x03}, kPqQq, false},
      {"pmaddubsw", {0x0F, 0x38, 0x04}, kPqQq, false},
      {"phsubw", {0x0F, 0x38, 0x05}, kPqQq, false},
      {"phsubd", {0x0F, 0x38, 0x06}, kPqQq, false},
      {"phsubsw", {0x0F, 0x38, 0x07}, kPqQq, false},
      {"psignb", {0x0F, 0x38, 0x08}, kPqQq, false},
      {"psignw", {0x0F, 0x38, 0x09}, kPqQq, false},
      {"psignd", {0x0F, 0x38, 0x0A}, kPqQq, false},
      {"pmulhrsw", {0x0F, 0x38, 0x0B}, kPqQq, false},
      {"pabsb", {0x0F, 0x38, 0x1C}, kPqQq, false},
      {"pabsw", {0x0F, 0x38, 0x1D}, kPqQq, false},
      {"pabsd", {0x0F, 0x38, 0x1E}, kPqQq, false},
      {"palignr", {0x0F, 0x3A, 0x0F}, kPqQq, true},
      {"emms", {0x0F, 0x77}, kMqPq, false},  // no ModRM: handled below
  };
  return t;
}

// Operand values: random, and lanes of the patterns where saturation, sign and equality
// change the result.
u64 operand(std::mt19937_64& rng) {
  static const u16 patterns[] = {0x0000, 0xFFFF, 0x8000, 0x7FFF, 0x0080,
                                 0x7F7F, 0x8080, 0xFF00, 0x00FF, 0x0001};
  if (rng() % 3 == 0) return rng();
  u64 v = 0;
  for (unsigned lane = 0; lane < 4; lane++) {
    const u16 w = rng() % 2 ? patterns[rng() % 10] : u16(rng());
    v |= u64(w) << (16 * lane);
  }
  return v;
}

u64 shift_count(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0: return rng() % 17;
    case 1: return rng() % 70;
    case 2: return (rng() % 70) | (u64(1 + rng() % 0xFF) << 32);  // high dword set
    default: return rng() % 2 ? rng() : (rng() % 34);
  }
}

constexpr u32 kCode = 0x1000, kMem = 0x3000, kIn = 0x4000, kOut = 0x5000;
constexpr unsigned kMemSize = 64;
constexpr unsigned kGprs[4] = {0, 1, 2, 6};  // eax, ecx, edx, esi: free for operands

class MmxDiff : public simd_board::Fixture {
 protected:
  void SetUp() override {
    simd_board::Fixture::SetUp();
    page = static_cast<u8*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(page, MAP_FAILED);
  }
  void TearDown() override {
    munmap(page, 4096);
    simd_board::Fixture::TearDown();
  }

  // One case: the same image, registers and memory on both sides; "" when they agree.
  std::string run_case(const std::string& name, const std::vector<u8>& insn, const u8 image[512],
                       const u64 gpr[6], const u8 mem[kMemSize]) {
    alignas(64) static mmx_host_state_t h;
    alignas(16) static u8 host_mem[kMemSize];
    alignas(16) static u8 keep[512];
    std::memcpy(h.image, image, 512);
    std::memcpy(h.gpr, gpr, sizeof h.gpr);
    std::memcpy(host_mem, mem, kMemSize);
    h.gpr[3] = h.gpr[5] = reinterpret_cast<u64>(host_mem);  // rbx: the operand, rdi: MASKMOVQ's target
    std::memcpy(page, insn.data(), insn.size());
    page[insn.size()] = 0xC3;
    asm volatile("fxsave64 %0" : "=m"(keep) : : "memory");
    kv_mmx_host_call(&h, page);
    asm volatile("fxrstor64 %0" : : "m"(keep) : "memory");

    static const u8 restore[] = {0x0F, 0xAE, 0x0D, 0x00, 0x40, 0x00, 0x00};  // fxrstor [kIn]
    static const u8 save[] = {0x0F, 0xAE, 0x05, 0x00, 0x50, 0x00, 0x00};     // fxsave [kOut]
    std::vector<u8> code(sizeof restore + insn.size() + sizeof save);
    std::memcpy(code.data(), restore, sizeof restore);
    std::memcpy(code.data() + sizeof restore, insn.data(), insn.size());
    std::memcpy(code.data() + sizeof restore + insn.size(), save, sizeof save);
    place(kCode, code);
    poke(kIn, image, 512);
    poke(kMem, mem, kMemSize);
    std::memset(ram + kOut, 0, 512);
    static const unsigned order[6] = {0, 1, 2, 3, 6, 7};
    for (unsigned k = 0; k < 6; k++) cpu->gen_reg[order[k]] = kv_reg_t(u32(gpr[k]));
    cpu->gen_reg[3] = cpu->gen_reg[7] = kMem;
    const int vector = run_at(kCode);
    if (vector != -1) return name + ": the emulator raised vector " + std::to_string(vector);

    std::string out;
    char line[96];
    const u8* emu = ram + kOut;
    for (unsigned k = 0; k < 160; k++) {
      if (k >= 6 && k < 32) continue;  // the pointers (zero here), MXCSR and its mask
      if (h.out[k] != emu[k]) {
        std::snprintf(line, sizeof line, " image[%u] host %02x emu %02x", k, h.out[k], emu[k]);
        out += line;
      }
    }
    for (unsigned k = 0; k < 4; k++) {
      const unsigned slot = kGprs[k] == 6 ? 4 : kGprs[k];
      if (u32(h.gpr[slot]) != u32(cpu->gen_reg[kGprs[k]])) {
        std::snprintf(line, sizeof line, " gpr%u host %08x emu %08x", kGprs[k], u32(h.gpr[slot]),
                      u32(cpu->gen_reg[kGprs[k]]));
        out += line;
      }
    }
    for (unsigned k = 0; k < kMemSize; k++)
      if (host_mem[k] != ram[kMem + k]) {
        std::snprintf(line, sizeof line, " mem[%u] host %02x emu %02x", k, host_mem[k], ram[kMem + k]);
        out += line;
      }
    return out.empty() ? "" : name + ":" + out;
  }

  // A random x87 image with no pending exception and zero pointers; the register
  // significands are the operands.
  static void random_image(std::mt19937_64& rng, u8 image[512], bool shift_source) {
    std::memset(image, 0, 512);
    const u16 cwd = 0x037F;
    const u16 swd = u16((rng() & 0x3F7F) | ((rng() & 7) << 11));
    std::memcpy(image, &cwd, 2);
    std::memcpy(image + 2, &swd, 2);
    image[4] = u8(rng());
    const u32 mxcsr = 0x1F80;
    std::memcpy(image + 24, &mxcsr, 4);
    for (unsigned n = 0; n < 8; n++) {
      const u64 v = shift_source && n % 2 ? shift_count(rng) : operand(rng);
      const u16 exp = u16(rng());
      std::memcpy(image + 32 + 16 * n, &v, 8);
      std::memcpy(image + 40 + 16 * n, &exp, 2);
    }
  }

  u8* page = nullptr;
};

TEST_F(MmxDiff, EveryInstructionAgreesWithTheHost) {
  std::mt19937_64 rng(2604);
  unsigned failures = 0;
  for (const insn_t& t : table()) {
    const bool no_modrm = std::string(t.name) == "emms";
    const unsigned runs = t.imm ? 256 : 48;
    for (unsigned n = 0; n < runs && failures < 20; n++) {
      u8 image[512], mem[kMemSize];
      u64 gpr[6];
      random_image(rng, image, t.counts);
      for (u64& g : gpr) g = rng() % 3 ? operand(rng) : rng() % 80;
      for (u8& b : mem) b = u8(rng());
      if (t.counts) {
        const u64 c = shift_count(rng);
        std::memcpy(mem, &c, 8);
      }
      std::vector<u8> insn = t.opcode;
      const unsigned mm = rng() % 8, mm2 = rng() % 8, gp = kGprs[rng() % 4];
      // The register form half the time (always where there is no memory form).
      const bool reg_form =
          t.form == kPqIb || t.form == kGdPq || t.form == kMaskmov || (t.form != kMqPq && rng() % 2);
      if (!no_modrm) {
        u8 modrm;
        switch (t.form) {
          case kPqIb: modrm = u8(0xC0 | (t.nnn << 3) | mm); break;
          case kPqEd:
          case kEdPq:
          case kPqEw: modrm = reg_form ? u8(0xC0 | (mm << 3) | gp) : u8((mm << 3) | 3); break;
          case kGdPq: modrm = u8(0xC0 | (gp << 3) | mm); break;
          default: modrm = reg_form ? u8(0xC0 | (mm << 3) | mm2) : u8((mm << 3) | 3); break;
        }
        insn.push_back(modrm);
      }
      if (t.imm) insn.push_back(u8(n));
      const std::string name =
          std::string(t.name) + (reg_form ? " reg" : " mem") + (t.imm ? " imm " + std::to_string(n) : "");
      const std::string d = run_case(name, insn, image, gpr, mem);
      if (!d.empty()) {
        ADD_FAILURE() << d;
        failures++;
      }
    }
  }
}

}  // namespace

namespace {

class MmxFrame : public simd_board::Fixture {};

// The entry tests come before any change to the x87 unit: #UD with CR0.EM, #NM with
// CR0.TS, #MF for a pending unmasked x87 exception with CR0.NE.
TEST_F(MmxFrame, EntryFaultsLeaveTheX87StateAlone) {
  struct {
    const char* name;
    u32 cr0_bits;
    bool pending;
    int vector;
  } const cases[] = {
      {"EM", KV_CR0_EM, false, 6}, {"EM and TS", KV_CR0_EM | KV_CR0_TS, false, 6},
      {"TS", KV_CR0_TS, false, 7}, {"pending error", 1u << 5, true, 16},
      {"open", 0, false, -1},
  };
  place(kCode, {0x0F, 0xFC, 0xC1});  // paddb mm0, mm1
  for (const auto& c : cases) {
    set_cr0_cr4((cpu->CR0 & ~(KV_CR0_EM | KV_CR0_TS | (1u << 5))) | c.cr0_bits, KV_CR4_OSFXSR);
    cpu->x87.twd = 0xFFFF;
    cpu->x87.tos = 5;
    cpu->x87.cwd = 0x037E;  // invalid unmasked
    cpu->x87.swd = c.pending ? 0x8081 : 0;
    EXPECT_EQ(run_at(kCode), c.vector) << c.name;
    EXPECT_EQ(cpu->x87.twd, c.vector == -1 ? 0 : 0xFFFF) << c.name;
    EXPECT_EQ(cpu->x87.tos, c.vector == -1 ? 0 : 5) << c.name;
  }
}

// MASKMOVQ probes the whole qword for writing first: through a read-only segment it
// faults even with an all-zero mask, and memory stays as it was.
TEST_F(MmxFrame, MaskmovqProbesForWritingBeforeAnyByte) {
  const u64 read_only_data = 0x00CF91000000FFFFull;
  std::memcpy(ram + test_board::kGdt + 0x18, &read_only_data, 8);
  cpu->GDTR.limit = 0x1F;
  for (const u64 mask : {u64(0), u64(0x8000000000000080ull)}) {
    cpu->x87.st[1].fraction = mask;
    cpu->x87.st[0].fraction = 0x1122334455667788ull;
    std::memset(ram + kMem, 0xCC, 8);
    // mov ax, 0x18; mov es, ax; mov edi, kMem; es maskmovq mm0, mm1
    place(kCode, {0x66, 0xB8, 0x18, 0x00, 0x8E, 0xC0, 0xBF, 0x00, 0x30, 0x00, 0x00, 0x26, 0x0F, 0xF7, 0xC1});
    EXPECT_EQ(run_at(kCode), 13) << std::hex << mask;
    EXPECT_EQ(cpu->sregs[KV_SEG_REG_ES].selector.value, 0x18) << "the fault is MASKMOVQ's";
    for (unsigned k = 0; k < 8; k++) EXPECT_EQ(ram[kMem + k], 0xCC) << k;
  }
}

}  // namespace
