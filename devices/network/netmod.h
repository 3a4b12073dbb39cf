// The packet-mover layer: every network card reaches the outside through one mover,
// an object that takes the frames the guest transmits (`sendpkt`) and hands the card
// the frames that arrive for it (the card's `packet_rx_fn`, after its
// `packet_rx_status_fn` said it is ready). The network module is the one object
// through which a card obtains its mover by the name in its "ethmod" parameter.
#pragma once

#include <cstdio>

#include "devices/bus/iface.h"
#include "framework/plugin.h"
#include "framework/types.h"

class kv_list_c;

enum : u32 { KV_RX_READY = 1, KV_RX_SPEED_10 = 2, KV_RX_SPEED_100 = 4, KV_RX_SPEED_1000 = 8 };
#define KV_MIN_FRAME_LEN 60

// The optional log files of one card's mover; an empty path keeps that log off.
struct kv_mover_logs_t {
  const char* txlog = "";   // every frame the guest sends, raw, back to back
  const char* txdump = "";  // the same frames, readable
  const char* pktlog = "";  // the virtual network's readable log of both directions
};

class kv_packet_mover_c {
 public:
  virtual void sendpkt(const void* frame, unsigned length) = 0;
  virtual ~kv_packet_mover_c() {}

  kv_device_model_c* card = nullptr;
  packet_rx_fn rx_handler = nullptr;
  packet_rx_status_fn rx_status_handler = nullptr;

 protected:
  logfunctions* card_log() const;
  // Hands one frame to the card when it is ready for it; answers whether it went.
  bool deliver(const u8* frame, unsigned length);
};

class kv_mover_factory_c {
 public:
  explicit kv_mover_factory_c(const char* name);
  virtual ~kv_mover_factory_c() {}
  virtual kv_packet_mover_c* make_mover(const char* ethdev, const u8* mac, packet_rx_fn rx,
                                        packet_rx_status_fn rx_status, kv_device_model_c* card,
                                        const char* script, const kv_mover_logs_t& logs) = 0;

  kv_mover_factory_c* next;
  const char* name;
};

// The factory of a mover class whose constructor takes (ethdev, mac, rx, rx status,
// card, logs).
template <class MOVER>
class kv_mover_factory_of_c : public kv_mover_factory_c {
 public:
  explicit kv_mover_factory_of_c(const char* name) : kv_mover_factory_c(name) {}
  kv_packet_mover_c* make_mover(const char* ethdev, const u8* mac, packet_rx_fn rx,
                                packet_rx_status_fn rx_status, kv_device_model_c* card, const char*,
                                const kv_mover_logs_t& logs) override {
    return new MOVER(ethdev, mac, rx, rx_status, card, logs);
  }
};

extern kv_mover_factory_c* mover_factory_list;
// The built movers' factories, referenced so that a static link keeps them.
extern kv_mover_factory_c* const kv_null_mover_factory;
extern kv_mover_factory_c* const kv_vnet_mover_factory;
extern kv_mover_factory_c* const kv_host_mover_factory;

class kv_netmod_c : public kv_netmod_ctl_iface_c {
 public:
  ~kv_netmod_c() override;
  kv_packet_mover_c* init_module(kv_list_c* params, packet_rx_fn rx_handler,
                                 packet_rx_status_fn rx_status_handler, void* card) override;
};

KV_DEVICE_EXTERN(netmod_ctl, kv_netmod_c)

kv_packet_mover_c* create_packet_mover(const char* name, const char* ethdev, const u8* mac, packet_rx_fn rx,
                                       packet_rx_status_fn rx_status, kv_device_model_c* card,
                                       const char* script, const kv_mover_logs_t& logs);

// One readable record per frame; direction 0 is guest to host.
void write_packet_log(FILE* file, const u8* frame, unsigned length, int direction);
// The 16-bit one's-complement sum of big-endian words, folded, not complemented.
u32 ones_complement_sum16(const u8* bytes, unsigned length);

// Adds the card's log-path parameters ("txlog", "txdump", "pktlog", all off) to its list.
void add_packet_log_params(kv_list_c* list);
