#include "host/host_console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

void host_set_console_title(const char* title) {
  // The xterm title sequence; a pipe or a file must not receive escape codes.
  if (!isatty(STDOUT_FILENO)) return;
  printf("\033]0;%s\007", title);
  fflush(stdout);
}

void host_release_console() {
  // A Windows program frees its console window here. On a terminal the nearest match
  // is to detach standard input from it, so nothing waits for keyboard input; output
  // still goes where the user redirected it.
  int fd = open("/dev/null", O_RDONLY);
  if (fd >= 0) {
    dup2(fd, STDIN_FILENO);
    close(fd);
  }
}

bool host_console_is_interactive() { return isatty(STDIN_FILENO) != 0; }

bool host_console_closes_on_exit() { return false; }

bool host_console_can_answer() {
  struct stat st;
  if (fstat(STDIN_FILENO, &st) != 0) return false;
  if (isatty(STDIN_FILENO)) return true;
  return !S_ISCHR(st.st_mode);
}
