#include "host/host_output.h"

#include <sys/stat.h>
#include <unistd.h>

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
