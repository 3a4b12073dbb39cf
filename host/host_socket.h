// Byte streams to other host programs: TCP over IPv4, and local stream sockets that stand
// in for named pipes. Descriptors are plain ints, -1 for none. Every call that can wait
// says so; the others never block.
#pragma once

#include <cstddef>

#include "framework/types.h"

// Resolves a host name or dotted address to its first IPv4 address (network order in
// `addr`), writing its dotted text into `text` (at least 16 bytes). False when unknown.
bool host_resolve_ipv4(const char* host, u32* addr, char* text, size_t size);

// Connects a TCP stream socket (waits for the connection). -1 on failure.
int host_tcp_connect(u32 addr, u16 port);
// A listening TCP socket bound to addr:port. -1 on failure.
int host_tcp_listen(u32 addr, u16 port, int backlog);

// A listening local socket at `path`, readable and writable by the owner only (0600).
// An existing file at the path is never replaced: that is a failure. -1 on failure.
int host_local_listen(const char* path);
// Connects to the local socket at `path`. -1 on failure.
int host_local_connect(const char* path);

// Waits for one client of a listening socket; the accepted descriptor or -1.
int host_socket_accept(int listener);

// Sends one byte; false on failure.
bool host_socket_send_byte(int fd, u8 byte);
// Takes one byte when one is waiting, without blocking; false when none is.
bool host_socket_poll_byte(int fd, u8* byte);
void host_socket_close(int fd);
// Removes the file of a local socket this process created.
void host_local_unlink(const char* path);
