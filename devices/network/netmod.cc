#include "devices/network/netmod.h"

#include <cstring>

#include "devices/bus/device_registry.h"
#include "framework/param.h"
#include "framework/param_tree_helpers.h"
#include "framework/siminterface.h"

kv_mover_factory_c* mover_factory_list = nullptr;

namespace {}

// The movers a static link must keep; they link themselves into the list when built.
extern kv_mover_factory_c* const* const kv_linked_movers[3];
kv_mover_factory_c* const* const kv_linked_movers[3] = {&kv_null_mover_factory, &kv_vnet_mover_factory,
                                                        &kv_host_mover_factory};

kv_mover_factory_c::kv_mover_factory_c(const char* n) : next(mover_factory_list), name(n) {
  mover_factory_list = this;
}

logfunctions* kv_packet_mover_c::card_log() const { return card ? &card->log : &device_registry.log; }

bool kv_packet_mover_c::deliver(const u8* frame, unsigned length) {
  if (!rx_status_handler || !(rx_status_handler(card) & KV_RX_READY)) {
    card_log()->log_error("device not ready to receive data");
    return false;
  }
  rx_handler(card, frame, length);
  return true;
}

// The board deletes it with the other core devices when it shuts down.
KV_DEVICE_DECLARE(netmod_ctl, kv_netmod_c, netmod_ctl, KV_PLUGIN_CORE)

kv_netmod_c::~kv_netmod_c() {}

kv_packet_mover_c* create_packet_mover(const char* name, const char* ethdev, const u8* mac, packet_rx_fn rx,
                                       packet_rx_status_fn rx_status, kv_device_model_c* card,
                                       const char* script, const kv_mover_logs_t& logs) {
  for (kv_mover_factory_c* f = mover_factory_list; f; f = f->next)
    if (name && !strcmp(f->name, name)) return f->make_mover(ethdev, mac, rx, rx_status, card, script, logs);
  return nullptr;
}

kv_packet_mover_c* kv_netmod_c::init_module(kv_list_c* params, packet_rx_fn rx_handler,
                                            packet_rx_status_fn rx_status_handler, void* owner) {
  kv_device_model_c* card = static_cast<kv_device_model_c*>(owner);
  logfunctions* log = card ? &card->log : &device_registry.log;
  const char* module = kv_param_choice("ethmod", "null", params);
  u8 mac[6] = {};
  if (kv_string_param_c* p = kv_siminterface->get_param_string("mac", params))
    p->copy_text(reinterpret_cast<char*>(mac), 6);
  kv_mover_logs_t logs;
  logs.txlog = kv_param_string("txlog", "", params);
  logs.txdump = kv_param_string("txdump", "", params);
  logs.pktlog = kv_param_string("pktlog", "", params);
  kv_packet_mover_c* mover =
      create_packet_mover(module, kv_param_string("ethdev", "", params), mac, rx_handler, rx_status_handler,
                          card, kv_param_string("script", "", params), logs);
  if (mover) return mover;
  log->log_panic("could not find eth module %s", module);
  KV_LOG_INFO(log, "could not find eth module %s - using null instead", module);
  mover = create_packet_mover("null", nullptr, mac, rx_handler, rx_status_handler, card, "", logs);
  if (mover) return mover;
  log->log_panic("could not locate null module");
  return nullptr;
}

void write_packet_log(FILE* file, const u8* frame, unsigned length, int direction) {
  if (!file) return;
  fprintf(file,
          direction == 0 ? "a packet from guest to host, length %u\n"
                         : "a packet from host to guest, length %u\n",
          length);
  for (unsigned line = 0; line < length; line += 16) {
    unsigned k = length - line < 16 ? length - line : 16;
    char chars[17];
    for (unsigned i = 0; i < k; i++) {
      u8 b = frame[line + i];
      fprintf(file, "%02x ", b);
      chars[i] = (b >= 0x20 && b <= 0x7F) ? char(b) : '.';
    }
    chars[k] = 0;
    for (unsigned i = k; i < 16; i++) fputs("   ", file);
    fprintf(file, " %s\n", chars);
  }
  fputs("--\n", file);
  fflush(file);
}

u32 ones_complement_sum16(const u8* bytes, unsigned length) {
  u32 sum = 0;
  for (unsigned i = 0; i < length; i++) sum += (i & 1) ? bytes[i] : u32(bytes[i]) << 8;
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

void add_packet_log_params(kv_list_c* list) {
  kv_tree::file(list, "txlog", "Raw transmit log",
                "File that receives every frame the guest sends, raw (empty: off)", "");
  kv_tree::file(list, "txdump", "Readable transmit log",
                "File that receives every frame the guest sends, readable (empty: off)", "");
  kv_tree::file(list, "pktlog", "Virtual network packet log",
                "File that receives the virtual network's frames of both directions (empty: off)", "");
}
