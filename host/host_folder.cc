/*
 * Opens files by name below a folder descriptor, first with a single openat2 call and, where that
 * call is refused as a whole, by walking the name one component at a time. Both ways lead to the
 * same regular-file check before the descriptor is handed out. Errno carries the reason of a
 * failed open between the steps, so cleanup must not disturb it. The log opener stands apart and
 * takes an ordinary host path.
 */
#include "host/host_folder.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

int host_folder_open(const char* path) {
  if (!path || !*path) return -1;
  return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void host_folder_close(int folder) {
  if (folder >= 0) close(folder);
}

namespace {

// The same resolution without openat2 (older kernels): one component at a time, each
// opened with O_NOFOLLOW, ".." refused.
int open_beneath_by_parts(int folder, const char* name, int flags, mode_t mode) {
  char part[256];
  // The walk closes each folder as it leaves it, so it starts from a duplicate and the caller's
  // descriptor stays open.
  int dir = dup(folder);
  if (dir < 0) return -1;
  const char* p = name;
  for (;;) {
    while (*p == '/') p++;
    const char* end = strchr(p, '/');
    size_t n = end ? size_t(end - p) : strlen(p);
    // The name "a/" opens a as a folder, then finds an empty part and ends in EACCES.
    if (n == 0 || n >= sizeof(part)) break;
    memcpy(part, p, n);
    part[n] = 0;
    if (!strcmp(part, "..")) break;
    if (!end) {
      int fd = openat(dir, part, flags | O_NOFOLLOW | O_CLOEXEC, mode);
      // close may change errno, and the caller reads EEXIST from it.
      int saved = errno;
      close(dir);
      errno = saved;
      return fd;
    }
    int next = openat(dir, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    if (next < 0) return -1;
    dir = next;
    p = end + 1;
  }
  close(dir);
  errno = EACCES;
  return -1;
}

}  // namespace

int host_folder_open_file(int folder, const char* name, host_folder_mode_t mode, bool* exists) {
  if (exists) *exists = false;
  if (folder < 0 || !name || !*name || name[0] == '/') return -1;
  int flags = mode == HOST_FOLDER_READ    ? O_RDONLY
              : mode == HOST_FOLDER_WRITE ? O_WRONLY
                                          : O_WRONLY | O_CREAT | O_EXCL;
  struct open_how how;
  memset(&how, 0, sizeof(how));
  how.flags = u64(flags | O_CLOEXEC | O_NOFOLLOW);
  // openat2 rejects a nonzero mode when no file is to be created.
  how.mode = mode == HOST_FOLDER_CREATE ? 0644 : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = int(syscall(SYS_openat2, folder, name, &how, sizeof(how)));
  if (fd < 0 && (errno == ENOSYS || errno == EPERM))
    fd = open_beneath_by_parts(folder, name, flags, mode == HOST_FOLDER_CREATE ? 0644 : 0);
  if (fd < 0 && exists) *exists = errno == EEXIST;
  // Only regular files are served: a fifo or device below the folder could block or
  // reach hardware.
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      errno = EACCES;
      return -1;
    }
  }
  return fd;
}

FILE* host_open_private_log(const char* path) {
  if (!path || !*path) return nullptr;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "wb");
  // fdopen takes over the descriptor only when it succeeds.
  if (!f) close(fd);
  return f;
}
