#include "host/host_pcap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Room for the largest frame a host's offloads can hand over (merged segments), so that
// its true length is known and the caller can refuse it.
const unsigned kReceiveBytes = 65536 + 64;

bool valid_interface_name(const char* ifname) {
  size_t n = strlen(ifname);
  return n > 0 && n < IFNAMSIZ && !strchr(ifname, '/') && strcmp(ifname, ".") != 0 &&
         strcmp(ifname, "..") != 0;
}

// The kernel's tun_flags of a TUN/TAP interface, or -1 for any other interface.
long tun_flags(const char* ifname) {
  char path[64];
  snprintf(path, sizeof(path), "/sys/class/net/%s/tun_flags", ifname);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  long flags = -1;
  if (fscanf(f, "%li", &flags) != 1) flags = -1;
  fclose(f);
  return flags;
}

// The one's-complement sum of big-endian 16-bit words, folded to 16 bits.
u32 add_words(u32 sum, const u8* p, size_t n) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += u32(p[i]) << 8 | p[i + 1];
  if (n & 1) sum += u32(p[n - 1]) << 8;
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

// A frame whose TCP or UDP checksum the host's stack left for the hardware to fill in
// (its transmit offload) carries only the pseudo-header's sum there: the checksum is
// computed over the segment as the hardware would, so that the guest gets the frame as
// it would cross a wire.
void complete_checksum(u8* frame, unsigned length) {
  unsigned at = 12;
  if (length < 14) return;
  u16 type = u16(frame[at] << 8 | frame[at + 1]);
  if (type == ETH_P_8021Q && length >= 18) {
    at += 4;
    type = u16(frame[at] << 8 | frame[at + 1]);
  }
  at += 2;
  u8* ip = frame + at;
  unsigned room = length - at;
  u32 pseudo = 0;
  unsigned l4_offset = 0, l4_length = 0;
  u8 protocol = 0;
  if (type == ETH_P_IP && room >= 20 && (ip[0] >> 4) == 4) {
    unsigned header = (ip[0] & 0xF) * 4u, total = u32(ip[2]) << 8 | ip[3];
    // Fragments never carry a partial checksum.
    if (header < 20 || total < header || total > room || (ip[6] & 0x3F) || ip[7]) return;
    protocol = ip[9];
    l4_offset = header;
    l4_length = total - header;
    pseudo = add_words(0, ip + 12, 8);
  } else if (type == ETH_P_IPV6 && room >= 40 && (ip[0] >> 4) == 6) {
    unsigned payload = u32(ip[4]) << 8 | ip[5];
    if (payload > room - 40) return;
    protocol = ip[6];
    l4_offset = 40;
    l4_length = payload;
    pseudo = add_words(0, ip + 8, 32);
  } else {
    return;
  }
  unsigned field;
  if (protocol == IPPROTO_TCP && l4_length >= 20)
    field = 16;
  else if (protocol == IPPROTO_UDP && l4_length >= 8)
    field = 6;
  else
    return;
  u8* l4 = ip + l4_offset;
  pseudo += protocol + (l4_length >> 16) + (l4_length & 0xFFFF);
  l4[field] = l4[field + 1] = 0;
  u16 sum = u16(~add_words(pseudo, l4, l4_length));
  if (protocol == IPPROTO_UDP && sum == 0) sum = 0xFFFF;
  l4[field] = u8(sum >> 8);
  l4[field + 1] = u8(sum);
}

}  // namespace

struct host_pcap_t {
  int fd;
  bool tap;  // frames read and written through the TAP's own file
  u8 buffer[kReceiveBytes];
};

host_pcap_t* host_pcap_open(const char* ifname, char* why, size_t why_size) {
  if (!ifname || !*ifname) {
    snprintf(why, why_size, "no host interface named (\"ethdev\" is empty)");
    return nullptr;
  }
  if (!valid_interface_name(ifname)) {
    snprintf(why, why_size, "could not open host interface '%s': not an interface name", ifname);
    return nullptr;
  }
  long flags = tun_flags(ifname);
  if (flags >= 0 && !(flags & IFF_TAP)) {
    snprintf(
        why, why_size,
        "host interface '%s' is a TUN device, which carries IP packets and no Ethernet frames: use a TAP "
        "(ip tuntap add NAME mode tap) or a veth pair",
        ifname);
    return nullptr;
  }
  if (flags >= 0) {
    // A TAP: what the host sends to it is read from its file, and what is written there
    // reaches the host as received on it. A packet socket on it would only see frames
    // go to whatever program holds it open.
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      snprintf(why, why_size, "could not open host interface '%s': /dev/net/tun: %s", ifname,
               strerror(errno));
      return nullptr;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", ifname);
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI | short(flags & IFF_MULTI_QUEUE);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
      int e = errno;
      close(fd);
      snprintf(why, why_size, "could not open host interface '%s' as a TAP: %s%s", ifname, strerror(e),
               e == EBUSY   ? " (another program holds it)"
               : e == EPERM ? " (make it with \"ip tuntap add NAME mode tap user USER\")"
                            : "");
      return nullptr;
    }
    return new host_pcap_t{fd, true, {}};
  }
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) {
    snprintf(why, why_size, "could not open host interface '%s': packet socket: %s%s", ifname,
             strerror(errno), errno == EPERM ? " (it needs CAP_NET_RAW)" : "");
    return nullptr;
  }
  unsigned index = if_nametoindex(ifname);
  int on = 1;
  struct sockaddr_ll where;
  memset(&where, 0, sizeof(where));
  where.sll_family = AF_PACKET;
  where.sll_protocol = htons(ETH_P_ALL);
  where.sll_ifindex = int(index);
  struct packet_mreq promisc;
  memset(&promisc, 0, sizeof(promisc));
  promisc.mr_ifindex = int(index);
  promisc.mr_type = PACKET_MR_PROMISC;
  // The auxiliary data says which frames carry an unfinished checksum; promiscuous,
  // since the guest's MAC is not the interface's.
  if (!index || bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) < 0 ||
      setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof(on)) < 0 ||
      setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promisc, sizeof(promisc)) < 0) {
    int e = index ? errno : ENODEV;
    close(fd);
    snprintf(why, why_size, "could not open host interface '%s': %s", ifname, strerror(e));
    return nullptr;
  }
  return new host_pcap_t{fd, false, {}};
}

bool host_pcap_send(host_pcap_t* p, const void* frame, unsigned length, char* why, size_t why_size) {
  ssize_t n = p->tap ? write(p->fd, frame, length) : send(p->fd, frame, length, 0);
  if (n == ssize_t(length)) return true;
  snprintf(why, why_size, "%s", n < 0 ? strerror(errno) : "short write");
  return false;
}

namespace {

// The next frame of a packet socket, its VLAN tag put back where it was on the wire and
// an unfinished checksum completed; false when none is waiting.
bool next_socket_frame(host_pcap_t* p, u8** frame, unsigned* caplen, unsigned* wire) {
  // Room before the frame for a VLAN tag the kernel took out.
  u8* data = p->buffer + 4;
  struct iovec iov = {data, sizeof(p->buffer) - 4};
  union {
    struct cmsghdr header;
    char space[CMSG_SPACE(sizeof(struct tpacket_auxdata))];
  } control;
  struct msghdr msg;
  memset(&msg, 0, sizeof(msg));
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = &control;
  msg.msg_controllen = sizeof(control);
  ssize_t n = recvmsg(p->fd, &msg, MSG_TRUNC);
  if (n < 0) return false;
  *wire = unsigned(n);
  *caplen = *wire < iov.iov_len ? *wire : unsigned(iov.iov_len);
  const struct tpacket_auxdata* aux = nullptr;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA &&
        c->cmsg_len >= CMSG_LEN(sizeof(struct tpacket_auxdata)))
      aux = reinterpret_cast<const struct tpacket_auxdata*>(CMSG_DATA(c));
  *frame = data;
  if (aux && (aux->tp_status & TP_STATUS_VLAN_VALID) && *caplen >= 12) {
    u16 tpid = (aux->tp_status & TP_STATUS_VLAN_TPID_VALID) ? aux->tp_vlan_tpid : ETH_P_8021Q;
    u8* f = data - 4;
    memmove(f, data, 12);
    f[12] = u8(tpid >> 8), f[13] = u8(tpid);
    f[14] = u8(aux->tp_vlan_tci >> 8), f[15] = u8(aux->tp_vlan_tci);
    *frame = f;
    *caplen += 4;
    *wire += 4;
  }
  if (aux && (aux->tp_status & TP_STATUS_CSUMNOTREADY) && *caplen == *wire)
    complete_checksum(*frame, *caplen);
  return true;
}

}  // namespace

int host_pcap_poll(host_pcap_t* p, host_pcap_frame_fn take, void* owner) {
  int count = 0;
  // Bounded: a busy interface cannot hold the caller here for ever.
  for (int i = 0; i < 4096; i++) {
    u8* frame = p->buffer;
    unsigned caplen = 0, wire = 0;
    if (p->tap) {
      // A TAP without offloads asked for gets whole frames with finished checksums.
      ssize_t n = read(p->fd, p->buffer, sizeof(p->buffer));
      if (n <= 0) break;
      caplen = wire = unsigned(n);
    } else if (!next_socket_frame(p, &frame, &caplen, &wire)) {
      break;
    }
    take(owner, frame, caplen, wire);
    count++;
  }
  return count;
}

int host_pcap_descriptor(host_pcap_t* p) { return p->fd; }

void host_pcap_close(host_pcap_t* p) {
  if (!p) return;
  close(p->fd);
  delete p;
}
