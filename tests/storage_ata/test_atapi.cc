// The ATAPI CD-ROM drive against a bootable ISO made by grub-mkrescue (xorriso): packet
// protocol, the SCSI answers, sense data, media changes and failing media.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ata_fixture.h"
#include "devices/storage/harddrv.h"
#include "temp_dir.h"

namespace {

// The drive is channel 1's master: ports 0x170-0x177, IRQ 15, handle 2.
const u32 kBase = 0x170;

u32 le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
// SCSI answers are big-endian, while the ISO 9660 boot record read with le32() is little-endian.
u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

class AtapiTest : public AtaTest {
 protected:
  static void SetUpTestSuite() {
    AtaTest::SetUpTestSuite();
    // The image is built once and kept for later runs of this function. Without the tools iso_path
    // stays empty, and SetUp skips each test.
    if (!iso_path.empty() || !tool_available("grub-mkrescue") || !tool_available("xorriso")) return;
    // The medium's folder goes when the test program ends.
    static kv_test::ScratchDir scratch("atapi-iso");
    const std::string& dir = scratch.path();
    if (dir.empty()) return;
    // The CD's files are staged in a folder of the scratch folder, beside the image.
    const std::string tree = dir + "/cd-tree";
    const std::string grub = tree + '/' + "boot/grub";  // where grub-mkrescue looks for grub.cfg
    std::string cmd = "mkdir -p '" + grub + "' && echo 'menuentry kelvo { true }' > '" + grub +
                      "/grub.cfg' && grub-mkrescue -o '" + dir + "/grub.iso' '" + tree + "' >/dev/null 2>&1";
    if (system(cmd.c_str()) == 0) iso_path = dir + "/grub.iso";
  }
  void SetUp() override {
    AtaTest::SetUp();
    if (iso_path.empty()) GTEST_SKIP() << "grub-mkrescue/xorriso not installed";
    set_param("ata.1.resources.enabled", 1);
    // A copy per test: some tests damage their medium.
    medium = temp_path("cd.iso");
    std::string cmd = "cp '" + iso_path + "' '" + medium + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  void start_cd(bool inserted) {
    configure_cdrom(1, 0, medium, inserted);
    start();
  }
  u8 cd_status() { return u8(inp(kBase + 7)); }

  void packet(std::initializer_list<u8> bytes, u16 byte_count = 2048, u8 features = 0) {
    // Commands shorter than 12 bytes are padded with zeros. The list may hold at most 12 bytes,
    // the size of the array.
    u8 cdb[12] = {};
    int i = 0;
    for (u8 b : bytes) cdb[i++] = b;
    outp(kBase + 6, 0xA0);
    outp(kBase + 1, features);
    // The cylinder registers carry the largest DRQ block the host accepts; the drive later
    // replaces this with the size of the block it offers.
    outp(kBase + 4, byte_count & 0xFF);
    outp(kBase + 5, byte_count >> 8);
    outp(kBase + 7, 0xA0);
    // A failed ASSERT leaves this helper but not the calling test, which goes on to its own
    // checks.
    ASSERT_TRUE(cd_status() & 0x08) << "PACKET wants the command bytes";
    EXPECT_EQ(inp(kBase + 2) & 3, 1u) << "C/D set, I/O clear";
    // The packet goes out as six words, low byte first: 0x28, 0x00 becomes 0x0028.
    for (int k = 0; k < 12; k += 2) outp(kBase, cdb[k] | cdb[k + 1] << 8, 2);
  }
  // Reads DRQ blocks until the drive ends the command; their sizes go to `blocks`.
  std::vector<u8> answer(std::vector<u32>* blocks = nullptr) {
    std::vector<u8> out;
    while (cd_status() & 0x08) {
      // The size is read again for each block because the last one can be shorter. The loop reads
      // words, so an odd size would add one byte to the result.
      u32 n = inp(kBase + 4) | inp(kBase + 5) << 8;
      if (blocks) blocks->push_back(n);
      for (u32 i = 0; i < n; i += 2) {
        u32 v = inp(kBase, 2);
        out.push_back(u8(v));
        out.push_back(u8(v >> 8));
      }
      // A block of size zero would leave DRQ set with nothing to drain, and the loop would not
      // end.
      if (n == 0) break;
    }
    return out;
  }
  std::vector<u8> read10(u32 lba, u16 blocks, u16 byte_count = 2048) {
    // READ(10) takes the LBA big-endian in bytes 2-5 and the block count in bytes 7-8.
    packet({0x28, 0, u8(lba >> 24), u8(lba >> 16), u8(lba >> 8), u8(lba), 0, u8(blocks >> 8), u8(blocks)},
           byte_count);
    return answer();
  }
  std::vector<u8> request_sense() {
    // Asks for the 18 bytes of fixed-format sense data: the sense key is in byte 2, the additional
    // sense code in byte 12.
    packet({0x03, 0, 0, 0, 18}, 18);
    return answer();
  }
  u32 iso_blocks() {
    FILE* f = fopen(medium.c_str(), "rb");
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fclose(f);
    // Whole 2048-byte blocks of this test's copy, read from the file now. Shortening the medium
    // would change the answer, so take the count before that.
    return u32(size / 2048);
  }

  static std::string iso_path;
  std::string medium;
};

std::string AtapiTest::iso_path;

TEST_F(AtapiTest, CapacityVolumeDescriptorAndBootCatalog) {
  start_cd(true);
  packet({0x25}, 8);
  std::vector<u8> cap = answer();
  ASSERT_EQ(cap.size(), 8u);
  // READ CAPACITY answers with the address of the last block, one less than their number.
  EXPECT_EQ(be32(cap.data()), iso_blocks() - 1);
  EXPECT_EQ(be32(cap.data() + 4), 2048u);

  // An ISO 9660 volume starts its descriptors at block 16; El Torito puts its boot record in block
  // 17.
  std::vector<u8> pvd = read10(16, 1);
  ASSERT_EQ(pvd.size(), 2048u);
  EXPECT_EQ(pvd[0], 1);
  EXPECT_EQ(std::string(pvd.begin() + 1, pvd.begin() + 6), "CD001");

  std::vector<u8> brvd = read10(17, 1);
  EXPECT_EQ(brvd[0], 0) << "boot record";
  EXPECT_EQ(std::string(brvd.begin() + 7, brvd.begin() + 30), "EL TORITO SPECIFICATION");
  // Offset 0x47 of the boot record holds the block number of the boot catalog, so this read
  // follows the pointer as a BIOS would.
  std::vector<u8> catalog = read10(le32(&brvd[0x47]), 1);
  EXPECT_EQ(catalog[0], 0x01) << "validation entry";
  EXPECT_EQ(catalog[0x1E], 0x55);
  EXPECT_EQ(catalog[0x1F], 0xAA);
  EXPECT_EQ(catalog[0x20], 0x88) << "bootable initial entry";
}

TEST_F(AtapiTest, ReadTenOfThreeBlocksInDrqBlocksOfTheByteCount) {
  start_cd(true);
  unsigned before = pic.raises[15];
  packet({0x28, 0, 0, 0, 0, 16, 0, 0, 3}, 2048);
  std::vector<u32> blocks;
  std::vector<u8> data = answer(&blocks);
  EXPECT_EQ(blocks, (std::vector<u32>{2048, 2048, 2048}));
  // Three blocks and the end make 4, so the acceptance of the packet itself raises no interrupt.
  EXPECT_EQ(pic.raises[15] - before, 4u) << "one before each block and one at the end";
  EXPECT_EQ(std::string(data.begin() + 1, data.begin() + 6), "CD001");
  EXPECT_EQ(inp(kBase + 2) & 3, 3u) << "I/O and C/D: status phase";

  packet({0x28, 0, 0, 0, 0, 16, 0, 0, 3}, 4096);
  blocks.clear();
  answer(&blocks);
  // 3 * 2048 = 6144 bytes under a limit of 4096 split into 4096 and the remaining 2048.
  EXPECT_EQ(blocks, (std::vector<u32>{4096, 2048}));
}

TEST_F(AtapiTest, ReadBoundsAndReadCd) {
  start_cd(true);
  u32 n = iso_blocks();
  read10(n, 1);
  EXPECT_EQ(cd_status() & 0x01, 0) << "LBA at the end: no data, no error";
  EXPECT_TRUE(contains(take_log(), "READ(10) with transfer length <= 0, ok (0)"));
  // The last block is n - 1. READ(10) at n just ends without data, and n + 1 is the first address
  // it refuses, with key 5 (ILLEGAL REQUEST) and code 0x21 (address out of range).
  read10(n + 1, 1);
  EXPECT_EQ(cd_status() & 0x01, 1);
  std::vector<u8> sense = request_sense();
  EXPECT_EQ(sense[2], 5);
  EXPECT_EQ(sense[12], 0x21);

  // READ CD of one raw block: sync pattern, MSF header, then the user data.
  packet({0xBE, 0, 0, 0, 0, 16, 0, 0, 1, 0xF8}, 2352);
  std::vector<u8> raw = answer();
  ASSERT_EQ(raw.size(), 2352u);
  // The sync pattern is 00, ten times FF, 00. The header takes bytes 12-15 and ends with mode 1,
  // so user data starts at 16 and "CD001" at 17.
  EXPECT_EQ(raw[0], 0);
  EXPECT_EQ(raw[1], 0xFF);
  EXPECT_EQ(raw[11], 0);
  EXPECT_EQ(raw[15], 1);
  EXPECT_EQ(std::string(raw.begin() + 17, raw.begin() + 22), "CD001");
  // Past the end of the medium, and a count whose byte length would overflow 32 bits.
  packet({0xBE, 0, u8(n >> 24), u8(n >> 16), u8(n >> 8), u8(n), 0, 0, 1, 0x10});
  // Unlike READ(10), READ CD at address n is already an error.
  EXPECT_EQ(cd_status() & 0x09, 0x01);
  // 0xFFFFFF blocks of 2352 bytes are about 39 billion bytes. The range check has to catch this
  // before a wrapped 32-bit length could look small.
  packet({0xBE, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xF8});
  EXPECT_EQ(cd_status() & 0x09, 0x01);
  EXPECT_EQ(request_sense()[12], 0x21);
}

TEST_F(AtapiTest, AFailingMediumEndsTheReadWithAMediumError) {
  start_cd(true);
  // The file is cut after the drive opened it, so block 30 still passes the capacity check and the
  // host read is what fails. Key 3 with code 0x11 is an unrecovered read error.
  ASSERT_EQ(truncate(medium.c_str(), 2048 * 20), 0);
  read10(30, 1);
  EXPECT_EQ(cd_status() & 0x09, 0x01) << "no stale data handed out";
  std::vector<u8> sense = request_sense();
  EXPECT_EQ(sense[2], 3);
  EXPECT_EQ(sense[12], 0x11);
}

TEST_F(AtapiTest, TocInquiryAndModeSense) {
  start_cd(true);
  packet({0x43, 0, 0, 0, 0, 0, 1, 0x03, 0x24}, 804);
  std::vector<u8> toc = answer();
  ASSERT_EQ(toc.size(), 20u);
  // The length field does not count its own two bytes: 20 - 2 = 18. The answer is a 4-byte header
  // and two 8-byte descriptors, so the lead-out's track number is at 14 and its address at 16.
  EXPECT_EQ(toc[1], 18);
  EXPECT_EQ(toc[6], 1) << "track 1";
  EXPECT_EQ(toc[14], 0xAA) << "lead-out";
  EXPECT_EQ(be32(&toc[16]), iso_blocks());

  packet({0x12, 0, 0, 0, 36}, 36);
  std::vector<u8> inq = answer();
  ASSERT_EQ(inq.size(), 36u);
  EXPECT_EQ(inq[0], 0x05);
  EXPECT_EQ(std::string(inq.begin() + 8, inq.begin() + 32), "KELVO   Generic CD-ROM  ");

  packet({0x1E, 0, 0, 0, 1});  // lock
  answer();
  packet({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 28}, 28);
  std::vector<u8> caps = answer();
  ASSERT_EQ(caps.size(), 28u);
  // The capabilities page follows an 8-byte header, so this is its byte 6. Bit 1 of 0x2B reports
  // that the medium is locked.
  EXPECT_EQ(caps[14], 0x2B);
  // Eject through START STOP UNIT works on a locked medium.
  packet({0x1B, 0, 0, 0, 0x02});
  answer();
  EXPECT_EQ(hd->get_cd_media_status(2), 0u);
}

TEST_F(AtapiTest, SenseAfterInsertAndTestUnitReadyWithoutMedium) {
  start_cd(false);
  packet({0x00}, 0);
  EXPECT_EQ(cd_status() & 0x01, 1);
  // The error register carries the sense key in its high nibble: key 2 (NOT READY) reads as 0x20.
  EXPECT_EQ(inp(kBase + 1), 0x20u);
  std::vector<u8> sense = request_sense();
  EXPECT_EQ(sense[2], 2);
  EXPECT_EQ(sense[12], 0x3A);

  unsigned before = pic.raises[15];
  EXPECT_EQ(hd->set_cd_media_status(2, 1), 1u);
  EXPECT_EQ(pic.raises[15] - before, 1u);
  // The first REQUEST SENSE reports the change as UNIT ATTENTION (key 6). The second finds the key
  // cleared but the code 0x28 still there, and TEST UNIT READY then succeeds.
  sense = request_sense();
  EXPECT_EQ(sense[2], 6);
  EXPECT_EQ(sense[12], 0x28);
  sense = request_sense();
  EXPECT_EQ(sense[2], 0);
  EXPECT_EQ(sense[12], 0x28);
  packet({0x00}, 0);
  EXPECT_EQ(cd_status() & 0x01, 0);
}

TEST_F(AtapiTest, ByteCountRules) {
  start_cd(true);
  packet({0x12, 0, 0, 0, 36}, 0xFFFF);
  EXPECT_EQ(inp(kBase + 4) | inp(kBase + 5) << 8, 36u) << "0xFFFF counts as 0xFFFE, then the answer";
  answer();
  packet({0x12, 0, 0, 0, 36}, 9);
  // The size register is read before answer() drains the data. A limit of 9 becomes 8, and 36
  // bytes make four blocks of 8 and one of 4, five in all.
  EXPECT_EQ(inp(kBase + 4) | inp(kBase + 5) << 8, 8u);
  std::vector<u32> blocks;
  answer(&blocks);
  EXPECT_EQ(blocks.size(), 5u);
  EXPECT_TRUE(contains(take_log(), "Odd byte count (0x0009) to ATAPI command 0x12, using 0x0008"));
  // packet() can't be used here because it expects DRQ, and this command aborts before it asks for
  // the command bytes.
  outp(kBase + 1, 0x02);  // PACKET with overlap
  outp(kBase + 7, 0xA0);
  EXPECT_EQ(cd_status() & 0x09, 0x01);
  EXPECT_EQ(inp(kBase + 1), 0x04u);
}

// Every command that needs the medium answers NOT READY / MEDIUM NOT PRESENT without one;
// the commands the drive knows but does not carry out, and unknown ones, are invalid
// opcodes whether or not a medium is in; READ DISC INFORMATION an invalid field.
TEST_F(AtapiTest, SenseOfEachCommandWithoutMedium) {
  start_cd(false);
  struct {
    u8 opcode, key, asc;
  } cases[] = {
      {0x1E, 2, 0x3A}, {0x25, 2, 0x3A}, {0x28, 2, 0x3A}, {0xA8, 2, 0x3A}, {0x2B, 2, 0x3A}, {0x42, 2, 0x3A},
      {0x43, 2, 0x3A}, {0xBE, 2, 0x3A}, {0x51, 5, 0x24}, {0x44, 5, 0x20}, {0x45, 5, 0x20}, {0x46, 5, 0x20},
      {0x47, 5, 0x20}, {0x4A, 5, 0x20}, {0x4B, 5, 0x20}, {0x4E, 5, 0x20}, {0x55, 5, 0x20}, {0xA6, 5, 0x20},
      {0xB9, 5, 0x20}, {0xBA, 5, 0x20}, {0xBB, 5, 0x20}, {0xBC, 5, 0x20}, {0x01, 5, 0x20}, {0xFF, 5, 0x20},
  };
  for (auto& c : cases) {
    // One set of bytes serves each opcode: address 16, one block, and 0x10 in byte 9 to make READ
    // CD ask for user data. A refusal then comes from the opcode or the absent medium.
    packet({c.opcode, 0, 0, 0, 0, 16, 0, 0, 1, 0x10});
    EXPECT_EQ(cd_status() & 0x09, 0x01) << std::hex << int(c.opcode);
    EXPECT_EQ(inp(kBase + 1), u32(c.key) << 4) << std::hex << int(c.opcode);
    // Fetching the sense data must work without a medium too, and each round checks it against the
    // key shown in the error register.
    std::vector<u8> sense = request_sense();
    ASSERT_EQ(sense.size(), 18u);
    EXPECT_EQ(sense[2], c.key) << std::hex << int(c.opcode);
    EXPECT_EQ(sense[12], c.asc) << std::hex << int(c.opcode);
  }
  std::string log = take_log();
  EXPECT_TRUE(contains(log, "Unknown ATAPI command 0xff (255)")) << log;
  EXPECT_FALSE(contains(log, "Unknown ATAPI command 0x46")) << "GET CONFIGURATION is known";
}

// The ATA commands only a disk carries out abort on the CD-ROM drive; the drive answers
// the ones it shares with a disk.
TEST_F(AtapiTest, DiskCommandsAbortOnTheCdromDrive) {
  // A medium is inserted, so its absence can't be what aborts these commands.
  start_cd(true);
  const u8 disk_only[] = {0x10, 0x1F, 0x20, 0x24, 0x29, 0xC4, 0x30, 0x34, 0x39, 0xC5, 0x40, 0x42, 0x70,
                          0x91, 0xC6, 0xF8, 0x27, 0xC8, 0x25, 0xCA, 0x35, 0xEC, 0xA2, 0x22, 0x01};
  for (u8 command : disk_only) {
    outp(kBase + 7, command);
    EXPECT_EQ(cd_status() & 0x89, 0x01) << std::hex << int(command);
    EXPECT_EQ(inp(kBase + 1), 0x04u) << std::hex << int(command);
  }
  std::string log = take_log();
  EXPECT_TRUE(contains(log, "ata1-0: read sectors issued to non-disk")) << log;
  EXPECT_TRUE(contains(log, "write cmd 0x70 (SEEK) not supported for non-disk")) << log;
  const u8 shared[] = {0xE0, 0xE1, 0xE7, 0xEA};
  for (u8 command : shared) {
    // These run right after the long series of aborts, so they also show that the error bit is
    // cleared by the next good command.
    outp(kBase + 7, command);
    EXPECT_EQ(cd_status() & 0x89, 0x00) << std::hex << int(command);
  }
  outp(kBase + 7, 0xE5);
  EXPECT_EQ(inp(kBase + 2), 0xFFu) << "CHECK POWER MODE: active";
}

}  // namespace
