// allow_io against a TSS in guest memory: who consults the I/O permission bitmap (CPL
// above IOPL, virtual-8086 mode whatever IOPL says, never real mode), which bits an
// access of each length needs, and the TSS shapes that refuse every port.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/cpu/test_board.h"

namespace {

constexpr u32 kTss = 0x50000;
constexpr u16 kIoBase = 0x68;

struct io_case {
  const char* what;
  u8 tr_type;
  u32 tr_limit;
  u16 io_base;
  bool protected_mode;
  bool v86;
  unsigned cpl, iopl;
  u16 port;
  unsigned len;
  bool allowed;
};

constexpr u32 kFull = kIoBase + 0x2000;  // the whole bitmap and its closing byte
const io_case kCases[] = {
    {"an open port at CPL 3, IOPL 0", 9, kFull, kIoBase, true, false, 3, 0, 0x3FF, 1, true},
    {"a word into a closed port (0x400)", 9, kFull, kIoBase, true, false, 3, 0, 0x3FF, 2, false},
    {"a dword just below the closed port", 9, kFull, kIoBase, true, false, 3, 0, 0x3FC, 4, true},
    {"a closed port", 9, kFull, kIoBase, true, false, 3, 0, 0x80, 1, false},
    {"a busy 32-bit TSS decides the same", 11, kFull, kIoBase, true, false, 3, 0, 0x3FF, 1, true},
    {"CPL 0 at IOPL 0: no bitmap", 9, kFull, kIoBase, true, false, 0, 0, 0x80, 1, true},
    {"CPL 3 at IOPL 3: no bitmap", 9, kFull, kIoBase, true, false, 3, 3, 0x80, 1, true},
    {"virtual-8086 mode at IOPL 3, closed port", 9, kFull, kIoBase, true, true, 3, 3, 0x80, 1, false},
    {"virtual-8086 mode at IOPL 3, open port", 9, kFull, kIoBase, true, true, 3, 3, 0x3FF, 1, true},
    {"real mode: no bitmap", 9, kFull, kIoBase, false, false, 0, 0, 0x80, 1, true},
    {"limit 103 and I/O base 104: every port", 9, 103, 104, true, false, 3, 0, 0, 1, false},
    {"a limit below 103", 9, 102, kIoBase, true, false, 3, 0, 0x3FF, 1, false},
    {"a 16-bit TSS", 1, kFull, kIoBase, true, false, 3, 0, 0x3FF, 1, false},
    {"a busy 16-bit TSS", 3, kFull, kIoBase, true, false, 3, 0, 0x3FF, 1, false},
    {"the bitmap byte at the limit", 9, kIoBase + 0x10, kIoBase, true, false, 3, 0, 0x80, 1, false},
    {"the bitmap byte below the limit", 9, kIoBase + 0x10, kIoBase, true, false, 3, 0, 0x78, 1, true},
};

TEST(IoPermission, BitmapDecidesByPrivilegeAndTss) {
  for (const io_case& c : kCases) {
    test_board::make_cpus(1, true, true);
    kv_processor_c* cpu = test_board::cpus[0];
    u8* tss = test_board::ram + kTss;
    std::memcpy(tss + 102, &c.io_base, 2);
    tss[kIoBase + 0x400 / 8] = 0x01;  // port 0x400
    tss[kIoBase + 0x80 / 8] = 0x01;   // port 0x80
    cpu->TR.cache.valid = KV_SEG_VALID_CACHE;
    cpu->TR.cache.p = true;
    cpu->TR.cache.segment = false;
    cpu->TR.cache.type = c.tr_type;
    cpu->TR.cache.u.segment.base = kTss;
    cpu->TR.cache.u.segment.limit_scaled = c.tr_limit;
    if (!c.protected_mode) cpu->CR0 &= ~u32(KV_CR0_PE);
    cpu->EFLAGS = (cpu->EFLAGS & ~u32(KV_EFLAGS_IOPL | KV_EFLAGS_VM)) | (c.iopl << 12) |
                  (c.v86 ? u32(KV_EFLAGS_VM) : 0u);
    cpu->sregs[KV_SEG_REG_CS].selector.rpl = u8(c.cpl);
    EXPECT_EQ(cpu->allow_io(nullptr, c.port, c.len), c.allowed) << c.what;
    test_board::destroy_cpus();
  }
}

}  // namespace
