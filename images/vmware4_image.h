// VMware 4 sparse extents ("KDMV"): one file whose grains are found through a grain
// directory (with an optional redundant copy) and grain tables. New grains are
// appended on first write.
//
// One grain is kept in memory for reading; every write reaches the file before it is
// answered (a new grain is appended with its data, then named in the tables), so no
// write the guest was told is done is held only in memory.
#pragma once

#include <string>

#include <vector>

#include "images/hdimage.h"

struct VM4_Header {
  u8 id[4];
  u32 version;
  u32 flags;
  u64 total_sectors;
  u64 tlb_size_sectors;
  u64 description_offset_sectors;
  u64 description_size_sectors;
  u32 slb_count;
  u64 flb_offset_sectors;
  u64 flb_copy_offset_sectors;
  u64 tlb_offset_sectors;
};

class vmware4_disk_image_t : public disk_image_t {
 public:
  ~vmware4_disk_image_t() override;
  KV_DISK_IMAGE_SLOTS;
  u32 capabilities() override { return KV_IMAGE_CAP_OWN_GEOMETRY; }
  KV_DISK_IMAGE_BACKUP_SLOTS;

  static int detect_format(int fd);
  const VM4_Header& header() const { return header_; }

 private:
  bool load_header();
  s64 load_grain();
  // Appends the loaded grain, with what the buffer holds, and names it in the tables.
  bool allocate_grain();
  // Moves count bytes between the buffer and the grains (the buffer is only read when
  // writing).
  s64 transfer(u8* buffer, size_t count, bool writing);
  bool read_u32(u64 offset, u32* value);

  int file_descriptor_ = -1;
  VM4_Header header_ = {};
  std::vector<u8> tlb_;
  s64 tlb_offset_ = -1;                    // disk offset of the grain in the buffer
  u64 tlb_file_offset_ = 0;                // where that grain lives in the file
  bool tlb_in_file_ = false;               // false: a grain never written, not yet in the file
  u32 tlb_table_a_ = 0, tlb_table_b_ = 0;  // the grain tables (sectors) naming the grain
  u32 tlb_entry_ = 0;                      // and its entry in them
  s64 current_offset_ = -1;
  // A copy: a restore reopens the image under a name of its own making.
  std::string pathname_;
};
