// The host interface under the host mover, on a veth pair with the host's default
// offloads in a network namespace of the test's own (root only): the host's own UDP and
// TCP frames, IPv4 and IPv6, reach the caller with checksums that verify, though the
// host's stack left them for the hardware to fill in.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devices/network/netmod.h"
#include "gtest/gtest.h"
#include "host/host_pcap.h"

namespace {

struct seen_t {
  int udp4 = 0, tcp4 = 0, udp6 = 0, tcp6 = 0, bad = 0;
};

u32 sum(u32 s, const u8* p, unsigned n) {
  s += ones_complement_sum16(p, n);
  while (s > 0xFFFF) s = (s & 0xFFFF) + (s >> 16);
  return s;
}

// Checks the TCP or UDP checksum of one frame against the pseudo-header.
void check_frame(void* owner, const u8* f, unsigned caplen, unsigned) {
  seen_t* seen = static_cast<seen_t*>(owner);
  if (caplen < 14) return;
  u16 type = u16(f[12] << 8 | f[13]);
  const u8* ip = f + 14;
  u32 pseudo;
  const u8* l4;
  unsigned length;
  u8 protocol;
  bool v6 = type == 0x86DD;
  if (type == 0x0800) {
    unsigned header = (ip[0] & 0xF) * 4u;
    protocol = ip[9];
    length = (u32(ip[2]) << 8 | ip[3]) - header;
    l4 = ip + header;
    pseudo = sum(0, ip + 12, 8);
  } else if (v6) {
    protocol = ip[6];
    length = u32(ip[4]) << 8 | ip[5];
    l4 = ip + 40;
    pseudo = sum(0, ip + 8, 32);
  } else {
    return;
  }
  if (protocol != IPPROTO_UDP && protocol != IPPROTO_TCP) return;
  pseudo += protocol + length;
  if (sum(pseudo, l4, length) != 0xFFFF) seen->bad++;
  int& n = protocol == IPPROTO_UDP ? (v6 ? seen->udp6 : seen->udp4) : (v6 ? seen->tcp6 : seen->tcp4);
  n++;
}

bool run(const char* command) { return system(command) == 0; }

// In a child of its own namespace: the pair, the host's datagrams and connection
// attempts to a neighbour that is not there, and what the other end receives. The exit
// code tells the parent what failed.
int child() {
  if (unshare(CLONE_NEWNET) != 0) return 10;
  if (!run("ip link add kvh0 type veth peer name kvh1 && ip link set lo up && ip link set kvh0 up && "
           "ip link set kvh1 up && ip addr add 10.99.0.1/24 dev kvh0 && "
           "ip -6 addr add fd00:99::1/64 dev kvh0 nodad && "
           "ip neigh replace 10.99.0.2 lladdr 02:00:00:00:00:02 dev kvh0 nud permanent && "
           "ip -6 neigh replace fd00:99::2 lladdr 02:00:00:00:00:02 dev kvh0 nud permanent"))
    return 11;
  if (!run("ethtool -k kvh0 2>/dev/null | grep -q '^tx-checksumming: on'")) return 12;
  char why[256];
  host_pcap_t* p = host_pcap_open("kvh1", why, sizeof(why));
  if (!p) return 13;
  const char payload[] = "kelvo checksum";
  for (int family : {AF_INET, AF_INET6}) {
    sockaddr_storage to{};
    socklen_t to_len;
    if (family == AF_INET) {
      sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&to);
      a->sin_family = AF_INET;
      a->sin_port = htons(9);
      inet_pton(AF_INET, "10.99.0.2", &a->sin_addr);
      to_len = sizeof(*a);
    } else {
      sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&to);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(9);
      inet_pton(AF_INET6, "fd00:99::2", &a->sin6_addr);
      to_len = sizeof(*a);
    }
    int u = socket(family, SOCK_DGRAM, 0);
    sendto(u, payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&to), to_len);
    close(u);
    int t = socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(t, reinterpret_cast<sockaddr*>(&to), to_len);  // a SYN goes out
    usleep(100000);
    close(t);
  }
  seen_t seen;
  for (int i = 0; i < 20 && !(seen.udp4 && seen.tcp4 && seen.udp6 && seen.tcp6); i++) {
    host_pcap_poll(p, check_frame, &seen);
    usleep(50000);
  }
  host_pcap_close(p);
  if (!seen.udp4 || !seen.tcp4 || !seen.udp6 || !seen.tcp6) return 14;
  return seen.bad ? 15 : 0;
}

TEST(HostInterface, OffloadedChecksumsArriveComplete) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: no network namespace";
  if (!run("command -v ip >/dev/null && command -v ethtool >/dev/null")) GTEST_SKIP() << "no ip or ethtool";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(child());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  int code = WEXITSTATUS(status);
  if (code == 10 || code == 11) GTEST_SKIP() << "no network namespace or veth pair here (" << code << ")";
  if (code == 12) GTEST_SKIP() << "the veth pair has no transmit checksum offload here";
  EXPECT_NE(code, 13) << "the veth end could not be opened";
  EXPECT_NE(code, 14) << "not every kind of frame (UDP and TCP over IPv4 and IPv6) arrived";
  EXPECT_EQ(code, 0) << "a frame arrived with a checksum that does not verify";
}

}  // namespace
