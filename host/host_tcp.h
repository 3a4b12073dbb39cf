// TCP streams for servers that talk to one peer at a time with whole messages: a
// listening socket, an accept that can be given up on, exact-length reads and
// complete writes. Descriptors are plain ints, -1 for none.
#pragma once

#include <cstddef>

#include "framework/types.h"

enum host_tcp_listen_result_t {
  HOST_TCP_LISTENING = 0,
  HOST_TCP_NO_SOCKET,  // no socket could be created
  HOST_TCP_NO_BIND,    // the address or port is taken or not ours
  HOST_TCP_NO_LISTEN,
};

// A dotted IPv4 address in network order; false when the text is not one.
bool host_tcp_parse_ipv4(const char* text, u32* addr);
// The IPv4 loopback address in network order.
u32 host_tcp_loopback();

// A listening socket bound to addr:port (addr in network order), with address reuse.
// Writes the descriptor (or -1) to `fd`.
host_tcp_listen_result_t host_tcp_listen_on(u32 addr, u16 port, int backlog, int* fd);

// Waits up to `timeout_ms` for a client of a listening socket: the connection, or -1
// when none came (or the wait failed).
int host_tcp_accept_within(int listener, int timeout_ms);

// Sends are not coalesced: an update leaves as soon as it is written.
void host_tcp_set_no_delay(int fd);
// A read or write that makes no progress for this long fails (0: wait for ever).
void host_tcp_set_timeouts(int fd, int recv_ms, int send_ms);

// Reads exactly `length` bytes. The count read (`length`), 0 when the peer closed
// first, -1 on an error or time-out.
long host_tcp_read_exact(int fd, void* buffer, size_t length);
// Writes all `length` bytes; false on an error, a time-out or a closed peer.
bool host_tcp_write_all(int fd, const void* data, size_t length);
// Writes what the connection takes now without waiting: the count written (0 when its
// buffer is full), -1 on an error or a closed peer.
long host_tcp_write_some(int fd, const void* data, size_t length);

// Ends both directions: a thread blocked reading the socket wakes up.
void host_tcp_shutdown(int fd);
void host_tcp_close(int fd);
