// The virtual network: a private Ethernet whose only other station is a virtual host at
// 192.168.10.1 that answers ARP and ICMP echo and serves DHCP (port 67) and TFTP
// (port 69) from the folder named by the card's "ethdev". No routing, no TCP.
#pragma once

#include <cstdio>

#include "devices/network/netmod.h"

// The addresses the DHCP server works on, in this order.
struct vnet_addresses_t {
  u8 host_macaddr[6];
  u8 guest_macaddr[6];
  u8 host_ipv4addr[4];
  const u8* default_guest_ipv4addr;
  u8 guest_ipv4addr[4];
  u8 dns_ipv4addr[4];
};

#define KV_TFTP_NAME_MAX 512
#define KV_TFTP_ANSWER_MAX 1024

// One TFTP transfer. `client_port` 0 means none runs. Blocks are counted in 32 bits so
// that a transfer of more than 65,535 blocks goes on past the 16-bit wrap of the wire's
// block number.
struct tftp_state_t {
  char filename[KV_TFTP_NAME_MAX];
  char rootdir[KV_TFTP_NAME_MAX];
  u32 write;
  u16 client_port;
  u32 block;  // read: the last block sent; write: the last block stored
};

// Answers the length of the DHCP answer written to `answer` (at least 576 bytes of
// room), 0 for none.
unsigned dhcp_server(logfunctions* log, const u8* request, unsigned length, u8* answer,
                     vnet_addresses_t* addresses);
// Answers the length of the TFTP answer written to `answer` (KV_TFTP_ANSWER_MAX bytes of
// room), 0 for none.
int tftp_server(logfunctions* log, const u8* request, unsigned length, u16 client_port, u8* answer,
                tftp_state_t* state);

class kv_vnet_packet_mover_c;
typedef void (*layer4_handler_t)(kv_vnet_packet_mover_c* mover, const u8* ipheader, unsigned ipheader_len,
                                 unsigned sourceport, unsigned targetport, const u8* data, unsigned datalen);

#define LAYER4_LISTEN_MAX 128
#define KV_VNET_FRAME_MAX 2048
// Answers waiting for the guest; more than a guest's request-answer exchange needs.
#define KV_VNET_QUEUE_MAX 16

class kv_vnet_packet_mover_c : public kv_packet_mover_c {
 public:
  kv_vnet_packet_mover_c(const char* ethdev, const u8* mac, packet_rx_fn rx, packet_rx_status_fn rx_status,
                         kv_device_model_c* owner, const kv_mover_logs_t& logs);
  ~kv_vnet_packet_mover_c() override;

  void sendpkt(const void* frame, unsigned length) override;

  void host_to_guest(u8* frame, unsigned length);
  void host_to_guest_arp(u8* frame, unsigned length);
  void host_to_guest_ipv4(u8* frame, unsigned length);
  void host_to_guest_udp(unsigned target_port, unsigned source_port, const u8* data, unsigned length);

  bool register_layer4_handler(unsigned protocol, unsigned port, layer4_handler_t handler);
  bool unregister_layer4_handler(unsigned protocol, unsigned port);
  layer4_handler_t get_layer4_handler(unsigned protocol, unsigned port);

  // Delivers the oldest waiting answer (the timer's handler).
  void deliver_pending();
  unsigned pending_count() const { return queue_count; }

  logfunctions* log() const { return card_log(); }

  vnet_addresses_t addr;
  tftp_state_t tftp;
  u32 net_speed = 10;
  u32 tx_time = 0;

 private:
  struct layer4_entry_t {
    u32 protocol;
    u32 port;
    layer4_handler_t handler;
  };
  struct pending_t {
    u8 data[KV_VNET_FRAME_MAX];
    unsigned length;
    u32 delay;
  };

  void process_arp(const u8* frame, unsigned length);
  void process_ipv4(const u8* frame, unsigned length);
  void process_icmp(const u8* ipheader, unsigned ipheader_len, const u8* l4, unsigned l4len);
  void process_udp(const u8* ipheader, unsigned ipheader_len, const u8* l4, unsigned l4len);
  void make_echo_reply(const u8* ipheader, unsigned ipheader_len, const u8* l4, unsigned l4len);
  static void vnet_timer(void* owner);
  static void udp_dhcp(kv_vnet_packet_mover_c* mover, const u8* ipheader, unsigned ipheader_len,
                       unsigned sourceport, unsigned targetport, const u8* data, unsigned datalen);
  static void udp_tftp(kv_vnet_packet_mover_c* mover, const u8* ipheader, unsigned ipheader_len,
                       unsigned sourceport, unsigned targetport, const u8* data, unsigned datalen);

  layer4_entry_t layer4[LAYER4_LISTEN_MAX] = {};
  unsigned layer4_count = 0;
  int timer_id = 10000;
  pending_t queue[KV_VNET_QUEUE_MAX];
  unsigned queue_head = 0;
  unsigned queue_count = 0;
  FILE* pktlog = nullptr;
};
