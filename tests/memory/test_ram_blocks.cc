// RAM blocks: storage on first touch, eviction to the overflow file and back.
#include <cstring>

#include "framework/siminterface.h"
#include "memory_fixture.h"

TEST_F(MemoryTest, FirstTouchGivesZeroedStorageOnce) {
  EXPECT_EQ(guest_memory.blocks[5], nullptr);
  EXPECT_EQ(read8(5 * MB + 123), 0);  // a first read also gives storage, and it is zero
  EXPECT_NE(guest_memory.blocks[5], nullptr);
  write8(5 * MB + 123, 0xAB);
  EXPECT_EQ(read8(5 * MB + 123), 0xAB);
  std::string log = take_log();
  EXPECT_NE(log.find("allocate_block: block=0x5 used 0x1 of 0x20"), std::string::npos) << log;
  // Searching from just past the first match proves that the later write and reads reused the
  // storage instead of allocating again.
  EXPECT_EQ(log.find("allocate_block", log.find("allocate_block") + 1), std::string::npos) << log;
}

TEST_F(MemoryTest, ConfigureReportsGeometryAndFillsRomWithOnes) {
  configure(64, 16);
  std::string log = take_log();
  EXPECT_NE(log.find("64.00MB"), std::string::npos) << log;
  EXPECT_NE(log.find("mem block size = 0x00100000, blocks=64"), std::string::npos) << log;
  // The offsets are the first and last bytes of the 2 MB BIOS, the first and last of the 128 KB
  // expansion area, and the end of the 4 KB after it.
  for (u32 off : {0u, 0x1FFFFFu, 0x200000u, 0x21FFFFu, 0x220FFFu}) EXPECT_EQ(guest_memory.rom[off], 0xFF);
  // Host storage, not the 64 MB the guest sees.
  EXPECT_EQ(guest_memory.allocated, 16 * MB);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(guest_memory.vector) & 0xFFF, 0u);
}

// 64 MB of guest RAM in 16 MB of host storage.
class EvictionTest : public MemoryTest {
 protected:
  // Touches blocks 0 to 15, which uses up all the host storage, so the next new block must evict
  // one. Block b holds 0x40 + b at offsets 0x800 to 0x8FF.
  void SetUp() override {
    MemoryTest::SetUp();
    configure(64, 16);
    for (u32 b = 0; b < 16; b++) {
      u8 fill[256];
      memset(fill, int(0x40 + b), sizeof(fill));
      guest_memory.writePhysicalPage(cpu0(), b * MB + 0x800, sizeof(fill), fill);
    }
    take_log();
  }
};

TEST_F(EvictionTest, SeventeenthBlockEvictsTheNextAfterTheCursorAndStartsZeroed) {
  // Taken before the read, because eviction replaces this entry with the swapped marker.
  u8* victim_storage = guest_memory.blocks[1];
  EXPECT_EQ(read8(16 * MB + 0x800), 0);  // not the victim's 0x41 bytes
  EXPECT_NE(take_log().find("allocate_block: block=0x10, replaced 0x1"), std::string::npos);
  EXPECT_EQ(guest_memory.blocks[16], victim_storage);
  EXPECT_EQ(guest_memory.blocks[1], kv_guest_memory_c::KV_MEM_BLOCK_SWAPPED);
  // The victim's content is at its own offset of the overflow file.
  u8 buf[4];
  // A block's place in the file is its guest address, so block 1 starts at 1 MB whichever storage
  // it had.
  ASSERT_EQ(fseek(guest_memory.overflow_file, long(1 * MB + 0x800), SEEK_SET), 0);
  ASSERT_EQ(fread(buf, 1, 4, guest_memory.overflow_file), 4u);
  EXPECT_EQ(buf[0], 0x41);
}

TEST_F(EvictionTest, EvictedBlockReadsBackItsOwnContent) {
  write8(16 * MB, 0x99);                   // evicts block 1
  // 0x8FF is the last filled byte and 0x900 the first untouched one, so both edges of the pattern
  // must survive the trip through the file.
  EXPECT_EQ(read8(1 * MB + 0x8FF), 0x41);  // evicts block 2, reads block 1 from the file
  EXPECT_EQ(read8(1 * MB + 0x900), 0);
  EXPECT_NE(take_log().find("allocate_block: block=0x1, replaced 0x2"), std::string::npos);
  EXPECT_EQ(read8(2 * MB + 0x800), 0x42);  // and back again
  EXPECT_EQ(read8(16 * MB), 0x99);
}

TEST_F(EvictionTest, BlocksHeldByATlbAreNotEvicted) {
  // Any host address inside the block's storage marks it as held. The search then passes over
  // block 1 and takes block 2.
  tlb_held_begin = guest_memory.blocks[1] + 0x3000;
  read8(16 * MB);
  EXPECT_NE(take_log().find("allocate_block: block=0x10, replaced 0x2"), std::string::npos);
  EXPECT_NE(guest_memory.blocks[1], kv_guest_memory_c::KV_MEM_BLOCK_SWAPPED);
}

TEST_F(EvictionTest, NoEvictableBlockIsFatalInsteadOfLoopingForEver) {
  tlb_holds_all = true;
  // The read runs in a child process, so its exit does not end the test program.
  EXPECT_EXIT(read8(16 * MB), ::testing::ExitedWithCode(1),
              "Insufficient working RAM, all blocks are currently used for TLB entries!");
}

TEST_F(EvictionTest, RamImageLargerThanTheHostShareLoadsWhole) {
  std::vector<u8> img(20 * MB);
  // Marks both ends of each 4 KB page: the first byte with its megabyte plus one, the last with
  // the low byte of the page number. The final page, 5119 or 0x13FF, ends in 0xFF.
  for (size_t i = 0; i < img.size(); i += 4096) img[i] = u8(i / MB + 1), img[i + 4095] = u8(i >> 12);
  std::string path = make_file("ram20.bin", img);
  guest_memory.loadRamImage(path.c_str(), 0);
  EXPECT_NE(take_log().find("replaced"), std::string::npos);
  for (u64 a : {u64(0), u64(4095), u64(10 * MB), u64(19 * MB + 4095), u64(20 * MB - 1)})
    EXPECT_EQ(read8(a), img[a]) << std::hex << a;
  // The first byte past the image still reads as zero.
  EXPECT_EQ(read8(20 * MB), 0);
}
