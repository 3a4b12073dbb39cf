// The mover to a real host network ("ethmod" "win32"): the card's frames go out on the
// host interface named by "ethdev" (a veth end or a TAP an administrator made; see
// host/host_pcap.h), and the frames that arrived since the last look are handed to the
// card: those addressed to the guest's MAC or to everyone, never the guest's own frames
// seen again. It looks every 10 ms of emulated time, and at once when a frame arrives
// while the machine waits with its CPUs halted, as a guest waits for an answer: a
// protocol that waits for each reply (TFTP, a DHCP exchange) would otherwise wait for
// the poll at every step.
//
// The host interface is a real wire, so what goes on it is checked: a frame whose source
// is not the guest's MAC would let a guest pose as another station, and is dropped. Host
// frames longer than a full Ethernet frame come from the host's offloads (merged
// segments) and fit no receive buffer; they are dropped too.
#include <cstdio>
#include <cstring>

#include "devices/network/netmod.h"
#include "framework/pc_system.h"
#include "host/host_pcap.h"
#include "host/host_wait.h"

namespace {

const u8 broadcast_mac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const unsigned kMaxFrame = 1518;

class kv_host_packet_mover_c : public kv_packet_mover_c {
 public:
  kv_host_packet_mover_c(host_pcap_t* opened, const u8* mac, packet_rx_fn rx, packet_rx_status_fn rx_status,
                         kv_device_model_c* owner)
      : pcap(opened) {
    card = owner;
    rx_handler = rx;
    rx_status_handler = rx_status;
    memcpy(guest_mac, mac, 6);
    timer_id = kv_pc_services.timer_register_usec(this, poll_timer, 10000, true, true, "eth_win32");
    watch_id = host_watch_readable(host_pcap_descriptor(pcap), poll_timer, this);
  }
  ~kv_host_packet_mover_c() override {
    if (timer_id != KV_NO_TIMER) kv_pc_services.timer_disarm(timer_id);
    host_unwatch(watch_id);
    host_pcap_close(pcap);
  }

  void sendpkt(const void* data, unsigned length) override {
    const u8* frame = static_cast<const u8*>(data);
    if (length < 14 || memcmp(frame + 6, guest_mac, 6) != 0) {
      KV_LOG_DEBUG(card_log(), "frame of %u bytes not sent: its source is not the guest's MAC", length);
      return;
    }
    char why[256];
    if (!host_pcap_send(pcap, frame, length, why, sizeof(why)) && send_errors++ < 8)
      fprintf(stderr, "[ETH-WIN32] Error sending packet: %s\n", why);
  }

 private:
  static void poll_timer(void* owner) {
    kv_host_packet_mover_c* m = static_cast<kv_host_packet_mover_c*>(owner);
    host_pcap_poll(m->pcap, take_frame, m);
  }
  static void take_frame(void* owner, const u8* frame, unsigned caplen, unsigned wire_length) {
    static_cast<kv_host_packet_mover_c*>(owner)->take(frame, caplen, wire_length);
  }
  void take(const u8* frame, unsigned caplen, unsigned wire_length) {
    if (caplen < 14) return;
    if (caplen > kMaxFrame || caplen < wire_length) {
      KV_LOG_DEBUG(card_log(), "host frame of %u bytes dropped: longer than an Ethernet frame", wire_length);
      return;
    }
    if (!memcmp(frame + 6, guest_mac, 6)) return;  // the guest's own frame, seen again
    if (memcmp(frame, guest_mac, 6) != 0 && memcmp(frame, broadcast_mac, 6) != 0) return;
    if (caplen < KV_MIN_FRAME_LEN) {
      u8 padded[KV_MIN_FRAME_LEN] = {};
      memcpy(padded, frame, caplen);
      deliver(padded, KV_MIN_FRAME_LEN);
    } else {
      deliver(frame, caplen);
    }
  }

  host_pcap_t* pcap;
  u8 guest_mac[6];
  int timer_id = KV_NO_TIMER;
  int watch_id = -1;
  unsigned send_errors = 0;
};

// Opens the host interface first: when that fails the card is told why, once, and runs
// on the null mover, so that a missing library or interface costs the network and not
// the machine.
class host_mover_factory_c : public kv_mover_factory_c {
 public:
  host_mover_factory_c() : kv_mover_factory_c("win32") {}
  kv_packet_mover_c* make_mover(const char* ethdev, const u8* mac, packet_rx_fn rx,
                                packet_rx_status_fn rx_status, kv_device_model_c* owner, const char* script,
                                const kv_mover_logs_t& logs) override {
    logfunctions* log = owner ? &owner->log : nullptr;
    if (log) KV_LOG_INFO(log, "win32 network driver");
    char why[512];
    host_pcap_t* pcap = host_pcap_open(ethdev, why, sizeof(why));
    if (pcap) return new kv_host_packet_mover_c(pcap, mac, rx, rx_status, owner);
    if (log) log->log_error("%s; the card goes on without a network", why);
    return create_packet_mover("null", ethdev, mac, rx, rx_status, owner, script, logs);
  }
};

host_mover_factory_c host_factory;

}  // namespace

// Referenced by the network module so that a static link keeps this mover.
kv_mover_factory_c* const kv_host_mover_factory = &host_factory;
