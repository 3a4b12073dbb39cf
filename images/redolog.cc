// The block journal file.
#include "images/redolog.h"

#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "the journal header is kept in memory in its file layout");

// Journals are never made for disks this large; it keeps the size loop finite.
static constexpr u32 kMaxCatalogEntries = 1u << 30;

redolog_file_t::~redolog_file_t() { close(); }

void redolog_file_t::compute_blocks() {
  bitmap_blocks_ = (header_.bitmap - 1) / 512 + 1;
  extent_blocks_ = (header_.extent - 1) / 512 + 1;
  KV_IMG_DEBUG("redolog : each bitmap is %d blocks", bitmap_blocks_);
  KV_IMG_DEBUG("redolog : each extent is %d blocks", extent_blocks_);
}

int redolog_file_t::build_header(const char* subtype, u64 disk_size) {
  memset(&header_, 0, sizeof(header_));
  strncpy(header_.magic, REDOLOG_MAGIC, sizeof(header_.magic) - 1);
  strncpy(header_.type, REDOLOG_TYPE, sizeof(header_.type) - 1);
  strncpy(header_.subtype, subtype, sizeof(header_.subtype) - 1);
  header_.version = REDOLOG_VERSION;
  header_.header = REDOLOG_HEADER_SIZE;

  // Grow the bitmap and the catalog in turn until they cover the disk.
  u32 entries = 512, bitmap = 1;
  for (int pass = 1;; pass++) {
    u64 extent = (u64)bitmap * 8 * 512;
    if ((u64)entries * extent >= disk_size) break;
    if (entries >= kMaxCatalogEntries) return -1;
    if (pass & 1)
      bitmap *= 2;
    else
      entries *= 2;
  }
  header_.catalog = entries;
  header_.bitmap = bitmap;
  header_.extent = bitmap * 8 * 512;
  header_.timestamp = 0;
  header_.disk = disk_size;
  print_header();

  catalog_.assign(entries, REDOLOG_PAGE_NOT_ALLOCATED);
  bitmap_.assign(bitmap, 0);
  bitmap_update_ = true;
  extent_index_ = extent_offset_ = extent_next_ = 0;
  imagepos_ = 0;
  compute_blocks();
  return 0;
}

bool redolog_file_t::write_header() {
  return write_image_at(fd_, 0, &header_, sizeof(header_)) == (s64)sizeof(header_);
}

bool redolog_file_t::write_header_and_catalog() {
  if (!write_header()) return false;
  size_t bytes = catalog_.size() * 4;
  return write_image_at(fd_, REDOLOG_HEADER_SIZE, catalog_.data(), bytes) == (s64)bytes;
}

int redolog_file_t::create_journal(const char* path, const char* subtype, u64 disk_size) {
  KV_IMG_INFO("redolog : creating redolog %s", path);
  // Never replace an existing file: it may be a journal holding a run's changes.
  int fd = host_file_open(path, KV_OPEN_RDWR | KV_OPEN_CREAT | KV_OPEN_EXCL, 0660);
  if (fd < 0) return -1;
  // A second run that finds the new file opens it, and must find it in use.
  if (!lock_image_medium(fd, path, true)) {
    host_file_close(fd);
    return -1;
  }
  if (create_journal(fd, subtype, disk_size) < 0) {
    close();
    host_file_remove(path);
    return -1;
  }
  return 0;
}

int redolog_file_t::create_journal(int fd, const char* subtype, u64 disk_size) {
  fd_ = fd;
  if (build_header(subtype, disk_size) < 0 || !write_header_and_catalog()) return -1;
  return 0;
}

int redolog_file_t::detect_format(int fd, const char* subtype) {
  redolog_file_header_t h;
  if (read_image_at(fd, 0, &h, sizeof(h)) != (s64)sizeof(h)) return KV_IMAGE_CHECK_READ_FAILED;
  if (memcmp(h.magic, REDOLOG_MAGIC, strlen(REDOLOG_MAGIC) + 1) != 0) return KV_IMAGE_CHECK_NO_SIGNATURE;
  if (memcmp(h.type, REDOLOG_TYPE, strlen(REDOLOG_TYPE) + 1) != 0 ||
      strncmp(h.subtype, subtype, sizeof(h.subtype)) != 0)
    return KV_IMAGE_CHECK_WRONG_TYPE;
  if (h.version != REDOLOG_VERSION && h.version != REDOLOG_VERSION_V1) return KV_IMAGE_CHECK_WRONG_VERSION;
  return KV_IMAGE_CHECK_OK;
}

// The sizes must describe a catalog that lies in the file and covers the disk, and
// extents whose bitmap has one bit per sector; anything else would divide by zero or
// index past the catalog.
bool redolog_file_t::validate_header(const char* path, u64 file_size) const {
  const redolog_file_header_t& h = header_;
  bool ok = h.header == REDOLOG_HEADER_SIZE && h.extent != 0 && (h.extent % 512) == 0 &&
            h.bitmap == (h.extent / 512 + 7) / 8 && h.catalog != 0 && (u64)h.catalog * h.extent >= h.disk &&
            REDOLOG_HEADER_SIZE + 4ull * h.catalog <= file_size;
  if (!ok) KV_IMG_PANIC("redolog : bad header geometry in '%s'", path);
  return ok;
}

int redolog_file_t::open(const char* path, const char* subtype, int flags) {
  u64 file_size = 0;
  s64 mtime = 0;
  fd_ = -1;
  if (host_file_info(path, &file_size, &mtime)) fd_ = open_image_medium(path, flags);
  if (fd_ < 0) {
    KV_IMG_INFO("redolog : could not open image %s", path);
    return -1;
  }
  KV_IMG_INFO("redolog : open image %s", path);
  int check = detect_format(fd_, subtype);
  if (check != KV_IMAGE_CHECK_OK) {
    switch (check) {
      case KV_IMAGE_CHECK_WRONG_TYPE: KV_IMG_PANIC("redolog : Bad header type or subtype %s", path); break;
      case KV_IMAGE_CHECK_WRONG_VERSION: KV_IMG_PANIC("redolog : Bad header version %s", path); break;
      case KV_IMAGE_CHECK_NO_SIGNATURE: KV_IMG_PANIC("redolog : Bad header magic %s", path); break;
      default: KV_IMG_PANIC("redolog : could not read header %s", path); break;
    }
    close();
    return -1;
  }
  if (read_image_at(fd_, 0, &header_, sizeof(header_)) != (s64)sizeof(header_)) {
    close();
    return -1;
  }
  print_header();
  if (!validate_header(path, file_size)) {
    close();
    return -1;
  }
  bool writable = (flags & KV_OPEN_ACCMODE) != KV_OPEN_RDONLY;
  if (strcmp(subtype, REDOLOG_SUBTYPE_GROWING) == 0 && writable) {
    header_.timestamp = fat_timestamp_of(mtime);
    write_header();
  }
  catalog_.assign(header_.catalog, REDOLOG_PAGE_NOT_ALLOCATED);
  size_t bytes = catalog_.size() * 4;
  s64 n = read_image_at(fd_, header_.header, catalog_.data(), bytes);
  if (n != (s64)bytes) {
    KV_IMG_PANIC("redolog : could not read catalog %d=%d", (int)n, (int)bytes);
    close();
    return -1;
  }
  extent_next_ = 0;
  for (u32 entry : catalog_) {
    if (entry == REDOLOG_PAGE_NOT_ALLOCATED) continue;
    // Every extent the file can hold has an index below the catalog's size.
    if (entry >= header_.catalog) {
      KV_IMG_PANIC("redolog : bad catalog entry in '%s'", path);
      close();
      return -1;
    }
    if (entry + 1 > extent_next_) extent_next_ = entry + 1;
  }
  KV_IMG_INFO("redolog : next extent will be at index %d", extent_next_);
  bitmap_.assign(header_.bitmap, 0);
  compute_blocks();
  imagepos_ = 0;
  extent_index_ = extent_offset_ = 0;
  bitmap_update_ = true;
  return 0;
}

void redolog_file_t::close() {
  if (fd_ >= 0) host_file_close(fd_);
  fd_ = -1;
  catalog_.clear();
  catalog_.shrink_to_fit();
  bitmap_.clear();
  bitmap_.shrink_to_fit();
}

void redolog_file_t::print_header() const {
  KV_IMG_INFO(
      "redolog : Standard Header : magic='%.32s', type='%.16s', subtype='%.16s', "
      "version = %d.%d",
      header_.magic, header_.type, header_.subtype, header_.version >> 16, header_.version & 0xFFFF);
  if (header_.version == REDOLOG_VERSION || header_.version == REDOLOG_VERSION_V1)
    KV_IMG_INFO(
        "redolog : Specific Header : #entries=%d, bitmap size=%d, exent size = %d "
        "disk size = %" FMT_S64,
        header_.catalog, header_.bitmap, header_.extent, (s64)header_.disk);
}

s64 redolog_file_t::lseek(s64 offset, int whence) {
  if (fd_ < 0 || header_.extent == 0) return -1;
  if ((offset % 512) != 0) {
    KV_IMG_PANIC("redolog : lseek() offset not multiple of 512");
    return -1;
  }
  if (whence == KV_SEEK_SET) {
    imagepos_ = offset;
  } else if (whence == KV_SEEK_CUR) {
    imagepos_ += offset;
  } else {
    KV_IMG_PANIC("redolog: lseek() mode not supported yet");
    return -1;
  }
  if (imagepos_ < 0 || (u64)imagepos_ > header_.disk) {
    KV_IMG_PANIC("redolog : lseek() to byte %" FMT_S64 " failed", imagepos_);
    return -1;
  }
  u32 old_index = extent_index_;
  extent_index_ = (u32)((u64)imagepos_ / header_.extent);
  if (extent_index_ != old_index) bitmap_update_ = true;
  extent_offset_ = (u32)(((u64)imagepos_ % header_.extent) / 512);
  KV_IMG_DEBUG("redolog : lseeking extent index %d, offset %d", extent_index_, extent_offset_);
  return imagepos_;
}

bool redolog_file_t::position_usable() const {
  return fd_ >= 0 && imagepos_ >= 0 && (u64)imagepos_ < header_.disk && extent_index_ < catalog_.size();
}

u64 redolog_file_t::bitmap_offset() const {
  return REDOLOG_HEADER_SIZE + 4ull * header_.catalog +
         (u64)catalog_[extent_index_] * 512 * (bitmap_blocks_ + extent_blocks_);
}

u64 redolog_file_t::block_offset() const {
  return bitmap_offset() + 512ull * bitmap_blocks_ + 512ull * extent_offset_;
}

bool redolog_file_t::load_bitmap() {
  if (!bitmap_update_) return true;
  if (read_image_at(fd_, bitmap_offset(), bitmap_.data(), header_.bitmap) != (s64)header_.bitmap) {
    KV_IMG_PANIC("redolog : failed to read bitmap for extent %d", extent_index_);
    return false;
  }
  bitmap_update_ = false;
  return true;
}

s64 redolog_file_t::read(void* buffer, size_t count) {
  if (count != 512) {
    KV_IMG_PANIC("redolog : read() with count not 512");
    return -1;
  }
  if (!position_usable()) return -1;
  KV_IMG_DEBUG("redolog : reading index %d, mapping to %d", extent_index_, catalog_[extent_index_]);
  if (catalog_[extent_index_] == REDOLOG_PAGE_NOT_ALLOCATED) return 0;
  KV_IMG_DEBUG("redolog : bitmap offset is %x", (u32)bitmap_offset());
  KV_IMG_DEBUG("redolog : block offset is %x", (u32)block_offset());
  if (!load_bitmap()) return -1;
  if (!(bitmap_[extent_offset_ / 8] & (1u << (extent_offset_ % 8)))) {
    KV_IMG_DEBUG("read not in redolog");
    return 0;
  }
  // A sector the bitmap marks present but the file cannot supply is an error, never
  // "not held": the caller would serve another layer's data in its place.
  if (read_image_at(fd_, block_offset(), buffer, 512) != 512) return -1;
  lseek(512, KV_SEEK_CUR);
  return 512;
}

s64 redolog_file_t::write(const void* buffer, size_t count) {
  if (count != 512) {
    KV_IMG_PANIC("redolog : write() with count not 512");
    return -1;
  }
  if (!position_usable()) return -1;
  KV_IMG_DEBUG("redolog : writing index %d, mapping to %d", extent_index_, catalog_[extent_index_]);
  bool allocated = false;
  if (catalog_[extent_index_] == REDOLOG_PAGE_NOT_ALLOCATED) {
    if (extent_next_ >= header_.catalog) {
      KV_IMG_PANIC("redolog : can't allocate new extent... catalog is full");
      return -1;
    }
    KV_IMG_DEBUG("redolog : allocating new extent at %d", extent_next_);
    catalog_[extent_index_] = extent_next_++;
    allocated = true;
    static const u8 zeros[65536] = {};
    u64 offset = bitmap_offset();
    // The new extent follows the highest one the catalog names. Every extent is written
    // out whole when it is allocated, so that is at most the end of the file; a damaged
    // catalog entry would put it (and the file's end) arbitrarily far beyond.
    u64 file_size = 0;
    if (!host_file_size(fd_, &file_size) || offset > file_size) {
      KV_IMG_PANIC("redolog : new extent %d would lie beyond the end of the file", extent_next_ - 1);
      catalog_[extent_index_] = REDOLOG_PAGE_NOT_ALLOCATED;
      extent_next_--;
      return -1;
    }
    u64 remaining = 512ull * (bitmap_blocks_ + extent_blocks_);
    bool ok = true;
    while (ok && remaining) {
      size_t n = remaining < sizeof(zeros) ? (size_t)remaining : sizeof(zeros);
      ok = write_image_at(fd_, offset, zeros, n) == (s64)n;
      offset += n;
      remaining -= n;
    }
    if (!ok) {
      catalog_[extent_index_] = REDOLOG_PAGE_NOT_ALLOCATED;
      extent_next_--;
      return -1;
    }
    std::fill(bitmap_.begin(), bitmap_.end(), 0);
    bitmap_update_ = false;
  }
  KV_IMG_DEBUG("redolog : bitmap offset is %x", (u32)bitmap_offset());
  KV_IMG_DEBUG("redolog : block offset is %x", (u32)block_offset());
  // The bitmap is needed to record the sector: without it the data is not written.
  if (!load_bitmap()) return -1;
  if (write_image_at(fd_, block_offset(), buffer, 512) != 512) {
    // The catalog in the file does not name a new extent until its data is there.
    if (allocated) {
      catalog_[extent_index_] = REDOLOG_PAGE_NOT_ALLOCATED;
      extent_next_--;
    }
    return -1;
  }
  // What memory says the file holds must be what the file holds: a bit or a catalog
  // entry set here but not there would make the next write of the sector skip
  // recording it, and that write would be lost with the run although answered as done.
  u8 bit = (u8)(1u << (extent_offset_ % 8));
  if (!(bitmap_[extent_offset_ / 8] & bit)) {
    bitmap_[extent_offset_ / 8] |= bit;
    if (write_image_at(fd_, bitmap_offset(), bitmap_.data(), header_.bitmap) != (s64)header_.bitmap) {
      bitmap_[extent_offset_ / 8] &= (u8)~bit;
      bitmap_update_ = true;
      if (allocated) {
        catalog_[extent_index_] = REDOLOG_PAGE_NOT_ALLOCATED;
        extent_next_--;
      }
      return -1;
    }
  }
  if (allocated) {
    u64 offset = REDOLOG_HEADER_SIZE + 4ull * extent_index_;
    KV_IMG_DEBUG("redolog : writing catalog at offset %x", (u32)offset);
    if (write_image_at(fd_, offset, &catalog_[extent_index_], 4) != 4) {
      catalog_[extent_index_] = REDOLOG_PAGE_NOT_ALLOCATED;
      extent_next_--;
      bitmap_update_ = true;
      return -1;
    }
  }
  lseek(512, KV_SEEK_CUR);
  return 512;
}

bool redolog_file_t::flush() { return fd_ >= 0 && host_file_sync(fd_); }

bool redolog_file_t::store_timestamp(u32 value) {
  header_.timestamp = value;
  return write_header();
}

bool redolog_file_t::copy_to_file(const char* path) const {
  return fd_ >= 0 && copy_image_to_file(fd_, path);
}
