// FXSAVE/FXRSTOR and the XSAVE family against this host's own CPU: the same image goes
// through a restore and a save on the host and in the emulator, and the bytes the save
// writes must agree. The case tables cover the refusals the host cannot show safely.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cpu/simd.h"
#include "framework/pc_system.h"
#include "tests/cpu_simd/simd_board.h"
#include "tests/support/log_capture.h"
#if KV_SUPPORT_X86_64
#include "tests/cpu_long/long_mode_cpu.h"
#endif

namespace {

using test_board::ram;

struct alignas(64) area_t {
  u8 b[1024];
};

// What runs between the restore and the save, on both sides.
enum between_t { kNothing, kMmxAdd, kEmms, kFnstenv };

// The host's own x87/SSE state is kept in `keep` around the round trip.
void host_fxsave_roundtrip(const area_t& in, area_t* out, between_t between, u8 env[28]) {
  area_t keep;
  asm volatile("fxsave64 %0" : "=m"(keep) : : "memory");
  asm volatile("fxrstor %0" : : "m"(in) : "memory");
  if (between == kMmxAdd) asm volatile("paddb %%mm1, %%mm0" : : : "memory");
  if (between == kEmms) asm volatile("emms" : : : "memory");
  if (between == kFnstenv) asm volatile("fnstenv %0" : "=m"(*reinterpret_cast<u8(*)[28]>(env)) : : "memory");
  asm volatile("fxsave %0" : "=m"(*out) : : "memory");
  asm volatile("fxrstor64 %0" : : "m"(keep) : "memory");
}

// XRSTOR of all components from `in`, then XSAVE of `mask` into `out`.
void host_xsave_roundtrip(const area_t& in, area_t* out, u32 mask) {
  area_t keep;
  std::memset(&keep, 0, sizeof keep);
  asm volatile("xsave64 %0" : "+m"(keep) : "a"(7), "d"(0) : "memory");
  asm volatile("xrstor %0" : : "m"(in), "a"(7), "d"(0) : "memory");
  asm volatile("xsave %0" : "+m"(*out) : "a"(mask), "d"(0) : "memory");
  asm volatile("xrstor64 %0" : : "m"(keep), "a"(7), "d"(0) : "memory");
}

bool host_has_xsave() {
  u32 a, b, c, d;
  asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(1), "c"(0));
  return (c >> 27) & 1;  // OSXSAVE: the host's kernel has enabled XSAVE
}

// A 80-bit register value of every class the tag rebuild tells apart.
extended80_t register_value(std::mt19937_64& rng) {
  const u64 f = rng();
  switch (rng() % 6) {
    case 0: return {0, u16(rng() & 0x8000)};                              // zero
    case 1: return {f & ~(u64(1) << 63), u16(rng() & 0x8000)};            // denormal
    case 2: return {f | (u64(1) << 63), u16(0x7FFF | (rng() & 0x8000))};  // NaN or infinity
    case 3: return {f & ~(u64(1) << 63), u16(1 + rng() % 0x7FFE)};        // unnormal
    default: return {f | (u64(1) << 63), u16(rng())};                     // normal and the rest
  }
}

// A random image that FXRSTOR accepts with this mask. `quiet` leaves no unmasked
// exception pending, so that an MMX instruction may follow on the host.
void random_image(std::mt19937_64& rng, u32 mxcsr_mask, bool quiet, u8* img) {
  for (unsigned k = 0; k < 512; k++) img[k] = u8(rng());
  u16 cwd = u16(rng()), swd = u16(rng());
  if (quiet) swd = u16(swd & ~0x3F & 0x7F7F) | u16(swd & cwd & 0x3F);
  std::memcpy(img + 0, &cwd, 2);
  std::memcpy(img + 2, &swd, 2);
  const u32 mxcsr = u32(rng()) & mxcsr_mask & ~u32(KV_MXCSR_MM);
  std::memcpy(img + 24, &mxcsr, 4);
  for (unsigned n = 0; n < 8; n++) {
    const extended80_t r = register_value(rng);
    std::memcpy(img + 32 + 16 * n, &r.fraction, 8);
    std::memcpy(img + 40 + 16 * n, &r.exp, 2);
  }
}

// A random XSAVE area holding every component of `xcr0`. The hardware keeps canonical
// 48-bit x87 pointers, so the area carries such (the 64-bit forms show all 64 bits).
void random_area(std::mt19937_64& rng, u32 xcr0, u32 mxcsr_mask, area_t* in) {
  random_image(rng, mxcsr_mask, false, in->b);
  for (unsigned at : {8u, 16u}) {
    u64 p;
    std::memcpy(&p, in->b + at, 8);
    p = u64(s64(p << 16) >> 16);
    std::memcpy(in->b + at, &p, 8);
  }
  std::memset(in->b + 512, 0, 512);
  for (unsigned k = 576; k < 1024; k++) in->b[k] = u8(rng());
  const u64 bv = xcr0;
  std::memcpy(in->b + 512, &bv, 8);
}

class SaveImages : public simd_board::Fixture {
 protected:
  void SetUp() override {
    simd_board::Fixture::SetUp();
    area_t probe;
    std::memset(&probe, 0, sizeof probe);
    asm volatile("fxsave %0" : "=m"(probe) : : "memory");
    std::memcpy(&host_mxcsr_mask, probe.b + 28, 4);
    // The model under test has this host's MXCSR_MASK, which the images carry.
    cpu->mxcsr_mask = host_mxcsr_mask;
  }
  // Some hosts (AMD's) store FOP, FIP and FDP only while an exception is pending; where
  // such a host wrote zeros, the emulator's pointers are left out of the comparison.
  static void forget_pointers_the_host_left_out(const u8* host, u8* emu) {
    static const u8 zero[18] = {};
    if (std::memcmp(host + 6, zero, 18) == 0) std::memset(emu + 6, 0, 18);
  }
  static std::string differences(const u8* host, const u8* emu, unsigned from, unsigned to) {
    std::string out;
    for (unsigned k = from; k < to; k++)
      if (host[k] != emu[k]) {
        char line[64];
        std::snprintf(line, sizeof line, " [%u] host %02x emu %02x", k, host[k], emu[k]);
        out += line;
        if (out.size() > 400) break;
      }
    return out;
  }
  u32 host_mxcsr_mask = 0;
};

constexpr u32 kIn = 0x4000, kOut = 0x5000, kEnv = 0x6000, kCode = 0x1000;

// FXRSTOR then FXSAVE (with an MMX instruction, EMMS or FNSTENV between) stores bytes
// 0-287 as the host does, never touches 288-511 outside 64-bit mode, and the tag word
// FNSTENV shows is the one rebuilt from the register contents.
TEST_F(SaveImages, FxsaveImagesAgreeWithTheHost) {
  std::mt19937_64 rng(2601);
  const between_t kinds[] = {kNothing, kMmxAdd, kEmms, kFnstenv};
  for (unsigned n = 0; n < 400; n++) {
    const between_t between = kinds[n % 4];
    area_t in, host, emu_out;
    random_image(rng, host_mxcsr_mask, between == kMmxAdd || between == kEmms, in.b);
    std::memset(host.b, 0xA5, sizeof host.b);
    u8 host_env[28] = {};
    host_fxsave_roundtrip(in, &host, between, host_env);

    std::vector<u8> code = {0x0F, 0xAE, 0x0D, 0x00, 0x40, 0x00, 0x00};    // fxrstor [kIn]
    if (between == kMmxAdd) code.insert(code.end(), {0x0F, 0xFC, 0xC1});  // paddb mm0, mm1
    if (between == kEmms) code.insert(code.end(), {0x0F, 0x77});
    if (between == kFnstenv) code.insert(code.end(), {0xD9, 0x35, 0x00, 0x60, 0x00, 0x00});
    code.insert(code.end(), {0x0F, 0xAE, 0x05, 0x00, 0x50, 0x00, 0x00});  // fxsave [kOut]
    place(kCode, code);
    poke(kIn, in.b, 512);
    std::memset(ram + kOut, 0xA5, 512);
    ASSERT_EQ(run_at(kCode), -1) << "case " << n;
    std::memcpy(emu_out.b, ram + kOut, 512);
    forget_pointers_the_host_left_out(host.b, emu_out.b);
    EXPECT_EQ(differences(host.b, emu_out.b, 0, 288), "") << "case " << n << " between " << between;
    for (unsigned k = 288; k < 512; k++) ASSERT_EQ(emu_out.b[k], 0xA5) << "byte " << k;
    if (between == kFnstenv) {
      EXPECT_EQ(differences(host_env, ram + kEnv, 0, 12), "") << "control, status and tag words, case " << n;
    }
  }
}

// Without CR4.OSFXSR the XMM slots are neither written nor read; MXCSR still is. On a
// model without SSE bytes 24-31 are zero.
TEST_F(SaveImages, FxsaveWithoutOsfxsrOrSse) {
  for (unsigned n = 0; n < 8; n++) std::memset(cpu->vmm[n].bytes, 0x11 * (n + 1), 16);
  place(kCode, {0x0F, 0xAE, 0x05, 0x00, 0x50, 0x00, 0x00});
  set_cr0_cr4(cpu->CR0, 0);
  std::memset(ram + kOut, 0xA5, 512);
  ASSERT_EQ(run_at(kCode), -1);
  EXPECT_EQ(peek32(kOut + 24), cpu->mxcsr);
  for (unsigned k = 160; k < 512; k++) ASSERT_EQ(ram[kOut + k], 0xA5) << k;
  cpu->isa_extension_mask &= ~(u64(1) << KV_ISA_SSE);
  ASSERT_EQ(run_at(kCode), -1);
  EXPECT_EQ(peek32(kOut + 24), 0u);
  EXPECT_EQ(peek32(kOut + 28), 0u);
}

// The entry faults: #NM for CR0.EM or CR0.TS, #GP for a misaligned image, #GP for a
// reserved MXCSR bit after the control words are loaded but before the registers.
TEST_F(SaveImages, FxsaveAndFxrstorFaults) {
  struct {
    const char* name;
    std::vector<u8> code;
    u32 cr0_bits;
    int vector;
  } const cases[] = {
      {"fxsave EM", {0x0F, 0xAE, 0x05, 0x00, 0x50, 0x00, 0x00}, KV_CR0_EM, 7},
      {"fxsave TS", {0x0F, 0xAE, 0x05, 0x00, 0x50, 0x00, 0x00}, KV_CR0_TS, 7},
      {"fxrstor TS", {0x0F, 0xAE, 0x0D, 0x00, 0x40, 0x00, 0x00}, KV_CR0_TS, 7},
      {"fxsave misaligned", {0x0F, 0xAE, 0x05, 0x08, 0x50, 0x00, 0x00}, 0, 13},
      {"fxrstor misaligned", {0x0F, 0xAE, 0x0D, 0x08, 0x40, 0x00, 0x00}, 0, 13},
  };
  std::memset(ram + kIn, 0, 512);
  for (const auto& c : cases) {
    set_cr0_cr4((cpu->CR0 & ~(KV_CR0_EM | KV_CR0_TS)) | c.cr0_bits, KV_CR4_OSFXSR);
    std::memset(ram + kOut, 0xA5, 512);
    place(kCode, c.code);
    EXPECT_EQ(run_at(kCode), c.vector) << c.name;
    for (unsigned k = 0; k < 512; k++) ASSERT_EQ(ram[kOut + k], 0xA5) << c.name;
  }
  set_cr0_cr4(cpu->CR0 & ~(KV_CR0_EM | KV_CR0_TS), KV_CR4_OSFXSR);
  u8 img[512] = {};
  const u16 cwd = 0x027F, swd = 0x3800;  // TOP 7
  std::memcpy(img, &cwd, 2);
  std::memcpy(img + 2, &swd, 2);
  const u32 bad_mxcsr = 0x1F80 | 1u << 16;
  std::memcpy(img + 24, &bad_mxcsr, 4);
  img[4] = 0xFF;
  poke(kIn, img, 512);
  cpu->x87.twd = 0xFFFF;
  place(kCode, {0x0F, 0xAE, 0x0D, 0x00, 0x40, 0x00, 0x00});
  EXPECT_EQ(run_at(kCode), 13);
  EXPECT_EQ(cpu->x87.cwd, 0x027F);
  EXPECT_EQ(cpu->x87.tos, 7);
  EXPECT_EQ(cpu->x87.twd, 0xFFFF) << "the tags come after the MXCSR test";
  EXPECT_EQ(cpu->mxcsr, 0x1F80u);
}

// XRSTOR of a full area, then XSAVE of every requested-feature mask: the legacy region,
// MXCSR, the header and (with AVX) the upper halves agree with the host's save.
TEST_F(SaveImages, XsaveAreasAgreeWithTheHostForEveryMask) {
  if (!host_has_xsave()) GTEST_SKIP() << "this host has XSAVE off";
  set_cr0_cr4(cpu->CR0, KV_CR4_OSFXSR | KV_CR4_OSXSAVE);
  cpu->XCR0 = cpu->xcr0_allow_mask;  // x87 and SSE, plus AVX in kelvodbg
  const u32 xcr0 = cpu->XCR0;
  const unsigned compared_end = (xcr0 & 4) ? 576 + 128 : 576;
  std::mt19937_64 rng(2602);
  for (unsigned n = 0; n < 160; n++) {
    const u32 mask = n % 8;
    area_t in, host, emu_out;
    random_area(rng, xcr0, host_mxcsr_mask, &in);
    // Bits the save leaves alone: the unrequested XSTATE_BV bits, bits 32-63, the rest.
    std::memset(host.b, 0xA5, sizeof host.b);
    const u64 old_bv = 0x8765432100000000ull | (rng() & xcr0);
    std::memcpy(host.b + 512, &old_bv, 8);
    std::memcpy(emu_out.b, host.b, sizeof host.b);
    host_xsave_roundtrip(in, &host, mask & xcr0);

    std::vector<u8> code = {0xB8, 0x07,     0x00,
                            0x00, 0x00,     0x31,
                            0xD2,  // mov eax, 7; xor edx, edx
                            0x0F, 0xAE,     0x2D,
                            0x00, 0x40,     0x00,
                            0x00,  // xrstor [kIn]
                            0xB8, u8(mask), 0x00,
                            0x00, 0x00,  // mov eax, mask
                            0x0F, 0xAE,     u8(n & 8 ? 0x35 : 0x25),
                            0x00, 0x50,     0x00,
                            0x00};  // xsaveopt/xsave [kOut]
    place(kCode, code);
    poke(kIn, in.b, sizeof in.b);
    poke(kOut, emu_out.b, sizeof emu_out.b);
    ASSERT_EQ(run_at(kCode), -1) << "case " << n;
    std::memcpy(emu_out.b, ram + kOut, sizeof emu_out.b);
    forget_pointers_the_host_left_out(host.b, emu_out.b);
    EXPECT_EQ(differences(host.b, emu_out.b, 0, 288), "") << "mask " << mask;
    EXPECT_EQ(differences(host.b, emu_out.b, 512, compared_end), "") << "mask " << mask;
    for (unsigned k = 288; k < 512; k++) ASSERT_EQ(emu_out.b[k], 0xA5) << "byte " << k;
  }
}

// The refusals of XRSTOR's header, its alignment and entry tests, and the reserved MXCSR
// bit after the x87 part is loaded.
TEST_F(SaveImages, XrstorRefusals) {
  kv_test::capture_log();
  set_cr0_cr4(cpu->CR0, KV_CR4_OSFXSR | KV_CR4_OSXSAVE);
  cpu->XCR0 = 3;
  struct {
    const char* name;
    u64 bv, word520, word528;
    u32 area, cr0_bits, cr4;
    int vector;
    const char* message;
  } const cases[] = {
      {"plain", 3, 0, 0, kIn, 0, KV_CR4_OSXSAVE, -1, nullptr},
      {"bits 32-63 ignored", 0xFFFFFFFF00000003ull, 0, 0, kIn, 0, KV_CR4_OSXSAVE, -1, nullptr},
      {"AVX not in XCR0", 7, 0, 0, kIn, 0, KV_CR4_OSXSAVE, 13, "XRSTOR: Broken header state"},
      {"compacted", 3, u64(1) << 63, 0, kIn, 0, KV_CR4_OSXSAVE, 13,
       "XRSTOR: Reserved header state is not '0"},
      {"word 528", 3, 0, 1, kIn, 0, KV_CR4_OSXSAVE, 13, "XRSTOR: Reserved header state is not '0"},
      {"misaligned", 3, 0, 0, kIn + 0x20, 0, KV_CR4_OSXSAVE, 13, "XRSTOR: access not aligned to 64-byte"},
      {"no OSXSAVE", 3, 0, 0, kIn, 0, 0, 6, nullptr},
      {"TS", 3, 0, 0, kIn, KV_CR0_TS, KV_CR4_OSXSAVE, 7, nullptr},
      {"EM is not tested", 3, 0, 0, kIn, KV_CR0_EM, KV_CR4_OSXSAVE, -1, nullptr},
  };
  for (const auto& c : cases) {
    std::memset(ram + c.area, 0, 1024);
    std::memcpy(ram + c.area + 512, &c.bv, 8);
    std::memcpy(ram + c.area + 520, &c.word520, 8);
    std::memcpy(ram + c.area + 528, &c.word528, 8);
    const u32 mxcsr = 0x1F80;
    std::memcpy(ram + c.area + 24, &mxcsr, 4);
    const u8 code[] = {
        0xB8, 0x07, 0x00, 0x00, 0x00, 0x31, 0xD2, 0x0F, 0xAE, 0x2D, u8(c.area), u8(c.area >> 8), 0x00, 0x00};
    place(kCode, std::vector<u8>(code, code + sizeof code));
    set_cr0_cr4((cpu->CR0 & ~(KV_CR0_EM | KV_CR0_TS)) | c.cr0_bits, KV_CR4_OSFXSR | c.cr4);
    cpu->x87.cwd = 0x1234;
    kv_test::take_log();
    EXPECT_EQ(run_at(kCode), c.vector) << c.name;
    const std::string log = kv_test::take_log();
    if (c.message) {
      EXPECT_NE(log.find(c.message), std::string::npos) << c.name << ": " << log;
    }
    // A refused header loads nothing; an accepted area with x87 data loads the zeros.
    EXPECT_EQ(cpu->x87.cwd, c.vector == -1 ? 0x0040 : 0x1234) << c.name;
  }
  // Reserved MXCSR bits: the x87 part is loaded, MXCSR is not.
  std::memset(ram + kIn, 0, 1024);
  const u64 bv = 3;
  std::memcpy(ram + kIn + 512, &bv, 8);
  const u32 bad = 0x1F80 | 1u << 20;
  std::memcpy(ram + kIn + 24, &bad, 4);
  set_cr0_cr4(cpu->CR0 & ~(KV_CR0_EM | KV_CR0_TS), KV_CR4_OSFXSR | KV_CR4_OSXSAVE);
  cpu->x87.cwd = 0x1234;
  cpu->mxcsr = 0x1F80;
  EXPECT_EQ(run_at(kCode), 13);
  EXPECT_EQ(cpu->x87.cwd, 0x0040);
  EXPECT_EQ(cpu->mxcsr, 0x1F80u);
}

// XRSTOR of components the area marks as initial: the x87 initial state, zeroed XMM
// registers, and MXCSR still from the area.
TEST_F(SaveImages, XrstorOfInitialComponents) {
  set_cr0_cr4(cpu->CR0, KV_CR4_OSFXSR | KV_CR4_OSXSAVE);
  cpu->XCR0 = 3;
  std::memset(ram + kIn, 0xEE, 1024);
  std::memset(ram + kIn + 512, 0, 64);
  const u32 mxcsr = 0x1F00;
  std::memcpy(ram + kIn + 24, &mxcsr, 4);
  for (unsigned n = 0; n < 8; n++) std::memset(cpu->vmm[n].bytes, 0x5A, sizeof cpu->vmm[n].bytes);
  cpu->x87.st[3] = extended80_t{123, 0x4000};
  place(kCode, {0xB8, 0x07, 0x00, 0x00, 0x00, 0x31, 0xD2, 0x0F, 0xAE, 0x2D, 0x00, 0x40, 0x00, 0x00});
  ASSERT_EQ(run_at(kCode), -1);
  EXPECT_EQ(cpu->x87.cwd, 0x037F);
  EXPECT_EQ(cpu->x87.twd, 0xFFFF);
  EXPECT_EQ(cpu->x87.st[3].fraction, 0u);
  EXPECT_EQ(cpu->mxcsr, 0x1F00u);
  for (unsigned n = 0; n < 8; n++) {
    EXPECT_EQ(cpu->vmm[n].qwords[0] | cpu->vmm[n].qwords[1], 0u) << n;
    if (sizeof cpu->vmm[n] > 16) {
      EXPECT_EQ(cpu->vmm[n].bytes[16], 0x5A) << "AVX was not requested";
    }
  }
}

// XSETBV's tests in order, XGETBV's index test, and the value that reaches XCR0.
TEST_F(SaveImages, XsetbvAndXgetbvRefusals) {
  kv_test::capture_log();
  const bool avx = cpu->xcr0_allow_mask & 4;
  const char* reserved = "XSETBV: Attempting to change reserved bits!";
  struct {
    const char* name;
    u32 cr4, eax, ecx, edx;
    int vector;
    const char* message;
  } const cases[] = {
      {"x87 and SSE", KV_CR4_OSXSAVE, 3, 0, 0, -1, nullptr},
      {"AVX", KV_CR4_OSXSAVE, 7, 0, 0, avx ? -1 : 13, avx ? nullptr : reserved},
      {"AVX without SSE", KV_CR4_OSXSAVE, 5, 0, 0, 13,
       avx ? "XSETBV: Attempting to set AVX without SSE!" : reserved},
      {"no x87", KV_CR4_OSXSAVE, 2, 0, 0, 13, reserved},
      {"zero", KV_CR4_OSXSAVE, 0, 0, 0, 13, reserved},
      {"EDX", KV_CR4_OSXSAVE, 3, 0, 1, 13, reserved},
      {"XCR1", KV_CR4_OSXSAVE, 3, 1, 0, 13, "XSETBV: Invalid XCR register 1"},
      {"no OSXSAVE", 0, 3, 0, 0, 6, "XSETBV: OSXSAVE feature is not enabled in CR4!"},
  };
  // mov eax, imm; mov ecx, imm; mov edx, imm; xsetbv
  for (const auto& c : cases) {
    const u8 code[] = {0xB8, u8(c.eax), 0,         0, 0, 0xB9, u8(c.ecx), 0,    0,
                       0,    0xBA,      u8(c.edx), 0, 0, 0,    0x0F,      0x01, 0xD1};
    place(kCode, std::vector<u8>(code, code + sizeof code));
    set_cr0_cr4(cpu->CR0, KV_CR4_OSFXSR | c.cr4);
    cpu->XCR0 = 1;
    kv_test::take_log();
    EXPECT_EQ(run_at(kCode), c.vector) << c.name;
    const std::string log = kv_test::take_log();
    if (c.message) {
      EXPECT_NE(log.find(c.message), std::string::npos) << c.name << ": " << log;
    }
    EXPECT_EQ(cpu->XCR0, c.vector == -1 ? c.eax : 1u) << c.name;
  }
  // xgetbv with ECX 1 and 0; the result fills EDX:EAX.
  set_cr0_cr4(cpu->CR0, KV_CR4_OSFXSR | KV_CR4_OSXSAVE);
  cpu->XCR0 = 3;
  place(kCode, {0xB9, 0x01, 0, 0, 0, 0x0F, 0x01, 0xD0});
  EXPECT_EQ(run_at(kCode), 13);
  place(kCode, {0xB9, 0x00, 0, 0, 0, 0xBA, 0xFF, 0, 0, 0, 0x0F, 0x01, 0xD0});
  EXPECT_EQ(run_at(kCode), -1);
  EXPECT_EQ(cpu->get_reg32(0), 3u);
  EXPECT_EQ(cpu->get_reg32(2), 0u);
}

#if KV_SUPPORT_X86_64
// The 64-bit forms in 64-bit mode: FXSAVE and FXSAVE64 (REX.W: 64-bit pointers, no
// selectors) store bytes 0-415 with XMM8-15 as the host does, and XSAVE64 of every mask
// writes the upper halves of all sixteen registers.
void host_roundtrip64(const area_t& in, area_t* out, bool rex_w, bool xsave, u32 mask) {
  area_t keep;
  std::memset(&keep, 0, sizeof keep);
  asm volatile("xsave64 %0" : "+m"(keep) : "a"(7), "d"(0) : "memory");
  if (!xsave && rex_w) asm volatile("fxrstor64 %0\n\tfxsave64 %1" : : "m"(in), "m"(*out) : "memory");
  if (!xsave && !rex_w) asm volatile("fxrstor %0\n\tfxsave %1" : : "m"(in), "m"(*out) : "memory");
  if (xsave && rex_w)
    asm volatile("xrstor64 %0\n\tmov %2, %%eax\n\txsave64 %1"
                 :
                 : "m"(in), "m"(*out), "r"(mask), "a"(7), "d"(0)
                 : "memory");
  if (xsave && !rex_w)
    asm volatile("xrstor %0\n\tmov %2, %%eax\n\txsave %1"
                 :
                 : "m"(in), "m"(*out), "r"(mask), "a"(7), "d"(0)
                 : "memory");
  asm volatile("xrstor64 %0" : : "m"(keep), "a"(7), "d"(0) : "memory");
}

TEST_F(SaveImages, SixtyFourBitFormsAgreeWithTheHost) {
  if (!host_has_xsave()) GTEST_SKIP() << "this host has XSAVE off";
  long_mode::enter(cpu);
  set_cr0_cr4(cpu->CR0, cpu->CR4 | KV_CR4_OSFXSR | KV_CR4_OSXSAVE);
  cpu->XCR0 = cpu->xcr0_allow_mask;
  const u32 xcr0 = cpu->XCR0;
  std::mt19937_64 rng(2603);
  for (unsigned n = 0; n < 64; n++) {
    const bool rex_w = n & 1, xsave = n & 2;
    const u32 mask = (n >> 2) & 7 & xcr0;
    area_t in, host, emu_out;
    random_area(rng, xcr0, host_mxcsr_mask, &in);
    std::memset(host.b, 0xA5, sizeof host.b);
    std::memset(host.b + 512, 0, 8);
    std::memcpy(emu_out.b, host.b, sizeof host.b);
    host_roundtrip64(in, &host, rex_w, xsave, mask);

    // mov eax, 7; xor edx, edx; [rex.w] fxrstor/xrstor [0x4000]; mov eax, mask;
    // [rex.w] fxsave/xsave [0x5000]; absolute addresses through a SIB byte.
    std::vector<u8> code = {0xB8, 0x07, 0x00, 0x00, 0x00, 0x31, 0xD2};
    if (rex_w) code.push_back(0x48);
    code.insert(code.end(), {0x0F, 0xAE, u8(xsave ? 0x2C : 0x0C), 0x25, 0x00, 0x40, 0x00, 0x00});
    code.insert(code.end(), {0xB8, u8(mask), 0x00, 0x00, 0x00});
    if (rex_w) code.push_back(0x48);
    code.insert(code.end(), {0x0F, 0xAE, u8(xsave ? 0x24 : 0x04), 0x25, 0x00, 0x50, 0x00, 0x00, 0xF4});
    test_board::guest_write(kCode, code.data(), unsigned(code.size()));
    poke(kIn, in.b, sizeof in.b);
    poke(kOut, emu_out.b, sizeof emu_out.b);
    cpu->activity_state = KV_ACT_ACTIVE;
    cpu->async_event = 0;
    cpu->last_exception_vector = 0xFF;
    cpu->RIP() = kCode;
    cpu->prev_rip = kCode;
    cpu->run_one_trace();
    ASSERT_EQ(cpu->last_exception_vector, 0xFFu) << "case " << n;
    std::memcpy(emu_out.b, ram + kOut, sizeof emu_out.b);
    forget_pointers_the_host_left_out(host.b, emu_out.b);
    const std::string what =
        std::string(xsave ? "xsave" : "fxsave") + (rex_w ? "64" : "") + " mask " + std::to_string(mask);
    EXPECT_EQ(differences(host.b, emu_out.b, 0, 416), "") << what;
    if (xsave) {
      EXPECT_EQ(differences(host.b, emu_out.b, 512, (xcr0 & 4) ? 832 : 576), "") << what;
    }
  }
}
#endif

}  // namespace
