#include "host/host_random.h"

#include <sys/random.h>

#include <cerrno>

bool host_random_bytes(void* data, size_t len) {
  unsigned char* p = static_cast<unsigned char*>(data);
  while (len) {
    // Without flags the call waits only until the kernel pool is first initialised.
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= size_t(n);
  }
  return true;
}
