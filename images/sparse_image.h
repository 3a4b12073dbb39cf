// Sparse image: a paged file with a page table. Pages never written read as zeros, or
// as the same page of a parent image whose file name ends in the next lower digit.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "images/hdimage.h"

#define SPARSE_HEADER_MAGIC 0x02468ACEu
#define SPARSE_HEADER_SIZE 256
#define SPARSE_PAGE_NOT_ALLOCATED 0xFFFFFFFFu

// The first 24 bytes of the 256-byte header; little-endian on disk.
struct sparse_file_header_t {
  u32 magic;
  u32 version;
  u32 pagesize;
  u32 numpages;
  u64 disk;  // disk size in bytes, version 2 only
};

class sparse_image_t : public disk_image_t {
 public:
  ~sparse_image_t() override;
  KV_DISK_IMAGE_SLOTS;
  KV_DISK_IMAGE_BACKUP_SLOTS;

  static int detect_format(int fd);

  const sparse_image_t* parent() const { return parent_.get(); }
  u32 page_size() const { return pagesize_; }
  u64 total_size() const { return total_size_; }

 private:
  void panic_with_path(const char* message);
  // A host write that failed: the guest is told through the write's result, and the
  // run goes on, so it is an error, not a panic.
  void error_with_path(const char* message);
  int load_header();
  // Reads size bytes of one virtual page through the chain; size, or -1 on a file error.
  s64 read_in_page(u32 page, u32 page_offset, u32 size, u8* buffer);
  // Appends a physical page for the current virtual page; false on a file error.
  bool allocate_page(u32 page, u32 page_offset, u32 fragment, const u8* data);

  int fd_ = -1;
  std::vector<u32> pagetable_;
  sparse_file_header_t header_ = {};
  u32 pagesize_ = 0;
  u32 pagesize_shift_ = 0;
  u32 pagesize_mask_ = 0;
  u64 data_start_ = 0;
  u64 underlying_filesize_ = 0;
  std::string pathname_;
  u64 position_ = 0;  // byte position in the virtual disk
  u64 total_size_ = 0;
  std::unique_ptr<sparse_image_t> parent_;
};
