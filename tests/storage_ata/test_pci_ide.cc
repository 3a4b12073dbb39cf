// The PIIX3 IDE function: configuration space, BAR4, the bus-master registers and the
// PRD walk moving disk and CD-ROM data between the drives and guest memory.
#include <cstdio>
#include <cstring>

#include "ata_fixture.h"
#include "devices/storage/harddrv.h"
#include "memory/guest_memory.h"

namespace {

const u8 kDevfunc = 0x09;
const u32 kBm = 0xC000;
const u32 kSectors = 10 * 16 * 63;

class PciIdeTest : public AtaTest {
 protected:
  void start_with_disk(const char* chipset = "i440fx") {
    set_choice("pci.chipset", chipset);
    image = make_stamped_image("disk.img", kSectors);
    configure_disk(0, 0, image, 10, 16, 63);
    start(true);
    cfg_write(kDevfunc, 0x20, kBm, 4);
    cfg_write(kDevfunc, 0x04, 0x05, 2);
  }
  // A CD image of `blocks` 2048-byte blocks of 0x42.
  std::string make_cd_image(int blocks) {
    std::string iso = temp_path("cd.iso");
    FILE* f = fopen(iso.c_str(), "wb");
    std::vector<u8> block(2048, 0x42);
    for (int i = 0; i < blocks; i++) fwrite(block.data(), 1, block.size(), f);
    fclose(f);
    return iso;
  }
  // The primary master a CD-ROM drive holding such an image; the bus master at kBm.
  void start_with_cd(int blocks) {
    set_choice("pci.chipset", "i440fx");
    configure_cdrom(0, 0, make_cd_image(blocks), true);
    start(true);
    cfg_write(kDevfunc, 0x20, kBm, 4);
  }
  // A packet command with DMA on the primary channel.
  void send_dma_packet(const u8 (&cdb)[12]) {
    outp(0x1F1, 0x01);
    outp(0x1F7, 0xA0);
    for (int k = 0; k < 12; k += 2) outp(0x1F0, cdb[k] | cdb[k + 1] << 8, 2);
  }
  static void poke32(u64 addr, u32 value) {
    u8 b[4] = {u8(value), u8(value >> 8), u8(value >> 16), u8(value >> 24)};
    guest_memory.dmaWritePhysicalPage(addr, 4, b);
  }
  static u32 peek32(u64 addr) {
    u8 b[4];
    guest_memory.dmaReadPhysicalPage(addr, 4, b);
    return u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16 | u32(b[3]) << 24;
  }
  static void fill(u64 addr, u32 bytes, u8 value) {
    std::vector<u8> v(bytes, value);
    for (u32 done = 0; done < bytes;) {
      u32 piece = 0x1000 - u32((addr + done) & 0xFFF);
      if (piece > bytes - done) piece = bytes - done;
      guest_memory.dmaWritePhysicalPage(addr + done, piece, v.data() + done);
      done += piece;
    }
  }
  // Runs the engine on channel 0 in the given direction until it stops.
  void run_dma(bool to_memory, u32 table) {
    outp(kBm + 0, 0);  // stop the previous transfer, as drivers do
    outp(kBm + 4, table, 4);
    outp(kBm + 0, (to_memory ? 0x08 : 0) | 1);
    for (int i = 0; i < 64 && (inp(kBm + 2) & 1); i++) run_usec(5000);
  }
  std::string image;
};

TEST_F(PciIdeTest, ConfigurationSpaceAndBar4) {
  struct {
    const char* chipset;
    u32 device;
  } cases[] = {{"i440fx", 0x7010}, {"i430fx", 0x1230}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.chipset);
    set_choice("pci.chipset", c.chipset);
    start(true);
    EXPECT_EQ(cfg_read(kDevfunc, 0x00, 4), 0x8086u | c.device << 16);
    EXPECT_EQ(cfg_read(kDevfunc, 0x08, 4) >> 8, 0x010180u);
    EXPECT_EQ(cfg_read(kDevfunc, 0x04, 2), 0x0001u);
    EXPECT_EQ(cfg_read(kDevfunc, 0x40, 2), 0x8000u);
    EXPECT_EQ(cfg_read(kDevfunc, 0x20, 4), 0x00000001u);
    // Sizing: the block is 16 ports of I/O space.
    cfg_write(kDevfunc, 0x20, 0xFFFFFFFFu, 4);
    EXPECT_EQ(cfg_read(kDevfunc, 0x20, 4) & 0xFFFF, 0xFFF1u);
    EXPECT_FALSE(device_registry.active_pci_ide->busmaster_ready());
    cfg_write(kDevfunc, 0x20, kBm, 4);
    EXPECT_TRUE(device_registry.active_pci_ide->busmaster_ready());
    EXPECT_TRUE(contains(take_log(), "new BM-DMA address: 0xc000"));
    EXPECT_EQ(inp(kBm + 2), 0u);
    TearDown();
    SetUp();
  }
}

TEST_F(PciIdeTest, StatusAndCommandRegisters) {
  start_with_disk();
  outp(kBm + 2, 0x60);
  EXPECT_EQ(inp(kBm + 2), 0x60u);
  device_registry.active_pci_ide->busmaster_flag_irq(0);
  EXPECT_EQ(inp(kBm + 2), 0x64u);
  outp(kBm + 2, 0x64 | 0x01);  // bit 0 is not writable, interrupt clears
  EXPECT_EQ(inp(kBm + 2), 0x60u);
  outp(kBm + 4, 0x12345677u, 4);
  EXPECT_EQ(inp(kBm + 4, 4), 0x12345674u);
  EXPECT_EQ(inp(kBm + 1) & 0xFF, 0xFFu) << "an undecoded port";
}

TEST_F(PciIdeTest, ReadDmaFillsGuestMemoryAcrossPages) {
  start_with_disk();
  // Three sectors into a buffer that straddles a page, then 64 KiB from a count of 0,
  // the PRD entry itself lying across a page boundary.
  const u32 table = 0x10FFC, data1 = 0x20F00, data2 = 0x40000;
  poke32(0x10FF8, 0);  // padding before the table
  poke32(table, data1);
  poke32(table + 4, 1536);
  poke32(table + 8, data2);
  poke32(table + 12, 0x80000000u);
  fill(data1, 1536, 0xEE);
  fill(data1 + 1536, 4, 0x77);
  lba28(50, 3 + 128);
  outp(0x1F7, 0xC8);
  unsigned before = pic.raises[14];
  run_dma(true, table);
  EXPECT_EQ(inp(kBm + 2) & 7, 4u) << "done: interrupt, not active, no error";
  EXPECT_EQ(pic.raises[14] - before, 1u);
  for (u32 s = 0; s < 3; s++) {
    EXPECT_EQ(peek32(data1 + s * 512), 50 + s);
    EXPECT_EQ(peek32(data1 + s * 512 + 508), 50 + s);
  }
  EXPECT_EQ(peek32(data1 + 1536), 0x77777777u) << "nothing past the entry";
  for (u32 s = 0; s < 128; s += 31) EXPECT_EQ(peek32(data2 + s * 512), 53 + s);
  EXPECT_EQ(peek32(data2 + 65532), 53u + 127);
  EXPECT_EQ(status() & 0x89, 0x00 | 0x00) << "drive finished";
}

TEST_F(PciIdeTest, WriteDmaStopsAtTheCommandsCount) {
  start_with_disk();
  const u32 table = 0x11000, data = 0x30000;
  poke32(table, data);
  poke32(table + 4, 0x80000000u | 4096);  // 8 sectors offered for a 2-sector command
  fill(data, 4096, 0x5A);
  lba28(20, 2);
  outp(0x1F7, 0xCA);
  run_dma(false, table);
  EXPECT_EQ(inp(kBm + 2) & 7, 4u);
  FILE* f = fopen(image.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  u8 sectors[3 * 512];
  fseek(f, 20 * 512, SEEK_SET);
  ASSERT_EQ(fread(sectors, 1, sizeof(sectors), f), sizeof(sectors));
  fclose(f);
  EXPECT_EQ(sectors[0], 0x5A);
  EXPECT_EQ(sectors[1023], 0x5A);
  EXPECT_EQ(stamp_of(sectors + 1024), 22u) << "the sector after the command is untouched";
}

TEST_F(PciIdeTest, ReadDmaPastTheCommandLeavesMemoryAlone) {
  start_with_disk();
  const u32 table = 0x11000, data = 0x30000;
  poke32(table, data);
  poke32(table + 4, 0x80000000u | 2048);
  fill(data, 2048, 0x33);
  lba28(9, 1);
  outp(0x1F7, 0xC8);
  run_dma(true, table);
  EXPECT_EQ(peek32(data), 9u);
  EXPECT_EQ(peek32(data + 512), 0x33333333u) << "no sector 10 for a 1-sector command";
}

TEST_F(PciIdeTest, PacketDmaAnswerIsClampedToWhatTheDriveHolds) {
  start_with_cd(20);
  const u32 table = 0x11000, data = 0x30000;
  poke32(table, data);
  poke32(table + 4, 0x80000000u);  // 64 KiB offered for a 36-byte INQUIRY
  fill(data, 0x10000, 0x99);
  send_dma_packet({0x12, 0, 0, 0, 36});
  run_dma(true, table);
  EXPECT_EQ(inp(kBm + 2) & 7, 4u);
  EXPECT_EQ(peek32(data) & 0xFF, 0x05u);
  EXPECT_EQ(peek32(data + 36), 0x99999999u);
  EXPECT_EQ(peek32(data + 0xFFFC), 0x99999999u);
  // A READ (10) of two blocks by DMA.
  poke32(table + 4, 0x80000000u | 4096);
  outp(0x1F4, 0x00);
  outp(0x1F5, 0x10);
  send_dma_packet({0x28, 0, 0, 0, 0, 3, 0, 0, 2});
  run_dma(true, table);
  EXPECT_EQ(peek32(data + 4092), 0x42424242u);
  EXPECT_EQ(inp(0x1F2) & 3, 3u);
}

// Data-port writes that go on after a packet command without data run the index far
// past the drive's buffer; a DMA transfer started then has nothing to hand out, leaves
// guest memory alone, and the drive takes its next packet as usual.
TEST_F(PciIdeTest, PacketDmaAfterRunawayDataWritesMovesNothing) {
  start_with_cd(4);
  const u32 table = 0x11000, data = 0x30000;
  poke32(table, data);
  poke32(table + 4, 0x80000000u | 4096);
  fill(data, 4096, 0x99);
  outp(0x1F1, 0x01);  // DMA
  outp(0x1F7, 0xA0);
  for (int k = 0; k < 6; k++) outp(0x1F0, 0, 2);  // TEST UNIT READY
  for (int k = 0; k < 5000; k++) outp(0x1F0, 0x1234, 2);
  run_dma(true, table);
  EXPECT_EQ(peek32(data), 0x99999999u);
  EXPECT_EQ(peek32(data + 4092), 0x99999999u);
  send_dma_packet({0x12, 0, 0, 0, 36});
  run_dma(true, table);
  EXPECT_EQ(peek32(data) & 0xFF, 0x05u);  // a CD-ROM drive answers the INQUIRY
  EXPECT_EQ(peek32(data + 36), 0x99999999u);
}

}  // namespace

namespace {

// A guest that programs the controller with nonsense: random task-file, data-port,
// packet and bus-master traffic with random descriptor tables. Nothing may crash or
// reach outside a buffer (the sanitizer build checks the second).
TEST_F(PciIdeTest, HostileGuestTraffic) {
  set_param("ata.1.resources.enabled", 1);
  configure_cdrom(1, 0, make_cd_image(40), true);
  start_with_disk();
  u32 seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  static const u8 commands[] = {0x20, 0x24, 0x29, 0x30, 0x34, 0x39, 0xC4, 0xC5, 0xC6, 0xC8,
                                0xCA, 0x25, 0x35, 0xA0, 0xA1, 0xEC, 0xEF, 0x91, 0x70, 0x08};
  for (int round = 0; round < 20000; round++) {
    u32 r = next();
    u32 base = (r & 1) ? 0x170 : 0x1F0;
    switch ((r >> 1) % 9) {
      case 0: outp(base + 1 + (next() % 6), next() & 0xFF); break;
      case 1: outp(base + 7, commands[next() % sizeof(commands)]); break;
      case 2: outp(base, next(), (next() & 1) ? 4 : 2); break;
      case 3: inp(base, (next() & 1) ? 4 : 2); break;
      case 4: inp(base + 1 + (next() % 7)); break;
      case 5: {
        u32 table = (next() % 0x1000000) & ~7u;
        poke32(table, next() % 0x2000000);
        poke32(table + 4, next());
        outp(kBm + 8 * (next() & 1) + 4, table, 4);
        break;
      }
      case 6: outp(kBm + 8 * (next() & 1), next() & 0x09); break;
      case 7:
        hd->virt_write_handler(0x3F6, next() & 0x06, 1);
        outp(0x376, next() & 0x06);
        break;
      case 8: run_usec(next() % 5000); break;
    }
  }
  // Still a working disk afterwards (its sectors may hold the guest's random writes).
  outp(kBm, 0);
  hd->virt_write_handler(0x3F6, 0x04, 1);
  hd->virt_write_handler(0x3F6, 0x00, 1);
  outp(0x1F6, 0xA0);
  outp(0x1F7, 0xEC);
  EXPECT_EQ(status() & 0x89, 0x08);
  EXPECT_EQ(inp(0x1F0, 2), 0x0040u);
}

}  // namespace
