/*
 * Computes a table-driven CRC-32, passes on the host's monotonic time, and builds temp file paths
 * in a scratch buffer before the host layer creates the file.
 */
#include "framework/utility.h"

#include <cstdlib>
#include <cstring>

#include "host/host_clock.h"
#include "host/host_file.h"

static u32 crc_table[256];

static void fill_crc_table() {
  for (u32 i = 0; i < 256; i++) {
    // The index byte sits in the top bits because the CRC shifts left; entry 1 reaches bit 31
    // after seven shifts, and the eighth yields the polynomial.
    u32 c = i << 24;
    for (int bit = 0; bit < 8; bit++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
    crc_table[i] = c;
  }
}

u32 crc32_checksum(const u8* data, int length) {
  if (length < 1 || !data) return 0;
  // Entry 1 is the polynomial itself once the table is filled.
  if (crc_table[1] == 0) fill_crc_table();
  u32 crc = 0xFFFFFFFFu;
  for (int i = 0; i < length; i++) crc = (crc << 8) ^ crc_table[(crc >> 24) ^ data[i]];
  return ~crc;
}

// Straight from the monotonic clock: a counter-times-a-million product would overflow
// 64 bits after a few days of host uptime.
u64 host_clock_usec() { return host_monotonic_usec(); }

static const char* host_temp_folder() {
  const char* dir = std::getenv("TMPDIR");
  // An empty or relative TMPDIR falls through to /tmp, so the folder is always absolute.
  if (dir && dir[0] == '/') return dir;
  return "/tmp";
}

int make_temp_file(char* path_template, size_t capacity) {
  if (!path_template) return -1;
  size_t len = strlen(path_template);
  // The length test must come first, or the suffix pointer would start before the buffer.
  if (len < 6 || strcmp(path_template + len - 6, "XXXXXX") != 0) return -1;
  const char* base = strrchr(path_template, '/');
  base = base ? base + 1 : path_template;
  const char* dir = host_temp_folder();
  size_t dir_len = strlen(dir);
  while (dir_len > 1 && dir[dir_len - 1] == '/') dir_len--;
  size_t base_len = strlen(base);
  // Counts the joining slash and the terminator: "/tmp" with "kvXXXXXX" needs 4 + 1 + 8 + 1 = 14
  // bytes.
  size_t need = dir_len + 1 + base_len + 1;
  if (need > capacity) return -1;
  char* path = static_cast<char*>(malloc(need));
  if (!path) return -1;
  memcpy(path, dir, dir_len);
  path[dir_len] = '/';
  memcpy(path + dir_len + 1, base, base_len + 1);
  int fd = host_file_create_temp(path);
  if (fd >= 0) memcpy(path_template, path, need);
  free(path);
  return fd;
}
