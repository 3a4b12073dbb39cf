#include "devices/network/vnet.h"

#include <cstring>

#include "framework/pc_system.h"
#include "host/host_folder.h"

namespace {

const u8 broadcast_mac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const u8 default_guest_ip[4] = {192, 168, 10, 2};
const u8 broadcast_ip[4] = {255, 255, 255, 255};
const u8 subnet_broadcast_ip[4] = {192, 168, 10, 255};
const u8 zero_ip[4] = {0, 0, 0, 0};

const unsigned kEtherHeader = 14;
const unsigned kIpHeader = 20;
const unsigned kUdpHeader = 8;

u16 get16(const u8* p) { return u16((p[0] << 8) | p[1]); }
void put16(u8* p, unsigned v) {
  p[0] = u8(v >> 8);
  p[1] = u8(v);
}

}  // namespace

kv_vnet_packet_mover_c::kv_vnet_packet_mover_c(const char* ethdev, const u8* mac, packet_rx_fn rx,
                                               packet_rx_status_fn rx_status, kv_device_model_c* owner,
                                               const kv_mover_logs_t& logs) {
  card = owner;
  rx_handler = rx;
  rx_status_handler = rx_status;
  KV_LOG_INFO(card_log(), "vnet network driver");
  memset(&tftp, 0, sizeof(tftp));
  // A root that does not fit is refused whole rather than cut to another folder.
  if (ethdev && strlen(ethdev) < sizeof(tftp.rootdir)) strcpy(tftp.rootdir, ethdev);
  memcpy(addr.guest_macaddr, mac, 6);
  memcpy(addr.host_macaddr, mac, 6);
  addr.host_macaddr[5] ^= 0x03;
  const u8 host_ip[4] = {192, 168, 10, 1};
  memcpy(addr.host_ipv4addr, host_ip, 4);
  addr.default_guest_ipv4addr = default_guest_ip;
  memcpy(addr.guest_ipv4addr, broadcast_ip, 4);
  memcpy(addr.dns_ipv4addr, zero_ip, 4);
  layer4[0] = {17, 67, udp_dhcp};
  layer4[1] = {17, 69, udp_tftp};
  layer4_count = 2;
  u32 status = rx_status_handler ? rx_status_handler(card) : KV_RX_SPEED_10;
  u32 speed = status & 0x0E;
  net_speed = speed == KV_RX_SPEED_1000 ? 1000 : speed == KV_RX_SPEED_100 ? 100 : 10;
  timer_id = kv_pc_services.timer_register_usec(this, vnet_timer, 1000, false, false, "eth_vnet");
  if (*logs.pktlog) {
    pktlog = host_open_private_log(logs.pktlog);
    if (!pktlog) {
      card_log()->log_panic("%s failed", logs.pktlog);
    } else {
      fprintf(pktlog, "vnet packetmover readable log file\n");
      fprintf(pktlog, "TFTP root = %s\n", tftp.rootdir);
      fprintf(pktlog, "host MAC address = ");
      for (int i = 0; i < 6; i++) fprintf(pktlog, "%02x%s", addr.host_macaddr[i], i < 5 ? ":" : "\n");
      fprintf(pktlog, "guest MAC address = ");
      for (int i = 0; i < 6; i++) fprintf(pktlog, "%02x%s", addr.guest_macaddr[i], i < 5 ? ":" : "\n");
      fprintf(pktlog, "--\n");
      fflush(pktlog);
    }
  }
}

kv_vnet_packet_mover_c::~kv_vnet_packet_mover_c() {
  if (pktlog) fclose(pktlog);
  if (timer_id != KV_NO_TIMER) kv_pc_services.timer_disarm(timer_id);
}

void kv_vnet_packet_mover_c::sendpkt(const void* data, unsigned length) {
  const u8* frame = static_cast<const u8*>(data);
  write_packet_log(pktlog, frame, length, 0);
  tx_time = (length * 8 + 192) / net_speed;
  if (length < kEtherHeader) return;
  if (memcmp(frame + 6, addr.guest_macaddr, 6) != 0) return;
  if (memcmp(frame, addr.host_macaddr, 6) != 0 && memcmp(frame, broadcast_mac, 6) != 0) return;
  unsigned type = get16(frame + 12);
  if (type == 0x0800)
    process_ipv4(frame, length);
  else if (type == 0x0806)
    process_arp(frame, length);
}

void kv_vnet_packet_mover_c::process_arp(const u8* frame, unsigned length) {
  if (length <= 21) return;
  unsigned hlen = frame[18], plen = frame[19];
  if (length < 22 + 2 * (hlen + plen)) return;
  if (get16(frame + 14) != 1 || hlen != 6) return;
  unsigned protocol = get16(frame + 16);
  if (protocol != 0x0800) {
    KV_LOG_INFO(log(), "arp: unknown protocol 0x%04x", protocol);
    return;
  }
  if (plen != 4) {
    KV_LOG_INFO(log(), "arp: unknown address length %u", plen);
    return;
  }
  unsigned op = get16(frame + 20);
  switch (op) {
    case 1: {
      if (memcmp(frame + 22, addr.guest_macaddr, 6) != 0) return;
      memcpy(addr.guest_ipv4addr, frame + 28, 4);
      if (memcmp(frame + 38, addr.host_ipv4addr, 4) != 0) return;
      u8 reply[60] = {};
      memcpy(reply + 14, frame + 14, 6);
      put16(reply + 20, 2);
      memcpy(reply + 22, addr.host_macaddr, 6);
      memcpy(reply + 28, addr.host_ipv4addr, 4);
      memcpy(reply + 32, addr.guest_macaddr, 6);
      memcpy(reply + 38, frame + 28, 4);
      host_to_guest_arp(reply, sizeof(reply));
      break;
    }
    case 2: KV_LOG_INFO(log(), "unexpected ARP REPLY"); break;
    case 3: log()->log_error("RARP is not implemented"); break;
    case 4: KV_LOG_INFO(log(), "unexpected RARP REPLY"); break;
    default: KV_LOG_INFO(log(), "arp: unknown ARP opcode %04x", op); break;
  }
}

void kv_vnet_packet_mover_c::process_ipv4(const u8* frame, unsigned length) {
  if (length < kEtherHeader + kIpHeader) {
    KV_LOG_INFO(log(), "ip packet - too small packet");
    return;
  }
  const u8* ip = frame + kEtherHeader;
  if ((ip[0] >> 4) != 4) {
    KV_LOG_INFO(log(), "ipv%u packet - not implemented", unsigned(ip[0] >> 4));
    return;
  }
  if ((ip[0] & 0x0F) != 5) {
    log()->log_error("ip: option header is not implemented");
    return;
  }
  if (ones_complement_sum16(ip, kIpHeader) != 0xFFFF) {
    KV_LOG_INFO(log(), "ip: invalid checksum");
    return;
  }
  const u8* dst = ip + 16;
  if (memcmp(dst, addr.host_ipv4addr, 4) && memcmp(dst, zero_ip, 4) && memcmp(dst, broadcast_ip, 4) &&
      memcmp(dst, subnet_broadcast_ip, 4)) {
    KV_LOG_INFO(log(), "target IP address %u.%u.%u.%u is unknown", dst[0], dst[1], dst[2], dst[3]);
    return;
  }
  if ((get16(ip + 6) & 0x3FFF) != 0) {
    KV_LOG_INFO(log(), "ignore fragmented packet!");
    return;
  }
  // The total length is the guest's word: it must cover the header and lie within the
  // frame, or the layer-4 handlers would read past the frame's end.
  unsigned total = get16(ip + 2);
  if (total < kIpHeader || total > length - kEtherHeader) {
    KV_LOG_INFO(log(), "ip: total length %u does not fit the frame", total);
    return;
  }
  const u8* l4 = ip + kIpHeader;
  unsigned l4len = total - kIpHeader;
  switch (ip[9]) {
    case 1:
      if (l4len > 7) process_icmp(ip, kIpHeader, l4, l4len);
      break;
    case 17:
      if (l4len > 7) process_udp(ip, kIpHeader, l4, l4len);
      break;
    case 6:
      if (l4len > 19) KV_LOG_INFO(log(), "tcp packet - not implemented");
      break;
    default: KV_LOG_INFO(log(), "unknown IP protocol %02x", ip[9]); break;
  }
}

void kv_vnet_packet_mover_c::process_icmp(const u8* ip, unsigned iplen, const u8* l4, unsigned l4len) {
  if (ones_complement_sum16(l4, l4len) != 0xFFFF) {
    KV_LOG_INFO(log(), "icmp: invalid checksum");
    return;
  }
  unsigned type = l4[0], code = l4[1];
  if (type == 8) {
    if (code == 0) make_echo_reply(ip, iplen, l4, l4len);
    return;
  }
  KV_LOG_INFO(log(), "unhandled icmp packet: type=%u code=%u", type, code);
}

void kv_vnet_packet_mover_c::make_echo_reply(const u8* ip, unsigned iplen, const u8* l4, unsigned l4len) {
  if (kEtherHeader + iplen + l4len > 128) {
    log()->log_error("icmp echo: size of an echo packet is too long");
    return;
  }
  u8 frame[128];
  memcpy(frame + kEtherHeader, ip, iplen);
  u8* icmp = frame + kEtherHeader + iplen;
  memcpy(icmp, l4, l4len);
  icmp[0] = 0;
  put16(icmp + 2, 0);
  put16(icmp + 2, ~ones_complement_sum16(icmp, l4len) & 0xFFFF);
  host_to_guest_ipv4(frame, kEtherHeader + iplen + l4len);
}

void kv_vnet_packet_mover_c::process_udp(const u8* ip, unsigned iplen, const u8* l4, unsigned l4len) {
  unsigned source = get16(l4), target = get16(l4 + 2);
  layer4_handler_t handler = get_layer4_handler(17, target);
  if (!handler) {
    KV_LOG_INFO(log(), "udp - unhandled port %u", target);
    return;
  }
  handler(this, ip, iplen, source, target, l4 + kUdpHeader, l4len - kUdpHeader);
}

void kv_vnet_packet_mover_c::host_to_guest_arp(u8* frame, unsigned length) {
  memcpy(frame, addr.guest_macaddr, 6);
  memcpy(frame + 6, addr.host_macaddr, 6);
  put16(frame + 12, 0x0806);
  host_to_guest(frame, length);
}

void kv_vnet_packet_mover_c::host_to_guest_ipv4(u8* frame, unsigned length) {
  memcpy(frame, addr.guest_macaddr, 6);
  memcpy(frame + 6, addr.host_macaddr, 6);
  put16(frame + 12, 0x0800);
  u8* ip = frame + kEtherHeader;
  ip[0] = u8(0x40 | (ip[0] & 0x0F));
  memcpy(ip + 12, addr.host_ipv4addr, 4);
  memcpy(ip + 16, addr.guest_ipv4addr, 4);
  put16(ip + 10, 0);
  put16(ip + 10, ~ones_complement_sum16(ip, (ip[0] & 0x0F) * 4u) & 0xFFFF);
  host_to_guest(frame, length);
}

void kv_vnet_packet_mover_c::host_to_guest_udp(unsigned target_port, unsigned source_port, const u8* data,
                                               unsigned length) {
  if (length + 42 > KV_VNET_FRAME_MAX) {
    log()->log_error("generated udp data is too long");
    return;
  }
  u8 frame[KV_VNET_FRAME_MAX] = {};
  u8* ip = frame + kEtherHeader;
  u8* udp = ip + kIpHeader;
  ip[0] = 0x45;
  put16(ip + 2, length + 28);
  put16(ip + 4, 1);
  ip[8] = 7;
  ip[9] = 17;
  put16(udp, source_port);
  put16(udp + 2, target_port);
  put16(udp + 4, length + 8);
  memcpy(udp + kUdpHeader, data, length);
  // The checksum covers the pseudo header, the UDP header and the data.
  u8 pseudo[12];
  memcpy(pseudo, addr.host_ipv4addr, 4);
  memcpy(pseudo + 4, addr.guest_ipv4addr, 4);
  pseudo[8] = 0;
  pseudo[9] = 17;
  put16(pseudo + 10, length + 8);
  u32 sum = ones_complement_sum16(pseudo, 12) + ones_complement_sum16(udp, length + 8);
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  u16 check = u16(~sum);
  put16(udp + 6, check ? check : 0xFFFF);
  host_to_guest_ipv4(frame, length + 42);
}

void kv_vnet_packet_mover_c::host_to_guest(u8* frame, unsigned length) {
  if (length < kEtherHeader) {
    log()->log_error("host_to_guest: io_len < 14!");
    return;
  }
  if (length > KV_VNET_FRAME_MAX) return;
  // Answers wait in order: a second answer queued before the first reached the guest
  // must not replace it.
  if (queue_count == KV_VNET_QUEUE_MAX) {
    log()->log_error("vnet: answer queue full, answer dropped");
    return;
  }
  pending_t& p = queue[(queue_head + queue_count) % KV_VNET_QUEUE_MAX];
  memcpy(p.data, frame, length);
  if (length < KV_MIN_FRAME_LEN) {
    memset(p.data + length, 0, KV_MIN_FRAME_LEN - length);
    length = KV_MIN_FRAME_LEN;
  }
  p.length = length;
  p.delay = tx_time + (length * 8 + 192) / net_speed + 100;
  queue_count++;
  if (queue_count == 1 && timer_id != KV_NO_TIMER) kv_pc_services.timer_arm_usec(timer_id, p.delay, false);
}

void kv_vnet_packet_mover_c::vnet_timer(void* owner) {
  static_cast<kv_vnet_packet_mover_c*>(owner)->deliver_pending();
}

void kv_vnet_packet_mover_c::deliver_pending() {
  if (!queue_count) return;
  pending_t& p = queue[queue_head];
  queue_head = (queue_head + 1) % KV_VNET_QUEUE_MAX;
  queue_count--;
  if (deliver(p.data, p.length)) write_packet_log(pktlog, p.data, p.length, 1);
  if (queue_count && timer_id != KV_NO_TIMER)
    kv_pc_services.timer_arm_usec(timer_id, queue[queue_head].delay, false);
}

bool kv_vnet_packet_mover_c::register_layer4_handler(unsigned protocol, unsigned port,
                                                     layer4_handler_t handler) {
  if (get_layer4_handler(protocol, port)) {
    KV_LOG_INFO(log(), "IP protocol 0x%02x port %u is already in use", protocol, port);
    return false;
  }
  unsigned n;
  for (n = 0; n < layer4_count; n++)
    if (!layer4[n].handler) break;
  if (n == layer4_count) {
    if (layer4_count >= LAYER4_LISTEN_MAX) {
      log()->log_error("vnet: LAYER4_LISTEN_MAX is too small");
      return false;
    }
    layer4_count++;
  }
  layer4[n] = {protocol, port, handler};
  return true;
}

bool kv_vnet_packet_mover_c::unregister_layer4_handler(unsigned protocol, unsigned port) {
  for (unsigned n = 0; n < layer4_count; n++)
    if (layer4[n].protocol == protocol && layer4[n].port == port) {
      layer4[n].handler = nullptr;
      return true;
    }
  log()->log_error("IP protocol 0x%02x port %u is not registered", protocol, port);
  return false;
}

layer4_handler_t kv_vnet_packet_mover_c::get_layer4_handler(unsigned protocol, unsigned port) {
  for (unsigned n = 0; n < layer4_count; n++)
    if (layer4[n].protocol == protocol && layer4[n].port == port) return layer4[n].handler;
  return nullptr;
}

void kv_vnet_packet_mover_c::udp_dhcp(kv_vnet_packet_mover_c* m, const u8*, unsigned, unsigned sourceport,
                                      unsigned targetport, const u8* data, unsigned datalen) {
  u8 answer[576];
  unsigned n = dhcp_server(m->log(), data, datalen, answer, &m->addr);
  if (n) m->host_to_guest_udp(sourceport, targetport, answer, n);
}

void kv_vnet_packet_mover_c::udp_tftp(kv_vnet_packet_mover_c* m, const u8*, unsigned, unsigned sourceport,
                                      unsigned targetport, const u8* data, unsigned datalen) {
  u8 answer[KV_TFTP_ANSWER_MAX];
  int n = tftp_server(m->log(), data, datalen, u16(sourceport), answer, &m->tftp);
  if (n > 0) m->host_to_guest_udp(sourceport, targetport, answer, unsigned(n));
}

namespace {

kv_mover_factory_of_c<kv_vnet_packet_mover_c> vnet_factory("vnet");

}  // namespace

kv_mover_factory_c* const kv_vnet_mover_factory = &vnet_factory;
