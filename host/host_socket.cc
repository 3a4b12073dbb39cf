/*
 * Makes, accepts and closes stream sockets over IPv4 and over local paths, and moves single bytes
 * through them. Failures come back as -1 or false, with a descriptor made on the way closed first.
 * IPv4 addresses stay in network order throughout, while ports are given in host order and
 * converted when the socket address is built.
 */
#include "host/host_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

bool host_resolve_ipv4(const char* host, u32* addr, char* text, size_t size) {
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
  sockaddr_in sin;
  // The address is copied out because freeaddrinfo() releases the list it lives in.
  memcpy(&sin, found->ai_addr, sizeof(sin));
  freeaddrinfo(found);
  *addr = sin.sin_addr.s_addr;
  if (size) {
    if (!inet_ntop(AF_INET, &sin.sin_addr, text, socklen_t(size))) text[0] = 0;
  }
  return true;
}

static sockaddr_in ipv4_address(u32 addr, u16 port) {
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = addr;
  sin.sin_port = htons(port);
  return sin;
}

int host_tcp_connect(u32 addr, u16 port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sin = ipv4_address(addr, port);
  int rc;
  do rc = connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
  while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int host_tcp_listen(u32 addr, u16 port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Lets the port be bound again while connections of an earlier run linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sin = ipv4_address(addr, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) < 0 || listen(fd, backlog) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

static bool local_address(const char* path, sockaddr_un* sun) {
  memset(sun, 0, sizeof(*sun));
  sun->sun_family = AF_UNIX;
  size_t len = strlen(path);
  // The path has to leave room for a terminating zero, which the memset supplies: a `sun_path` of
  // 108 bytes takes at most 107 characters.
  if (len == 0 || len >= sizeof(sun->sun_path)) return false;
  memcpy(sun->sun_path, path, len);
  return true;
}

int host_local_listen(const char* path) {
  sockaddr_un sun;
  if (!local_address(path, &sun)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Nobody can connect before listen(), so tightening the mode between bind() and
  // listen() leaves no window in which another user could reach the socket.
  if (bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) < 0) {
    close(fd);
    return -1;
  }
  // The bind has created the file by now, so a failure from here on removes it too; a failed bind
  // leaves whatever is at the path alone.
  if (chmod(path, 0600) < 0 || listen(fd, 1) < 0) {
    close(fd);
    unlink(path);
    return -1;
  }
  return fd;
}

int host_local_connect(const char* path) {
  sockaddr_un sun;
  if (!local_address(path, &sun)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int host_socket_accept(int listener) {
  int fd;
  do fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

bool host_socket_send_byte(int fd, u8 byte) {
  if (fd < 0) return false;
  ssize_t n;
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
  do n = send(fd, &byte, 1, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n == 1;
}

bool host_socket_poll_byte(int fd, u8* byte) {
  if (fd < 0) return false;
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return false;
  // A peer that closed also makes the socket readable; recv() then gives 0, which counts as no
  // byte.
  return recv(fd, byte, 1, MSG_DONTWAIT) == 1;
}

void host_socket_close(int fd) {
  if (fd >= 0) close(fd);
}

void host_local_unlink(const char* path) {
  struct stat st;
  // lstat() does not follow links, so a symbolic link or a regular file at the path stays.
  if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path);
}
