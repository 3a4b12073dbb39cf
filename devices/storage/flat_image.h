// Raw images: one flat file, or up to eight files whose contents follow each other.
#pragma once

#include "devices/storage/hdimage.h"

class flat_disk_image_t : public disk_image_t {
 public:
  ~flat_disk_image_t() override;
  using disk_image_t::open;
  int open(const char* path, int flags) override;
  void close() override;
  s64 lseek(s64 offset, int whence) override;
  s64 read(void* buffer, size_t count) override;
  s64 write(const void* buffer, size_t count) override;
  bool save_backup(const char* path) override;
  void restore_backup(const char* backup) override;

  static int detect_format(int fd, u64 size);

 private:
  int fd_ = -1;
  const char* pathname_ = nullptr;
};

class concat_image_t : public disk_image_t {
 public:
  static constexpr int kMaxParts = 8;

  ~concat_image_t() override;
  using disk_image_t::open;
  int open(const char* path, int flags) override;
  void close() override;
  s64 lseek(s64 offset, int whence) override;
  s64 read(void* buffer, size_t count) override;
  s64 write(const void* buffer, size_t count) override;
  bool save_backup(const char* path) override;
  void restore_backup(const char* backup) override;

  int part_count() const { return maxfd_; }

 private:
  // Moves count bytes at the current position across as many parts as it spans.
  s64 transfer(void* buffer, size_t count, bool writing);
  void select_part(u64 offset);

  int fd_table_[kMaxParts];
  u64 start_offset_table_[kMaxParts] = {};
  u64 length_table_[kMaxParts] = {};
  int maxfd_ = 0;
  bool seek_was_last_op_ = false;
  int index_ = 0;
  int fd_ = -1;
  u64 thismin_ = 0, thismax_ = 0;
  u64 position_ = 0;  // absolute byte position in the whole disk
  const char* pathname_ = nullptr;

 public:
  concat_image_t() {
    for (int& fd : fd_table_) fd = -1;
  }
};
