// Host floppy drives through the Linux floppy driver.
#include "host/host_floppy.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fd.h>
#endif

bool host_floppy_is_drive_path(const char* path) {
  struct stat st;
  // stat follows symbolic links, so a link to a block device counts as a drive too.
  return path && stat(path, &st) == 0 && S_ISBLK(st.st_mode);
}

int host_floppy_open(const char* path, bool read_only) {
  return ::open(path, (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
}

bool host_floppy_geometry(int fd, host_floppy_geometry_t* out) {
#if defined(__linux__)
  struct floppy_struct params = {};
  // The caller's geometry is written only after the ioctl succeeds, so a false answer leaves it as
  // it was.
  if (ioctl(fd, FDGETPRM, &params) != 0) return false;
  out->tracks = params.track;
  out->heads = params.head;
  out->spt = params.sect;
  return true;
#else
  (void)fd;
  (void)out;
  return false;
#endif
}

host_medium_kind_t host_medium_kind(int fd, u64* size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return HOST_MEDIUM_FAILED;
  // A block device reports 0 here, as st_size does not hold its capacity; when fstat fails, size
  // is not written.
  if (size) *size = S_ISREG(st.st_mode) ? u64(st.st_size) : 0;
  if (S_ISREG(st.st_mode)) return HOST_MEDIUM_REGULAR;
  if (S_ISBLK(st.st_mode)) return HOST_MEDIUM_BLOCK;
  if (S_ISCHR(st.st_mode)) return HOST_MEDIUM_CHAR;
  return HOST_MEDIUM_OTHER;
}
