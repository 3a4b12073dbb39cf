// Flat and concatenated raw images.
#include "images/flat_image.h"

#include "images/image_backup.h"

#include <cstdio>
#include <cstring>
#include <string>

// ---------------------------------------------------------------------------------
// Flat image: sector 0 at offset 0 of one file.

flat_disk_image_t::~flat_disk_image_t() { close(); }

int flat_disk_image_t::detect_format(int fd, u64 size) {
  if (size == 0 || (size % 512) != 0) return KV_IMAGE_CHECK_BAD_SIZE;
  u8 sector[512];
  if (read_image_at(fd, 0, sector, sizeof(sector)) != (s64)sizeof(sector)) return KV_IMAGE_CHECK_READ_FAILED;
  return KV_IMAGE_CHECK_OK;
}

int flat_disk_image_t::open(const char* path, int flags) {
  pathname_ = path;
  u64 size;
  if (!host_file_info(path, &size, &file_time)) {
    fd_ = -1;
    return -1;
  }
  hd_size = size;
  fd_ = open_image_medium(path, flags);
  if (fd_ < 0) return -1;
  KV_IMG_INFO("hd_size: %" FMT_U64, hd_size);
  // A file that holds no whole sectors is no disk: refuse it rather than serve a
  // medium whose last sector is cut short.
  const char* problem = nullptr;
  if (hd_size == 0)
    problem = "size of disk image not detected / invalid";
  else if ((hd_size % 512) != 0)
    problem = "size of disk image must be multiple of 512 bytes";
  if (problem) {
    KV_IMG_PANIC("%s", problem);
    close();
    return -1;
  }
  return fd_;
}

void flat_disk_image_t::close() {
  if (fd_ >= 0) host_file_close(fd_);
  fd_ = -1;
}

s64 flat_disk_image_t::lseek(s64 offset, int whence) {
  if (fd_ < 0) return -1;
  return host_file_seek(fd_, offset, whence);
}

s64 flat_disk_image_t::read(void* buffer, size_t count) {
  if (fd_ < 0) return -1;
  return host_file_read(fd_, buffer, count);
}

s64 flat_disk_image_t::write(const void* buffer, size_t count) {
  if (fd_ < 0) return -1;
  return host_file_write(fd_, buffer, count);
}

bool flat_disk_image_t::flush() { return fd_ >= 0 && host_file_sync(fd_); }

bool flat_disk_image_t::save_backup(const char* path) { return fd_ >= 0 && copy_image_to_file(fd_, path); }

bool flat_disk_image_t::check_backup(const char* backup) {
  u64 size = 0;
  if (!backup_file_usable(backup, pathname_, &size)) return false;
  if (size == hd_size) return true;
  refuse_backup(backup, pathname_, kNotWhole);
  return false;
}

void flat_disk_image_t::restore_backup(const char* backup) {
  // A raw disk has no structure to check: the backup must be as large as the disk.
  image_backup_stage_t stage(pathname_);
  flat_disk_image_t probe;
  if (!stage.add(backup, pathname_) || !stage.check(&probe, stage.staged_name(pathname_), hd_size, false)) {
    stage.refuse(backup, pathname_);
    return;
  }
  stage.put_in_place(this, pathname_, "Failed to restore image '%s'");
}

// ---------------------------------------------------------------------------------
// Concatenated image: the parts are named by incrementing the path's last character.

concat_image_t::~concat_image_t() { close(); }

int concat_image_t::open(const char* path, int flags) {
  pathname_ = path;
  KV_IMG_DEBUG("concat_image_t.open");
  std::string name = path;
  if (name.empty()) return -1;
  // Parts are opened with the caller's access mode: an image opened read-only
  // never opens its parts for writing.
  int access = flags & KV_OPEN_ACCMODE;
  maxfd_ = 0;
  hd_size = 0;
  for (int i = 0; i < kMaxParts; i++) {
    // The first missing name ends the parts. A part that exists but cannot be opened
    // (or is in use) fails the whole image: without it every later part would move.
    if (!host_file_info(name.c_str(), nullptr, nullptr)) {
      if (i == 0) return -1;
      break;
    }
    int fd = open_image_medium(name.c_str(), access);
    if (fd < 0) {
      close();
      return -1;
    }
    fd_table_[i] = fd;
    maxfd_ = i + 1;
    KV_IMG_DEBUG("concat_image: open image %s, fd[%d] = %d", name.c_str(), i, fd);
    u64 size = 0;
    const char* problem = nullptr;
    if (!host_file_size(fd, &size))
      problem = "fstat() returns error!";
    else if (host_file_is_block_device(fd))
      problem = "block devices should REALLY NOT be used as concat images";
    else if ((size % 512) != 0)
      problem = "size of disk image must be multiple of 512 bytes";
    if (problem) {
      // The part lengths fix where every later part begins; a part that cannot be
      // measured in whole sectors makes the whole layout meaningless.
      KV_IMG_PANIC("%s", problem);
      close();
      return -1;
    }
    length_table_[i] = size;
    start_offset_table_[i] = hd_size;
    hd_size += size;
    increment_name(name.data(), 1);
  }
  index_ = 0;
  fd_ = fd_table_[0];
  seek_was_last_op_ = false;
  position_ = 0;
  return 0;
}

void concat_image_t::close() {
  KV_IMG_DEBUG("concat_image_t.close");
  for (int i = 0; i < kMaxParts; i++) {
    if (fd_table_[i] >= 0) host_file_close(fd_table_[i]);
    fd_table_[i] = -1;
  }
  maxfd_ = 0;
  fd_ = -1;
}

void concat_image_t::select_part(u64 offset) {
  // Looked up from the part table itself: a part of length 0 holds no offset at all
  // (a first-to-last range, last = first + length - 1, would wrap for it and keep the
  // empty part selected, and a transfer would then never advance).
  auto holds = [&](int i) {
    return offset >= start_offset_table_[i] && offset - start_offset_table_[i] < length_table_[i];
  };
  if (holds(index_)) return;
  for (int i = 0; i < maxfd_; i++) {
    if (!holds(i)) continue;
    index_ = i;
    fd_ = fd_table_[i];
    KV_IMG_DEBUG("concat_image_t.lseek to earlier image, index=%d", i);
    return;
  }
}

s64 concat_image_t::lseek(s64 offset, int whence) {
  if (maxfd_ == 0) return -1;
  if ((offset % 512) != 0) KV_IMG_PANIC("lseek HD with offset not multiple of 512");
  KV_IMG_DEBUG("concat_image_t.lseek(%d)", whence);
  s64 target;
  if (whence == KV_SEEK_SET)
    target = offset;
  else if (whence == KV_SEEK_CUR)
    target = (s64)position_ + offset;
  else if (whence == KV_SEEK_END)
    target = (s64)hd_size + offset;
  else
    return -1;
  if (target >= 0) select_part((u64)target);
  s64 relative = target - (s64)start_offset_table_[index_];
  if (target < 0 || relative < 0 || relative >= (s64)length_table_[index_]) {
    KV_IMG_PANIC("concat_image_t.lseek to byte %" FMT_S64 " failed", relative);
    return -1;
  }
  seek_was_last_op_ = true;
  position_ = (u64)target;
  return relative;
}

s64 concat_image_t::transfer(void* buffer, size_t count, bool writing) {
  if (maxfd_ == 0) return -1;
  // The part lengths fix the layout of the disk: a write never lengthens a part, so
  // one that does not fit is refused before anything is written.
  if (writing && (position_ > hd_size || count > hd_size - position_)) return -1;
  u8* p = static_cast<u8*>(buffer);
  size_t done = 0;
  while (done < count && position_ < hd_size) {
    select_part(position_);
    u64 part_offset = position_ - start_offset_table_[index_];
    u64 room = length_table_[index_] - part_offset;
    size_t amount = (size_t)((count - done) < room ? (count - done) : room);
    s64 n = writing ? write_image_at(fd_, part_offset, p + done, amount)
                    : read_image_at(fd_, part_offset, p + done, amount);
    if (n < 0) return -1;
    done += (size_t)n;
    position_ += (u64)n;
    if ((size_t)n < amount) break;
  }
  return (s64)done;
}

s64 concat_image_t::read(void* buffer, size_t count) {
  KV_IMG_DEBUG("concat_image_t.read %ld bytes", (long)count);
  if (!seek_was_last_op_) KV_IMG_PANIC("no seek before read");
  return transfer(buffer, count, false);
}

s64 concat_image_t::write(const void* buffer, size_t count) {
  KV_IMG_DEBUG("concat_image_t.write %ld bytes", (long)count);
  if (!seek_was_last_op_) KV_IMG_PANIC("no seek before write");
  return transfer(const_cast<void*>(buffer), count, true);
}

bool concat_image_t::flush() {
  if (maxfd_ == 0) return false;
  bool ok = true;
  for (int i = 0; i < maxfd_; i++) ok = host_file_sync(fd_table_[i]) && ok;
  return ok;
}

bool concat_image_t::save_backup(const char* path) {
  for (int i = 0; i < maxfd_; i++) {
    std::string name = std::string(path) + std::to_string(i);
    if (!copy_image_to_file(fd_table_[i], name.c_str())) return false;
  }
  return maxfd_ > 0;
}

bool concat_image_t::check_backup(const char* backup) {
  for (int i = 0; i < maxfd_; i++) {
    std::string part = std::string(backup) + std::to_string(i);
    u64 size = 0;
    if (!backup_file_usable(part, pathname_, &size)) return false;
    if (size != length_table_[i]) {
      refuse_backup(part.c_str(), pathname_, "its parts differ from the image's");
      return false;
    }
  }
  return true;
}

void concat_image_t::restore_backup(const char* backup) {
  // Every part of the backup must be as large as the part it replaces.
  image_backup_stage_t stage(pathname_);
  std::string name = pathname_;
  bool ok = true;
  for (int i = 0; ok && i < maxfd_; i++) {
    std::string source = std::string(backup) + std::to_string(i);
    u64 size = 0;
    ok = stage.add(source, name);
    if (ok && (!host_path_is_regular_file(source.c_str(), &size) || size != length_table_[i]))
      ok = stage.fail("its parts differ from the image's");
    increment_name(name.data(), 1);
  }
  concat_image_t probe;
  if (ok) ok = stage.check(&probe, stage.staged_name(pathname_), hd_size, false);
  if (!ok) {
    stage.refuse(backup, pathname_);
    return;
  }
  stage.put_in_place(this, pathname_, "Failed to restore concat image '%s'");
}
