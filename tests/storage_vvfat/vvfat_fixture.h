// Shared helpers of the folder-disk tests: a scratch folder with a sentinel file
// outside the exported folder, the folder disk opened on it, sector dumps, and the
// real FAT tools (mtools, dosfstools) run on those dumps.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "images/vvfat.h"

int sh(const std::string& command, std::string* out = nullptr);
bool have_tool(const char* name);
std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);
// Every path below `folder` with its kind, size and content checksum, one a line.
std::string tree_snapshot(const std::string& folder);

#define SKIP_WITHOUT_FAT_TOOLS()                                                       \
  if (!have_tool("mdir") || !have_tool("mcopy") || !KV_FSCK_FAT[0] || !KV_MKFS_FAT[0]) \
  GTEST_SKIP() << "needs mtools and dosfstools (Debian packages mtools, dosfstools)"

struct DiskShape {
  const char* label;
  u64 disk_size;              // bytes handed to the image, as the factory does
  u32 cylinders, heads, spt;  // the owner's geometry; 0 = none
};

class VvfatTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The folder disk over `folder_`; the test owns it.
  std::unique_ptr<vvfat_disk_image_t> open_disk(const DiskShape& shape);
  // Writes every sector from `first` on into `path` (sparse where zero).
  static void dump(vvfat_disk_image_t* disk, const std::string& path, u32 first = 0);
  // Feeds every sector in which `changed` differs from `original` through the image's
  // write path, as the guest's driver would write them; `first` is the dump's first
  // sector on the disk.
  static void feed_changes(vvfat_disk_image_t* disk, const std::string& original, const std::string& changed,
                           u32 first = 0);
  // Closes the disk with the given answer to the write-back question; answers whether
  // the question was asked.
  bool close_answering(std::unique_ptr<vvfat_disk_image_t>& disk, bool yes);
  // The usual content: short and long names, an empty file, nested folders.
  void fill_folder();
  bool sentinel_intact() const;

  std::string scratch_;  // holds the folder and the sentinel
  std::string folder_;
  std::string sentinel_;
  std::string sentinel_sum_;
};
