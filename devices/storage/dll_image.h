// An image whose every sector goes through an outside disk library loaded at run time.
#pragma once

#include "devices/storage/hdimage.h"

class dll_disk_image_t : public disk_image_t {
 public:
  dll_disk_image_t();
  ~dll_disk_image_t() override;
  using disk_image_t::open;
  int open(const char* path, int flags) override;
  void close() override;
  s64 lseek(s64 offset, int whence) override;
  s64 read(void* buffer, size_t count) override;
  s64 write(const void* buffer, size_t count) override;

  // The library is loaded from an absolute path only: the build's default, or one
  // configured here before the first image of this mode is made. A relative path is
  // refused (false), so the library is never looked up in the current folder.
  static bool set_library_path(const char* absolute_path);
  static const char* library_path();
  static bool library_loaded();

 private:
  int vunit_ = -2;
  u64 vblk_ = 0;  // current sector
};
