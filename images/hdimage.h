// Disk images: the interface every disk medium implements, the image modes, the
// factory that makes image objects, the format probe and the file routines the image
// classes share.
//
// An image is a byte-addressed store of whole 512-byte sectors reached like a file
// (open, lseek, read, write, close). Operations answer negative values on failure and
// byte counts on success, the way the C library's file calls do.
#pragma once

#include <cstddef>

#include "framework/logio.h"
#include "framework/types.h"
#include "host/host_file.h"

class kv_cdrom_c;

// Capability bits answered by `capabilities`.
enum : u32 {
  KV_IMAGE_CAP_OWN_GEOMETRY = 2,     // the image set cylinders, heads and spt in open
  KV_IMAGE_CAP_DERIVE_GEOMETRY = 4,  // cylinders is 0: derive it from hd_size
};

// Results of the format checks (`detect_format`).
enum {
  KV_IMAGE_CHECK_OK = 0,
  KV_IMAGE_CHECK_BAD_SIZE = -1,
  KV_IMAGE_CHECK_READ_FAILED = -2,
  KV_IMAGE_CHECK_NO_SIGNATURE = -3,
  KV_IMAGE_CHECK_WRONG_TYPE = -4,
  KV_IMAGE_CHECK_WRONG_VERSION = -5,
};

typedef u8 disk_image_mode_t;
enum : disk_image_mode_t {
  KV_IMAGE_MODE_FLAT = 0,
  KV_IMAGE_MODE_CONCAT = 1,
  KV_IMAGE_MODE_EXTERNAL = 2,
  KV_IMAGE_MODE_DLL = 3,
  KV_IMAGE_MODE_SPARSE = 4,
  KV_IMAGE_MODE_VMWARE3 = 5,
  KV_IMAGE_MODE_VMWARE4 = 6,
  KV_IMAGE_MODE_UNDOABLE = 7,
  KV_IMAGE_MODE_GROWING = 8,
  KV_IMAGE_MODE_VOLATILE = 9,
  KV_IMAGE_MODE_VVFAT = 10,
  KV_IMAGE_MODE_VPC = 11,
  KV_IMAGE_MODE_COUNT = 12
};

// The mode names by number, ending with a null entry.
extern const char* const hdimage_mode_names[KV_IMAGE_MODE_COUNT + 1];

// The one log module of all image classes: "hdimage", tag "IMG". It is the factory's
// while the factory exists (the factory sets `hdimage_factory_log`).
logfunctions* hdimage_log();
extern logfunctions* hdimage_factory_log;

#define KV_IMG_DEBUG(...) KV_LOG_DEBUG(hdimage_log(), __VA_ARGS__)
#define KV_IMG_INFO(...) KV_LOG_INFO(hdimage_log(), __VA_ARGS__)
#define KV_IMG_ERROR(...) KV_LOG_ERROR(hdimage_log(), __VA_ARGS__)
#define KV_IMG_PANIC(...) hdimage_log()->log_panic(__VA_ARGS__)

class kv_list_c;

// The slots every image class implements, and the pair of backup slots.
#define KV_DISK_IMAGE_SLOTS                             \
  using disk_image_t::open;                             \
  int open(const char* path, int flags) override;       \
  void close() override;                                \
  s64 lseek(s64 offset, int whence) override;           \
  s64 read(void* buffer, size_t count) override;        \
  s64 write(const void* buffer, size_t count) override; \
  bool flush() override
#define KV_DISK_IMAGE_BACKUP_SLOTS                    \
  bool keeps_backup() const override { return true; } \
  bool check_backup(const char* path) override;       \
  bool save_backup(const char* path) override;        \
  void restore_backup(const char* backup) override

class disk_image_t {
 public:
  disk_image_t() = default;
  virtual ~disk_image_t();
  disk_image_t(const disk_image_t&) = delete;
  disk_image_t& operator=(const disk_image_t&) = delete;

  // open(path) is open(path, read-write).
  int open(const char* path);
  virtual int open(const char* path, int flags) = 0;
  virtual void close() = 0;
  virtual s64 lseek(s64 offset, int whence) = 0;
  virtual s64 read(void* buffer, size_t count) = 0;
  virtual s64 write(const void* buffer, size_t count) = 0;
  // Makes every write so far durable: nothing the guest wrote is held only in memory,
  // and the host has handed the files' data to its storage, so that neither the end of
  // this process nor of the host loses it. What a drive's FLUSH CACHE asks; false when
  // the host could not do it (or the image is not open).
  virtual bool flush() = 0;
  virtual u32 capabilities();

  // Adds the boolean "image" under `list`, whose state hooks back the medium up into
  // the saved-state folder and restore it from there.
  void register_image_state(kv_list_c* list);
  // Whether the format writes a backup at all: when it does, a backup that could not
  // be written leaves the state folder incomplete.
  virtual bool keeps_backup() const { return false; }
  // Whether the backup at `path` could replace the medium, looked at where it lies and
  // changing nothing (a restore checks it before it stores any of the state); a refusal
  // is logged. Formats without a backup answer true.
  virtual bool check_backup(const char*) { return true; }
  virtual bool save_backup(const char* path);
  virtual void restore_backup(const char* path);

  // FAT date (upper 16 bits) and time (lower 16 bits) of `file_time`.
  u32 fat_timestamp() const;

  // Module assertions of the image classes report through the image module.
  logfunctions* kv_assert_module() const { return hdimage_log(); }

  u32 cylinders = 0;
  u32 heads = 0;
  u32 spt = 0;
  u64 hd_size = 0;
  s64 file_time = 0;  // last-write time of the image file, seconds since 1970
};

// The saved-state backup hooks, apart from the parameter tree: `restore_path` is the
// value of "general.restore_path", `param_path` the parameter's dotted path.
bool image_state_save(disk_image_t* image, const char* restore_path, const char* param_path);
void image_state_restore(disk_image_t* image, const char* restore_path, const char* param_path,
                         s64 saved_value);
// Whether the restore of `saved_value` could take place: the backup, looked at before any
// of the state is stored.
bool image_state_check(disk_image_t* image, const char* restore_path, const char* param_path,
                       s64 saved_value);

// A host file time packed as a FAT date (want_time false) or FAT time (true), and as
// both (date << 16 | time).
u16 pack_fat_datetime(s64 time, bool want_time);
u32 fat_timestamp_of(s64 time);

// Shared file routines. Descriptors are host file descriptors.
s64 read_image_at(int fd, u64 offset, void* buffer, size_t count);
s64 write_image_at(int fd, u64 offset, const void* buffer, size_t count);
// Measures the file (size and last-write time, when asked for) and opens it with the
// access mode of `flags`, locked as `open_image_medium` locks. -1 when it cannot be
// measured, opened or locked.
int open_image_file(const char* path, int flags, u64* size_out, s64* mtime_out);
// Opens a medium file with the access mode of `flags` and locks it: exclusively when
// it is opened for writing, shared when read-only. Two writers of one file (two
// processes, or two drives of one machine) would each overwrite what the other wrote;
// readers may share it with each other but not with a writer. A file in use is refused
// with an error naming it. -1 on any failure.
int open_image_medium(const char* path, int flags);
// Locks an open descriptor of `path` the same way; false, with the error, when in use.
bool lock_image_medium(int fd, const char* path, bool writable);
// Copies the whole file behind `fd` to `destination`. The copy is made in a new file
// beside the destination and renamed over it only when complete, so a failure never
// leaves a half-written destination.
bool copy_image_to_file(int fd, const char* destination);
// Copies the host file `source` over `destination` the same way.
bool copy_file(const char* source, const char* destination);
// Adds `delta` to the last character of `name`, in place.
void increment_name(char* name, int delta);

// Detected image mode of an existing file, or -1.
int probe_image_format(const char* path);

// Makes a new, closed image object of a mode, or null (with a PANIC) for a mode that
// is refused. Only vvfat uses disk_size; only undoable, volatile and vvfat the journal.
disk_image_t* make_disk_image(u8 mode, u64 disk_size, const char* journal);

// A new, closed virtual FAT image of a host folder (images/vvfat.cc).
disk_image_t* make_vvfat_image(u64 disk_size, const char* journal);

// A new CD-ROM medium object for a host drive or CD image path (images/cdrom_media.cc).
kv_cdrom_c* make_host_cdrom(const char* device_path);
