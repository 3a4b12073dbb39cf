// Every instruction form of forms.asm on the host CPU and in the emulator, over a grid of
// operands, stack shapes and control words; compared on the saved state image (control,
// status and tag words and the registers), the memory operand area and CF/PF/ZF.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fpu/softfloat.h"
#include "tests/fpu_x87/x87_runner.h"

using namespace x87_test;

namespace {

const extended80_t kValues[] = {
    {0xC000000000000000ull, 0x3FFF},  // 1.5
    {0xB000000000000000ull, 0xC000},  // -2.75
    {0, 0},                           // +0
    {0, 0x8000},                      // -0
    {0x8000000000000000ull, 0x7FFF},  // +inf
    {0x8000000000000000ull, 0xFFFF},  // -inf
    {0xC000000000000001ull, 0x7FFF},  // quiet NaN
    {0x8000000000000005ull, 0xFFFF},  // signalling NaN
    {0x0000000000001234ull, 0x0000},  // denormal
    {0xE000000000000000ull, 0x4001},  // 7
    {0xFFFFFFFFFFFFFFFFull, 0x403E},  // 2^64 - 1
    {0x8000000000000000ull, 0x4063},  // 2^100
    {0xFFFF000000000000ull, 0x400D},  // 32767.5
    {0x8000000000000000ull, 0x3FFE},  // 0.5
    {0xABCDEF0123456789ull, 0x3FFA},  // 0.04...
    {0xDE0B6B3A76400000ull, 0x403A},  // 10^18
    {0x8000000000000000ull, 0x0001},  // smallest normal
    {0xFFFFFFFFFFFFFFFFull, 0x7FFE},  // largest finite
};
constexpr unsigned kNumValues = sizeof kValues / sizeof kValues[0];

// Memory operands, eight bytes each: floats, doubles and integers of interest; the
// 80-bit and BCD forms read the next two bytes too.
const u64 kMemory[] = {
    0x3FC00000,
    0x00000001,
    0x7FC00001,
    0xFF800001,
    0x3FF8000000000000ull,
    0x0008000000000000ull,
    0x7FF0000000000001ull,
    0xFFFF8000,
    0x0000000000000007ull,
    0x0000000000123456ull,
    0x8000000000000000ull,
    0x0000000000007FFFull,
};
constexpr unsigned kNumMemory = sizeof kMemory / sizeof kMemory[0];

const u16 kControlWords[] = {0x037F, 0x0340, 0x0F7F, 0x087F, 0x007F, 0x0372};

// The state image FRSTOR loads: `live` registers valid from ST(0) on, the rest of the
// registers filled from kValues.
void build_image(u8* d, u16 cw, unsigned live, extended80_t st0, extended80_t st1, extended80_t st2) {
  extended80_t regs[8] = {st0, st1, st2};
  for (unsigned k = 3; k < 8; k++) regs[k] = kValues[(k * 5) % kNumValues];
  x87_test::build_image(d, cw, live, regs);
}

// Bytes 12-27 hold the pointers, which name different code on the host.
std::string image_difference(const u8* a, const u8* b) {
  for (unsigned k = 0; k < 108; k++) {
    if (k >= 12 && k < 28) continue;
    if (a[kOutImage + k] != b[kOutImage + k]) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "image byte %u: host %02x emulator %02x", k, a[kOutImage + k],
                    b[kOutImage + k]);
      return buf;
    }
  }
  for (unsigned k = 0; k < 0x20; k++)
    if (a[kMem + k] != b[kMem + k]) return "memory operand byte " + std::to_string(k);
  return "";
}

std::string dump_image(const u8* d) {
  std::string s;
  char buf[16];
  for (unsigned k = 0; k < 108; k++) {
    std::snprintf(buf, sizeof buf, "%02x%s", d[kOutImage + k], (k % 10 == 7) ? " " : "");
    s += buf;
  }
  return s;
}

class X87Forms : public ::testing::Test {
 protected:
  static forms f;
  static void SetUpTestSuite() { ASSERT_TRUE(f.load(KV_TEST_DATA_DIR "/forms.bin")); }
};
forms X87Forms::f;

bool is_fprem(const std::string& n) { return n == "fprem" || n == "fprem1"; }

TEST_F(X87Forms, EveryFormAgreesWithTheHost) {
  static u8 data[kDataSize];
  unsigned failures = 0, runs = 0;
  for (unsigned c = 0; c < f.names.size(); c++) {
    if (is_fprem(f.names[c])) continue;
    for (u16 cw : kControlWords)
      for (unsigned a = 0; a < kNumValues; a++)
        for (unsigned b = 0; b < kNumValues; b += (a % 3) + 1) {
          const unsigned shape = (a + b + cw) % 5;
          const unsigned live = shape == 0 ? 1 : shape == 1 ? 8 : shape == 2 ? 0 : 3;
          std::memset(data, 0, sizeof data);
          build_image(data, cw, live, kValues[a], kValues[b], kValues[(a + b) % kNumValues]);
          const u64 m = kMemory[(a * 7 + b) % kNumMemory];
          std::memcpy(data + kMem, &m, 8);
          const u16 hi = u16(0x8000 | a);
          std::memcpy(data + kMem + 8, &hi, 2);
          outcome host, emu;
          run_native(f, c, data, host);
          run_emulated(f, c, data, emu);
          runs++;
          std::string diff = image_difference(host.data, emu.data);
          if (emu.exception >= 0) diff = "exception " + std::to_string(emu.exception);
          if (diff.empty() && host.eflags != emu.eflags) diff = "eflags";
          if (!diff.empty() && ++failures <= 25)
            ADD_FAILURE() << f.names[c] << " cw=" << std::hex << cw << " a=" << std::dec << a << " b=" << b
                          << " live=" << live << ": " << diff << "\n host " << dump_image(host.data)
                          << "\n emu  " << dump_image(emu.data);
        }
  }
  EXPECT_EQ(failures, 0u) << "of " << runs << " runs";
}

// FPREM and FPREM1 repeated while C2 reports a partial result: the final remainder and
// the quotient bits in C0, C3 and C1 agree bit for bit.
TEST_F(X87Forms, PartialRemaindersEndWhereTheHostEnds) {
  static u8 data[kDataSize];
  const extended80_t extra[] = {
      {0x8000000000000000ull, 0x4063}, {0xC000000000000000ull, 0x4000}, {0xE000000000000000ull, 0x4001},
      {0x8000000000000000ull, 0x4000}, {0xA000000000000000ull, 0x4001}, {0xC90FDAA22168C235ull, 0x4000},
      {0x8000000000000000ull, 0x43FF}, {0x9999999999999999ull, 0xBFFB}, {0xFFFFFFFFFFFFFFFFull, 0x7FFE},
      {0x0000000000000003ull, 0x0000}, {0x8000000000000001ull, 0x3FFF},
  };
  unsigned failures = 0;
  for (unsigned c = 0; c < f.names.size(); c++) {
    if (!is_fprem(f.names[c])) continue;
    for (u16 cw : {u16(0x037F), u16(0x0340)})
      for (unsigned a = 0; a < kNumValues + 11; a++)
        for (unsigned b = 0; b < kNumValues + 11; b++) {
          const extended80_t va = a < kNumValues ? kValues[a] : extra[a - kNumValues];
          const extended80_t vb = b < kNumValues ? kValues[b] : extra[b - kNumValues];
          std::memset(data, 0, sizeof data);
          build_image(data, cw, 2, va, vb, va);
          outcome host, emu;
          std::memcpy(host.data, data, kDataSize);
          std::memcpy(emu.data, data, kDataSize);
          for (int round = 0; round < 600; round++) {
            u8 in[kDataSize];
            std::memcpy(in, host.data, kDataSize);
            run_native(f, c, in, host);
            std::memcpy(in, emu.data, kDataSize);
            run_emulated(f, c, in, emu);
            const bool host_partial = host.data[kOutImage + 5] & 0x04;
            const bool emu_partial = emu.data[kOutImage + 5] & 0x04;
            if (host_partial != emu_partial || !host_partial) break;
            // Go on from where each stopped: the saved image becomes the next input,
            // with the control word's exceptions as the test set them.
            std::memcpy(host.data + kInImage, host.data + kOutImage, 108);
            std::memcpy(emu.data + kInImage, emu.data + kOutImage, 108);
            host.data[kInImage] = emu.data[kInImage] = u8(cw);
          }
          std::string diff = image_difference(host.data, emu.data);
          if (!diff.empty() && ++failures <= 20)
            ADD_FAILURE() << f.names[c] << " cw=" << std::hex << cw << std::dec << " a=" << a << " b=" << b
                          << ": " << diff << "\n host " << dump_image(host.data) << "\n emu  "
                          << dump_image(emu.data);
        }
  }
  EXPECT_EQ(failures, 0u);
}

}  // namespace
