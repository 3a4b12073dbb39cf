// Host files and run-time-loaded libraries over POSIX.
#include "host/host_file.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <string>

// The KV_ flags and seek origins go to the system calls untranslated, so a value that differs from
// the platform's must stop the build.
static_assert(KV_OPEN_RDONLY == O_RDONLY && KV_OPEN_WRONLY == O_WRONLY && KV_OPEN_RDWR == O_RDWR);
static_assert(KV_OPEN_ACCMODE == O_ACCMODE);
static_assert(KV_OPEN_CREAT == O_CREAT && KV_OPEN_EXCL == O_EXCL && KV_OPEN_TRUNC == O_TRUNC);
static_assert(KV_SEEK_SET == SEEK_SET && KV_SEEK_CUR == SEEK_CUR && KV_SEEK_END == SEEK_END);
// With 64 bits, an offset up to LLONG_MAX survives the cast to off_t unchanged.
static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");

int host_file_open(const char* path, int flags, unsigned mode) {
  if (path == nullptr) return -1;
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor from leaking into programs the process starts.
    fd = ::open(path, flags | O_CLOEXEC, (mode_t)mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void host_file_close(int fd) {
  if (fd >= 0) ::close(fd);
}

// Repeats a transfer until count bytes moved, end of file or an error. `step` moves
// at most n bytes at `done` and answers what read(2)/write(2) would.
template <typename Step>
static s64 transfer_all(size_t count, bool keep_partial, Step step) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = step(done, count - done);
    if (n < 0) {
      // A signal came before anything moved in this step, so the same step is repeated with `done`
      // unchanged.
      if (errno == EINTR) continue;
      // If 1000 of 4096 bytes moved before the error, the answer is 1000 with `keep_partial` and
      // -1 without it.
      return (keep_partial && done) ? (s64)done : -1;
    }
    // Zero means end of file for a read, so the answer may be less than `count`; going on would
    // loop forever.
    if (n == 0) break;
    done += (size_t)n;
  }
  return (s64)done;
}

// Leaves the descriptor's position alone. An error answers -1 even after a partial transfer, since
// the caller can repeat the call at the same offset.
s64 host_file_read_at(int fd, u64 offset, void* buffer, size_t count) {
  // A larger offset would turn negative as an off_t.
  if (offset > (u64)LLONG_MAX) return -1;
  u8* p = static_cast<u8*>(buffer);
  return transfer_all(
      count, false, [&](size_t done, size_t n) { return ::pread(fd, p + done, n, (off_t)(offset + done)); });
}

s64 host_file_write_at(int fd, u64 offset, const void* buffer, size_t count) {
  if (offset > (u64)LLONG_MAX) return -1;
  const u8* p = static_cast<const u8*>(buffer);
  return transfer_all(
      count, false, [&](size_t done, size_t n) { return ::pwrite(fd, p + done, n, (off_t)(offset + done)); });
}

s64 host_file_seek(int fd, s64 offset, int whence) { return (s64)::lseek(fd, (off_t)offset, whence); }

// The descriptor's position has moved by what was transferred, so a partial count is
// answered rather than lost.
s64 host_file_read(int fd, void* buffer, size_t count) {
  u8* p = static_cast<u8*>(buffer);
  return transfer_all(count, true, [&](size_t done, size_t n) { return ::read(fd, p + done, n); });
}

s64 host_file_write(int fd, const void* buffer, size_t count) {
  const u8* p = static_cast<const u8*>(buffer);
  return transfer_all(count, true, [&](size_t done, size_t n) { return ::write(fd, p + done, n); });
}

bool host_file_sync(int fd) {
  int result;
  do {
    result = ::fdatasync(fd);
  } while (result != 0 && errno == EINTR);
  // A descriptor that cannot be synchronised (a pipe, a character device) holds
  // nothing that a sync would keep.
  return result == 0 || errno == EINVAL || errno == EROFS;
}

host_lock_result_t host_file_lock(int fd, bool exclusive) {
  struct flock lock;
  // Open-file-description locks require l_pid to be 0, which the clearing takes care of.
  memset(&lock, 0, sizeof(lock));
  lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however far the file grows
  // Open-file-description locks: a second descriptor of this process conflicts too,
  // where a process-wide POSIX lock would silently be shared.
  int result;
  do {
    // F_OFD_SETLK does not wait: a conflicting lock fails at once and is answered as
    // HOST_LOCK_IN_USE. Shared locks can coexist; an exclusive one conflicts with any other.
    result = ::fcntl(fd, F_OFD_SETLK, &lock);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return HOST_LOCK_TAKEN;
  if (errno == EAGAIN || errno == EACCES) return HOST_LOCK_IN_USE;
  return HOST_LOCK_UNSUPPORTED;
}

bool host_file_size(int fd, u64* size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISBLK(st.st_mode)) {
    // fstat gives no size for a block device, so its end is sought instead. This leaves the
    // position at the end; a caller that goes on with host_file_read or host_file_write must seek
    // first.
    off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return false;
    *size = (u64)end;
    return true;
  }
  if (st.st_size < 0) return false;
  *size = (u64)st.st_size;
  return true;
}

bool host_file_is_block_device(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
}

bool host_file_truncate(int fd, u64 size) {
  if (size > (u64)LLONG_MAX) return false;
  return ::ftruncate(fd, (off_t)size) == 0;
}

// Only regular files and block devices hold a medium; opening a FIFO could block.
static bool holds_file_bytes(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode); }

// A folder, FIFO or character device answers true. A path that cannot be examined answers false,
// so false does not mean that a file is there.
bool host_path_is_no_file(const char* path) {
  struct stat st;
  return path != nullptr && ::stat(path, &st) == 0 && !holds_file_bytes(st);
}

bool host_file_info(const char* path, u64* size, s64* mtime) {
  struct stat kind;
  // The kind is checked before the open because opening a FIFO for reading waits for a writer.
  if (path == nullptr || ::stat(path, &kind) != 0 || !holds_file_bytes(kind)) return false;
  int fd = host_file_open(path, O_RDONLY);
  if (fd < 0) return false;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  u64 bytes = 0;
  if (ok) ok = host_file_size(fd, &bytes);
  ::close(fd);
  if (!ok) return false;
  // Either output may be null, and neither is written unless the whole call succeeds.
  if (size) *size = bytes;
  if (mtime) *mtime = (s64)st.st_mtime;
  return true;
}

bool host_file_exists(const char* path) {
  struct stat st;
  // stat follows links, so a link to a missing target counts as absent, and a folder counts as
  // existing.
  return path != nullptr && ::stat(path, &st) == 0;
}

bool host_file_folder_exists(const char* path) {
  if (path == nullptr) return false;
  std::string folder(path);
  size_t slash = folder.rfind('/');
  // "a/b.img" gives "a" and "b.img" gives "."; for "/b.img" the slash is at 0, and keeping one
  // character gives "/" rather than an empty name.
  folder = slash == std::string::npos ? "." : folder.substr(0, slash ? slash : 1);
  struct stat st;
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// `pattern` must be writable: its last six characters are replaced by those of the name created.
int host_file_create_temp(char* pattern) {
  size_t len = pattern ? strlen(pattern) : 0;
  if (len < 6 || strcmp(pattern + len - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return -1;
  }
  // mkstemp creates with O_EXCL and mode 0600.
  return ::mkostemp(pattern, O_CLOEXEC);
}

bool host_file_mode(const char* path, unsigned* mode) {
  struct stat st;
  if (::stat(path, &st) != 0) return false;
  *mode = (unsigned)(st.st_mode & 07777);
  return true;
}

bool host_file_set_mode(int fd, unsigned mode) { return ::fchmod(fd, (mode_t)mode) == 0; }

// An existing file at `to` is replaced in one step; a move to another file system fails.
bool host_file_rename(const char* from, const char* to) { return ::rename(from, to) == 0; }

bool host_file_remove(const char* path) { return ::unlink(path) == 0; }

bool host_path_is_regular_file(const char* path, u64* size) {
  struct stat st;
  // lstat refuses a symbolic link even when its target is a regular file, unlike host_path_probe,
  // which follows it.
  if (path == nullptr || ::lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = (u64)st.st_size;
  return true;
}

bool host_path_is_open_file(const char* path, int fd) {
  struct stat named, open_file;
  if (!path || !*path || ::stat(path, &named) != 0 || ::fstat(fd, &open_file) != 0) return false;
  // An inode number is unique only within its device, so both must match. Hard links and other
  // spellings of the path match too.
  return named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
}

host_path_kind_t host_path_probe(const char* path, u64* size) {
  struct stat st;
  if (path == nullptr || ::stat(path, &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? HOST_PATH_MISSING : HOST_PATH_UNREADABLE;
  // Listing a folder takes read permission, and reaching its entries takes search permission.
  if (S_ISDIR(st.st_mode)) return ::access(path, R_OK | X_OK) == 0 ? HOST_PATH_FOLDER : HOST_PATH_UNREADABLE;
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return HOST_PATH_OTHER;
  // Opening the file proves that it can be read. O_NONBLOCK keeps the call from waiting should a
  // FIFO have taken the path since the stat.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return HOST_PATH_UNREADABLE;
  u64 bytes = 0;
  bool measured = host_file_size(fd, &bytes);
  ::close(fd);
  if (!measured) return HOST_PATH_UNREADABLE;
  if (size) *size = bytes;
  return HOST_PATH_FILE;
}

bool host_folder_create_temp(char* pattern) {
  size_t len = pattern ? strlen(pattern) : 0;
  if (len < 6 || strcmp(pattern + len - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return false;
  }
  // mkdtemp writes the chosen name into `pattern` and makes the folder with mode 0700.
  return ::mkdtemp(pattern) != nullptr;
}

bool host_folder_remove(const char* path) { return path != nullptr && ::rmdir(path) == 0; }

// Call it right after the failure, before another call changes errno.
const char* host_last_error_text() { return strerror(errno); }

bool host_local_calendar(s64 time, host_calendar_t* out) {
  time_t t = (time_t)time;
  struct tm tm;
  if (::localtime_r(&t, &tm) == nullptr) return false;
  // Undoes struct tm's offsets: year 124 and month 2 become 2024 and 3.
  out->year = tm.tm_year + 1900;
  out->month = tm.tm_mon + 1;
  out->day = tm.tm_mday;
  out->hour = tm.tm_hour;
  out->minute = tm.tm_min;
  out->second = tm.tm_sec;
  return true;
}

void* host_library_open(const char* absolute_path) {
  // For a name without a slash dlopen would search the system's library folders, so only absolute
  // paths are taken.
  if (absolute_path == nullptr || absolute_path[0] != '/') return nullptr;
  // RTLD_NOW makes an unresolved function fail here rather than at its first call; RTLD_LOCAL
  // keeps the library's symbols from resolving those of libraries loaded later.
  return ::dlopen(absolute_path, RTLD_NOW | RTLD_LOCAL);
}

void* host_library_symbol(void* library, const char* name) {
  // With glibc a null handle means the default search scope, so dlsym could find a symbol of some
  // other library.
  if (library == nullptr) return nullptr;
  return ::dlsym(library, name);
}

void host_library_close(void* library) {
  if (library) ::dlclose(library);
}
