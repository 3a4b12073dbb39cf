// Virtual PC hard-disk images, fixed (raw data followed by a 512-byte footer) or
// dynamic (footer copy, dynamic header, block allocation table and blocks, each with
// its sector bitmap, then the footer). All fields are big-endian.
#pragma once

#include <string>
#include <vector>

#include "images/hdimage.h"

enum { VHD_FIXED = 2, VHD_DYNAMIC = 3 };

class vpc_disk_image_t : public disk_image_t {
 public:
  ~vpc_disk_image_t() override;
  KV_DISK_IMAGE_SLOTS;
  u32 capabilities() override { return KV_IMAGE_CAP_OWN_GEOMETRY; }
  KV_DISK_IMAGE_BACKUP_SLOTS;

  // 3 dynamic (footer copy at the start), 2 fixed (footer only at the end), or a
  // negative check result.
  static int detect_format(int fd, u64 size);
  static u32 checksum(const u8* bytes, size_t count);

 private:
  s64 allocate_block(s64 sector);
  u64 sector_file_offset(u32 entry, u64 sector) const;
  bool fixed() const { return disk_type_ == VHD_FIXED; }

  int fd_ = -1;
  u64 total_sectors_ = 0;
  u64 cur_sector_ = 0;
  u8 footer_buf_[512] = {};
  u32 disk_type_ = 0;
  u64 free_data_offset_ = 0;
  u32 max_table_entries_ = 0;
  u64 bat_offset_ = 0;
  u64 last_bitmap_offset_ = ~0ull;
  std::vector<u32> pagetable_;
  u32 block_size_ = 0;
  u32 bitmap_size_ = 0;
  std::string path_;
};
