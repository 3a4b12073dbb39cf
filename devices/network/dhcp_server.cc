// The virtual host's DHCP server: one client (the card), one fixed configuration.
#include <cstring>

#include "devices/network/vnet.h"

namespace {

enum {
  BOOTPOPT_PADDING = 0,
  BOOTPOPT_SUBNETMASK = 1,
  BOOTPOPT_ROUTER_OPTION = 3,
  BOOTPOPT_DOMAIN_NAMESERVER = 6,
  BOOTPOPT_HOST_NAME = 12,
  BOOTPOPT_BROADCAST_ADDRESS = 28,
  BOOTPOPT_REQUESTED_IP_ADDRESS = 50,
  BOOTPOPT_IP_ADDRESS_LEASE_TIME = 51,
  BOOTPOPT_DHCP_MESSAGETYPE = 53,
  BOOTPOPT_SERVER_IDENTIFIER = 54,
  BOOTPOPT_PARAMETER_REQUEST_LIST = 55,
  BOOTPOPT_RENEWAL_TIME = 58,
  BOOTPOPT_REBINDING_TIME = 59,
  BOOTPOPT_END = 255
};
enum { DHCPDISCOVER = 1, DHCPOFFER = 2, DHCPREQUEST = 3, DHCPACK = 5, DHCPNAK = 6 };

const u8 magic_cookie[4] = {99, 130, 83, 99};
const unsigned kAnswerSize = 576;
const unsigned kMinAnswer = 548;
const u32 kDefaultLease = 28800;

void put32(u8* p, u32 v) {
  p[0] = u8(v >> 24);
  p[1] = u8(v >> 16);
  p[2] = u8(v >> 8);
  p[3] = u8(v);
}

}  // namespace

unsigned dhcp_server(logfunctions* log, const u8* req, unsigned length, u8* answer, vnet_addresses_t* a) {
  if (length < 240 || req[0] != 1 || req[1] != 1 || req[2] != 6) return 0;
  if (memcmp(req + 28, a->guest_macaddr, 6) != 0) return 0;
  if (memcmp(req + 236, magic_cookie, 4) != 0) return 0;

  char hostname[256];
  unsigned hostname_len = 0;
  bool address_accepted = false, lease_asked = false, server_named = false;
  u32 lease = 0;
  unsigned type = 0;
  const u8* wanted = nullptr;
  unsigned wanted_len = 0;
  unsigned pos = 240;
  bool ended = false;
  while (pos < length) {
    unsigned code = req[pos];
    if (code == BOOTPOPT_PADDING) {
      pos++;
      continue;
    }
    if (code == BOOTPOPT_END) {
      ended = true;
      break;
    }
    if (pos + 1 >= length || pos + 2 + req[pos + 1] > length) break;
    unsigned len = req[pos + 1];
    const u8* d = req + pos + 2;
    switch (code) {
      case BOOTPOPT_HOST_NAME:
        if (len) {
          memcpy(hostname, d, len);
          hostname_len = len;
        }
        break;
      case BOOTPOPT_REQUESTED_IP_ADDRESS:
        if (len == 4 && !memcmp(d, a->default_guest_ipv4addr, 4)) {
          memcpy(a->guest_ipv4addr, a->default_guest_ipv4addr, 4);
          address_accepted = true;
        }
        break;
      case BOOTPOPT_IP_ADDRESS_LEASE_TIME:
        if (len == 4) {
          lease = (u32(d[0]) << 24) | (u32(d[1]) << 16) | (u32(d[2]) << 8) | d[3];
          lease_asked = true;
        }
        break;
      case BOOTPOPT_DHCP_MESSAGETYPE:
        if (len == 1) type = d[0];
        break;
      case BOOTPOPT_SERVER_IDENTIFIER:
        if (len == 4) {
          if (memcmp(d, a->host_ipv4addr, 4) != 0) {
            KV_LOG_INFO(log, "dhcp: request to another server");
            return 0;
          }
          server_named = true;
        }
        break;
      case BOOTPOPT_PARAMETER_REQUEST_LIST:
        if (len) {
          wanted = d;
          wanted_len = len;
        }
        break;
      default: log->log_error("extcode %d not supported yet", int(code)); break;
    }
    pos += 2 + len;
  }
  if (!ended) {
    log->log_error("dhcp: invalid request");
    return 0;
  }

  u8 own[3];
  unsigned own_len = 0;
  unsigned reply_type;
  switch (type) {
    case DHCPDISCOVER:
      KV_LOG_INFO(log, "dhcp server: DHCPDISCOVER");
      memset(a->guest_ipv4addr, 0xFF, 4);
      reply_type = DHCPOFFER;
      own[own_len++] = BOOTPOPT_IP_ADDRESS_LEASE_TIME;
      own[own_len++] = BOOTPOPT_SERVER_IDENTIFIER;
      if (hostname_len) own[own_len++] = BOOTPOPT_HOST_NAME;
      break;
    case DHCPREQUEST:
      KV_LOG_INFO(log, "dhcp server: DHCPREQUEST");
      if (address_accepted || server_named) {
        reply_type = DHCPACK;
        own[own_len++] = BOOTPOPT_IP_ADDRESS_LEASE_TIME;
        // Every ACK names its server, also for a client that named it first: clients
        // such as iPXE drop an ACK without one as coming from another server.
        own[own_len++] = BOOTPOPT_SERVER_IDENTIFIER;
      } else if (!memcmp(req + 12, a->default_guest_ipv4addr, 4)) {
        reply_type = DHCPACK;
        own[own_len++] = BOOTPOPT_IP_ADDRESS_LEASE_TIME;
        own[own_len++] = BOOTPOPT_SERVER_IDENTIFIER;
      } else {
        reply_type = DHCPNAK;
        if (lease_asked) own[own_len++] = BOOTPOPT_IP_ADDRESS_LEASE_TIME;
        own[own_len++] = BOOTPOPT_SERVER_IDENTIFIER;
      }
      break;
    default: log->log_error("dhcp server: unsupported message type %u", type); return 0;
  }

  u8 msg[kAnswerSize];
  memset(msg, 0, sizeof(msg));
  msg[0] = 2;
  msg[1] = 1;
  msg[2] = 6;
  memcpy(msg + 4, req + 4, 4);
  memcpy(msg + 16, a->default_guest_ipv4addr, 4);
  memcpy(msg + 20, a->host_ipv4addr, 4);
  memcpy(msg + 28, req + 28, 6);
  memcpy(msg + 44, "vnet", 4);
  memcpy(msg + 108, "pxelinux.0", 10);
  memcpy(msg + 236, magic_cookie, 4);
  msg[240] = BOOTPOPT_DHCP_MESSAGETYPE;
  msg[241] = 1;
  msg[242] = u8(reply_type);
  unsigned out = 243;
  unsigned room = kAnswerSize - out;

  auto put_address = [&](u8 code, const u8* v) {
    msg[out] = code;
    msg[out + 1] = 4;
    memcpy(msg + out + 2, v, 4);
    out += 6;
    room -= 6;
  };
  for (unsigned i = 0; i < wanted_len + own_len; i++) {
    unsigned code = i < wanted_len ? wanted[i] : own[i - wanted_len];
    if (code == BOOTPOPT_PADDING) continue;
    bool known = code == BOOTPOPT_SUBNETMASK || code == BOOTPOPT_ROUTER_OPTION ||
                 code == BOOTPOPT_DOMAIN_NAMESERVER || code == BOOTPOPT_BROADCAST_ADDRESS ||
                 code == BOOTPOPT_IP_ADDRESS_LEASE_TIME || code == BOOTPOPT_SERVER_IDENTIFIER ||
                 code == BOOTPOPT_RENEWAL_TIME || code == BOOTPOPT_REBINDING_TIME ||
                 (code == BOOTPOPT_HOST_NAME && hostname_len);
    if (!known) {
      log->log_error("dhcp server: requested parameter %u not supported yet", code);
      continue;
    }
    unsigned need = code == BOOTPOPT_HOST_NAME ? hostname_len + 2 : 6;
    if (room < need) {
      log->log_error("option buffer is insufficient");
      return 0;
    }
    u8 v[4];
    switch (code) {
      case BOOTPOPT_SUBNETMASK: {
        const u8 mask[4] = {255, 255, 255, 0};
        KV_LOG_INFO(log, "provide BOOTPOPT_SUBNETMASK");
        put_address(1, mask);
        break;
      }
      case BOOTPOPT_ROUTER_OPTION:
        KV_LOG_INFO(log, "provide BOOTPOPT_ROUTER_OPTION");
        put_address(3, a->host_ipv4addr);
        break;
      case BOOTPOPT_DOMAIN_NAMESERVER:
        if (a->dns_ipv4addr[0]) {
          KV_LOG_INFO(log, "provide BOOTPOPT_DOMAIN_NAMESERVER");
          put_address(6, a->dns_ipv4addr);
        }
        break;
      case BOOTPOPT_HOST_NAME:
        KV_LOG_INFO(log, "provide BOOTPOPT_HOST_NAME");
        msg[out] = 12;
        msg[out + 1] = u8(hostname_len);
        memcpy(msg + out + 2, hostname, hostname_len);
        out += hostname_len + 2;
        room -= hostname_len + 2;
        hostname_len = 0;  // given once
        break;
      case BOOTPOPT_BROADCAST_ADDRESS:
        KV_LOG_INFO(log, "provide BOOTPOPT_BROADCAST_ADDRESS");
        memcpy(v, a->host_ipv4addr, 3);
        v[3] = 255;
        put_address(28, v);
        break;
      case BOOTPOPT_IP_ADDRESS_LEASE_TIME:
        KV_LOG_INFO(log, "provide BOOTPOPT_IP_ADDRESS_LEASE_TIME");
        put32(v, lease_asked && lease < kDefaultLease ? lease : kDefaultLease);
        put_address(51, v);
        break;
      case BOOTPOPT_SERVER_IDENTIFIER:
        KV_LOG_INFO(log, "provide BOOTPOPT_SERVER_IDENTIFIER");
        put_address(54, a->host_ipv4addr);
        break;
      case BOOTPOPT_RENEWAL_TIME:
        KV_LOG_INFO(log, "provide BOOTPOPT_RENEWAL_TIME");
        put32(v, 600);
        put_address(58, v);
        break;
      case BOOTPOPT_REBINDING_TIME:
        KV_LOG_INFO(log, "provide BOOTPOPT_REBINDING_TIME");
        put32(v, 1800);
        put_address(59, v);
        break;
    }
  }
  if (room < 1) {
    log->log_error("option buffer is insufficient");
    return 0;
  }
  msg[out++] = BOOTPOPT_END;
  if (out < kMinAnswer) out = kMinAnswer;
  memcpy(answer, msg, out);
  return out;
}
