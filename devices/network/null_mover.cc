// The mover that connects a card to nothing: it logs what the guest sends, when the
// card's logs are configured, and never delivers a frame.
#include <cstring>

#include "devices/network/netmod.h"
#include "framework/pc_system.h"
#include "host/host_folder.h"

namespace {

class kv_null_packet_mover_c : public kv_packet_mover_c {
 public:
  kv_null_packet_mover_c(const char* ethdev, const u8* mac, packet_rx_fn rx, packet_rx_status_fn rx_status,
                         kv_device_model_c* owner, const kv_mover_logs_t& logs) {
    card = owner;
    rx_handler = rx;
    rx_status_handler = rx_status;
    KV_LOG_INFO(card_log(), "null network driver");
    timer_id = kv_pc_services.timer_register_usec(this, rx_timer, 1000, true, true, "eth_null");
    if (*logs.txlog && !(txlog = host_open_private_log(logs.txlog)))
      card_log()->log_panic("open %s failed", logs.txlog);
    if (*logs.txdump && !(txdump = host_open_private_log(logs.txdump)))
      card_log()->log_panic("open %s failed", logs.txdump);
    if (txdump) {
      fprintf(txdump, "null packetmover readable log file\n");
      fprintf(txdump, "net IF = %s\n", ethdev ? ethdev : "");
      fprintf(txdump, "MAC address = ");
      for (int i = 0; i < 6; i++) fprintf(txdump, "%02x%s", mac[i], i < 5 ? ":" : "");
      fprintf(txdump, "\n--\n");
      fflush(txdump);
    }
  }
  ~kv_null_packet_mover_c() override {
    if (txlog) fclose(txlog);
    if (txdump) fclose(txdump);
    if (timer_id != KV_NO_TIMER) kv_pc_services.timer_disarm(timer_id);
  }

  void sendpkt(const void* frame, unsigned length) override {
    KV_LOG_DEBUG(card_log(), "sendpkt length %u", length);
    if (txlog) {
      if (length && fwrite(frame, length, 1, txlog) != 1)
        card_log()->log_error("fwrite to txlog failed, io_len = %u", length);
      fflush(txlog);
    }
    write_packet_log(txdump, static_cast<const u8*>(frame), length, 0);
  }

 private:
  static void rx_timer(void*) {}

  int timer_id = KV_NO_TIMER;
  FILE* txlog = nullptr;
  FILE* txdump = nullptr;
};

kv_mover_factory_of_c<kv_null_packet_mover_c> null_factory("null");

}  // namespace

// Referenced by the network module so that a static link keeps this mover.
kv_mover_factory_c* const kv_null_mover_factory = &null_factory;
