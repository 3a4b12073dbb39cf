// The block journal: a sparse store of 512-byte sectors in extents allocated on first
// write, with a catalog that maps each extent of the virtual disk into the file and a
// bitmap per extent marking the sectors it holds.
#pragma once

#include <vector>

#include "images/hdimage.h"

#define REDOLOG_MAGIC "Kelvo Virtual HD Image"
#define REDOLOG_TYPE "Redolog"
#define REDOLOG_SUBTYPE_UNDOABLE "Undoable"
#define REDOLOG_SUBTYPE_VOLATILE "Volatile"
#define REDOLOG_SUBTYPE_GROWING "Growing"
#define REDOLOG_VERSION_V1 0x00010000u
#define REDOLOG_VERSION 0x00020000u
#define REDOLOG_HEADER_SIZE 512
#define REDOLOG_PAGE_NOT_ALLOCATED 0xFFFFFFFFu

// The 512-byte header as it lies in the file (little-endian on disk).
struct redolog_file_header_t {
  char magic[32];
  char type[16];
  char subtype[16];
  u32 version;
  u32 header;
  u32 catalog;
  u32 bitmap;
  u32 extent;
  u32 timestamp;
  u64 disk;
  u8 padding[416];
};
static_assert(sizeof(redolog_file_header_t) == 512);

class redolog_file_t {
 public:
  redolog_file_t() = default;
  ~redolog_file_t();
  redolog_file_t(const redolog_file_t&) = delete;
  redolog_file_t& operator=(const redolog_file_t&) = delete;

  int build_header(const char* subtype, u64 disk_size);
  // Creates a new journal file; an existing file is never replaced (-1).
  int create_journal(const char* path, const char* subtype, u64 disk_size);
  int create_journal(int fd, const char* subtype, u64 disk_size);
  int open(const char* path, const char* subtype, int flags);
  void close();
  static int detect_format(int fd, const char* subtype);

  s64 lseek(s64 offset, int whence);
  // One sector: 512 when read, 0 when the journal does not hold it, -1 on an error.
  s64 read(void* buffer, size_t count);
  s64 write(const void* buffer, size_t count);
  // Hands what was written to the host's storage; false when the host failed.
  bool flush();

  u64 stored_disk_size() const { return header_.disk; }
  u32 stored_timestamp() const { return header_.timestamp; }
  bool store_timestamp(u32 value);
  bool copy_to_file(const char* path) const;
  void print_header() const;

  bool is_open() const { return fd_ >= 0; }
  s64 position() const { return imagepos_; }
  const redolog_file_header_t& header() const { return header_; }

 private:
  bool write_header();
  bool write_header_and_catalog();
  bool validate_header(const char* path, u64 file_size) const;
  void compute_blocks();
  // File offsets of the current extent's bitmap and of the position's sector.
  u64 bitmap_offset() const;
  u64 block_offset() const;
  bool load_bitmap();
  bool position_usable() const;

  int fd_ = -1;
  redolog_file_header_t header_ = {};
  std::vector<u32> catalog_;
  std::vector<u8> bitmap_;
  bool bitmap_update_ = true;  // the bitmap must be read before it is used
  u32 extent_index_ = 0;
  u32 extent_offset_ = 0;
  u32 extent_next_ = 0;
  u32 bitmap_blocks_ = 0;
  u32 extent_blocks_ = 0;
  s64 imagepos_ = 0;
};
