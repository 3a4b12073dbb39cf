// VMware 3 copy-on-write disks ("COWD"), possibly split into a chain of files that
// each cover a consecutive stretch of the disk. Grains are found through a first-level
// table of second-level tables; new tables and grains are appended on first write.
//
// One grain per file is kept in memory for reading. Every write goes to the file before
// it is answered (a new grain is appended whole, with its tables, at once): a write the
// guest was told is done is never held only in memory, where a later failure of the
// host (a full disk) or the end of the process would lose it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "images/hdimage.h"

#define COWD_HEADER_SIZE 2048

class vmware3_disk_image_t : public disk_image_t {
 public:
  ~vmware3_disk_image_t() override;
  KV_DISK_IMAGE_SLOTS;
  u32 capabilities() override { return KV_IMAGE_CAP_OWN_GEOMETRY; }
  KV_DISK_IMAGE_BACKUP_SLOTS;

  static int detect_format(int fd);
  // Name of chain file i: "disk.vmdk", "disk-02.vmdk", ...
  static std::string make_cow_name(const char* path, unsigned i);

  size_t chain_length() const { return images_.size(); }

 private:
  struct COW_Image {
    int fd = -1;
    u8 header[COWD_HEADER_SIZE] = {};
    std::vector<u32> flb;
    // Second-level tables, read from the file when first needed; empty: not loaded.
    std::vector<std::vector<u32>> slb;
    std::vector<u8> tlb;   // the grain buffer
    s64 offset = -1;       // disk offset of the grain in the buffer
    u32 grain_sector = 0;  // where that grain lies in the file; 0: not in the file yet
    u64 min_offset = 0, max_offset = 0;
  };

  int open_chain_file(COW_Image* image, const std::string& name, int flags, u64 first_offset);
  // The second-level table i of an image, loaded on demand; null on a read error.
  std::vector<u32>* slb_table(COW_Image* image, u32 i);
  // Appends the loaded grain, never written before, with the tables that name it.
  bool allocate_grain(COW_Image* image);
  s64 select_grain();

  std::vector<std::unique_ptr<COW_Image>> images_;
  COW_Image* current_ = nullptr;
  u32 current_index_ = 0;
  u64 requested_offset_ = 0;
  u32 slb_count_ = 0;
  u32 tlb_size_ = 0;
  // A copy: a restore reopens the image under a name of its own making.
  std::string pathname_;
};
