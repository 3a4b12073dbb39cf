// Shared helpers of the disk-image tests: a private scratch folder, a sector-stamped
// raw disk (every sector holds its own number), the image module's log, and qemu-img
// as a black-box reference.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "images/hdimage.h"

// 512 bytes that name sector `n` (its number in every 8-byte word, plus a tag byte
// per word so neighbouring sectors differ in every word).
std::vector<u8> stamped_sector(u64 n);
// A raw disk of `sectors` stamped sectors.
void write_stamped_raw(const std::string& path, u64 sectors);
// True when the buffer holds the stamps of `count` sectors from `first` on.
bool holds_stamps(const u8* buffer, u64 first, u64 count);

std::vector<u8> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<u8>& bytes);
u64 file_size(const std::string& path);
bool file_exists(const std::string& path);

// Runs a shell command with its output sent to a file of the scratch folder; answers
// the exit status and leaves the output in `out` when given.
int run_command(const std::string& command, std::string* out = nullptr);
bool have_qemu_img();

#define SKIP_WITHOUT_QEMU_IMG() \
  if (!have_qemu_img()) GTEST_SKIP() << "qemu-img (Debian package qemu-utils) not installed"

class ImageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The image module's log text written since the last call.
  static std::string take_log();

  // Reads `count` sectors at `first` through the image.
  static std::vector<u8> read_sectors(disk_image_t* image, u64 first, u64 count);
  static bool write_sectors(disk_image_t* image, u64 first, const std::vector<u8>& data);

  std::string dir_;
};

// A Virtual PC footer (big-endian, with its checksum) for a disk of the given
// geometry and type; `data_offset` is the dynamic header's file offset.
std::vector<u8> vhd_footer(u16 cylinders, u8 heads, u8 spt, u32 type, u64 data_offset);
// A minimal VMware 4 header sector with the given fields.
std::vector<u8> vmdk4_header(u64 total_sectors, u64 grain_sectors, u32 gtes, u64 rgd, u64 gd);
// A dynamic Virtual PC image of `blocks` blocks, none allocated (footer copy, dynamic
// header at 512, table at 1536, footer).
std::vector<u8> vhd_dynamic_file(u16 cylinders, u32 blocks, u32 block_size = 2 << 20);
// A fresh VMware 3 file: header and an empty first-level table.
std::vector<u8> cowd_file(u32 sectors, u32 grain_sectors, u32 chain_index, u32 files, u32 total_sectors);

// A sparse image file laid out the way the format says.
struct SparseFile {
  u32 version = 2;
  u32 pagesize = 4096;
  u32 numpages = 16;
  u64 disk = 16 * 4096;
  std::vector<u32> table;              // empty: all unallocated
  std::vector<std::vector<u8>> pages;  // physical pages in order
  bool emit_table = true;

  std::vector<u8> bytes() const;
};
// A page of stamped sectors from `first_sector` on.
std::vector<u8> stamped_page(u64 first_sector, u32 pagesize);
