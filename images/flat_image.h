// Raw images: one flat file, or up to eight files whose contents follow each other.
#pragma once

#include "images/hdimage.h"

class flat_disk_image_t : public disk_image_t {
 public:
  ~flat_disk_image_t() override;
  KV_DISK_IMAGE_SLOTS;
  KV_DISK_IMAGE_BACKUP_SLOTS;

  static int detect_format(int fd, u64 size);

 private:
  int fd_ = -1;
  const char* pathname_ = nullptr;
};

class concat_image_t : public disk_image_t {
 public:
  static constexpr int kMaxParts = 8;

  ~concat_image_t() override;
  KV_DISK_IMAGE_SLOTS;
  KV_DISK_IMAGE_BACKUP_SLOTS;

  int part_count() const { return maxfd_; }

 private:
  // Moves count bytes at the current position across as many parts as it spans.
  s64 transfer(void* buffer, size_t count, bool writing);
  void select_part(u64 offset);

  int fd_table_[kMaxParts] = {-1, -1, -1, -1, -1, -1, -1, -1};
  u64 start_offset_table_[kMaxParts] = {};
  u64 length_table_[kMaxParts] = {};
  int maxfd_ = 0;
  bool seek_was_last_op_ = false;
  int index_ = 0;
  int fd_ = -1;
  u64 position_ = 0;  // absolute byte position in the whole disk
  const char* pathname_ = nullptr;
};
