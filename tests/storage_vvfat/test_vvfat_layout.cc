// The folder disk as a guest reads it: dumped sector by sector it is a FAT volume that
// fsck.fat accepts, whose names mtools lists, and whose files mtools copies back equal
// to the folder.
#include <sys/stat.h>
#include <unistd.h>

#include "vvfat_fixture.h"

namespace {

const DiskShape kShapes[] = {
    {"floppy", 1474560, 0, 0, 0},
    {"hd-1M-fat12", 3 * 16 * 63 * 512ull, 3, 16, 63},
    {"hd-10M-fat16", 20 * 16 * 63 * 512ull, 20, 16, 63},
    {"hd-default-fat16", 0, 0, 0, 0},
    {"hd-2G-fat32", 4161 * 16 * 63 * 512ull, 4161, 16, 63},
};

TEST_F(VvfatTest, DumpsPassFsckAndCopyBackEqualToTheFolder) {
  SKIP_WITHOUT_FAT_TOOLS();
  fill_folder();
  // A link to a file outside is not part of the disk.
  ASSERT_EQ(symlink(sentinel_.c_str(), (folder_ + "/link").c_str()), 0);
  const u8 expected_type[] = {12, 12, 16, 16, 32};
  int row = 0;
  for (const DiskShape& shape : kShapes) {
    SCOPED_TRACE(shape.label);
    auto disk = open_disk(shape);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->fat_type(), expected_type[row++]);
    // The journal lies outside the folder, and is unnamed once open: nothing of it is
    // left on the host however the run ends.
    struct stat st;
    EXPECT_NE(stat(disk->journal_temp_name().c_str(), &st), 0);
    EXPECT_NE(disk->journal_temp_name().find("/vvfat.dir."), std::string::npos);
    EXPECT_NE(disk->journal_temp_name().compare(0, folder_.size(), folder_), 0);

    std::string img = scratch_ + "/volume.img";
    u32 first = disk->boot_sector_offset();
    dump(disk.get(), img, first);
    std::string out;
    EXPECT_EQ(sh(std::string(KV_FSCK_FAT) + " -n '" + img + "'", &out), 0) << out;
    ASSERT_EQ(sh("mdir -i '" + img + "' ::", &out), 0) << out;
    EXPECT_NE(out.find("README   TXT"), std::string::npos) << out;
    EXPECT_NE(out.find("LONGFILE TXT"), std::string::npos) << out;
    EXPECT_NE(out.find("LONGFIL0 TXT"), std::string::npos) << out;
    EXPECT_NE(out.find("long file name 1.txt"), std::string::npos) << out;
    EXPECT_EQ(out.find("link"), std::string::npos) << out;
    std::string copy = scratch_ + "/copy";
    sh("rm -rf '" + copy + "'; mkdir '" + copy + "'");
    ASSERT_EQ(sh("mcopy -s -n -i '" + img + "' ::/* '" + copy + "/'", &out), 0) << out;
    EXPECT_EQ(sh("diff -r -x link '" + folder_ + "' '" + copy + "'", &out), 0) << out;
    EXPECT_FALSE(close_answering(disk, true)) << "a disk only read asks nothing";
    sh("rm -f '" + img + "'");
  }
  EXPECT_TRUE(sentinel_intact());
}

TEST_F(VvfatTest, LayoutOfTheEmptyFloppyAndTheDefaultHardDisk) {
  auto floppy = open_disk(kShapes[0]);
  ASSERT_NE(floppy, nullptr);
  EXPECT_EQ(floppy->sector_count(), 2880u);
  EXPECT_EQ(floppy->boot_sector_offset(), 0u);
  EXPECT_EQ(floppy->data_offset(), 33u);
  ASSERT_EQ(floppy->directory().size(), 224u);
  EXPECT_EQ(memcmp(floppy->directory()[0].name, "KELVO VVFAT", 11), 0);
  EXPECT_EQ(floppy->directory()[1].name[0], 0);

  auto hd = open_disk(kShapes[3]);
  ASSERT_NE(hd, nullptr);
  EXPECT_EQ(hd->sector_count(), 1032192u);
  EXPECT_EQ(hd->boot_sector_offset(), 63u);
  EXPECT_EQ(hd->sectors_per_cluster(), 16);
  EXPECT_EQ(hd->cluster_count(), 64474u);
  EXPECT_EQ(hd->data_offset(), 600u);
  EXPECT_EQ(hd->cylinders, 1024u);
}

TEST_F(VvfatTest, LastClusterOfAFileIsZeroFilledAndEmptyFilesHaveNoCluster) {
  write_text(folder_ + "/a.bin", std::string(700, '\x11'));
  write_text(folder_ + "/b.bin", std::string(1024, '\x22'));
  write_text(folder_ + "/z.bin", "");
  auto disk = open_disk(kShapes[0]);
  ASSERT_NE(disk, nullptr);
  // a.bin takes clusters 2-3; the read of cluster 3 must not keep b.bin's bytes.
  std::vector<u8> sector(512);
  ASSERT_EQ(disk->lseek(s64(33 + 2) * 512, KV_SEEK_SET), 0);  // b.bin's first cluster (4)
  disk->read(sector.data(), 512);
  ASSERT_EQ(disk->lseek(s64(33 + 1) * 512, KV_SEEK_SET), 0);  // a.bin's second cluster
  disk->read(sector.data(), 512);
  for (int i = 0; i < 188; i++) ASSERT_EQ(sector[i], 0x11);
  for (int i = 188; i < 512; i++) ASSERT_EQ(sector[i], 0) << i;
  for (const fat_direntry_t& e : disk->directory())
    if (!memcmp(e.name, "Z       BIN", 11)) {
      EXPECT_EQ(e.begin, 0);
      EXPECT_EQ(e.size, 0u);
    }
}

TEST_F(VvfatTest, BadMbrAndBootSectorFilesOfTheFolderAreIgnored) {
  std::string mbr(512, '\0'), boot(512, '\0');
  mbr[510] = 0x55, mbr[511] = char(0xAA);
  mbr[0x1C2] = 0x06;
  mbr[0x1C6] = char(200);  // partition start beyond the in-memory sectors
  mbr[0x1CA] = 0x10;
  boot[510] = 0x55, boot[511] = char(0xAA);
  memcpy(&boot[0x36], "FAT16   ", 8);
  boot[0x10] = 2;  // two FATs, but no heads, sectors per track or cluster size
  boot[0x0B] = 0, boot[0x0C] = 2;
  write_text(folder_ + "/vvfat_mbr.bin", mbr);
  write_text(folder_ + "/vvfat_boot.bin", boot);
  auto disk = open_disk(kShapes[3]);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->boot_sector_offset(), 63u);
  EXPECT_EQ(disk->sectors_per_cluster(), 16);
  EXPECT_EQ(disk->fat_type(), 16);
}

}  // namespace
