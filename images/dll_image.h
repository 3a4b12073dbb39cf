// An image whose every sector goes through an outside disk library loaded at run time.
#pragma once

#include "images/hdimage.h"

class dll_disk_image_t : public disk_image_t {
 public:
  dll_disk_image_t();
  ~dll_disk_image_t() override;
  KV_DISK_IMAGE_SLOTS;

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
