// The disk-image base class, the image log module and the file routines that the
// image classes share.
#include "images/hdimage.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

const char* const hdimage_mode_names[KV_IMAGE_MODE_COUNT + 1] = {
    "flat",     "concat",  "external", "dll",   "sparse", "vmware3", "vmware4",
    "undoable", "growing", "volatile", "vvfat", "vpc",    nullptr};

logfunctions* hdimage_factory_log = nullptr;

logfunctions* hdimage_log() {
  if (hdimage_factory_log) return hdimage_factory_log;
  // Images used without the factory (tools, tests) still log under the same name.
  static logfunctions* standalone = [] {
    auto* mod = new logfunctions();
    mod->set_log_name_and_tag("hdimage", "IMG");
    return mod;
  }();
  return standalone;
}

disk_image_t::~disk_image_t() = default;

int disk_image_t::open(const char* path) { return open(path, KV_OPEN_RDWR); }

u32 disk_image_t::capabilities() { return cylinders == 0 ? (u32)KV_IMAGE_CAP_DERIVE_GEOMETRY : 0u; }

bool disk_image_t::save_backup(const char*) { return false; }

void disk_image_t::restore_backup(const char*) {}

u16 pack_fat_datetime(s64 time, bool want_time) {
  host_calendar_t c;
  if (!host_local_calendar(time, &c)) return 0;
  if (want_time) return (u16)((c.hour << 11) | (c.minute << 5) | (c.second / 2));
  return (u16)(((c.year - 1980) << 9) | (c.month << 5) | c.day);
}

u32 fat_timestamp_of(s64 time) {
  return ((u32)pack_fat_datetime(time, false) << 16) | pack_fat_datetime(time, true);
}

u32 disk_image_t::fat_timestamp() const { return fat_timestamp_of(file_time); }

static bool restore_path_unset(const char* restore_path) {
  return restore_path == nullptr || restore_path[0] == 0 || strcmp(restore_path, "none") == 0;
}

// Built whole: a path cut at a fixed length would name some other file, possibly in a
// folder above the restore folder.
static std::string backup_path_of(const char* restore_path, const char* param_path) {
  if (strncmp(param_path, "kelvo.", 6) == 0) param_path += 6;
  return std::string(restore_path) + "/" + param_path;
}

bool image_state_save(disk_image_t* image, const char* restore_path, const char* param_path) {
  if (restore_path_unset(restore_path)) return false;
  return image->save_backup(backup_path_of(restore_path, param_path).c_str());
}

void image_state_restore(disk_image_t* image, const char* restore_path, const char* param_path,
                         s64 saved_value) {
  if (saved_value == 0) return;
  // Without a restore folder the backup path would be relative to wherever the
  // process runs; never copy an unrelated file over the medium.
  if (restore_path_unset(restore_path)) {
    KV_IMG_ERROR("cannot restore image backup '%s': no restore path set", param_path);
    return;
  }
  image->restore_backup(backup_path_of(restore_path, param_path).c_str());
}

bool image_state_check(disk_image_t* image, const char* restore_path, const char* param_path,
                       s64 saved_value) {
  // Without a folder the restore itself reports it and changes nothing.
  if (saved_value == 0 || restore_path_unset(restore_path)) return true;
  return image->check_backup(backup_path_of(restore_path, param_path).c_str());
}

s64 read_image_at(int fd, u64 offset, void* buffer, size_t count) {
  return host_file_read_at(fd, offset, buffer, count);
}

s64 write_image_at(int fd, u64 offset, const void* buffer, size_t count) {
  return host_file_write_at(fd, offset, buffer, count);
}

int open_image_file(const char* path, int flags, u64* size_out, s64* mtime_out) {
  if (size_out && !host_file_info(path, size_out, mtime_out)) return -1;
  // Images are opened, never created, through this routine.
  return open_image_medium(path, flags);
}

bool lock_image_medium(int fd, const char* path, bool writable) {
  // A file system without such locks (some network file systems) is served unlocked,
  // as before locks existed: refusing would make its images unusable.
  if (host_file_lock(fd, writable) != HOST_LOCK_IN_USE) return true;
  KV_IMG_ERROR("image '%s' is in use: another process or drive has it open%s", path,
               writable ? "" : " for writing");
  return false;
}

int open_image_medium(const char* path, int flags) {
  int access = flags & KV_OPEN_ACCMODE;
  int fd = host_file_open(path, access);
  if (fd < 0) return -1;
  if (!lock_image_medium(fd, path, access != KV_OPEN_RDONLY)) {
    host_file_close(fd);
    return -1;
  }
  return fd;
}

bool copy_image_to_file(int fd, const char* destination) {
  std::string temp = std::string(destination) + ".XXXXXX";
  int out = host_file_create_temp(temp.data());
  if (out < 0) return false;
  unsigned mode;
  if (host_file_mode(destination, &mode)) host_file_set_mode(out, mode);

  constexpr size_t kChunk = 131072;
  std::unique_ptr<u8[]> buffer(new (std::nothrow) u8[kChunk]);
  bool ok = buffer != nullptr;
  for (u64 offset = 0; ok;) {
    s64 n = host_file_read_at(fd, offset, buffer.get(), kChunk);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (host_file_write_at(out, offset, buffer.get(), (size_t)n) != n) ok = false;
    offset += (u64)n;
    if ((size_t)n < kChunk) break;
  }
  host_file_close(out);
  if (ok) ok = host_file_rename(temp.c_str(), destination);
  if (!ok) host_file_remove(temp.c_str());
  return ok;
}

bool copy_file(const char* source, const char* destination) {
  int in = host_file_open(source, KV_OPEN_RDONLY);
  if (in < 0) return false;
  bool ok = copy_image_to_file(in, destination);
  host_file_close(in);
  return ok;
}

void increment_name(char* name, int delta) {
  char* str = name;
  char* p = str + strlen(str);
  if (!(p > str)) {
#if KV_MODULE_ASSERTIONS
    KV_IMG_PANIC("failed assertion \"%s\" at %s:%d\n", "p>str", kv_source_basename(__FILE__), __LINE__);
#endif
    return;
  }
  p[-1] = (char)(p[-1] + delta);
  KV_IMG_DEBUG("increment string returning '%s'", str);
}
