// ATA disks through the task file: addressing, PIO reads and writes, MULTIPLE blocks,
// software reset, the CMOS bytes and the failures a guest or a configuration can cause.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ata_fixture.h"
#include "devices/storage/harddrv.h"
#include "images/redolog.h"

namespace {

// 10 cylinders x 16 heads x 63 sectors.
const u32 kCyl = 10, kHeads = 16, kSpt = 63, kSectors = kCyl * kHeads * kSpt;

class AtaDiskTest : public AtaTest {
 protected:
  void start_disk() {
    configure_disk(0, 0, make_stamped_image("disk.img", kSectors), kCyl, kHeads, kSpt);
    start();
  }
  // Counts raises since SetUp, not the level of the line. A test that has already issued commands
  // must compare against an earlier reading.
  u32 irqs() const { return pic.raises[14]; }
  // One sector through WRITE SECTORS, every word `fill`; answers the status at the end.
  static u8 write_one_sector(u32 lba, u16 fill) {
    lba28(lba, 1);
    outp(0x1F7, 0x30);
    // Without DRQ (0x08) the command was refused, so no data is sent and the caller gets the
    // refusing status.
    if (!(status() & 0x08)) return status();
    for (unsigned i = 0; i < 256; i++) outp(0x1F0, fill, 2);
    return status();
  }
};

TEST_F(AtaDiskTest, ReadSectorsWithCountZeroMovesTwoHundredFiftySixSectors) {
  start_disk();
  lba28(1, 0);
  outp(0x1F7, 0x20);
  for (u32 i = 0; i < 256; i++) {
    // 0x89 covers BSY, DRQ and ERR: the drive must be idle, offer data and report no error before
    // each sector.
    ASSERT_EQ(status() & 0x89, 0x08) << "block " << i;
    // Odd blocks are read as dwords and even ones as words. The stamps at offsets 0 and 508 then
    // show that the whole sector came from one LBA at either width.
    std::vector<u8> block = read_block(512, i % 2 ? 4 : 2);
    ASSERT_EQ(stamp_of(block.data()), 1 + i);
    ASSERT_EQ(stamp_of(block.data() + 508), 1 + i);
  }
  EXPECT_EQ(status() & 0x08, 0) << "no data phase after the last sector";
  EXPECT_EQ(irqs(), 256u) << "one interrupt per sector, none after the last read";
}

TEST_F(AtaDiskTest, ReadMultipleGivesBlocksOfFourFourTwoWithOneInterruptEach) {
  start_disk();
  outp(0x1F2, 4);
  outp(0x1F7, 0xC6);
  ASSERT_EQ(status() & 0x01, 0);
  // SET MULTIPLE MODE may have raised the line itself, so the blocks are counted from here.
  unsigned before = irqs();
  lba28(100, 10);
  outp(0x1F7, 0xC4);
  // Ten sectors at four per block leave a short last block: 4 + 4 + 2.
  const unsigned sizes[3] = {4, 4, 2};
  u32 lba = 100;
  for (unsigned b = 0; b < 3; b++) {
    EXPECT_EQ(irqs() - before, b + 1) << "interrupt for block " << b;
    ASSERT_TRUE(status() & 0x08);
    std::vector<u8> block = read_block(sizes[b] * 512, 4);
    for (unsigned s = 0; s < sizes[b]; s++) EXPECT_EQ(stamp_of(&block[s * 512]), lba++);
  }
  EXPECT_EQ(status() & 0x08, 0);
  EXPECT_EQ(irqs() - before, 3u);
}

TEST_F(AtaDiskTest, ChsLba28AndLba48HitTheRightSector) {
  start_disk();
  struct {
    const char* name;
    u8 command;
    // Sectors count from 1 in CHS, so 2/3/5 is (2 * 16 + 3) * 63 + 4 = 2209.
    u32 expected;
  } cases[] = {
      {"chs 2/3/5", 0x20, (2 * kHeads + 3) * kSpt + 4},
      {"lba28 0x123", 0x20, 0x123},
      {"lba48 5000", 0x24, 5000},
  };
  for (auto& c : cases) {
    if (c.command == 0x24) {
      lba48(c.expected, 1);
    } else if (!strncmp(c.name, "chs", 3)) {
      outp(0x1F6, 0xA0 | 3);
      outp(0x1F2, 1);
      outp(0x1F3, 5);
      outp(0x1F4, 2);
      outp(0x1F5, 0);
    } else {
      lba28(c.expected, 1);
    }
    outp(0x1F7, c.command);
    ASSERT_EQ(status() & 0x09, 0x08) << c.name;
    EXPECT_EQ(stamp_of(read_block(512).data()), c.expected) << c.name;
  }
}

TEST_F(AtaDiskTest, ReadPastTheEndAborts) {
  start_disk();
  // The disk has 10 * 16 * 63 = 10080 sectors, numbered 0 to 10079, so LBA 10080 is the first one
  // outside.
  lba28(kSectors, 1);
  outp(0x1F7, 0x20);
  EXPECT_EQ(status() & 0x09, 0x01);
  EXPECT_EQ(inp(0x1F1), 0x04u);
  std::string log = take_log();
  char expected[64];
  snprintf(expected, sizeof(expected), "calc_log_addr: out of bounds (%u/%u)", kSectors, kSectors);
  EXPECT_TRUE(contains(log, expected)) << log;
  EXPECT_TRUE(contains(log, "ide_read_sector() reached invalid sector")) << log;
}

TEST_F(AtaDiskTest, ChsAdvancesPastTheLastCylinderStaysThere) {
  start_disk();
  // The last sector of the disk, then one more: the address stays on the last cylinder.
  outp(0x1F6, 0xA0 | (kHeads - 1));
  outp(0x1F2, 2);
  outp(0x1F3, kSpt);
  outp(0x1F4, kCyl - 1);
  outp(0x1F5, 0);
  outp(0x1F7, 0x20);
  // Cylinder 9, head 15, sector 63 is (9 * 16 + 15) * 63 + 62 = 10079. Reading it out makes the
  // drive advance for the second sector of the count, and the cylinder registers must still say 9.
  EXPECT_EQ(stamp_of(read_block(512).data()), kSectors - 1);
  EXPECT_EQ(inp(0x1F4) | inp(0x1F5) << 8, kCyl - 1);
}

TEST_F(AtaDiskTest, WritesInterruptPerBlockAndLandOnTheImage) {
  std::string path = make_stamped_image("disk.img", kSectors);
  configure_disk(0, 0, path, kCyl, kHeads, kSpt);
  start();
  lba28(7, 2);
  outp(0x1F7, 0x30);
  EXPECT_EQ(irqs(), 0u) << "no interrupt when the command is accepted";
  for (unsigned s = 0; s < 2; s++) {
    ASSERT_TRUE(status() & 0x08);
    // 255 words and then a dword step over the block's end: the block still completes.
    for (unsigned i = 0; i < 255; i++) outp(0x1F0, 0xAB00 | s, 2);
    // 255 words are 510 bytes, so half of this dword fits. Both halves hold the same word, so the
    // block's last word is right whichever way the drive splits the access.
    outp(0x1F0, 0xAB00AB00u | s | s << 16, 4);
    EXPECT_EQ(irqs(), s + 1);
  }
  EXPECT_EQ(status() & 0x08, 0);
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  u8 sectors[4 * 512];
  // Reading starts one sector early and ends one late: LBA 6 and 9 must keep their stamps while 7
  // and 8 hold the new words. The drive is still running, so the data has to be in the file
  // already.
  fseek(f, 6 * 512, SEEK_SET);
  ASSERT_EQ(fread(sectors, 1, sizeof(sectors), f), sizeof(sectors));
  fclose(f);
  EXPECT_EQ(stamp_of(sectors), 6u);
  EXPECT_EQ(sectors[512], 0x00);
  EXPECT_EQ(sectors[513], 0xAB);
  EXPECT_EQ(sectors[1024], 0x01);
  EXPECT_EQ(stamp_of(sectors + 1536), 9u) << "nothing past the two sectors";
}

u64 file_size_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? u64(st.st_size) : 0;
}

// The host disk fills under a growing image: the sector that did not fit is the
// command's error (ERR, ABRT, the task file naming that sector), while the run and the
// drive go on and FLUSH CACHE keeps everything answered as written.
TEST_F(AtaDiskTest, AFailedHostWriteIsTheCommandsErrorAndTheDriveGoesOn) {
  std::string path = temp_path("grow.img");
  {
    // The inner scope ends the journal object before the drive opens the same path.
    redolog_file_t journal;
    ASSERT_EQ(journal.create_journal(path.c_str(), REDOLOG_SUBTYPE_GROWING, u64(kSectors) * 512), 0);
  }
  configure_disk(0, 0, path, kCyl, kHeads, kSpt);
  set_choice("ata.0.master.mode", "growing");
  start();
  // This write makes the journal take room around sector 5. Sector 6 can use that room later under
  // the size limit, while sector 4000 needs the file to grow.
  EXPECT_EQ(write_one_sector(5, 0x1111) & 0x89, 0x00);
  for (u8 flush : {0xE7, 0xEA}) {
    outp(0x1F7, flush);
    // 0xC9 covers BSY, DRDY, DRQ and ERR. The expected 0x40 is DRDY alone: ready, no data phase,
    // no error.
    EXPECT_EQ(status() & 0xC9, 0x40) << "flush 0x" << std::hex << int(flush);
  }

  // Nothing may make the journal longer now, as on a full disk.
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  // Growing a file past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. Ignored,
  // it lets write() fail with an error that the drive can report.
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit full = old;
  // Just the soft limit is lowered. The hard limit stays, so an unprivileged process can put the
  // old value back.
  full.rlim_cur = rlim_t(file_size_of(path));
  setrlimit(RLIMIT_FSIZE, &full);
  // Status, error and address are saved at once because the commands that follow overwrite the
  // task file. They are checked after the limit is lifted.
  u8 st = write_one_sector(4000, 0x2222);
  u8 error = u8(inp(0x1F1));
  u32 at = inp(0x1F3) | inp(0x1F4) << 8 | inp(0x1F5) << 16 | (inp(0x1F6) & 0x0F) << 24;
  EXPECT_EQ(write_one_sector(6, 0x3333) & 0x89, 0x00) << "room already taken still takes writes";
  outp(0x1F7, 0xE7);
  u8 flushed = status();
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(st & 0x89, 0x01);
  EXPECT_EQ(error, 0x04);
  EXPECT_EQ(at, 4000u);
  EXPECT_EQ(flushed & 0xC9, 0x40);
  // Sector 4000 starts at byte 4000 * 512 = 2048000.
  EXPECT_TRUE(logged("could not write() hard drive image file at byte 2048000"));

  EXPECT_EQ(write_one_sector(4000, 0x4444) & 0x89, 0x00) << "with room again the sector is written";
  // Sector 4000 must hold the retried 0x4444, not the 0x2222 that failed, and the two sectors
  // written around the failure must be intact.
  for (auto [lba, fill] : {std::pair<u32, u16>{5, 0x1111}, {6, 0x3333}, {4000, 0x4444}}) {
    lba28(lba, 1);
    outp(0x1F7, 0x20);
    std::vector<u8> back = read_block(512);
    EXPECT_EQ(back[0] | back[1] << 8, fill) << lba;
    EXPECT_EQ(back[510] | back[511] << 8, fill) << lba;
  }
}

TEST_F(AtaDiskTest, MixedWidthReadsEndTheBlockAtItsSize) {
  start_disk();
  lba28(40, 2);
  outp(0x1F7, 0x20);
  for (unsigned i = 0; i < 255; i++) inp(0x1F0, 2);
  inp(0x1F0, 4);  // crosses the end of the first sector
  EXPECT_EQ(pic.raises[14], 2u) << "the second sector was loaded";
  // The dword that ran over the end must not take bytes from sector 41. Had it done so, this read
  // would start two bytes in and the stamp would not match.
  EXPECT_EQ(stamp_of(read_block(512).data()), 41u);
  EXPECT_EQ(status() & 0x08, 0);
}

TEST_F(AtaDiskTest, CommandsThatAbort) {
  start_disk();
  struct {
    const char* name;
    u8 head, count, sector, cyl, command;
  } cases[] = {
      {"chs 0/0/0 read", 0xA0, 1, 0, 0, 0x20},
      {"multiple mode 3", 0xA0, 3, 1, 0, 0xC6},
      {"multiple mode 0", 0xA0, 0, 1, 0, 0xC6},
      {"multiple mode 32", 0xA0, 32, 1, 0, 0xC6},
      {"read multiple without mode", 0xE0, 1, 1, 0, 0xC4},
      {"read dma without bus master", 0xE0, 1, 1, 0, 0xC8},
      {"packet to a disk", 0xE0, 1, 1, 0, 0xA0},
      {"read long", 0xE0, 1, 1, 0, 0x22},
      {"unknown", 0xE0, 1, 1, 0, 0x01},
  };
  // The order of cases matters: "read multiple without mode" relies on the refused mode settings
  // before it leaving multiple mode off. The cases run on one drive without a reset, so each
  // command must also replace the result of the last.
  for (auto& c : cases) {
    outp(0x1F6, c.head);
    outp(0x1F2, c.count);
    outp(0x1F3, c.sector);
    outp(0x1F4, c.cyl);
    outp(0x1F5, 0);
    outp(0x1F7, c.command);
    EXPECT_EQ(status() & 0x89, 0x01) << c.name;
    EXPECT_EQ(inp(0x1F1), 0x04u) << c.name;
  }
  std::string log = take_log();
  EXPECT_TRUE(contains(log, "write cmd 0xc8 (READ DMA) not supported")) << log;
  EXPECT_TRUE(contains(log, "write cmd 0x22 (READ LONG) not supported")) << log;
  // 16 is accepted where 32 was refused, which brackets the largest block size. It also shows that
  // the drive still takes commands after the aborts.
  outp(0x1F2, 16);
  outp(0x1F7, 0xC6);
  EXPECT_EQ(status() & 0x01, 0) << "multiple mode 16";
}

TEST_F(AtaDiskTest, SoftwareResetLoadsSignaturesWithoutInterrupt) {
  configure_disk(0, 0, make_stamped_image("disk.img", kSectors), kCyl, kHeads, kSpt);
  configure_cdrom(0, 1, temp_path("missing.iso"), false);
  start();
  outp(0x1F6, 0xB0);  // the slave
  // A leftover value in the cylinder register, so that the signature read later can't be there by
  // chance.
  outp(0x1F4, 0x55);
  // With ioaddr2 0x3F0 the floppy controller owns 0x3F6 and forwards it.
  hd->virt_write_handler(0x3F6, 0x04, 1);
  EXPECT_EQ(status() & 0xC0, 0x80) << "busy, not ready";
  EXPECT_EQ(inp(0x1F1), 1u);
  // Setting bit 2 held both drives in reset; clearing it ends the reset, and the signatures are
  // read after that.
  hd->virt_write_handler(0x3F6, 0x00, 1);
  EXPECT_EQ(inp(0x1F6) & 0x10, 0u) << "a disk's signature selects drive 0";
  EXPECT_EQ(inp(0x1F4) | inp(0x1F5) << 8, 0u);
  outp(0x1F6, 0xB0);
  // Cylinder low 0x14 and high 0xEB mark a packet device, while the disk above left zero in both.
  EXPECT_EQ(inp(0x1F4) | inp(0x1F5) << 8, 0xEB14u);
  EXPECT_EQ(status() & 0x80, 0);
  EXPECT_EQ(pic.raises[14], 0u);
}

TEST_F(AtaDiskTest, StatusReadLowersTheLineAlternateStatusDoesNot) {
  start_disk();
  // A command without a data phase, used here to get the interrupt line raised.
  outp(0x1F7, 0xE7);  // FLUSH CACHE
  ASSERT_TRUE(pic.high[14]);
  // 0x3F6 is the floppy controller's with ioaddr2 0x3F0; it forwards it.
  EXPECT_EQ(hd->virt_read_handler(0x3F6, 1) & 0x40, 0x40u);
  EXPECT_EQ(hd->virt_read_handler(0x3F7, 1), 0xFFu);
  EXPECT_TRUE(pic.high[14]);
  // Called for its side effect: reading 0x1F7 acknowledges the interrupt.
  status();
  EXPECT_FALSE(pic.high[14]);
}

// The drive address register only answers reads: a write to it is a logged error, and
// the drive goes on.
TEST_F(AtaDiskTest, WritesToTheReadOnlyDriveAddressRegisterAreIgnored) {
  // The second channel is used because its 0x377 is reached through the port space, so outp()
  // exercises the real path.
  set_param("ata.1.resources.enabled", 1);
  configure_disk(1, 0, make_stamped_image("disk.img", kSectors), kCyl, kHeads, kSpt);
  start();
  for (u8 v : {0x00, 0x55, 0xFF}) outp(0x377, v);
  std::string log = take_log();
  EXPECT_TRUE(contains(log, "hard drive: write of 55 to the read-only drive address register 377 ignored")) << log;
  EXPECT_FALSE(contains(log, "PANIC")) << log;
  EXPECT_EQ(inp(0x377), 0xFFu);
  outp(0x176, 0xE0);
  outp(0x172, 1);
  outp(0x173, 0);
  outp(0x174, 0);
  outp(0x175, 0);
  outp(0x177, 0x20);  // READ SECTORS: the drive still answers
  EXPECT_EQ(inp(0x177) & 0x89, 0x08);
}

TEST_F(AtaDiskTest, CmosBytesAndTranslation) {
  struct {
    u32 cyl, heads, spt;
    u8 reg20, translation;
  } cases[] = {
      {1024, 16, 63, 0xC8, 0},  // auto: none
      {16383, 16, 63, 0xC8, 1},
      {100, 8, 32, 0xC0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.cyl);
    std::string path = temp_path("big.img");
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The file is sparse. The product is computed in 64 bits because 16383 * 16 * 63 * 512 is
    // about 8.4 billion bytes.
    ASSERT_EQ(ftruncate(fileno(f), off_t(u64(c.cyl) * c.heads * c.spt * 512)), 0);
    fclose(f);
    configure_disk(0, 0, path, c.cyl, c.heads, c.spt);
    start();
    EXPECT_EQ(cmos.ram[0x12], 0xF0);
    EXPECT_EQ(cmos.ram[0x1B] | cmos.ram[0x1C] << 8, c.cyl);
    EXPECT_EQ(cmos.ram[0x1D], c.heads);
    // The two geometries with 16 heads expect bit 3 set (0xC8), the one with 8 heads expects it
    // clear (0xC0).
    EXPECT_EQ(cmos.ram[0x20], c.reg20);
    EXPECT_EQ(cmos.ram[0x23], c.spt);
    EXPECT_EQ(cmos.ram[0x39] & 3, c.translation);
    // Each geometry needs a fresh controller and CMOS. SetUp also runs after the last case, so
    // that the framework's own TearDown finds a board to take down.
    TearDown();
    SetUp();
  }
}

TEST_F(AtaDiskTest, ADriveThatCannotOpenIsAbsentAndTheOthersStart) {
  configure_disk(0, 0, temp_path("missing.img"), kCyl, kHeads, kSpt);
  configure_disk(0, 1, make_stamped_image("slave.img", kSectors), kCyl, kHeads, kSpt);
  start();
  EXPECT_TRUE(contains(take_log(), "could not open hard drive image file"));
  EXPECT_EQ(hd->channels[0].units[0].kind, ATA_DEVICE_NONE);
  EXPECT_EQ(hd->channels[0].units[1].kind, ATA_DEVICE_DISK);
  // The slave is addressed although its master is absent, and its stamp shows that the right image
  // answers.
  lba28(3, 1, 1);
  outp(0x1F7, 0x20);
  EXPECT_EQ(stamp_of(read_block(512).data()), 3u);
}

TEST_F(AtaDiskTest, RestoredStateIsBroughtIntoRange) {
  start_disk();
  lba28(2, 1);
  outp(0x1F7, 0x20);
  ata_drive_t& d = hd->channels[0].units[0];
  // Values a damaged saved state could carry: sizes far beyond the buffer, a block count that is
  // no valid multiple, and a drive number that would index past the two units.
  d.buffer_size = 0xFFFFFFF0u;
  d.buffer_index = 0x7FFFFFFFu;
  d.multiple_sectors = 0xFF;
  hd->channels[0].drive_select = 7;
  hd->on_state_restored();
  EXPECT_LE(d.buffer_size, u32(KV_ATA_BUFFER_BYTES));
  EXPECT_LE(d.buffer_index, d.buffer_size);
  EXPECT_EQ(d.multiple_sectors, 0);
  EXPECT_LE(hd->channels[0].drive_select, 1u);
  inp(0x1F0, 4);  // must stay inside the buffer
}

}  // namespace
