// Awkward folders and hostile guests found by the fuzzers (tests/fuzz_vvfat), kept here
// so that the ordinary build runs them.
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "vvfat_fixture.h"

namespace {

const DiskShape kHardDisk = {"hd", 0, 0, 0, 0};

std::string short_name(const fat_direntry_t& e) {
  return std::string(reinterpret_cast<const char*>(e.name), 11);
}

// Thousands of long names with the same first eight characters: each gets its own 8.3
// name, numbered as the first ones show, and the folder opens.
TEST_F(VvfatTest, ManyLongNamesSharingTheirStartGetDistinctShortNames) {
  ASSERT_EQ(mkdir((folder_ + "/many").c_str(), 0755), 0);
  const int count = 3000;
  for (int i = 0; i < count; i++) {
    char name[64];
    snprintf(name, sizeof(name), "/many/holiday photo %04d.jpg", i);
    write_text(folder_ + name, "");
  }
  auto disk = open_disk(kHardDisk);
  ASSERT_NE(disk, nullptr);
  const vvfat_mapping_t* many = nullptr;
  for (const vvfat_mapping_t& m : disk->mappings())
    if (m.path == folder_ + "/many") many = &m;
  ASSERT_NE(many, nullptr);
  std::vector<std::string> names;
  const auto& dir = disk->directory();
  for (size_t k = size_t(many->first_dir_index) + 2; k < dir.size() && dir[k].name[0]; k++)
    if (dir[k].attributes != 0x0F) names.push_back(short_name(dir[k]));
  ASSERT_EQ(names.size(), size_t(count));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  EXPECT_EQ(names[0], "HOLIDAYPJPG");
  EXPECT_EQ(names[1], "HOLIDAY0JPG");
  EXPECT_EQ(names[10], "HOLIDAY9JPG");
  EXPECT_EQ(names[11], "HOLIDA00JPG");
  EXPECT_EQ(names[12], "HOLIDA01JPG");
  EXPECT_EQ(names[111], "HOLID000JPG");
}

// A guest that changes nothing: one FAT sector written back as it reads.
void touch_fat(vvfat_disk_image_t* disk) {
  u8 sector[512];
  ASSERT_EQ(disk->lseek(s64(disk->fat_offset()) * 512, KV_SEEK_SET), 0);
  disk->read(sector, 512);
  ASSERT_EQ(disk->lseek(s64(disk->fat_offset()) * 512, KV_SEEK_SET), 0);
  disk->write(sector, 512);
}

// Host names with bytes a FAT name cannot carry back (a tab) are shown, and the
// write-back skips them and keeps every one of the files, however many.
TEST_F(VvfatTest, HostNamesTheWriteBackCannotUseAreKept) {
  ASSERT_EQ(mkdir((folder_ + "/many").c_str(), 0755), 0);
  const int count = 3000;
  for (int i = 0; i < count; i++) write_text(folder_ + "/many/tab\tname " + std::to_string(i), "x");
  write_text(folder_ + "/plain.txt", "plain");
  std::string before = tree_snapshot(folder_);
  auto disk = open_disk(kHardDisk);
  ASSERT_NE(disk, nullptr);
  touch_fat(disk.get());
  ASSERT_TRUE(close_answering(disk, true));
  // The attribute file is new (and empty); everything else is as it was.
  std::string after;
  std::istringstream lines(tree_snapshot(folder_));
  for (std::string line; std::getline(lines, line);)
    if (line.find("./vvfat_attr.cfg") == std::string::npos) after += line + "\n";
  EXPECT_EQ(after, before);
  EXPECT_TRUE(sentinel_intact());
}

// The attribute file of a folder of thousands of files with long paths (here over a
// megabyte) applies to every one of them.
TEST_F(VvfatTest, AttributeFileOfALargeFolderAppliesToEveryFile) {
  const std::string deep = "/" + std::string(120, 'd');
  ASSERT_EQ(mkdir((folder_ + deep).c_str(), 0755), 0);
  const int count = 4000;
  std::string lines;
  for (int i = 0; i < count; i++) {
    std::string path = folder_ + deep + "/" + std::string(120, 'f') + std::to_string(i);
    write_text(path, "x");
    lines += "\"" + path + "\":aHR\n";
  }
  ASSERT_GT(lines.size(), 1u << 20);
  write_text(folder_ + "/vvfat_attr.cfg", lines);
  auto disk = open_disk(kHardDisk);
  ASSERT_NE(disk, nullptr);
  int files = 0, marked = 0;
  for (const vvfat_mapping_t& m : disk->mappings()) {
    if (m.mode != MODE_NORMAL) continue;
    files++;
    if (disk->directory()[size_t(m.dir_index)].attributes == 0x03) marked++;
  }
  EXPECT_EQ(files, count);
  EXPECT_EQ(marked, count);
}

}  // namespace
