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

// Both data-file openers: `devices_too` takes a device under "/dev/" as well.
static FILE* open_output(const char* path, bool devices_too, const char* fopen_mode) {
  if (!path || !*path) {
    errno = ENOENT;
    return nullptr;
  }
  // Not truncated before it is known to be the kind of file asked for; non-blocking so
  // that a FIFO without a reader cannot stall the emulation.
  int flags = (fopen_mode[1] == '+' ? O_RDWR : O_WRONLY) | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  int fd = ::open(path, flags, 0644);
  if (fd < 0) return nullptr;
  struct stat st;
  bool device_named = devices_too && strncmp(path, "/dev/", 5) == 0;
  if (fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !device_named)) {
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

FILE* host_open_data_file(const char* path) { return open_output(path, true, "wb"); }

FILE* host_open_regular_output(const char* path) { return open_output(path, false, "w+b"); }
