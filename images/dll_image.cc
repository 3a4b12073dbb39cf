// Images served by a disk library loaded at run time.
#include "images/dll_image.h"

#include <string>

#include "images/vdisk_api.h"

#ifndef KV_VDISK_LIBRARY_PATH
#define KV_VDISK_LIBRARY_PATH "/usr/lib/kelvo/libvdisk.so"
#endif

namespace {
// One library for all objects of the class, loaded by the first object made.
struct vdisk_library_t {
  std::string path = KV_VDISK_LIBRARY_PATH;
  void* handle = nullptr;
  vdisk_open_t open = nullptr;
  vdisk_get_size_t get_size = nullptr;
  vdisk_read_t read = nullptr;
  vdisk_write_t write = nullptr;
  vdisk_close_t close = nullptr;

  void load() {
    if (handle) return;
    handle = host_library_open(path.c_str());
    if (!handle) return;
    open = reinterpret_cast<vdisk_open_t>(host_library_symbol(handle, "vdisk_open"));
    get_size = reinterpret_cast<vdisk_get_size_t>(host_library_symbol(handle, "vdisk_get_size"));
    read = reinterpret_cast<vdisk_read_t>(host_library_symbol(handle, "vdisk_read"));
    write = reinterpret_cast<vdisk_write_t>(host_library_symbol(handle, "vdisk_write"));
    close = reinterpret_cast<vdisk_close_t>(host_library_symbol(handle, "vdisk_close"));
    if (!open || !get_size || !read || !write || !close) {
      // Released again so that the next object tries anew.
      host_library_close(handle);
      handle = nullptr;
    }
  }
};

vdisk_library_t& vdisk() {
  static vdisk_library_t library;
  return library;
}
}  // namespace

bool dll_disk_image_t::set_library_path(const char* absolute_path) {
  if (absolute_path == nullptr || absolute_path[0] != '/') return false;
  vdisk().path = absolute_path;
  return true;
}

const char* dll_disk_image_t::library_path() { return vdisk().path.c_str(); }

bool dll_disk_image_t::library_loaded() { return vdisk().handle != nullptr; }

dll_disk_image_t::dll_disk_image_t() { vdisk().load(); }

dll_disk_image_t::~dll_disk_image_t() { close(); }

int dll_disk_image_t::open(const char* path, int flags) {
  vdisk_library_t& lib = vdisk();
  if (!lib.handle) {
    vunit_ = -2;
    return -2;
  }
  vunit_ = lib.open(path, flags);
  if (vunit_ >= 0) {
    hd_size = lib.get_size(vunit_) * 512;
    vblk_ = 0;
  }
  return vunit_;
}

// The library's five entry points have none for flushing: each of its writes is taken
// as done when it answers, so an open unit has nothing more to hand on.
bool dll_disk_image_t::flush() { return vunit_ >= 0 && vdisk().handle != nullptr; }

void dll_disk_image_t::close() {
  if (vunit_ >= 0 && vdisk().handle) vdisk().close(vunit_);
  vunit_ = -2;
}

s64 dll_disk_image_t::lseek(s64 offset, int whence) {
  s64 sectors = offset >> 9;
  if (whence == KV_SEEK_SET) {
    vblk_ = (u64)sectors;
  } else if (whence == KV_SEEK_CUR) {
    vblk_ += (u64)sectors;
  } else {
    KV_IMG_ERROR("lseek: mode not supported yet");
    return -1;
  }
  return vblk_ < hd_size / 512 ? 0 : -1;
}

s64 dll_disk_image_t::read(void* buffer, size_t count) {
  vdisk_library_t& lib = vdisk();
  if (!lib.handle || vunit_ < 0) return -1;
  u8* p = static_cast<u8*>(buffer);
  for (size_t k = 0; k < count / 512; k++) {
    if (!lib.read(vunit_, vblk_, p + 512 * k)) return -1;
    vblk_++;
  }
  return (s64)count;
}

s64 dll_disk_image_t::write(const void* buffer, size_t count) {
  vdisk_library_t& lib = vdisk();
  if (!lib.handle || vunit_ < 0) return -1;
  const u8* p = static_cast<const u8*>(buffer);
  for (size_t k = 0; k < count / 512; k++) {
    if (!lib.write(vunit_, vblk_, p + 512 * k)) return -1;
    vblk_++;
  }
  return (s64)count;
}
