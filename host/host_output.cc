#include "host/host_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool same_file(const struct stat& a, int fd) {
  struct stat b;
  return fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

enum output_kind_t { DATA_FILE, REGULAR_ONLY, LOG_FILE };

bool kind_taken(output_kind_t kind, const char* path, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return true;
  switch (kind) {
    case DATA_FILE: return strncmp(path, "/dev/", 5) == 0;
    case LOG_FILE: return S_ISCHR(st.st_mode);
    default: return false;
  }
}

// The output openers: a data file takes a device under "/dev/" as well, a log any
// character device; neither a data file nor a printer's output follows a symbolic link.
FILE* open_output(const char* path, output_kind_t kind, const char* fopen_mode) {
  if (!path || !*path) {
    errno = ENOENT;
    return nullptr;
  }
  // Not truncated before it is known to be the kind of file asked for; non-blocking so
  // that a FIFO without a reader cannot stall the emulation.
  int flags = (fopen_mode[1] == '+' ? O_RDWR : O_WRONLY) | O_CREAT | O_CLOEXEC | O_NONBLOCK;
  if (kind != LOG_FILE) flags |= O_NOFOLLOW;
  int fd = ::open(path, flags, 0644);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !kind_taken(kind, path, st)) {
    ::close(fd);
    errno = EINVAL;
    return nullptr;
  }
  if (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return nullptr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* fp = fdopen(fd, fopen_mode);
  if (!fp) ::close(fd);
  return fp;
}

}  // namespace

FILE* host_open_transcript(const char* path) {
  struct stat target;
  if (stat(path, &target) == 0) {
    if (same_file(target, STDOUT_FILENO)) return stdout;
    if (same_file(target, STDERR_FILENO)) return stderr;
  }
  return fopen(path, "wb");
}

void host_close_transcript(FILE* file) {
  if (!file) return;
  if (file == stdout || file == stderr)
    fflush(file);
  else
    fclose(file);
}

FILE* host_open_data_file(const char* path) { return open_output(path, DATA_FILE, "wb"); }

FILE* host_open_regular_output(const char* path) { return open_output(path, REGULAR_ONLY, "w+b"); }

FILE* host_open_log_file(const char* path) {
  struct stat target;
  if (path && stat(path, &target) == 0) {
    if (same_file(target, STDOUT_FILENO)) return stdout;
    if (same_file(target, STDERR_FILENO)) return stderr;
    // A FIFO is refused before it is opened: opening it could wait for its reader.
    if (!S_ISREG(target.st_mode) && !S_ISCHR(target.st_mode)) {
      errno = EINVAL;
      return nullptr;
    }
  }
  return open_output(path, LOG_FILE, "w");
}
