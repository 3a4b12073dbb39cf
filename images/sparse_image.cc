// Sparse images.
#include "images/sparse_image.h"

#include "images/image_backup.h"

#include <cstdio>
#include <cstring>

// Serves a virtual disk from a paged file, turning each byte position into a page number and an
// offset through a table held in memory. Opening loads and checks the header and table, then opens
// a parent image where one exists, and so on down the chain. Reads take a page from the nearest
// image that holds it, while writes go only to the top image and append a page to its file on
// first use. The current position, the table and the known file size are shared state: seek sets
// the position, reads and writes advance it, and page allocation moves the file size.
static u32 le32(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
static u64 le64(const u8* p) { return (u64)le32(p) | (u64)le32(p + 4) << 32; }
// Stores the lowest byte first whatever the host's byte order: 0x02468ACE becomes CE 8A 46 02.
static void put_le32(u8* p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = (u8)(v >> (8 * i));
}

// Larger than any page size a sparse image is made with.
static constexpr u32 kMaxPageSize = 64u << 20;

sparse_image_t::~sparse_image_t() { close(); }

// A null message is allowed and leaves only the path in the text.
void sparse_image_t::panic_with_path(const char* message) {
  char text[1024];
  if (message)
    snprintf(text, sizeof(text), "error with sparse disk image %s - %s", pathname_.c_str(), message);
  else
    snprintf(text, sizeof(text), "error with sparse disk image %s", pathname_.c_str());
  KV_IMG_PANIC("%s", text);
}

// Adds the host's last error text, so call it straight after the host operation that failed.
void sparse_image_t::error_with_path(const char* message) {
  KV_IMG_ERROR("error with sparse disk image %s - %s: %s", pathname_.c_str(), message,
               host_last_error_text());
}

// Looks for the header at the descriptor's current position, whereas load_header always reads from
// offset 0.
int sparse_image_t::detect_format(int fd) {
  u8 raw[SPARSE_HEADER_SIZE];
  s64 pos = host_file_seek(fd, 0, KV_SEEK_CUR);
  if (pos < 0 || read_image_at(fd, (u64)pos, raw, sizeof(raw)) != (s64)sizeof(raw))
    return KV_IMAGE_CHECK_READ_FAILED;
  if (le32(raw) != SPARSE_HEADER_MAGIC) return KV_IMAGE_CHECK_NO_SIGNATURE;
  u32 version = le32(raw + 4);
  if (version != 1 && version != 2) return KV_IMAGE_CHECK_WRONG_VERSION;
  return KV_IMAGE_CHECK_OK;
}

// Needs fd_ and underlying_filesize_ set beforehand. It fills the page geometry and the table but
// leaves closing the file after a failure to open.
int sparse_image_t::load_header() {
  u8 raw[SPARSE_HEADER_SIZE];
  if (read_image_at(fd_, 0, raw, sizeof(raw)) != (s64)sizeof(raw)) {
    KV_IMG_PANIC("sparse: could not read entire header");
    return -1;
  }
  header_.magic = le32(raw);
  header_.version = le32(raw + 4);
  header_.pagesize = le32(raw + 8);
  header_.numpages = le32(raw + 12);
  header_.disk = le64(raw + 16);
  if (header_.magic != SPARSE_HEADER_MAGIC) {
    KV_IMG_PANIC("sparse: failed header magic check");
    return -1;
  }
  if (header_.version != 1 && header_.version != 2) {
    KV_IMG_PANIC("sparse: unknown version in header");
    return -1;
  }
  pagesize_ = header_.pagesize;
  // The cast makes the product 64-bit; 32-bit arithmetic would wrap for disks of 4 GiB and more.
  total_size_ = (u64)header_.numpages * pagesize_;
  // The loop finds the position of the highest set bit. A page size of 4096 gives 12, and 1 << 12
  // matches it; 5000 also gives 12, but 4096 differs from 5000, so the header is refused.
  pagesize_shift_ = 0;
  while (pagesize_shift_ < 31 && (pagesize_ >> (pagesize_shift_ + 1)) >= 1) pagesize_shift_++;
  // A page size of 0 or one that is no power of two cannot address pages by shift; a
  // page is also merged in memory, so a size beyond any real image's is refused too.
  if (pagesize_ == 0 || pagesize_ != (1u << pagesize_shift_) || pagesize_ > kMaxPageSize) {
    panic_with_path("failed block size header check");
    return -1;
  }
  pagesize_mask_ = pagesize_ - 1;
  u64 table_end = SPARSE_HEADER_SIZE + 4ull * header_.numpages;
  // Pages start at the first page boundary at or after the table's end. With 1000 pages of 4096
  // bytes the table ends at 256 + 4000 = 4256, so data starts at 8192.
  data_start_ = ((table_end + pagesize_ - 1) / pagesize_) * pagesize_;
  if (data_start_ == 0) data_start_ = pagesize_;
  // The table must be in the file: this also bounds the memory a hostile count asks.
  if (table_end > underlying_filesize_) {
    panic_with_path("could not read entire block table");
    return -1;
  }
  pagetable_.assign(header_.numpages, SPARSE_PAGE_NOT_ALLOCATED);
  std::vector<u8> raw_table(4ull * header_.numpages);
  s64 n = read_image_at(fd_, SPARSE_HEADER_SIZE, raw_table.data(), raw_table.size());
  if (n < 0) {
    panic_with_path(host_last_error_text());
    return -1;
  }
  if ((u64)n != raw_table.size()) {
    panic_with_path("could not read entire block table");
    return -1;
  }
  for (u32 i = 0; i < header_.numpages; i++) pagetable_[i] = le32(&raw_table[4ull * i]);
  return 0;
}

// Returns 0 on success. Failures after the descriptor is open go through close(), which also drops
// a parent that was already opened.
int sparse_image_t::open(const char* path, int flags) {
  pathname_ = path;
  KV_IMG_DEBUG("sparse_image_t.open");
  u64 size;
  if (!host_file_info(path, &size, &file_time)) {
    fd_ = -1;
    return -1;
  }
  // Must be set before load_header, which compares the table's end with it.
  underlying_filesize_ = size;
  fd_ = open_image_medium(path, flags);
  if (fd_ < 0) return -1;
  KV_IMG_DEBUG("sparse_image: open image %s", path);
  if (load_header() < 0) {
    close();
    return -1;
  }
  // New pages are appended at the end of the file, so the data area must hold whole
  // pages and every page the table names must lie inside it.
  if ((underlying_filesize_ % pagesize_) != 0 || underlying_filesize_ < data_start_) {
    panic_with_path("size of sparse disk image is not multiple of page size");
    close();
    return -1;
  }
  // Table entries count pages from data_start_, not from the start of the file. A 65536-byte file
  // with data at 8192 and 4096-byte pages holds 14, so entries 0 to 13 are valid.
  u64 data_pages = (underlying_filesize_ - data_start_) >> pagesize_shift_;
  for (u32 entry : pagetable_) {
    if (entry != SPARSE_PAGE_NOT_ALLOCATED && entry >= data_pages) {
      panic_with_path("block table names a page beyond the end of the file");
      close();
      return -1;
    }
  }
  position_ = 0;

  std::string parent_name = pathname_;
  increment_name(parent_name.data(), -1);
  char last = parent_name.empty() ? 0 : parent_name.back();
  // The chain ends when the changed name no longer ends in a digit or no such file exists.
  // Otherwise the parent's own open repeats this search, so one call opens all the ancestors.
  if (last >= '0' && last <= '9' && host_file_exists(parent_name.c_str())) {
    parent_ = std::make_unique<sparse_image_t>();
    // A parent only supplies pages: it is never written.
    int result = parent_->open(parent_name.c_str(), KV_OPEN_RDONLY);
    if (result != 0) {
      close();
      return result < 0 ? result : -1;
    }
    // Equal page size and total size mean equal page counts, which lets read_in_page use one page
    // number in every table of the chain without a bounds check.
    if (parent_->pagesize_ != pagesize_ || parent_->total_size_ != total_size_) {
      panic_with_path("child drive image does not have same page count/page size configuration");
      close();
      return -1;
    }
  }

  if (header_.version == 2) {
    if (header_.disk > total_size_) {
      panic_with_path("disk size in header exceeds the pages of the image");
      close();
      return -1;
    }
    // The disk may end inside the last page, so hd_size can be smaller than total_size_, the limit
    // that seeks, reads and writes check.
    hd_size = header_.disk;
    KV_IMG_INFO("sparse: pagesize = 0x%x, data_start = 0x%" FMT_X64, pagesize_, data_start_);
  } else {
    // Version 1 headers carry no disk size: the pages make the disk.
    hd_size = total_size_;
  }
  return 0;
}

void sparse_image_t::close() {
  if (fd_ >= 0) host_file_close(fd_);
  fd_ = -1;
  pagetable_.clear();
  pagetable_.shrink_to_fit();
  if (parent_) parent_->close();
  parent_.reset();
}

// Returns 0 on success, not the new position. An offset equal to total_size_ is accepted, but from
// there only a request of zero bytes succeeds.
s64 sparse_image_t::lseek(s64 offset, int whence) {
  if ((offset % 512) != 0) KV_IMG_PANIC("lseek HD with offset not multiple of 512");
  if (whence != KV_SEEK_SET) KV_IMG_PANIC("lseek HD with whence not SEEK_SET");
  KV_IMG_DEBUG("sparse_image_t.lseek(%d)", whence);
  if (offset < 0 || (u64)offset > total_size_) {
    KV_IMG_PANIC("sparse_image_t.lseek to byte %" FMT_S64 " failed", offset);
    return -1;
  }
  position_ = (u64)offset;
  return 0;
}

// Walks from this image towards its oldest ancestor and stops at the first one that has the page
// allocated. The caller must keep page_offset + size within one page and page within the table.
s64 sparse_image_t::read_in_page(u32 page, u32 page_offset, u32 size, u8* buffer) {
  for (sparse_image_t* image = this; image; image = image->parent_.get()) {
    u32 physical = image->pagetable_[page];
    if (physical == SPARSE_PAGE_NOT_ALLOCATED) continue;
    u64 offset = image->data_start_ + ((u64)physical << image->pagesize_shift_) + page_offset;
    s64 n = read_image_at(image->fd_, offset, buffer, size);
    if (n < 0) {
      image->panic_with_path(host_last_error_text());
      return -1;
    }
    if (n != (s64)size) {
      image->panic_with_path("could not read block contents from file");
      return -1;
    }
    return size;
  }
  // No image in the chain holds the page, so it reads as zeros.
  memset(buffer, 0, size);
  return size;
}

s64 sparse_image_t::read(void* buffer, size_t count) {
  KV_IMG_DEBUG("sparse_image_t.read %ld bytes", (long)count);
  // Comparing count with the space left, rather than adding it to the position, avoids overflow. A
  // request that runs past the end is refused whole, not shortened.
  if (fd_ < 0 || position_ > total_size_ || count > total_size_ - position_) return -1;
  u8* p = static_cast<u8*>(buffer);
  size_t done = 0;
  while (done < count) {
    u32 page = (u32)(position_ >> pagesize_shift_);
    u32 page_offset = (u32)(position_ & pagesize_mask_);
    // Each pass stops at the page's end, since neighbouring pages may lie anywhere in the file.
    // With 4096-byte pages, 1024 bytes at position 3584 become 512 from page 0 at offset 3584 and
    // 512 from page 1 at offset 0.
    u32 can_read = pagesize_ - page_offset;
    if (can_read > count - done) can_read = (u32)(count - done);
    if (read_in_page(page, page_offset, can_read, p + done) != can_read) {
      KV_IMG_PANIC("could not read from sparse disk");
      return -1;
    }
    done += can_read;
    position_ += can_read;
  }
  return (s64)count;
}

// Changes only the table in memory; write() records the entry in the file afterwards. Without a
// parent the data itself is not written here either, and write() stores it once the page exists.
bool sparse_image_t::allocate_page(u32 page, u32 page_offset, u32 fragment, const u8* data) {
  u32 new_page = (u32)((underlying_filesize_ - data_start_) >> pagesize_shift_);
  u64 page_start = data_start_ + ((u64)new_page << pagesize_shift_);
  if (parent_) {
    // The rest of the page keeps the parent's data: merge before the first write.
    std::vector<u8> merged;
    const u8* whole = data;
    // A fragment of a full page can only start at offset 0, so it replaces the whole page and the
    // parent need not be read.
    if (fragment != pagesize_) {
      merged.resize(pagesize_);
      if (parent_->read_in_page(page, 0, pagesize_, merged.data()) != pagesize_) return false;
      memcpy(merged.data() + page_offset, data, fragment);
      whole = merged.data();
    }
    if (write_image_at(fd_, page_start, whole, pagesize_) != (s64)pagesize_) {
      error_with_path("failed to write entire merged page to disk");
      return false;
    }
  } else {
    static const u8 zeros[4] = {0, 0, 0, 0};
    // Writing just the page's last bytes extends the file to a full page, keeping its size the
    // multiple of the page size that open demands.
    u32 tail = pagesize_ < 4 ? pagesize_ : 4;
    if (write_image_at(fd_, page_start + pagesize_ - tail, zeros, tail) != (s64)tail) {
      error_with_path("failed to write entire blank page to disk");
      return false;
    }
  }
  // The entry and the file size change only after the page is written, so a failure above leaves
  // both as they were.
  pagetable_[page] = new_page;
  underlying_filesize_ = page_start + pagesize_;
  return true;
}

s64 sparse_image_t::write(const void* buffer, size_t count) {
  KV_IMG_DEBUG("sparse_image_t.write %ld bytes", (long)count);
  if (fd_ < 0 || position_ > total_size_ || count > total_size_ - position_) return -1;
  const u8* p = static_cast<const u8*>(buffer);
  u32 first_page = (u32)(position_ >> pagesize_shift_);
  u32 last_allocated = 0;
  // Page 0 is a valid last_allocated, so a separate flag tells whether anything was allocated.
  bool allocated = false;
  bool ok = true;
  // Pages that start at or beyond this size were added by this request, which is how the rollback
  // below picks them out.
  const u64 size_before = underlying_filesize_;
  size_t done = 0;
  while (done < count) {
    u32 page = (u32)(position_ >> pagesize_shift_);
    u32 page_offset = (u32)(position_ & pagesize_mask_);
    u32 can_write = pagesize_ - page_offset;
    if (can_write > count - done) can_write = (u32)(count - done);
    if (pagetable_[page] == SPARSE_PAGE_NOT_ALLOCATED) {
      if (!allocate_page(page, page_offset, can_write, p + done)) {
        ok = false;
        break;
      }
      allocated = true;
      last_allocated = page;
    }
    u64 offset = data_start_ + ((u64)pagetable_[page] << pagesize_shift_) + page_offset;
    if (write_image_at(fd_, offset, p + done, can_write) != (s64)can_write) {
      error_with_path("could not write block contents to file");
      ok = false;
      break;
    }
    done += can_write;
    position_ += can_write;
  }
  // Runs even when the loop broke off early, so pages allocated before the failure still get their
  // entries in the file.
  if (allocated) {
    // Record the pages allocated by this request in one write of the table.
    u32 pages = last_allocated + 1 - first_page;
    std::vector<u8> raw(4ull * pages);
    // The range may include pages that were allocated earlier; their entries are rewritten
    // unchanged. If first_page is 5 and last_allocated is 7, three entries, 12 bytes, go to offset
    // 256 + 20 = 276.
    for (u32 i = 0; i < pages; i++) put_le32(&raw[4ull * i], pagetable_[first_page + i]);
    if (write_image_at(fd_, SPARSE_HEADER_SIZE + 4ull * first_page, raw.data(), raw.size()) !=
        (s64)raw.size()) {
      error_with_path("could not write entire updated block header");
      // The file's table does not name the new pages: neither may the one in memory,
      // or later writes into them would be answered as done and lost with the run.
      // Their space is taken again by the next allocation.
      for (u32 i = first_page; i <= last_allocated; i++)
        if (pagetable_[i] != SPARSE_PAGE_NOT_ALLOCATED &&
            data_start_ + ((u64)pagetable_[i] << pagesize_shift_) >= size_before)
          pagetable_[i] = SPARSE_PAGE_NOT_ALLOCATED;
      underlying_filesize_ = size_before;
      ok = false;
    }
  }
  return ok ? (s64)count : -1;
}

bool sparse_image_t::flush() { return fd_ >= 0 && host_file_sync(fd_); }

bool sparse_image_t::save_backup(const char* path) { return fd_ >= 0 && copy_image_to_file(fd_, path); }

bool sparse_image_t::check_backup(const char* backup) {
  return backup_opens_whole<sparse_image_t>(backup, pathname_.c_str(), hd_size);
}

// Nothing is handed to finish unless the backup could be staged; otherwise the restore is refused
// and returns.
void sparse_image_t::restore_backup(const char* backup) {
  std::string path = pathname_;
  image_backup_stage_t stage(path);
  if (!stage.add(backup, path)) {
    stage.refuse(backup, path.c_str());
    return;
  }
  // The callback checks the staged file's header and answers with an empty string when it is
  // recognised, or else with the reason for refusal.
  stage.finish<sparse_image_t>(
      this, backup, path, hd_size,
      [](const std::string& staged) {
        int fd = host_file_open(staged.c_str(), KV_OPEN_RDONLY);
        bool known = fd >= 0 && detect_format(fd) == KV_IMAGE_CHECK_OK;
        host_file_close(fd);
        return std::string(known ? "" : "Could not detect sparse image header");
      },
      "Failed to restore sparse image '%s'");
}
