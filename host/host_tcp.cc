/*
 * Sets up a listening TCP socket, waits a limited time for a client and moves whole messages over
 * the connection. The transfer loops hide partial reads and writes and interrupted calls, so that
 * a caller sees only done, closed or failed. The time-outs set on a socket bound each wait inside
 * those loops, not the whole transfer.
 */
#include "host/host_tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool host_tcp_parse_ipv4(const char* text, u32* addr) {
  in_addr in;
  if (!text || inet_pton(AF_INET, text, &in) != 1) return false;
  *addr = in.s_addr;
  return true;
}

u32 host_tcp_loopback() { return htonl(INADDR_LOOPBACK); }

host_tcp_listen_result_t host_tcp_listen_on(u32 addr, u16 port, int backlog, int* fd) {
  *fd = -1;
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return HOST_TCP_NO_SOCKET;
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = addr;
  sin.sin_port = htons(port);
  if (bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) < 0) {
    close(s);
    return HOST_TCP_NO_BIND;
  }
  if (listen(s, backlog) < 0) {
    close(s);
    return HOST_TCP_NO_LISTEN;
  }
  *fd = s;
  return HOST_TCP_LISTENING;
}

int host_tcp_accept_within(int listener, int timeout_ms) {
  if (listener < 0) return -1;
  pollfd p = {listener, POLLIN, 0};
  int rc;
  do rc = poll(&p, 1, timeout_ms);
  while (rc < 0 && errno == EINTR);
  if (rc <= 0 || !(p.revents & POLLIN)) return -1;
  int fd;
  do fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

void host_tcp_set_no_delay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

static timeval to_timeval(int ms) {
  timeval tv;
  tv.tv_sec = ms / 1000;
  // The remainder goes into microseconds: 1500 ms gives 1 s and 500000 us.
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

void host_tcp_set_timeouts(int fd, int recv_ms, int send_ms) {
  timeval r = to_timeval(recv_ms), s = to_timeval(send_ms);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof(r));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof(s));
}

long host_tcp_read_exact(int fd, void* buffer, size_t length) {
  u8* at = static_cast<u8*>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t n = recv(fd, at + done, length - done, 0);
    // Bytes already stored are not reported when the peer closes midway. A `length` of 0 answers 0
    // as well, without reading.
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      // A receive time-out ends here too, as EAGAIN.
      return -1;
    }
    done += size_t(n);
  }
  return long(done);
}

bool host_tcp_write_all(int fd, const void* data, size_t length) {
  const u8* at = static_cast<const u8*>(data);
  while (length) {
    ssize_t n = send(fd, at, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    length -= size_t(n);
  }
  return true;
}

long host_tcp_write_some(int fd, const void* data, size_t length) {
  if (!length) return 0;
  ssize_t n;
  // MSG_DONTWAIT makes this one send non-blocking whatever the socket's own mode, so the same
  // descriptor can still serve the waiting calls above.
  do n = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  return long(n);
}

void host_tcp_shutdown(int fd) {
  // The descriptor stays open, so its number cannot be given to another file while a thread is
  // still leaving recv(); closing is a step of its own.
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void host_tcp_close(int fd) {
  if (fd >= 0) close(fd);
}
