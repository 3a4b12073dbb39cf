#include "host/host_cdrom.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#if defined(__linux__)
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#endif

bool host_cdrom_is_device(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISBLK(st.st_mode);
}

int host_cdrom_open(const char* path, bool device) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  int flags = O_RDONLY | O_CLOEXEC;
  if (device) flags |= O_NONBLOCK;
  int fd = ::open(path, flags);
  if (fd < 0) return -1;
  struct stat st;
  // Only regular files and block devices are media; a FIFO or a folder is not.
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

void host_cdrom_close(int fd) {
  if (fd >= 0) ::close(fd);
}

bool host_cdrom_close_tray(int fd) {
#if defined(__linux__)
  return ioctl(fd, CDROMCLOSETRAY, 0) == 0;
#else
  return false;
#endif
}

bool host_cdrom_eject(int fd) {
#if defined(__linux__)
  return ioctl(fd, CDROMEJECT, 0) == 0;
#else
  return false;
#endif
}

bool host_cdrom_medium_present(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return true;
#if defined(__linux__)
  int status = ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT);
  // Drives that cannot tell answer an error; let the first read decide for them.
  if (status < 0) return true;
  return status == CDS_DISC_OK;
#else
  return true;
#endif
}

bool host_cdrom_size(int fd, u64* bytes) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    *bytes = u64(st.st_size);
    return true;
  }
#if defined(__linux__)
  u64 size = 0;
  if (ioctl(fd, BLKGETSIZE64, &size) == 0) {
    *bytes = size;
    return true;
  }
#endif
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) return false;
  *bytes = u64(end);
  return true;
}

s64 host_cdrom_read_at(int fd, u64 offset, void* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = pread(fd, static_cast<u8*>(buffer) + done, count - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  return s64(done);
}

int host_cdrom_read_toc(int fd, u8* buffer, size_t capacity, bool msf, u8 start_track, u8 format) {
#if defined(__linux__)
  if (capacity < 4 || capacity > 0xFFFF) return -1;
  u8 cdb[10] = {0x43,        u8(msf ? 0x02 : 0x00), u8(format & 0x0F), 0, 0, 0,
                start_track, u8(capacity >> 8),     u8(capacity),      0};
  u8 sense[32] = {};
  sg_io_hdr_t io;
  memset(&io, 0, sizeof(io));
  io.interface_id = 'S';
  io.dxfer_direction = SG_DXFER_FROM_DEV;
  io.cmd_len = sizeof(cdb);
  io.cmdp = cdb;
  io.dxferp = buffer;
  io.dxfer_len = unsigned(capacity);
  io.sbp = sense;
  io.mx_sb_len = sizeof(sense);
  io.timeout = 10000;
  if (ioctl(fd, SG_IO, &io) != 0) return -1;
  if ((io.info & SG_INFO_OK_MASK) != SG_INFO_OK) return -1;
  int received = int(capacity) - io.resid;
  if (received < 4) return -1;
  // The drive's header says how long the answer is; believe it only as far as the
  // bytes really arrived and the caller's buffer reaches.
  int length = ((buffer[0] << 8) | buffer[1]) + 2;
  if (length > received) length = received;
  if (length > int(capacity)) length = int(capacity);
  return length;
#else
  return -1;
#endif
}
