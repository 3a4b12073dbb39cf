// Frames a guest would send to the virtual host, and checks of what comes back.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "devices/network/netmod.h"

namespace net_frames {

const u8 kHostIp[4] = {192, 168, 10, 1};
const u8 kGuestIp[4] = {192, 168, 10, 2};

// Stores v high byte first, as network headers need: 0x0800 becomes 08 00. Bits above 16 are
// dropped, and f must already reach at + 2 bytes, since nothing here grows it.
inline void put16(std::vector<u8>& f, size_t at, unsigned v) {
  f[at] = u8(v >> 8);
  f[at + 1] = u8(v);
}
inline unsigned get16(const std::vector<u8>& f, size_t at) { return unsigned(f[at] << 8 | f[at + 1]); }

inline std::vector<u8> ethernet(const u8* dst, const u8* src, unsigned type) {
  std::vector<u8> f(14);
  memcpy(f.data(), dst, 6);
  memcpy(f.data() + 6, src, 6);
  put16(f, 12, type);
  return f;
}

// An IPv4 packet with a correct header checksum.
inline std::vector<u8> ipv4(const u8* dst_mac, const u8* src_mac, const u8* src_ip, const u8* dst_ip,
                            unsigned protocol, const std::vector<u8>& payload) {
  std::vector<u8> f = ethernet(dst_mac, src_mac, 0x0800);
  std::vector<u8> ip(20);
  // Version 4 with a header of five 32-bit words, so 20 bytes and no options.
  ip[0] = 0x45;
  ip[8] = 64;
  ip[9] = u8(protocol);
  put16(ip, 2, unsigned(20 + payload.size()));
  memcpy(ip.data() + 12, src_ip, 4);
  memcpy(ip.data() + 16, dst_ip, 4);
  // Must come after the other header fields are set and while bytes 10 and 11 are still 0, because
  // the sum covers all 20 bytes.
  put16(ip, 10, ~ones_complement_sum16(ip.data(), 20) & 0xFFFF);
  f.insert(f.end(), ip.begin(), ip.end());
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Bytes 6 and 7 stay 0, which in UDP over IPv4 means that no checksum was computed.
inline std::vector<u8> udp(unsigned sport, unsigned dport, const std::vector<u8>& data) {
  std::vector<u8> u(8);
  put16(u, 0, sport);
  put16(u, 2, dport);
  put16(u, 4, unsigned(8 + data.size()));
  u.insert(u.end(), data.begin(), data.end());
  return u;
}

// Whether an IPv4/UDP frame from the virtual host carries correct checksums.
inline bool checksums_ok(const std::vector<u8>& f, std::string* why) {
  if (f.size() < 34 || get16(f, 12) != 0x0800) return *why = "not IPv4", false;
  if (ones_complement_sum16(f.data() + 14, 20) != 0xFFFF) return *why = "IP checksum", false;
  unsigned total = get16(f, 16);
  // Only a frame that is too short fails; bytes past the total length, such as Ethernet padding,
  // are ignored.
  if (total + 14 > f.size()) return *why = "total length", false;
  if (f[23] == 1 && ones_complement_sum16(f.data() + 34, total - 20) != 0xFFFF)
    return *why = "ICMP checksum", false;
  if (f[23] == 17) {
    unsigned ulen = get16(f, 38);
    if (ulen != total - 20) return *why = "UDP length", false;
    // The pseudo-header starts with the source and destination addresses, frame bytes 26 to 33.
    std::vector<u8> pseudo(f.begin() + 26, f.begin() + 34);
    pseudo.push_back(0);
    pseudo.push_back(17);
    pseudo.push_back(u8(ulen >> 8));
    pseudo.push_back(u8(ulen));
    // Adding two 16-bit sums can carry out, so the loop folds it back: 0xFFFF + 0xFFFF = 0x1FFFE
    // becomes 0xFFFF.
    u32 sum = ones_complement_sum16(pseudo.data(), 12) + ones_complement_sum16(f.data() + 34, ulen);
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    if (sum != 0xFFFF) return *why = "UDP checksum", false;
  }
  return true;
}

}  // namespace net_frames
