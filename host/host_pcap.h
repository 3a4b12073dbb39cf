// A host network interface for a guest's Ethernet: a veth end or any other interface
// through a packet socket (promiscuous, since the guest's MAC is not the interface's),
// or a TAP through its own file, so that the host stack sees the guest's frames as
// received on it (on a TAP a packet socket's frames would only go to whatever program
// holds it open). Frames are sent as they are, and every frame that arrived since the
// last poll is handed over without waiting, with any TCP or UDP checksum the host's
// transmit offload left unfinished computed first. Opening needs CAP_NET_RAW for a
// packet socket, or a TAP the user may attach to; a TUN (IP packets, no Ethernet) is
// refused. When opening fails, the caller learns why and goes on without.
#pragma once

#include <cstddef>

#include "framework/types.h"

struct host_pcap_t;

// Opens interface `ifname` in promiscuous mode, not blocking. Null on failure, with a
// sentence in `why` that names the library or the interface.
host_pcap_t* host_pcap_open(const char* ifname, char* why, size_t why_size);
// Sends one frame; false (with the library's reason in `why`) when it was not sent.
bool host_pcap_send(host_pcap_t* p, const void* frame, unsigned length, char* why, size_t why_size);
// Calls `take` for each frame captured since the last poll, in capture order, with the
// captured bytes and the frame's length on the wire. Never waits. Answers the count.
typedef void (*host_pcap_frame_fn)(void* owner, const u8* frame, unsigned caplen, unsigned wire_length);
int host_pcap_poll(host_pcap_t* p, host_pcap_frame_fn take, void* owner);
// The descriptor that can be read when a frame has arrived, for a wait that wakes on it.
int host_pcap_descriptor(host_pcap_t* p);
void host_pcap_close(host_pcap_t* p);
