// Where a guest physical access lands: the memory map, SMRAM, A20, the host-pointer
// lookup, write stamps, MONITOR notification and page splitting.
#include <cstring>

#include "memory_fixture.h"

namespace {

// A device claiming a window: reads answer `value`, writes are recorded.
struct window_device_t {
  // Differs from the bytes the read test plants (0x11 in RAM, 0x22 in ROM, 0x33 as decoy) and from
  // 0xFF and 0x5A, so the value read names its source.
  u8 value = 0xD5;
  u64 last_write = ~u64(0);
  u8* direct = nullptr;
  static bool read(u64, u32 len, void* data, void* owner) {
    memset(data, static_cast<window_device_t*>(owner)->value, len);
    return true;
  }
  // Keeps just the address. When an access is split into single bytes, the last byte's address
  // remains.
  static bool write(u64 a, u32, void*, void* owner) {
    static_cast<window_device_t*>(owner)->last_write = a;
    return true;
  }
  // The page offset is not added, so a lookup at any address in the window yields `direct` itself.
  static u8* direct_fn(u64, unsigned, void* owner) { return static_cast<window_device_t*>(owner)->direct; }
};

enum source_t { RAM, ROM, ONES, DEVICE, UNCHANGED };

struct map_case_t {
  const char* name;
  u64 addr;
  bool with_cpu;
  bool pci;
  // -1 leaves setMemtype uncalled, while 0 and 1 are both written explicitly.
  int read_flag;  // memtype read flag of the address's area (-1: leave)
  int smram;      // 0 none, 1 open, 2 closed, 3 closed and restricted
  bool in_smm;
  bool a20_off;
  source_t expect;
};

// Neighbouring rows often differ in one setting, which pins the outcome on it: the two "PCI read
// flag" rows share address and chipset and change just the flag, moving the read from ROM to RAM.
const map_case_t kReadCases[] = {
    {"low RAM", 0x1000, true, false, -1, 0, false, false, RAM},
    {"RAM above 1 MB", 0x1234567, true, false, -1, 0, false, false, RAM},
    {"beyond RAM", 0x2000000, true, false, -1, 0, false, false, ONES},
    {"top of 4 GB is BIOS", 0xFFFFFFF0, true, false, -1, 0, false, false, ROM},
    {"0xFFFF0 aliases BIOS", 0xFFFF0, true, false, -1, 0, false, false, ROM},
    {"expansion ROM", 0xC8000, true, false, -1, 0, false, false, ROM},
    {"shadow ignored without PCI", 0xF0000, true, false, 1, 0, false, false, ROM},
    {"PCI read flag clear", 0xF0000, true, true, 0, 0, false, false, ROM},
    {"PCI read flag set", 0xF0000, true, true, 1, 0, false, false, RAM},
    {"PCI area 0 shadowed", 0xC0010, true, true, 1, 0, false, false, RAM},
    {"VGA window to device", 0xB8000, true, false, -1, 0, false, false, DEVICE},
    {"SMRAM open", 0xB8000, true, false, -1, 1, false, false, RAM},
    {"SMRAM open needs a CPU", 0xB8000, false, false, -1, 1, false, false, DEVICE},
    {"SMM, closed", 0xA0000, true, false, -1, 2, true, false, RAM},
    {"SMM, closed and restricted", 0xA0000, true, false, -1, 3, true, false, DEVICE},
    {"no SMM, closed", 0xA0000, true, false, -1, 2, false, false, DEVICE},
    {"A20 off wraps to low RAM", 0x100010, true, false, -1, 0, false, true, RAM},
    {"A20 off, BIOS still BIOS", 0xFFFFFFF0, true, false, -1, 0, false, true, ROM},
};

class MemoryMapTest : public MemoryTest, public ::testing::WithParamInterface<map_case_t> {};

// Sets the global machine state for one row. It runs after the VGA window is attached and before
// the expected address is worked out, because that step uses the A20 mask set here.
void apply(const map_case_t& c) {
  guest_memory.pci_enabled = c.pci;
  if (c.read_flag >= 0) guest_memory.setMemtype(kv_guest_memory_c::shadow_area(c.addr), 0, u32(c.read_flag));
  if (c.smram == 1) guest_memory.setSmramControl(1, 0);
  if (c.smram == 2) guest_memory.setSmramControl(0, 0);
  if (c.smram == 3) guest_memory.setSmramControl(0, 1);
  MemoryTest::smm = c.in_smm;
  // Clears address bit 20, so 0x100010 becomes 0x10.
  if (c.a20_off) kv_pc_services.a20_mask = ~(u64(1) << 20);
}

}  // namespace

TEST_P(MemoryMapTest, ReadLandsWhereTheMapSays) {
  const map_case_t& c = GetParam();
  window_device_t vga;
  // The window is claimed in every case, so rows that expect RAM at 0xA0000 or 0xB8000 show SMRAM
  // winning over a device that is present.
  ASSERT_TRUE(guest_memory.attachRangeHandlers(&vga, window_device_t::read, window_device_t::write, nullptr,
                                               0xA0000, 0xBFFFF));
  apply(c);
  // The expected byte has to be planted at the masked address, while the read below passes the raw
  // one and leaves the masking to the memory code. With A20 off, 0xFFFFFFF0 becomes 0xFFEFFFF0,
  // which is ROM offset 0xFFFF0 instead of 0x1FFFF0.
  u64 a = c.addr & kv_pc_services.a20_mask;
  u8 expect = 0;
  switch (c.expect) {
    case RAM: expect = ram(a) = 0x11; break;
    case ROM: {
      // The ROM array holds 2 MB of BIOS, then the expansion ROMs at 0x200000. 0xFFFF0 gives
      // 0x1FFFF0, the same byte that 0xFFFFFFF0 reaches through the last branch; 0xC8000 gives
      // 0x208000.
      u8* rom = a >= 0xE0000 && a < 0x100000 ? guest_memory.rom + ((a & 0xFFFFF) | 0x100000)
                : a < 0x100000               ? guest_memory.rom + 0x200000 + (a & 0x1FFFF)
                                             : guest_memory.rom + (a & 0x1FFFFF);
      expect = *rom = 0x22;
      break;
    }
    case ONES: expect = 0xFF; break;
    case DEVICE: expect = vga.value; break;
    case UNCHANGED: expect = 0x5A; break;
  }
  // The bound skips addresses with no RAM behind them, such as 0x2000000, which equals the RAM
  // size.
  if (c.expect != RAM && a < guest_memory.len) ram(a) = 0x33;  // RAM must not show through
  EXPECT_EQ(read8(c.addr, c.with_cpu ? cpu0() : nullptr), expect);
  // The handler record refers to `vga`, a local, so the range is released before the object goes
  // away.
  guest_memory.detachRangeHandlers(&vga, 0xA0000, 0xBFFFF);
}

INSTANTIATE_TEST_SUITE_P(Cases, MemoryMapTest, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<map_case_t>& info) {
                           // Googletest accepts no spaces or punctuation in parameterised test
                           // names, so the free-text row name is converted first.
                           return test_name_of(info.param.name);
                         });

TEST_F(MemoryTest, VgaWindowWithoutDeviceIsRamForCpusAndNothingForDma) {
  ram(0xB8000) = 0x77;
  EXPECT_EQ(read8(0xB8000), 0x77);
  EXPECT_EQ(read8(0xB8000, nullptr), 0x5A);  // buffer left as it was
  // A null CPU stands for DMA: with no device on the window the write is dropped, whereas the same
  // write from a CPU lands in RAM.
  write8(0xB8000, 0x12, nullptr);
  EXPECT_EQ(ram(0xB8000), 0x77);
  write8(0xB8000, 0x12);
  EXPECT_EQ(ram(0xB8000), 0x12);
}

TEST_F(MemoryTest, ShadowWritesFollowTheWriteFlagAndReadsTheReadFlag) {
  guest_memory.pci_enabled = true;
  // The BIOS byte behind 0xF0000: the low 20 address bits with bit 20 set give offset 0x1F0000.
  u8& bios = guest_memory.rom[0x1F0000];
  bios = 0xB1;
  // Reports every log level, so the messages checked below reach take_log whatever their level.
  for (int level = 0; level < N_LOGLEV; level++) guest_memory.log.set_action(level, ACT_REPORT);
  write8(0xF0000, 0x44);
  EXPECT_EQ(bios, 0xB1);
  EXPECT_EQ(ram(0xF0000), 0);
  EXPECT_NE(take_log().find("Write to ROM ignored: address 0x0000000f0000, data 44"), std::string::npos);

  // Area 12 covers 0xF0000. The middle argument picks the flag, 1 for writes and 0 for reads, and
  // each is switched separately here.
  guest_memory.setMemtype(12, 1, 1);
  write8(0xF0000, 0x45);
  EXPECT_EQ(ram(0xF0000), 0x45);
  EXPECT_NE(take_log().find("Writing to ShadowRAM: address 0x0000000f0000, data 45"), std::string::npos);
  EXPECT_EQ(read8(0xF0000), 0xB1);  // reads still come from ROM
  guest_memory.setMemtype(12, 0, 1);
  EXPECT_EQ(read8(0xF0000), 0x45);

  guest_memory.setMemtype(12, 1, 2);  // only exactly 1 routes writes to RAM
  write8(0xF0000, 0x46);
  EXPECT_EQ(ram(0xF0000), 0x45);
  guest_memory.setMemtype(13, 0, 1);  // no such area: ignored
}

TEST_F(MemoryTest, BiosAreaAndBeyondRamWrites) {
  write8(0xFFFFFFF0, 0x10);
  // ROM is filled with 0xFF at configuration, so this value means the write did not arrive.
  EXPECT_EQ(guest_memory.rom[0x1FFFF0], 0xFF);
  EXPECT_NE(take_log().find("Write outside the limits of physical memory (0x0000fffffff0) (ignore)"),
            std::string::npos);
  guest_memory.setBiosRomWritable(true);
  write8(0xFFFFFFF0, 0x10);
  EXPECT_EQ(guest_memory.rom[0x1FFFF0], 0x10);
  write8(0x3000000, 0x10);  // beyond 32 MB: dropped
  EXPECT_EQ(read8(0x3000000), 0xFF);
  // Far beyond the 40-bit handler table: still just nothing there.
  EXPECT_EQ(read8(0xFFFFFFFF00000000ull), 0xFF);
  // Nothing can be read back here; the write just has to return without indexing past the handler
  // table.
  write8(0xFFFFFFFF00000000ull, 1);
}

// A null result means there is no direct pointer for that kind of access, so the caller has to go
// through the read and write functions, where devices, ROM protection and monitoring are handled.
TEST_F(MemoryTest, HostPointers) {
  window_device_t dev;
  u8 direct_page[4096];
  dev.direct = direct_page;
  ASSERT_TRUE(guest_memory.attachRangeHandlers(&dev, window_device_t::read, window_device_t::write,
                                               window_device_t::direct_fn, 0xFEC00000, 0xFEC00FFF));
  window_device_t vga;
  ASSERT_TRUE(guest_memory.attachRangeHandlers(&vga, window_device_t::read, window_device_t::write, nullptr,
                                               0xA0000, 0xBFFFF));
  EXPECT_EQ(guest_memory.getHostMemAddr(cpu0(), 0x1234, KV_READ), &ram(0x1234));
  EXPECT_EQ(guest_memory.getHostMemAddr(cpu0(), 0x1234, KV_RW), &ram(0x1234));
  EXPECT_EQ(guest_memory.getHostMemAddr(cpu0(), 0xFEC00010, KV_READ), direct_page);
  EXPECT_EQ(guest_memory.getHostMemAddr(cpu0(), 0xB8000, KV_READ), nullptr);  // no direct handler
  EXPECT_EQ(guest_memory.getHostMemAddr(cpu0(), 0xF0000, KV_WRITE), nullptr);
  EXPECT_EQ(guest_memory.getHostMemAddr(cpu0(), 0xF0010, KV_READ), guest_memory.rom + 0x1F0010);
  EXPECT_EQ(guest_memory.getHostMemAddr(cpu0(), 0xC0010, KV_EXECUTE), guest_memory.rom + 0x200010);
  EXPECT_EQ(guest_memory.getHostMemAddr(cpu0(), 0xFFFFFFF0, KV_READ), guest_memory.rom + 0x1FFFF0);
  EXPECT_EQ(guest_memory.getHostMemAddr(cpu0(), 0xFFFFFFF0, KV_WRITE), nullptr);
  EXPECT_EQ(guest_memory.getHostMemAddr(cpu0(), 0x2000000, KV_WRITE), nullptr);
  // Reads beyond RAM do get a pointer, into a shared page of ones with the page offset kept
  // (0x123). Writes to the same region get null above, since storing there would spoil the ones
  // for later readers.
  u8* beyond = guest_memory.getHostMemAddr(cpu0(), 0x2000123, KV_READ);
  ASSERT_NE(beyond, nullptr);
  EXPECT_EQ(*beyond, 0xFF);
  EXPECT_EQ(beyond, guest_memory.unmapped_page + 0x123);

  guest_memory.pci_enabled = true;
  guest_memory.setMemtype(12, 0, 1);
  EXPECT_EQ(guest_memory.getHostMemAddr(cpu0(), 0xF0010, KV_READ), &ram(0xF0010));

  // SMM code is fetched from RAM under the VGA window; data still goes to the device.
  guest_memory.setSmramControl(0, 1);
  // SMRAM is closed and restricted at this point, which is what separates code fetches from data
  // reads.
  smm = true;
  EXPECT_EQ(guest_memory.getHostMemAddr(cpu0(), 0xA0000, KV_EXECUTE), &ram(0xA0000));
  EXPECT_EQ(guest_memory.getHostMemAddr(cpu0(), 0xA0000, KV_READ), nullptr);
  EXPECT_EQ(read8(0xA0000), vga.value);

  // A monitored page is never written behind the CPU's back.
  monitored_page = 0x5000;
  // Refusing the pointer sends the write through writePhysicalPage, which reports it to the
  // monitors. Reads of the page and writes to the next page keep their pointers.
  EXPECT_EQ(guest_memory.getHostMemAddr(cpu0(), 0x5010, KV_WRITE), nullptr);
  EXPECT_NE(guest_memory.getHostMemAddr(cpu0(), 0x5010, KV_READ), nullptr);
  EXPECT_NE(guest_memory.getHostMemAddr(cpu0(), 0x6010, KV_WRITE), nullptr);
}

TEST_F(MemoryTest, WritesTellTheMonitorsAndTheTraceCache) {
  u16 v = 0xBEEF;
  // Each stamp bit covers 128 bytes, 32 bits for a 4 KB page. Bit 1 of page 3 is 0x3080 to 0x30FF.
  stamps[3] = 0x2;                                        // chunk 1 of page 3 holds decoded instructions
  // 0x307F is the last byte of chunk 0 and 0x3080 the first of chunk 1, hence the mask 0x3.
  guest_memory.writePhysicalPage(cpu0(), 0x307F, 2, &v);  // bytes in chunks 0 and 1
  ASSERT_EQ(invalidations.size(), 1u);
  EXPECT_EQ(invalidations[0].addr, 0x307Fu);
  EXPECT_EQ(invalidations[0].mask, 0x3u);
  EXPECT_EQ(stamps[3], 0u);
  ASSERT_EQ(monitor_writes.size(), 1u);
  EXPECT_EQ(monitor_writes[0], (std::pair<u64, u64>(0x307F, 2)));

  // Bit 2 marks 0x3100 to 0x317F, which a two-byte write at 0x3000 does not touch, so no
  // invalidation is added.
  stamps[3] = 0x4;
  guest_memory.writePhysicalPage(cpu0(), 0x3000, 2, &v);  // chunk 0 only: untouched
  EXPECT_EQ(invalidations.size(), 1u);
  u8 three[3] = {1, 2, 3};
  guest_memory.writePhysicalPage(cpu0(), 0x3000, 3, three);  // odd length: whole page
  ASSERT_EQ(invalidations.size(), 2u);
  EXPECT_EQ(invalidations[1].mask, ~u32(0));
  EXPECT_EQ(stamps[3], 0u);

  // Bit 31 is the page's last chunk, far from the 16 bytes written at its start. It is cleared all
  // the same because DMA invalidates the whole page.
  stamps[4] = 0x80000000u;
  u8 page[16] = {};
  guest_memory.dmaWritePhysicalPage(0x4000, sizeof(page), page);
  ASSERT_EQ(invalidations.size(), 3u);
  EXPECT_EQ(invalidations[2].mask, ~u32(0));
  EXPECT_EQ(stamps[4], 0u);
}

TEST_F(MemoryTest, CrossPageAccessIsSplitAtThePageBoundary) {
  // Block 2 gets storage before block 1, so block 1's storage is not followed by block
  // 2's: a write running on past the block end would land in the wrong place.
  ram(2 * MB);
  ram(1 * MB);
  u8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The access starts at 0x1FFFFC, so bytes 1 to 4 end block 1 and bytes 5 to 8 begin block 2.
  guest_memory.writePhysicalPage(cpu0(), 2 * MB - 4, 8, data);
  EXPECT_NE(take_log().find("writePhysicalPage: cross page access at address 0x0000001ffffc, len=8"),
            std::string::npos);
  EXPECT_EQ(ram(2 * MB - 1), 4);
  EXPECT_EQ(ram(2 * MB), 5);
  EXPECT_EQ(ram(2 * MB + 3), 8);
  u8 back[8] = {};
  guest_memory.readPhysicalPage(cpu0(), 2 * MB - 4, 8, back);
  EXPECT_EQ(memcmp(back, data, 8), 0);
  EXPECT_NE(take_log().find("readPhysicalPage: cross page access"), std::string::npos);
  // Ending at the top of RAM: the part beyond reads as nothing.
  guest_memory.readPhysicalPage(cpu0(), 32 * MB - 2, 4, back);
  // back[0] and back[1] are the last two bytes of RAM; back[2] is the first byte past it.
  EXPECT_EQ(back[1], ram(32 * MB - 1));
  EXPECT_EQ(back[2], 0xFF);
}

TEST_F(MemoryTest, DmaReachesRomAndDeviceRanges) {
  guest_memory.pci_enabled = true;
  memset(guest_memory.rom + 0x1F0000, 0xC3, 16);
  u8 buf[16] = {};
  guest_memory.dmaReadPhysicalPage(0xF0000, sizeof(buf), buf);
  EXPECT_EQ(buf[15], 0xC3);

  window_device_t dev;
  ASSERT_TRUE(guest_memory.attachRangeHandlers(&dev, window_device_t::read, window_device_t::write, nullptr,
                                               0xE0000000, 0xE0000FFF));
  // Leaves 0xD5 throughout the buffer, which the cross-page write at the end relies on.
  guest_memory.dmaReadPhysicalPage(0xE0000010, sizeof(buf), buf);
  EXPECT_EQ(buf[0], dev.value);
  guest_memory.dmaWritePhysicalPage(0xE0000020, 4, buf);
  // Four single-byte writes starting at 0xE0000020 end at 0xE0000023.
  EXPECT_EQ(dev.last_write, 0xE0000023u);  // byte by byte
  // Two bytes fall in page 7 and two in page 8, so 0x8001 receives the last one.
  guest_memory.dmaWritePhysicalPage(0x7FFE, 4, buf);
  EXPECT_NE(take_log().find("dmaWritePhysicalPage: cross page access at address 0x000000007ffe, len=4"),
            std::string::npos);
  EXPECT_EQ(ram(0x8001), dev.value);
}
