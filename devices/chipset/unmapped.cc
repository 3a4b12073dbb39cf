// Unclaimed ports, the port 0xE9 console and the shutdown port.
#include "devices/chipset/unmapped.h"

#include <cstdio>

#include "devices/bus/device_registry.h"
#include "framework/debug_hooks.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"

// The ports with behaviour of their own; everything else reads all ones.
enum : u32 {
  KV_PORT_E9_CONSOLE = 0xE9,
  KV_PORT_CGA_MODE2 = 0x3DF,  // a CGA register BIOSes probe; logged
  KV_PORT_SHUTDOWN = 0x8900,
  KV_PORT_ZERO_FIRST = 0x2E0,  // 0x2E0-0x2EF read 0
  KV_PORT_ZERO_LAST = 0x2EF
};

size_t kv_guest_char_text(u8 byte, char* out, size_t size) {
  if (size < 5) {
    if (size) out[0] = 0;
    return 0;
  }
  if ((byte >= 0x20 && byte < 0x7F) || byte == '\r' || byte == '\n' || byte == '\t') {
    out[0] = char(byte);
    out[1] = 0;
    return 1;
  }
  return size_t(snprintf(out, size, "\\x%02x", byte));
}

size_t kv_guest_text(const u8* text, size_t len, char* out, size_t size) {
  if (!size) return 0;
  size_t used = 0;
  out[0] = 0;
  for (size_t i = 0; i < len; i++) {
    char piece[5];
    size_t n = kv_guest_char_text(text[i], piece, sizeof(piece));
    if (used + n + 1 > size) break;
    for (size_t k = 0; k < n; k++) out[used++] = piece[k];
    out[used] = 0;
  }
  return used;
}

KV_DEVICE_DECLARE_UNSLOTTED(unmapped, kv_unmapped_c, KV_DEVICE_AS_LOADED)

kv_unmapped_c::kv_unmapped_c() { log.set_log_name_and_tag("unmapped", "UNMP"); }

kv_unmapped_c::~kv_unmapped_c() { KV_DLOG_DEBUG("Exit"); }

void kv_unmapped_c::init() {
  device_registry.set_fallback_reader(this, read_handler, "Unmapped", 7);
  device_registry.set_fallback_writer(this, write_handler, "Unmapped", 7);
  shutdown_step = 0;
  port_e9_hack = kv_param_bool(KV_PARAM_MISC_PORT_E9_HACK, false);
}

u32 kv_unmapped_c::read_handler(void* owner, u32 port, unsigned len) {
  return static_cast<kv_unmapped_c*>(owner)->read(port, len);
}

void kv_unmapped_c::write_handler(void* owner, u32 port, u32 value, unsigned len) {
  static_cast<kv_unmapped_c*>(owner)->write(port, value, len);
}

u32 kv_unmapped_c::read(u32 port, unsigned len) {
  u32 value = 0xFFFFFFFFu;
  if (port >= KV_PORT_ZERO_FIRST && port <= KV_PORT_ZERO_LAST) {
    value = 0;
  } else if (port == KV_PORT_E9_CONSOLE) {
    if (port_e9_hack) value = 0xE9;
  } else if (port == KV_PORT_CGA_MODE2) {
    KV_DLOG_DEBUG("unsupported IO read from port %04x (CGA)", port);
  }
  switch (len) {
    case 1:
      value &= 0xFF;
      KV_DLOG_DEBUG("unmapped: 8-bit read from %04x = %02x", port, value);
      break;
    case 2:
      value &= 0xFFFF;
      KV_DLOG_DEBUG("unmapped: 16-bit read from %04x = %04x", port, value);
      break;
    case 4: KV_DLOG_DEBUG("unmapped: 32-bit read from %04x = %08x", port, value); break;
    default: log.log_error("unmapped: %d-bit read from %04x = %x", int(len * 8), port, value);
  }
  return value;
}

void kv_unmapped_c::write(u32 port, u32 value, unsigned len) {
  if (port == KV_PORT_E9_CONSOLE) {
    if (port_e9_hack) {
      char text[5];
      kv_guest_char_text(u8(value), text, sizeof(text));
      fputs(text, stdout);
      fflush(stdout);
    }
  } else if (port == KV_PORT_SHUTDOWN) {
    shutdown_port(value);
  }
  switch (len) {
    case 1: KV_DLOG_DEBUG("unmapped: 8-bit write to %04x = %02x", port, value & 0xFF); break;
    case 2: KV_DLOG_DEBUG("unmapped: 16-bit write to %04x = %04x", port, value & 0xFFFF); break;
    case 4: KV_DLOG_DEBUG("unmapped: 32-bit write to %04x = %08x", port, value); break;
    default: log.log_error("unmapped: %d-bit write to %04x = %x", int(len * 8), port, value);
  }
}

// The letters of "Shutdown" in order end the run. A letter of the word out of turn keeps
// the count (so a doubled 'S' does no harm); anything else starts over.
void kv_unmapped_c::shutdown_port(u32 value) {
  static const char kWord[] = "Shutdown";
  bool in_word = false;
  for (int i = 0; i < 8; i++)
    if (value == u32(u8(kWord[i]))) in_word = true;
  if (shutdown_step < 8 && value == u32(u8(kWord[shutdown_step]))) {
    shutdown_step++;
  } else if (value == 'D' && KV_DEBUGGER) {
#if KV_DEBUGGER
    kv_dbg_request_stop();
#endif
  } else if (!in_word) {
    shutdown_step = 0;
    return;
  }
  if (shutdown_step < 8) return;
  // The guest asked for the end: the run stops at the next instruction boundary and
  // shuts down the orderly way, without a question to the user. The message is written
  // at panic level so it is in the log whatever the module's actions.
  user_quit_requested = 1;
  int action = log.action(LOG_LEVEL_PANIC);
  log.set_action(LOG_LEVEL_PANIC, ACT_REPORT);
  log.log_panic("Shutdown port: shutdown requested");
  log.set_action(LOG_LEVEL_PANIC, action);
  kv_pc_services.request_stop();
}
