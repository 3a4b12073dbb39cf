// The BIOS and VGA BIOS message ports.
#include "devices/chipset/biosdev.h"

#include "devices/bus/device_registry.h"
#include "devices/chipset/unmapped.h"
#include "framework/plugin.h"

// Every port is write-only, reads stay unclaimed, except the info port's (below).
static const struct {
  u16 port;
  const char* name;
  u8 widths;
} kBiosdevPorts[] = {
    {0x400, "Bios Panic Port 1", KV_IO_WIDTH_BYTE | KV_IO_WIDTH_WORD},
    {0x401, "Bios Panic Port 2", KV_IO_WIDTH_BYTE | KV_IO_WIDTH_WORD},
    {0x402, "Bios Info Port", KV_IO_WIDTH_BYTE},
    {0x403, "Bios Debug Port", KV_IO_WIDTH_BYTE},
    {0x500, "VGABios Info Port", KV_IO_WIDTH_BYTE},
    {0x501, "VGABios Panic Port 1", KV_IO_WIDTH_BYTE | KV_IO_WIDTH_WORD},
    {0x502, "VGABios Panic Port 2", KV_IO_WIDTH_BYTE | KV_IO_WIDTH_WORD},
    {0x503, "VGABios Debug Port", KV_IO_WIDTH_BYTE},
};

KV_DEVICE_DECLARE_UNSLOTTED(biosdev, kv_biosdev_c, KV_DEVICE_AS_LOADED)

kv_biosdev_c::kv_biosdev_c() {
  log.set_log_name_and_tag("biosdev", "BDEV");
  bios_log = new logfunctions();
  bios_log->set_log_name("BIOS");
  vgabios_log = new logfunctions();
  vgabios_log->set_log_name_and_tag("vgabios", "VBIOS");
}

kv_biosdev_c::~kv_biosdev_c() {
  KV_LOG_DEBUG(bios_log, "Exit");
  delete bios_log;
  delete vgabios_log;
}

// What a read of the info port answers: a debug console's readback byte. SeaBIOS reads its
// debug port once at start and goes on writing to it only when it answers this; without it
// the log kept the firmware's banner and lost everything after it ("No bootable device"
// among them).
static const u8 kDebugConsoleReadback = 0xE9;

void kv_biosdev_c::init() {
  for (const auto& p : kBiosdevPorts)
    device_registry.add_port_writer(this, write_handler, p.port, p.name, p.widths);
  device_registry.add_port_reader(this, read_handler, 0x402, "Bios Info Port", KV_IO_WIDTH_BYTE);
}

u32 kv_biosdev_c::read_handler(void* owner, u32 port, unsigned len) { return kDebugConsoleReadback; }

void kv_biosdev_c::write_handler(void* owner, u32 port, u32 value, unsigned len) {
  kv_biosdev_c* self = static_cast<kv_biosdev_c*>(owner);
  switch (port) {
    case 0x400: self->panic_port(self->bios, self->bios_log, false, value, false); break;
    case 0x401: self->panic_port(self->bios, self->bios_log, true, value, false); break;
    case 0x402: self->text_byte(self->bios, self->bios_log, LOG_LEVEL_INFO, u8(value)); break;
    case 0x403: self->text_byte(self->bios, self->bios_log, LOG_LEVEL_DEBUG, u8(value)); break;
    case 0x500: self->text_byte(self->vgabios, self->vgabios_log, LOG_LEVEL_INFO, u8(value)); break;
    case 0x501: self->panic_port(self->vgabios, self->vgabios_log, false, value, true); break;
    case 0x502: self->panic_port(self->vgabios, self->vgabios_log, true, value, true); break;
    case 0x503: self->text_byte(self->vgabios, self->vgabios_log, LOG_LEVEL_DEBUG, u8(value)); break;
  }
}

// The firmware's bytes go to the log with control bytes escaped, so a guest cannot send
// terminal sequences through it.
void kv_biosdev_c::output(const bios_line_t& line, u32 len, logfunctions* out, int level) {
  if (!out->wants(level)) return;
  char text[KV_BIOS_MESSAGE_SIZE * 4 + 1];
  if (len > KV_BIOS_MESSAGE_SIZE - 1) len = KV_BIOS_MESSAGE_SIZE - 1;
  kv_guest_text(reinterpret_cast<const u8*>(line.message), len, text, sizeof(text));
  if (level == LOG_LEVEL_PANIC)
    out->log_panic("%s", text);
  else if (level == LOG_LEVEL_INFO)
    out->log_info("%s", text);
  else
    out->log_debug("%s", text);
}

void kv_biosdev_c::text_byte(bios_line_t& line, logfunctions* out, int level, u8 byte) {
  if (line.message_len >= KV_BIOS_MESSAGE_SIZE - 1) {
    // The 80th byte of a line without a line feed is lost; the 79 before it go out.
    output(line, KV_BIOS_MESSAGE_SIZE - 1, out, level);
    line.message_len = 0;
    return;
  }
  if (byte == '\n') {
    u32 len = line.message_len;
    line.message_len = 0;
    bool as_panic = line.panic_pending;
    line.panic_pending = false;
    output(line, len, out, as_panic ? LOG_LEVEL_PANIC : level);
    return;
  }
  line.message[line.message_len++] = char(byte);
}

void kv_biosdev_c::panic_port(bios_line_t& line, logfunctions* out, bool second, u32 value, bool vga) {
  if (value == 0) {
    if (second) line.panic_pending = true;
    return;
  }
  if (second && line.message_len > 0) {
    u32 len = line.message_len;
    line.message_len = 0;
    output(line, len, out, LOG_LEVEL_PANIC);
    return;
  }
  if (vga)
    out->log_panic("VGABIOS panic at vgabios.c, line %d", int(value));
  else
    out->log_panic("BIOS panic at bios.c, line %d", int(value));
}
