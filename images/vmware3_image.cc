// VMware 3 images.
#include "images/vmware3_image.h"

#include "images/image_backup.h"

#include <cstdio>
#include <cstring>

// Each first-level entry covers 32 MiB of its file's stretch; the offset within that
// stretch picks the second-level entry. Only the low 25 bits of a 64-bit offset are
// within the stretch: masking with the complement of a 32-bit mask would keep the bits
// above 4 GiB and index far past the second-level table.
static constexpr u32 FL_SHIFT = 25;
static constexpr u64 FL_OFFSET_MASK = (1ull << FL_SHIFT) - 1;

enum : u32 {
  COWD_VERSION = 4,
  COWD_FLAGS = 8,
  COWD_SECTORS = 12,
  COWD_TLB_SECTORS = 16,
  COWD_FLB_OFFSET = 20,
  COWD_FLB_COUNT = 24,
  COWD_NEXT_FREE = 28,
  COWD_CYLINDERS = 32,
  COWD_HEADS = 36,
  COWD_SPT = 40,
  COWD_CHAIN_INDEX = 1648,
  COWD_NUM_FILES = 1652,
  COWD_TOTAL_CYLINDERS = 1656,
  COWD_TOTAL_HEADS = 1660,
  COWD_TOTAL_SPT = 1664,
  COWD_TOTAL_SECTORS = 1668,
  COWD_PRODUCT_VERSION = 1680,
};

static u32 hdr32(const u8* h, u32 off) {
  return (u32)h[off] | (u32)h[off + 1] << 8 | (u32)h[off + 2] << 16 | (u32)h[off + 3] << 24;
}
static void set_hdr32(u8* h, u32 off, u32 v) {
  for (int i = 0; i < 4; i++) h[off + i] = (u8)(v >> (8 * i));
}

vmware3_disk_image_t::~vmware3_disk_image_t() { close(); }

int vmware3_disk_image_t::detect_format(int fd) {
  // A file shorter than the header reads as zeros past its end.
  u8 h[COWD_HEADER_SIZE] = {};
  if (read_image_at(fd, 0, h, sizeof(h)) < 0) return KV_IMAGE_CHECK_READ_FAILED;
  if (memcmp(h, "COWD", 4) != 0) return KV_IMAGE_CHECK_NO_SIGNATURE;
  if (hdr32(h, COWD_VERSION) != 3 || hdr32(h, COWD_PRODUCT_VERSION) != 2) return KV_IMAGE_CHECK_WRONG_VERSION;
  return KV_IMAGE_CHECK_OK;
}

static void report_check(int check) {
  if (check == KV_IMAGE_CHECK_NO_SIGNATURE)
    KV_IMG_ERROR("not a vmware3 COW disk");
  else if (check == KV_IMAGE_CHECK_READ_FAILED)
    KV_IMG_ERROR("vmware3 image read error");
  else if (check == KV_IMAGE_CHECK_WRONG_VERSION)
    KV_IMG_ERROR("unsupported vmware3 image version");
}

std::string vmware3_disk_image_t::make_cow_name(const char* path, unsigned i) {
  if (i == 0) return path;
  std::string base = path;
  char suffix[16];
  snprintf(suffix, sizeof(suffix), "-%02u", i + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return base + suffix;
  return base.substr(0, dot) + suffix + base.substr(dot);
}

int vmware3_disk_image_t::open_chain_file(COW_Image* image, const std::string& name, int flags,
                                          u64 first_offset) {
  const char* file = name.c_str();
  u64 file_size = 0;
  if (host_file_info(file, nullptr, nullptr)) image->fd = open_image_medium(file, flags);
  if (image->fd < 0 || !host_file_size(image->fd, &file_size)) {
    KV_IMG_PANIC("unable to open vmware3 COW Disk file '%s'", file);
    return -1;
  }
  int check = detect_format(image->fd);
  bool ok = check == KV_IMAGE_CHECK_OK;
  report_check(check);
  if (ok) ok = read_image_at(image->fd, 0, image->header, COWD_HEADER_SIZE) == COWD_HEADER_SIZE;
  // Every file of the chain shares the first file's grain size.
  if (ok) ok = hdr32(image->header, COWD_TLB_SECTORS) * 512 == tlb_size_;
  if (!ok) {
    KV_IMG_PANIC("unable to read header or invalid header in vmware3 COW Disk file '%s'", file);
    return -1;
  }
  u32 flb_count = hdr32(image->header, COWD_FLB_COUNT);
  u64 flb_offset = (u64)hdr32(image->header, COWD_FLB_OFFSET) * 512;
  // The table is read from the file, so it can be no larger than the file.
  if (flb_offset + 4ull * flb_count > file_size) {
    KV_IMG_PANIC("unable to read flb from vmware3 COW Disk file '%s'", file);
    return -1;
  }
  image->flb.assign(flb_count, 0);
  image->slb.assign(flb_count, {});
  if (read_image_at(image->fd, flb_offset, image->flb.data(), 4ull * flb_count) != (s64)(4ull * flb_count)) {
    KV_IMG_PANIC("unable to read flb from vmware3 COW Disk file '%s'", file);
    return -1;
  }
  // New tables and grains go at the next free sector: it must lie past the header and
  // the first-level table, or they would be overwritten, and within the file, or the
  // first write would grow the file by as much as the field says (up to 2 TiB).
  u64 next_free = (u64)hdr32(image->header, COWD_NEXT_FREE) * 512;
  u64 tables_end = flb_offset + 4ull * flb_count;
  if (tables_end < COWD_HEADER_SIZE) tables_end = COWD_HEADER_SIZE;
  if (next_free < tables_end || next_free > (file_size + 511) / 512 * 512) {
    KV_IMG_PANIC("unable to read header or invalid header in vmware3 COW Disk file '%s'", file);
    return -1;
  }
  image->tlb.assign(tlb_size_, 0);
  image->offset = -1;
  image->grain_sector = 0;
  image->min_offset = first_offset;
  image->max_offset = first_offset + (u64)hdr32(image->header, COWD_SECTORS) * 512;
  return 0;
}

int vmware3_disk_image_t::open(const char* path, int flags) {
  pathname_ = path ? path : "";
  close();
  u64 size;
  int fd = open_image_file(path, KV_OPEN_RDONLY, &size, &file_time);
  if (fd < 0) return -1;
  u8 first[COWD_HEADER_SIZE];
  int check = detect_format(fd);
  report_check(check);
  bool ok = check == KV_IMAGE_CHECK_OK && read_image_at(fd, 0, first, sizeof(first)) == COWD_HEADER_SIZE;
  host_file_close(fd);
  // The grain size must divide the 32 MiB that a first-level entry covers, so that
  // every grain has its own second-level slot.
  u32 tlb_sectors = ok ? hdr32(first, COWD_TLB_SECTORS) : 0;
  if (tlb_sectors == 0 || tlb_sectors > ((1u << FL_SHIFT) / 512) || (tlb_sectors & (tlb_sectors - 1)))
    ok = false;
  if (!ok) {
    KV_IMG_PANIC("unable to read vmware3 COW Disk header or invalid header from file '%s'", path);
    return -1;
  }
  tlb_size_ = tlb_sectors * 512;
  slb_count_ = (1u << FL_SHIFT) / tlb_size_;
  u32 files = hdr32(first, COWD_NUM_FILES);
  if (files == 0) files = 1;

  u64 first_offset = 0;
  for (u32 i = 0; i < files; i++) {
    auto image = std::make_unique<COW_Image>();
    int result = open_chain_file(image.get(), make_cow_name(path, i), flags, first_offset);
    first_offset = image->max_offset;
    images_.push_back(std::move(image));
    if (result < 0) {
      close();
      return -1;
    }
  }
  requested_offset_ = 0;
  current_index_ = 0;
  current_ = images_[0].get();
  const u8* h = images_[0]->header;
  if (hdr32(h, COWD_TOTAL_SECTORS) == 0) {
    hd_size = (u64)hdr32(h, COWD_SECTORS) * 512;
    cylinders = hdr32(h, COWD_CYLINDERS);
    heads = hdr32(h, COWD_HEADS);
    spt = hdr32(h, COWD_SPT);
  } else {
    hd_size = (u64)hdr32(h, COWD_TOTAL_SECTORS) * 512;
    cylinders = hdr32(h, COWD_TOTAL_CYLINDERS);
    heads = hdr32(h, COWD_TOTAL_HEADS);
    spt = hdr32(h, COWD_TOTAL_SPT);
  }
  return 1;
}

void vmware3_disk_image_t::close() {
  for (auto& image : images_) host_file_close(image->fd);
  images_.clear();
  current_ = nullptr;
}

s64 vmware3_disk_image_t::lseek(s64 offset, int whence) {
  if (!current_) return -1;
  if (whence == KV_SEEK_SET)
    requested_offset_ = (u64)offset;
  else if (whence == KV_SEEK_CUR)
    requested_offset_ += (u64)offset;
  else if (whence == KV_SEEK_END)
    requested_offset_ = (u64)offset + (u64)hdr32(current_->header, COWD_TOTAL_SECTORS) * 512;
  else {
    KV_IMG_DEBUG("unknown 'whence' value (%d) when trying to seek vmware3 COW image", whence);
    return -1;
  }
  return (s64)requested_offset_;
}

std::vector<u32>* vmware3_disk_image_t::slb_table(COW_Image* image, u32 i) {
  std::vector<u32>& table = image->slb[i];
  if (!table.empty()) return &table;
  table.assign(slb_count_, 0);
  if (image->flb[i] != 0) {
    size_t bytes = 4ull * slb_count_;
    if (read_image_at(image->fd, (u64)image->flb[i] * 512, table.data(), bytes) != (s64)bytes) {
      table.clear();
      return nullptr;
    }
  }
  return &table;
}

bool vmware3_disk_image_t::allocate_grain(COW_Image* image) {
  u64 rel = (u64)image->offset - image->min_offset;
  u32 i = (u32)(rel >> FL_SHIFT);
  u32 j = (u32)((rel & FL_OFFSET_MASK) / tlb_size_);
  std::vector<u32>* slb = slb_table(image, i);
  if (!slb) return false;
  u8* h = image->header;
  const u32 next_free = hdr32(h, COWD_NEXT_FREE);
  const u32 slb_sectors = (slb_count_ * 4 + 511) / 512;
  const bool new_table = image->flb[i] == 0;
  const u64 table_sector = new_table ? next_free : image->flb[i];
  const u64 grain_sector = (u64)next_free + (new_table ? slb_sectors : 0);
  const u64 end_sector = grain_sector + tlb_size_ / 512;
  if (end_sector > 0xFFFFFFFFu) {
    KV_IMG_DEBUG("vmware3 COW image is full: no sector number for a new grain");
    return false;
  }
  // The order keeps the file whole if the host fails (or the run ends) between the
  // steps: the new space is filled first, then the header claims it, and only then do
  // the tables name it. A failure before the header leaves space that nothing names
  // and the next allocation takes again; after it, space that is merely lost.
  (*slb)[j] = (u32)grain_sector;
  auto undo = [&](const char* what) {
    KV_IMG_DEBUG("%s", what);
    (*slb)[j] = 0;
    return false;
  };
  if (new_table &&
      write_image_at(image->fd, table_sector * 512, slb->data(), slb->size() * 4) != (s64)(slb->size() * 4))
    return undo("could not write slb to vmware3 COW image");
  if (write_image_at(image->fd, grain_sector * 512, image->tlb.data(), tlb_size_) != (s64)tlb_size_)
    return undo("could not write tlb to vmware3 COW image");
  set_hdr32(h, COWD_NEXT_FREE, (u32)end_sector);
  if (write_image_at(image->fd, 0, h, COWD_HEADER_SIZE) != COWD_HEADER_SIZE) {
    set_hdr32(h, COWD_NEXT_FREE, next_free);
    return undo("could not re-write header to vmware3 COW image");
  }
  u8 raw[4];
  bool named;
  if (new_table) {
    set_hdr32(raw, 0, (u32)table_sector);
    named = write_image_at(image->fd, (u64)hdr32(h, COWD_FLB_OFFSET) * 512 + 4ull * i, raw, 4) == 4;
    if (named) image->flb[i] = (u32)table_sector;
  } else {
    set_hdr32(raw, 0, (u32)grain_sector);
    named = write_image_at(image->fd, table_sector * 512 + 4ull * j, raw, 4) == 4;
  }
  if (!named) return undo("could not re-write flb or slb to vmware3 COW image");
  image->grain_sector = (u32)grain_sector;
  return true;
}

s64 vmware3_disk_image_t::select_grain() {
  if (!current_) return -1;
  u64 pos = requested_offset_;
  if (pos < current_->min_offset || pos >= current_->max_offset) {
    while (current_index_ > 0 && pos < images_[current_index_]->min_offset) current_index_--;
    while (current_index_ + 1 < images_.size() && pos >= images_[current_index_]->max_offset)
      current_index_++;
    current_ = images_[current_index_].get();
    // Beyond the last file of the chain there is no disk.
    if (pos < current_->min_offset || pos >= current_->max_offset) return -1;
  }
  COW_Image* image = current_;
  if (image->offset >= 0 && pos >= (u64)image->offset && pos < (u64)image->offset + tlb_size_)
    return (s64)(pos - (u64)image->offset);
  u64 rel = pos - image->min_offset;
  u32 i = (u32)(rel >> FL_SHIFT);
  u32 j = (u32)((rel & FL_OFFSET_MASK) / tlb_size_);
  if (i >= image->flb.size()) return -1;
  std::vector<u32>* slb = slb_table(image, i);
  if (!slb) {
    KV_IMG_DEBUG("could not seek vmware3 COW to sector slb[%d][%d]", i, j);
    return -1;
  }
  u32 s = (*slb)[j];
  image->offset = -1;
  image->grain_sector = s;
  if (s == 0) {
    memset(image->tlb.data(), 0, tlb_size_);
  } else if (read_image_at(image->fd, (u64)s * 512, image->tlb.data(), tlb_size_) != (s64)tlb_size_) {
    KV_IMG_DEBUG("could not read %d bytes from vmware3 COW image", tlb_size_);
    return -1;
  }
  image->offset = (s64)(image->min_offset + (rel / tlb_size_) * tlb_size_);
  return (s64)(pos - (u64)image->offset);
}

s64 vmware3_disk_image_t::read(void* buffer, size_t count) {
  if (!current_ || requested_offset_ > hd_size || count > hd_size - requested_offset_) return -1;
  u8* p = static_cast<u8*>(buffer);
  size_t done = 0;
  while (done < count) {
    s64 offset = select_grain();
    if (offset < 0) {
      KV_IMG_DEBUG("vmware3 COW read failed on %u bytes", (unsigned)count);
      return -1;
    }
    u64 room = tlb_size_ - (u64)offset;
    u64 in_file = current_->max_offset - requested_offset_;
    if (in_file < room) room = in_file;
    size_t amount = (size_t)((count - done) < room ? (count - done) : room);
    memcpy(p + done, current_->tlb.data() + offset, amount);
    requested_offset_ += amount;
    done += amount;
  }
  return (s64)count;
}

s64 vmware3_disk_image_t::write(const void* buffer, size_t count) {
  if (!current_ || requested_offset_ > hd_size || count > hd_size - requested_offset_) return -1;
  const u8* p = static_cast<const u8*>(buffer);
  size_t done = 0;
  while (done < count) {
    s64 offset = select_grain();
    if (offset < 0) return -1;
    COW_Image* image = current_;
    u64 room = tlb_size_ - (u64)offset;
    u64 in_file = image->max_offset - requested_offset_;
    if (in_file < room) room = in_file;
    size_t amount = (size_t)((count - done) < room ? (count - done) : room);
    memcpy(image->tlb.data() + offset, p + done, amount);
    bool written = image->grain_sector != 0
                       ? write_image_at(image->fd, (u64)image->grain_sector * 512 + (u64)offset, p + done,
                                        amount) == (s64)amount
                       : allocate_grain(image);
    if (!written) {
      // The buffer holds what the file does not: it is read again when next needed.
      image->offset = -1;
      KV_IMG_DEBUG("failed to sync when writing %u bytes", (unsigned)count);
      return -1;
    }
    requested_offset_ += amount;
    done += amount;
  }
  return (s64)count;
}

bool vmware3_disk_image_t::flush() {
  if (images_.empty()) return false;
  bool ok = true;
  for (auto& image : images_) ok = host_file_sync(image->fd) && ok;
  return ok;
}

bool vmware3_disk_image_t::save_backup(const char* path) {
  if (images_.empty()) return false;
  for (size_t i = 0; i < images_.size(); i++) {
    std::string name = std::string(path) + std::to_string(i);
    if (!copy_image_to_file(images_[i]->fd, name.c_str())) return false;
  }
  return true;
}

bool vmware3_disk_image_t::check_backup(const char* backup) {
  for (size_t i = 0; i < images_.size(); i++)
    if (!backup_file_usable(std::string(backup) + std::to_string(i), pathname_.c_str())) return false;
  // The chain opens only under its own names: the restore reads it whole from its copy.
  std::string first = std::string(backup) + "0";
  int fd = open_image_file(first.c_str(), KV_OPEN_RDONLY, nullptr, nullptr);
  bool known = fd >= 0 && detect_format(fd) == KV_IMAGE_CHECK_OK;
  host_file_close(fd);
  if (!known) refuse_backup(backup, pathname_.c_str(), "it holds no vmware3 header");
  return known;
}

void vmware3_disk_image_t::restore_backup(const char* backup) {
  // The backup files carry the chain index. Their copies take the chain's own names, so
  // the whole chain opens and reads from them before any file of the image is replaced.
  std::string path = pathname_;
  image_backup_stage_t stage(path);
  const std::string staged = stage.staged_name(path);
  bool ok = true;
  for (size_t i = 0; ok && i < images_.size(); i++)
    ok = stage.add(std::string(backup) + std::to_string(i), make_cow_name(path.c_str(), (unsigned)i),
                   make_cow_name(staged.c_str(), (unsigned)i));
  if (!ok) {
    stage.refuse(backup, path.c_str());
    return;
  }
  stage.finish<vmware3_disk_image_t>(
      this, backup, path, hd_size,
      [](const std::string& staged) {
        int fd = open_image_file(staged.c_str(), KV_OPEN_RDONLY, nullptr, nullptr);
        bool known = fd >= 0 && detect_format(fd) == KV_IMAGE_CHECK_OK;
        host_file_close(fd);
        return std::string(known ? "" : "Cannot detect vmware3 image header");
      },
      "Failed to restore vmware3 image '%s'");
}
