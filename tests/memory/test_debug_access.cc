// The internal debugger's physical access (kelvodbg only).
#include <cstring>

#include "framework/utility.h"
#include "memory/vga_window.h"
#include "memory_fixture.h"

namespace {

// The display adapter's end of the VGA window.
struct fake_vga_t {
  // Depends on the address, so a read that reached the adapter can be told from RAM: 0xB8001 gives
  // 0x01 ^ 0x5A = 0x5B.
  static u8 mem_read(u64 addr) { return u8(addr) ^ 0x5A; }
  static void mem_write(u64 addr, u8 value) { last = addr, value_written = value; }
  static inline u64 last = 0;
  static inline u8 value_written = 0;
};

}  // namespace

TEST_F(MemoryTest, DebugReadSeesTheMapWithoutA20OrHandlers) {
  fake_vga_t vga;
  // The window is global; the last line of the test puts it back.
  const kv_mem_vga_window_t was = kv_mem_vga_window;
  kv_mem_vga_window = {fake_vga_t::mem_read, fake_vga_t::mem_write};
  // With bit 20 masked, a guest access to 0x100010 would land at 0x10.
  kv_pc_services.a20_mask = ~(u64(1) << 20);
  ram(0x100010) = 0x31;
  // Lies 16 bytes below the end of a 2 MB area that ends at 4 GB, so it is seen at 0xFFFFFFF0.
  guest_memory.rom[0x1FFFF0] = 0x32;
  u8 b[2];
  EXPECT_TRUE(guest_memory.debugReadPhysical(cpu0(), 0x100010, 1, b));
  EXPECT_EQ(b[0], 0x31);  // no A20 wrap
  EXPECT_TRUE(guest_memory.debugReadPhysical(cpu0(), 0xB8001, 1, b));
  EXPECT_EQ(b[0], 0x01 ^ 0x5A);
  // From here 0xB8001 reads RAM, where the adapter answered before.
  guest_memory.setSmramControl(1, 0);
  ram(0xB8001) = 0x33;
  EXPECT_TRUE(guest_memory.debugReadPhysical(cpu0(), 0xB8001, 1, b));
  EXPECT_EQ(b[0], 0x33);
  EXPECT_TRUE(guest_memory.debugReadPhysical(cpu0(), 0xFFFFFFF0, 1, b));
  EXPECT_EQ(b[0], 0x32);
  // The second byte lies past the end of RAM: the call fails and that byte reads 0xFF.
  EXPECT_FALSE(guest_memory.debugReadPhysical(cpu0(), 32 * MB - 1, 2, b));
  EXPECT_EQ(b[1], 0xFF);

  guest_memory.clearSmramControl();
  EXPECT_TRUE(guest_memory.debugWritePhysical(0xB8002, 1, b));
  EXPECT_EQ(vga.last, 0xB8002u);
  kv_mem_vga_window = was;
}

TEST_F(MemoryTest, DebugWriteStaysInsideRamAndTheRouting) {
  const u8 v[4] = {1, 2, 3, 4};
  // Two of the four bytes would fit, yet the first stays 0.
  EXPECT_FALSE(guest_memory.debugWritePhysical(32 * MB - 2, 4, v));
  EXPECT_EQ(ram(32 * MB - 2), 0);
  // The call succeeds although RAM is unchanged.
  EXPECT_TRUE(guest_memory.debugWritePhysical(0xF0000, 4, v));
  EXPECT_EQ(ram(0xF0000), 0);  // not shadowed
  guest_memory.pci_enabled = true;
  guest_memory.setMemtype(12, 1, 1);
  EXPECT_TRUE(guest_memory.debugWritePhysical(0xF0000, 4, v));
  EXPECT_EQ(ram(0xF0003), 4);
  // 0x10 is the page of 0x10000 (4 KB pages); the write has to clear its stamp.
  stamps[0x10] = 1;
  EXPECT_TRUE(guest_memory.debugWritePhysical(0x10000, 1, v));
  EXPECT_EQ(ram(0x10000), 1);
  EXPECT_EQ(stamps[0x10], 0u);
}

TEST_F(MemoryTest, DebugCrcRunsAcrossPages) {
  std::vector<u8> bytes(5000);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = u8(i * 13 + 1);
  // 5000 bytes from here end at 0x4287, so they touch three pages.
  u64 first = 0x2F00;
  for (size_t i = 0; i < bytes.size(); i++) ram(first + i) = bytes[i];
  u32 crc = 1;
  EXPECT_TRUE(guest_memory.debugCrcPhysical(first, first + bytes.size() - 1, &crc));
  EXPECT_EQ(crc, crc32_checksum(bytes.data(), int(bytes.size())));
  EXPECT_FALSE(guest_memory.debugCrcPhysical(first + 1, first, &crc));
  EXPECT_EQ(crc, 0u);
  // The last address is inclusive, so this range is one byte too long.
  EXPECT_FALSE(guest_memory.debugCrcPhysical(0, 32 * MB, &crc));
}
