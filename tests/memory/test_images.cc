// ROM and RAM images: placement, checks, messages and what a refusal leaves behind.
#include <sys/stat.h>

#include <cstring>

#include "memory_fixture.h"

namespace {

// An area that nothing was loaded into holds 0xFF throughout; the refused images are filled with
// 0x5C, so a stray byte of theirs would show.
bool rom_untouched() {
  for (u32 i = 0; i < KV_MEM_ROM_AREA_LEN; i++)
    if (guest_memory.rom[i] != 0xFF) return false;
  return true;
}

}  // namespace

TEST_F(MemoryTest, SystemBiosAtAddressZeroEndsAt4G) {
  // Address 0 means that the image is placed to end at 4 GB: 64 KB start at 0xFFFF0000, 128 KB at
  // 0xFFFE0000.
  for (size_t size : {size_t(0x10000), size_t(0x20000)}) {
    configure(32, 32);
    std::vector<u8> img = rom_bytes(size, u8(size >> 12));
    std::string path = make_file("bios.bin", img);
    take_log();
    guest_memory.loadRomImage(path.c_str(), 0, KV_ROM_SYSTEM_BIOS);
    char expect[256];
    snprintf(expect, sizeof(expect), "rom at 0x%x/%u ('%s')", unsigned(0x100000000ull - size), unsigned(size),
             path.c_str());
    EXPECT_NE(take_log().find(expect), std::string::npos) << expect;
    u8 top[16], low[16];
    guest_memory.readPhysicalPage(cpu0(), 0xFFFFFFF0, 16, top);
    // The image is also seen below 1 MB, with its end at 0xFFFFF, so both reads return its last 16
    // bytes.
    guest_memory.readPhysicalPage(cpu0(), 0xFFFF0, 16, low);
    EXPECT_EQ(memcmp(top, &img[size - 16], 16), 0);
    EXPECT_EQ(memcmp(low, &img[size - 16], 16), 0);
    EXPECT_EQ(read8(0x100000 - size), img[0]);
    EXPECT_EQ(read8(0x100000000ull - size), img[0]);
  }
}

TEST_F(MemoryTest, SystemBiosAtALowAddressMustEndAt1M) {
  std::string path = make_file("bios64.bin", rom_bytes(0x10000, 3));
  // 64 KB from 0xE0000 end at 0xEFFFF and are refused; from 0xF0000 the same file ends at 0xFFFFF
  // and is accepted.
  guest_memory.loadRomImage(path.c_str(), 0xE0000, KV_ROM_SYSTEM_BIOS);
  EXPECT_NE(take_log().find("ROM: System BIOS must end at 0xfffff"), std::string::npos);
  EXPECT_TRUE(rom_untouched());
  guest_memory.loadRomImage(path.c_str(), 0xF0000, KV_ROM_SYSTEM_BIOS);
  EXPECT_NE(take_log().find("rom at 0xf0000/65536"), std::string::npos);
  EXPECT_EQ(read8(0xF0000), rom_bytes(0x10000, 3)[0]);
}

struct rom_refusal_t {
  const char* name;
  int kind;
  u64 addr;
  // A size of 1 means no path at all: the test then passes an empty string.
  size_t size;  // 0: an empty file; ~0: no such file
  const char* message;
};

// The two sizes that are too large exceed their limit by 512 bytes, so they are still multiples of
// 512 and only the limit refuses them. The range rows work the same way: 0xDC000 + 0x8000 ends
// past 0xE0000, though its start is fine.
const rom_refusal_t kRefusals[] = {
    {"no path", KV_ROM_SYSTEM_BIOS, 0, 1, "ROM: System BIOS image undefined"},
    {"no VGA path", KV_ROM_VGA_BIOS, 0xC0000, 1, "ROM: VGA BIOS image undefined"},
    {"no option path", KV_ROM_OPTIONAL, 0xC8000, 1, "ROM: Optional ROM image undefined"},
    {"missing file", KV_ROM_SYSTEM_BIOS, 0, ~size_t(0), "ROM: couldn't open ROM image file '"},
    {"missing option file", KV_ROM_OPTIONAL, 0xC8000, ~size_t(0), "[MEM0 ] ROM: couldn't open"},
    {"empty BIOS", KV_ROM_SYSTEM_BIOS, 0, 0, "is empty."},
    {"empty option", KV_ROM_OPTIONAL, 0xC8000, 0, "is empty."},
    {"BIOS over 2 MB", KV_ROM_SYSTEM_BIOS, 0, 0x200200, "ROM: ROM image too large"},
    {"option over 128 KB", KV_ROM_OPTIONAL, 0xC0000, 0x20200, "ROM: ROM image too large"},
    {"odd size", KV_ROM_OPTIONAL, 0xC8000, 0x1001,
     "ROM: ROM image size must be multiple of 512 (size = 4097)"},
    {"not 2K aligned", KV_ROM_OPTIONAL, 0xC8200, 0x800, "ROM: ROM image must start at a 2k boundary"},
    {"below 0xC0000", KV_ROM_OPTIONAL, 0xB8000, 0x800, "ROM: ROM address space out of range"},
    {"across 0xE0000", KV_ROM_OPTIONAL, 0xDC000, 0x8000, "ROM: ROM address space out of range"},
    {"past 0xFFFFF", KV_ROM_OPTIONAL, 0xF8000, 0x10000, "ROM: ROM address space out of range"},
    {"above 1 MB outside BIOS area", KV_ROM_OPTIONAL, 0x200000, 0x800, "ROM: ROM address space out of range"},
    // The end would wrap past 2^64 and look as if it lay below 4 GB.
    {"end wraps past 2^64", KV_ROM_OPTIONAL, ~u64(0) - 0x7FF, 0x20000, "ROM: ROM address space out of range"},
    {"above 4 GB", KV_ROM_OPTIONAL, 0x1FFFE0000ull, 0x800, "ROM: ROM address space out of range"},
};

// The fixture's set-up runs for each row, so no row sees what another left in memory.
class RomRefusalTest : public MemoryTest, public ::testing::WithParamInterface<rom_refusal_t> {};

TEST_P(RomRefusalTest, IsReportedAndLoadsNothing) {
  const rom_refusal_t& c = GetParam();
  std::string path;
  if (c.size == ~size_t(0))
    path = "/nonexistent/kv_rom.bin";
  else if (c.size != 1)
    path = make_file("refused.bin", std::vector<u8>(c.size, 0x5C));
  guest_memory.loadRomImage(path.c_str(), c.addr, c.kind);
  std::string log = take_log();
  EXPECT_NE(log.find(c.message), std::string::npos) << log;
  EXPECT_TRUE(rom_untouched());
  // A refused image must not keep any 2 KB piece, or a later ROM would find the address space in
  // use.
  for (bool used : guest_memory.rom_piece_used) EXPECT_FALSE(used);
}

INSTANTIATE_TEST_SUITE_P(Cases, RomRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<rom_refusal_t>& info) {
                           // Test names may hold only letters, digits and underscores, and they
                           // must differ within the suite, so two descriptions must not differ in
                           // punctuation alone.
                           return test_name_of(info.param.name);
                         });

TEST_F(MemoryTest, OptionalRomsShareTheExpansionAreaBy2KPieces) {
  std::vector<u8> a = rom_bytes(0x8000, 1), b = rom_bytes(0x8000, 2), c = rom_bytes(0x4000, 3);
  std::string pa = make_file("a.bin", a), pb = make_file("b.bin", b), pc = make_file("c.bin", c);
  // 32 KB from 0xC8000 take the sixteen pieces up to 0xCFFFF.
  guest_memory.loadRomImage(pa.c_str(), 0xC8000, KV_ROM_OPTIONAL);
  EXPECT_EQ(read8(0xC8000), a[0]);
  EXPECT_EQ(read8(0xCFFFF), a[0x7FFF]);
  // b would cover 0xCC000-0xD3FFF: refused at the first taken piece, and takes none.
  guest_memory.loadRomImage(pb.c_str(), 0xCC000, KV_ROM_OPTIONAL);
  EXPECT_NE(take_log().find("ROM: address space 0xcc000 already in use"), std::string::npos);
  // This address was free but belonged to the refused range: nothing was copied there, and the
  // next image can still take it.
  EXPECT_EQ(read8(0xD0000), 0xFF);
  guest_memory.loadRomImage(pc.c_str(), 0xD0000, KV_ROM_OPTIONAL);
  EXPECT_NE(take_log().find("rom at 0xd0000/16384"), std::string::npos);
  EXPECT_EQ(read8(0xD0000), c[0]);
  // An optional ROM in 0xE0000-0xFFFFF goes to the BIOS area's window there.
  guest_memory.loadRomImage(pc.c_str(), 0xE8000, KV_ROM_OPTIONAL);
  EXPECT_EQ(read8(0xE8000), c[0]);
  // Both addresses are the same ROM bytes, 0x18000 below 1 MB and 0x18000 below 4 GB.
  EXPECT_EQ(read8(0xFFFE8000), c[0]);
}

TEST_F(MemoryTest, ChecksumErrorsAreReportedButTheImageStays) {
  // Passing false makes the byte sum differ from 0, which is what the checksum test looks for.
  std::vector<u8> vga = rom_bytes(0x8000, 9, false);
  std::string path = make_file("vgabios.bin", vga);
  guest_memory.loadRomImage(path.c_str(), 0xC0000, KV_ROM_VGA_BIOS);
  EXPECT_NE(take_log().find("ROM: checksum error in VGABIOS image: '" + path + "'"), std::string::npos);
  EXPECT_EQ(read8(0xC7FFF), vga[0x7FFF]);

  // A BIOS reports its checksum only under its own name.
  std::vector<u8> bad = rom_bytes(0x10000, 4, false);
  // The same bytes under two file names, so only the name can make the difference in the log.
  std::string quiet = make_file("bios.bin", bad), loud = make_file("BIOS-kelvo-latest", bad);
  guest_memory.loadRomImage(quiet.c_str(), 0, KV_ROM_SYSTEM_BIOS);
  EXPECT_EQ(take_log().find("checksum error"), std::string::npos);
  guest_memory.loadRomImage(loud.c_str(), 0, KV_ROM_SYSTEM_BIOS);
  EXPECT_NE(take_log().find("[MEM0 ] ROM: checksum error in BIOS image: '" + loud + "'"), std::string::npos);
}

TEST_F(MemoryTest, RamImageLandsInRamAcrossBlocksAndBelowTheMap) {
  std::vector<u8> img = rom_bytes(0x180000, 5);  // 1.5 MB from 0x90000: across 1 MB
  std::string path = make_file("ram.bin", img);
  guest_memory.loadRamImage(path.c_str(), 0x90000);
  EXPECT_NE(take_log().find("ram at 0x90000/1572864 ('" + path + "')"), std::string::npos);
  // ram() looks at the storage itself; a guest read at 0xF0000 would be answered by the ROM area
  // instead. That address is 0x60000 bytes into the image, and the last byte lands at 0x90000 +
  // 0x180000 - 1 = 0x20FFFF.
  EXPECT_EQ(ram(0x90000), img[0]);
  EXPECT_EQ(ram(0xF0000), img[0x60000]);  // shadow area: RAM, not ROM
  EXPECT_EQ(ram(0x20FFFF), img.back());
}

TEST_F(MemoryTest, RamImagePastTheEndOfRamIsRefused) {
  std::string path = make_file("big.bin", std::vector<u8>(0x1000, 0x7E));
  // 0x1000 bytes from here end one byte past the 32 MB.
  guest_memory.loadRamImage(path.c_str(), 32 * MB - 0xFFF);
  EXPECT_NE(take_log().find("does not fit in guest RAM"), std::string::npos);
  // The refusal comes before the last block is allocated. This has to look at blocks directly,
  // since ram() would allocate the block itself.
  EXPECT_EQ(guest_memory.blocks[31], nullptr);
  // Start plus size is exactly 2^64, which wraps to 0 and would seem to fit.
  guest_memory.loadRamImage(path.c_str(), 0xFFFFFFFFFFFFF000ull);  // no wrap-around either
  EXPECT_NE(take_log().find("does not fit in guest RAM"), std::string::npos);
  guest_memory.loadRamImage(path.c_str(), 32 * MB - 0x1000);  // exactly fits
  EXPECT_EQ(ram(32 * MB - 1), 0x7E);
  guest_memory.loadRamImage("", 0);
  EXPECT_NE(take_log().find("RAM: Optional RAM image undefined"), std::string::npos);
  guest_memory.loadRamImage("/nonexistent/ram.bin", 0);
  EXPECT_NE(take_log().find("RAM: couldn't open RAM image file '/nonexistent/ram.bin'."), std::string::npos);
}

// A FIFO would block the open for good, a folder reads as nothing: both are refused.
TEST_F(MemoryTest, ImagesThatAreNoFilesAreRefused) {
  std::string fifo = make_file("fifo.bin", {});
  // make_file serves only to get a path in the temporary folder; the name must be free again
  // before mkfifo can use it.
  remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string folder = fifo + ".d";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  for (const std::string& path : {fifo, folder}) {
    SCOPED_TRACE(path);
    // Nothing ever opens the FIFO for writing, so a plain blocking open here would hang the test
    // instead of failing it.
    guest_memory.loadRomImage(path.c_str(), 0xC8000, KV_ROM_OPTIONAL);
    EXPECT_NE(take_log().find("ROM: ROM image file '" + path + "' is not a regular file."),
              std::string::npos);
    // Checked for each path, before the same one is tried as a RAM image, which has its own
    // message.
    EXPECT_TRUE(rom_untouched());
    guest_memory.loadRamImage(path.c_str(), 0);
    EXPECT_NE(take_log().find("RAM: RAM image file '" + path + "' is not a regular file."),
              std::string::npos);
  }
  remove(fifo.c_str());
  rmdir(folder.c_str());
}
