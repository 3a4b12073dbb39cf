// A small disk library of the run-time-loaded kind, for the tests: units are flat
// files, and every sector moved is recorded so a test can see the calls made.
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

static const int kUnits = 4;
static int unit_fd[kUnits] = {-1, -1, -1, -1};
static uint64_t calls[256];
static int call_count = 0;

extern "C" {
int vdisk_open(const char* path, int flags) {
  for (int u = 0; u < kUnits; u++) {
    if (unit_fd[u] >= 0) continue;
    int fd = open(path, flags & O_ACCMODE);
    if (fd < 0) return -1;
    unit_fd[u] = fd;
    return u;
  }
  return -1;
}

uint64_t vdisk_get_size(int unit) {
  struct stat st;
  if (unit < 0 || unit >= kUnits || fstat(unit_fd[unit], &st) != 0) return 0;
  return (uint64_t)st.st_size / 512;
}

static int record(uint64_t sector) {
  if (call_count < 256) calls[call_count++] = sector;
  return 1;
}

int vdisk_read(int unit, uint64_t sector, void* buffer) {
  if (unit < 0 || unit >= kUnits) return 0;
  if (pread(unit_fd[unit], buffer, 512, (off_t)(sector * 512)) != 512) return 0;
  return record(sector);
}

int vdisk_write(int unit, uint64_t sector, const void* buffer) {
  if (unit < 0 || unit >= kUnits) return 0;
  if (pwrite(unit_fd[unit], buffer, 512, (off_t)(sector * 512)) != 512) return 0;
  return record(sector);
}

void vdisk_close(int unit) {
  if (unit < 0 || unit >= kUnits || unit_fd[unit] < 0) return;
  close(unit_fd[unit]);
  unit_fd[unit] = -1;
}

// Test access to the record of calls.
int vdisk_test_calls(uint64_t* out, int max) {
  int n = call_count < max ? call_count : max;
  memcpy(out, calls, sizeof(uint64_t) * (size_t)n);
  call_count = 0;
  return n;
}
}
