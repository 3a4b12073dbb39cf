// The two cascaded 8237A DMA controllers.
#include "devices/chipset/dma.h"

#include <cstdio>

#include "devices/bus/device_registry.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "memory/guest_memory.h"

#if KV_DEBUGGER
#include "framework/debug_hooks.h"
#endif

// Reads take bytes only; writes take bytes and words (a word write to 0x0B is the mode
// register followed by the flip-flop clear on 0x0C).
static const struct {
  u16 first, last, step;
  u8 read_widths, write_widths;
} kDmaPorts[] = {
    // 0x00-0x07 address/count of channels 0-3, 0x08 status/command, 0x09 request,
    // 0x0A single mask, 0x0B mode, 0x0C clear flip-flop, 0x0D temporary/master clear,
    // 0x0E clear mask, 0x0F all masks
    {0x00, 0x0F, 1, KV_IO_WIDTH_BYTE, KV_IO_WIDTH_BYTE | KV_IO_WIDTH_WORD},
    // page registers: 0x81-0x83, 0x87 channels 2, 3, 1, 0; 0x89-0x8B, 0x8F channels 6, 7,
    // 5, 4; the other eight only store their byte
    {0x80, 0x8F, 1, KV_IO_WIDTH_BYTE, KV_IO_WIDTH_BYTE | KV_IO_WIDTH_WORD},
    // controller 2: the same sixteen registers on the even ports
    {0xC0, 0xDE, 2, KV_IO_WIDTH_BYTE, KV_IO_WIDTH_BYTE | KV_IO_WIDTH_WORD},
};

// Offset within 0x80-0x8F of the page register of channels 0-7.
static const u8 kChannelPagePort[8] = {0x07, 0x03, 0x01, 0x02, 0x0F, 0x0B, 0x09, 0x0A};

// Channel of a page-register offset, or -1 for the extra registers.
static int page_port_channel(u32 offset) {
  for (int c = 0; c < 8; c++)
    if (kChannelPagePort[c] == offset) return c;
  return -1;
}

KV_DEVICE_DECLARE(dma, kv_dma_c, dma, KV_PLUGIN_CORE)

kv_dma_c::kv_dma_c() { log.set_log_name_and_tag("DMA", "DMA"); }

kv_dma_c::~kv_dma_c() { KV_DLOG_DEBUG("Exit"); }

void kv_dma_c::init() {
  for (dma_controller_t& c : s) {
    for (int i = 0; i < 4; i++) {
      c.DRQ[i] = 0;
      c.DACK[i] = 0;
    }
  }
  HLDA = false;
  TC = false;
  for (const auto& r : kDmaPorts) {
    for (u32 port = r.first; port <= r.last; port += r.step) {
      device_registry.add_port_reader(this, read_handler, port, "DMA controller", r.read_widths);
      device_registry.add_port_writer(this, write_handler, port, "DMA controller", r.write_widths);
    }
  }
  for (dma_controller_t& c : s) {
    for (dma_channel_t& ch : c.chan) ch = dma_channel_t{};
  }
  for (u8& p : ext_page) p = 0;
  s[1].chan[0].in_use = true;
  KV_DLOG_INFO("channel 4 used by cascade");
#if KV_DEBUGGER
  kv_dbg_add_info_device("dma", this);
#endif
}

void kv_dma_c::reset(unsigned kind) {
  for (dma_controller_t& c : s) {
    for (u32& m : c.mask) m = 1;
    c.ctrl_disabled = 0;
    c.command_reg = 0;
    c.status_reg = 0;
    c.flip_flop = 0;
  }
}

void kv_dma_c::declare_state() {
  kv_list_c* list = state_list("dma", "DMA State");
  if (!list) return;
  for (int i = 0; i < 2; i++) {
    char name[8];
    snprintf(name, sizeof(name), "%d", i);
    dma_controller_t& c = s[i];
    kv_list_c* ctrl = new kv_list_c(list, name);
    KV_STATE_FLAG(ctrl, c.flip_flop);
    KV_STATE_NUM(ctrl, c.status_reg, 16);
    KV_STATE_NUM(ctrl, c.command_reg, 16);
    KV_STATE_FLAG(ctrl, c.ctrl_disabled);
    for (int j = 0; j < 4; j++) {
      snprintf(name, sizeof(name), "%d", j);
      dma_channel_t& ch = c.chan[j];
      kv_list_c* chan = new kv_list_c(ctrl, name);
      new kv_shadow_flag_c(chan, "DRQ", &c.DRQ[j]);
      new kv_shadow_flag_c(chan, "DACK", &c.DACK[j]);
      new kv_shadow_flag_c(chan, "mask", &c.mask[j]);
      KV_STATE_NUM(chan, ch.mode_type);
      KV_STATE_FLAG(chan, ch.address_decrement);
      KV_STATE_FLAG(chan, ch.autoinit_enable);
      KV_STATE_NUM(chan, ch.transfer_type);
      KV_STATE_NUM(chan, ch.base_address, 16);
      KV_STATE_NUM(chan, ch.current_address, 16);
      KV_STATE_NUM(chan, ch.base_count, 16);
      KV_STATE_NUM(chan, ch.current_count, 16);
      KV_STATE_NUM(chan, ch.page_reg, 16);
    }
  }
  kv_list_c* extpg = new kv_list_c(list, "ext_page");
  for (int i = 0; i < 16; i++) {
    char name[8];
    snprintf(name, sizeof(name), "0x%02x", 0x80 + i);
    new kv_shadow_num_c(extpg, name, &ext_page[i], 16);
  }
}

#if KV_DEBUGGER
void kv_dma_c::show_info(int argc, char* argv[]) {
  kv_dbg_print_text("i8237A DMA controller\n\n");
  for (int i = 0; i < 8; i++) {
    int ma_sl = i > 3;
    int ch = i & 3;
    const dma_controller_t& c = s[ma_sl];
    const dma_channel_t& chan = c.chan[ch];
    if (!chan.in_use) continue;
    kv_dbg_print_text("DMA channel %d", i);
    if (i == 4) {
      kv_dbg_print_text(" (cascade)\n");
    } else if (!c.DRQ[ch] || c.mask[ch]) {
      kv_dbg_print_text(" (not active: DRQ=%u, mask=%u)\n", c.DRQ[ch], c.mask[ch]);
    } else {
      kv_dbg_print_text(" (active)\n");
      kv_dbg_print_text("  address: base=0x%04x, current=0x%04x\n", chan.base_address, chan.current_address);
      kv_dbg_print_text("  count: base=0x%04x, current=0x%04x\n", chan.base_count, chan.current_count);
      kv_dbg_print_text("  page: 0x%02x\n", chan.page_reg);
      kv_dbg_print_text("  mask: %u\n", c.mask[ch]);
      kv_dbg_print_text("  flip_flop: %u\n", c.flip_flop);
      kv_dbg_print_text("  status_reg: 0x%02x\n", c.status_reg);
      kv_dbg_print_text("  mode_type: %u\n", chan.mode_type);
      kv_dbg_print_text("  address_decrement: %u\n", chan.address_decrement);
      kv_dbg_print_text("  autoinit_enable: %u\n", chan.autoinit_enable);
      kv_dbg_print_text("  transfer_type: %u\n", chan.transfer_type);
    }
  }
  if (argc > 0) kv_dbg_print_text("\nAdditional options not supported\n");
}
#endif

// ---------------------------------------------------------------------------------
// Clients

bool kv_dma_c::registerDMA8Channel(unsigned channel, dma_transfer_fn deliver, dma_transfer_fn write,
                                   const char* name) {
  if (channel > 3) {
    KV_DLOG_PANIC("registerDMA8Channel: invalid channel number(%u).", channel);
    return false;
  }
  if (s[0].chan[channel].in_use) {
    KV_DLOG_PANIC("registerDMA8Channel: channel(%u) already in use.", channel);
    return false;
  }
  KV_DLOG_INFO("channel %u used by %s", channel, name);
  h[channel].dmaDeliver8 = deliver;
  h[channel].dmaWrite8 = write;
  s[0].chan[channel].in_use = true;
  return true;
}

bool kv_dma_c::registerDMA16Channel(unsigned channel, dma_transfer_fn deliver, dma_transfer_fn write,
                                    const char* name) {
  if (channel < 4 || channel > 7) {
    KV_DLOG_PANIC("registerDMA16Channel: invalid channel number(%u).", channel);
    return false;
  }
  if (s[1].chan[channel & 3].in_use) {
    KV_DLOG_PANIC("registerDMA16Channel: channel(%u) already in use.", channel);
    return false;
  }
  KV_DLOG_INFO("channel %u used by %s", channel, name);
  h[channel & 3].dmaDeliver16 = deliver;
  h[channel & 3].dmaWrite16 = write;
  s[1].chan[channel & 3].in_use = true;
  return true;
}

bool kv_dma_c::unregisterDMAChannel(unsigned channel) {
  s[channel > 3 ? 1 : 0].chan[channel & 3].in_use = false;
  KV_DLOG_INFO("channel %u no longer used", channel);
  return true;
}

// ---------------------------------------------------------------------------------
// Requests and the bus

// Controller 2 asks the CPU for the bus; controller 1 asks controller 2 through the
// cascade channel 4.
void kv_dma_c::control_HRQ(int ma_sl) {
  dma_controller_t& c = s[ma_sl];
  if (c.ctrl_disabled) return;
  if ((c.status_reg & 0xF0) == 0) {
    if (ma_sl)
      kv_pc_services.set_dma_hold_request(0);
    else
      set_DRQ(4, false);
    return;
  }
  for (int ch = 0; ch < 4; ch++) {
    if ((c.status_reg & (1 << (ch + 4))) && !c.mask[ch]) {
      if (ma_sl)
        kv_pc_services.set_dma_hold_request(1);
      else
        set_DRQ(4, true);
      return;
    }
  }
}

void kv_dma_c::set_DRQ(unsigned channel, bool level) {
  if (channel > 7) {
    KV_DLOG_ERROR("set_DRQ() channel > 7");
    return;
  }
  int ma_sl = channel > 3;
  int ch = channel & 3;
  dma_controller_t& c = s[ma_sl];
  if (!c.chan[ch].in_use) {
    KV_DLOG_ERROR("set_DRQ(): channel %d not connected to device", channel);
    return;
  }
  c.DRQ[ch] = level;
  if (level) {
    c.status_reg |= static_cast<u8>(1 << (ch + 4));
    dma_channel_t& chan = c.chan[ch];
    if (chan.mode_type != DMA_MODE_SINGLE && chan.mode_type != DMA_MODE_DEMAND &&
        chan.mode_type != DMA_MODE_CASCADE)
      KV_DLOG_ERROR("set_DRQ: mode_type(%02x) not handled", chan.mode_type);
    // The programmed transfer must stay within its 64 KB (128 KB) page.
    u32 base = (u32(chan.base_address) << ma_sl) | (u32(chan.page_reg) << 16);
    u32 span = u32(chan.base_count) << ma_sl;
    u32 roof = chan.address_decrement ? base - span : base + span;
    u32 page_bits = 0x7FFF0000u << ma_sl;
    if ((base & page_bits) != (roof & page_bits)) {
      KV_DLOG_INFO("dma_base = 0x%08x", base);
      KV_DLOG_INFO("dma_base_count = 0x%08x", span);
      KV_DLOG_INFO("dma_roof = 0x%08x", roof);
      KV_DLOG_ERROR("request outside %dk boundary", 64 << ma_sl);
    }
  } else {
    c.status_reg &= static_cast<u8>(~(1 << (ch + 4)));
  }
  control_HRQ(ma_sl);
}

// Moves guest memory in pieces that never cross a 4 KB page; a burst that runs past its
// 64 KB page simply continues into the following addresses.
static void move_burst(bool to_memory, u64 addr, u32 len, u8* data) {
  while (len) {
    u32 piece = 0x1000 - static_cast<u32>(addr & 0xFFF);
    if (piece > len) piece = len;
    if (to_memory)
      guest_memory.dmaWritePhysicalPage(addr, piece, data);
    else
      guest_memory.dmaReadPhysicalPage(addr, piece, data);
    addr += piece;
    data += piece;
    len -= piece;
  }
}

void kv_dma_c::raise_HLDA() {
  HLDA = true;
  int ma_sl = -1;
  int channel = 0;
  auto requesting = [this](int ctrl, int ch) {
    return (s[ctrl].status_reg & (1 << (ch + 4))) && !s[ctrl].mask[ch];
  };
  if (requesting(1, 0)) {
    // The cascade: controller 1's channels, lowest number first.
    s[1].DACK[0] = 1;
    for (int ch = 0; ch < 4; ch++) {
      if (requesting(0, ch)) {
        ma_sl = 0;
        channel = ch;
        break;
      }
    }
  } else {
    for (int ch = 1; ch < 4; ch++) {
      if (requesting(1, ch)) {
        ma_sl = 1;
        channel = ch;
        break;
      }
    }
  }
  if (ma_sl < 0) return;

  dma_controller_t& c = s[ma_sl];
  dma_channel_t& chan = c.chan[channel];
  const u32 unit = 1u << ma_sl;
  const u64 phys = (u64(chan.current_address) << ma_sl) | (u64(chan.page_reg) << 16);
  u16 units;
  if (chan.address_decrement) {
    units = 1;
    TC = chan.current_count == 0;
  } else {
    u32 remaining = (u32(chan.current_count) + 1) << ma_sl;
    TC = remaining <= KV_DMA_BURST_BYTES;
    units = static_cast<u16>((TC ? remaining : KV_DMA_BURST_BYTES) >> ma_sl);
  }
  dma_transfer_fn deliver = ma_sl ? h[channel].dmaDeliver16 : h[channel].dmaDeliver8;
  dma_transfer_fn supply = ma_sl ? h[channel].dmaWrite16 : h[channel].dmaWrite8;

  u8 buffer[KV_DMA_BURST_BYTES];
  u16 count = 1;
  // A client that claims more than it was offered is held to the burst: the buffer
  // holds one burst and no more.
  auto bounded = [this, channel](u16 answered, u16 offered) {
    if (answered <= offered) return answered;
    KV_DLOG_ERROR("channel %u: device handled %u units of %u offered", channel, answered, offered);
    return offered;
  };
  switch (chan.transfer_type) {
    case DMA_TRANSFER_WRITE:  // device to memory
      if (supply) {
        count = bounded(supply(buffer, units), units);
      } else {
        // A device that only takes data supplies none: the channel writes zeros.
        KV_DLOG_ERROR("no dmaWrite handler for channel %u.", channel);
        buffer[0] = buffer[1] = 0;
      }
      move_burst(true, phys, count * unit, buffer);
      break;
    case DMA_TRANSFER_READ:  // memory to device
      move_burst(false, phys, units * unit, buffer);
      if (deliver) count = bounded(deliver(buffer, units), units);
      break;
    default:
      // The mode register's fourth transfer type is illegal: the channel moves nothing,
      // as a verify transfer does, and the guest goes on.
      KV_DLOG_ERROR("hlda: transfer_type 3 is undefined");
      [[fallthrough]];
    case DMA_TRANSFER_VERIFY:
      if (supply)
        count = bounded(supply(buffer, 1), 1);
      else
        KV_DLOG_ERROR("no dmaWrite handler for channel %u.", channel);
      break;
  }
#if KV_DEBUGGER
  if (kv_dbg_event_reports && count &&
      (chan.transfer_type == DMA_TRANSFER_WRITE || chan.transfer_type == DMA_TRANSFER_READ)) {
    u32 value = ma_sl ? (buffer[0] | (u32(buffer[1]) << 16)) : buffer[0];
    kv_dbg_note_dma(phys, count * unit, chan.transfer_type == DMA_TRANSFER_WRITE, value);
  }
#endif

  c.DACK[channel] = 1;
  if (chan.address_decrement)
    chan.current_address = static_cast<u16>(chan.current_address - count);
  else
    chan.current_address = static_cast<u16>(chan.current_address + count);
  chan.current_count = static_cast<u16>(chan.current_count - count);

  // Terminal count: the count wrapped past zero. A burst that moved nothing has not
  // reached it, whatever the count register says.
  if (count && chan.current_count == 0xFFFF) {
    c.status_reg |= static_cast<u8>(1 << channel);
    if (chan.autoinit_enable) {
      chan.current_address = chan.base_address;
      chan.current_count = chan.base_count;
    } else {
      c.mask[channel] = 1;
    }
    TC = false;
    HLDA = false;
    kv_pc_services.set_dma_hold_request(0);
    c.DACK[channel] = 0;
    if (!ma_sl) {
      set_DRQ(4, false);
      s[1].DACK[0] = 0;
    }
    // Another channel of this controller that still requests keeps its claim on the
    // bus; dropping the hold request for good would stall it until its device happened
    // to touch its request line again.
    for (int ch = 0; ch < 4; ch++) {
      if (ch != channel && requesting(ma_sl, ch)) {
        control_HRQ(ma_sl);
        break;
      }
    }
  }
}

// ---------------------------------------------------------------------------------
// Ports

u32 kv_dma_c::read_handler(void* owner, u32 port, unsigned len) {
  return static_cast<kv_dma_c*>(owner)->read(port);
}

void kv_dma_c::write_handler(void* owner, u32 port, u32 value, unsigned len) {
  static_cast<kv_dma_c*>(owner)->write(port, value, len);
}

// The four masks in bits 3-0; bits 7-4 read as set.
static u8 mask_register(const dma_controller_t& c) {
  return static_cast<u8>(0xF0 | (c.mask[0] ? 1 : 0) | (c.mask[1] ? 2 : 0) | (c.mask[2] ? 4 : 0) |
                         (c.mask[3] ? 8 : 0));
}

u32 kv_dma_c::read(u32 port) {
  KV_DLOG_DEBUG("read addr=%04x", port);
  if (port >= 0x80 && port <= 0x8F) {
    int channel = page_port_channel(port - 0x80);
    if (channel >= 0) return s[channel > 3].chan[channel & 3].page_reg;
    KV_DLOG_DEBUG("read: extra page register 0x%04x (unused)", port);
    return ext_page[port - 0x80];
  }
  int ma_sl = port >= 0xC0;
  dma_controller_t& c = s[ma_sl];
  u32 reg = ma_sl ? (port - 0xC0) / 2 : port;
  switch (reg) {
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07: {
      dma_channel_t& chan = c.chan[ma_sl ? (port >> 2) & 3 : (port >> 1) & 3];
      u16 value = (reg & 1) ? chan.current_count : chan.current_address;
      u8 byte = c.flip_flop ? static_cast<u8>(value >> 8) : static_cast<u8>(value);
      c.flip_flop = !c.flip_flop;
      return byte;
    }
    case 0x08: {  // status: reading clears the terminal-count bits
      u8 value = c.status_reg;
      c.status_reg &= 0xF0;
      return value;
    }
    case 0x0D: KV_DLOG_ERROR("DMA-%d: read of temporary register always returns 0", ma_sl + 1); return 0;
    case 0x0F: return mask_register(c);
  }
  KV_DLOG_ERROR("read: unsupported address=%04x", port);
  return 0;
}

void kv_dma_c::set_mask_bits(int ma_sl, u8 masks) {
  for (int i = 0; i < 4; i++) s[ma_sl].mask[i] = (masks >> i) & 1;
}

void kv_dma_c::write(u32 port, u32 value, unsigned len) {
  if (len == 2 && port == 0x0B) {
    write(0x0B, value & 0xFF, 1);
    write(0x0C, (value >> 8) & 0xFF, 1);
    return;
  }
  if (len > 1) {
    KV_DLOG_ERROR("io write to address %08x, len=%u", port, len);
    return;
  }
  u8 v = static_cast<u8>(value);
  KV_DLOG_DEBUG("write: address=%04x value=%02x", port, v);
  if (port >= 0x80 && port <= 0x8F) {
    int channel = page_port_channel(port - 0x80);
    if (channel >= 0) {
      s[channel > 3].chan[channel & 3].page_reg = v;
      KV_DLOG_DEBUG(channel > 3 ? "DMA-2: page register %d = %02x" : "DMA-1: page register %d = %02x",
                    channel, v);
    } else {
      KV_DLOG_DEBUG("write: extra page register 0x%04x (unused)", port);
      ext_page[port - 0x80] = v;
    }
    return;
  }
  int ma_sl = port >= 0xC0;
  dma_controller_t& c = s[ma_sl];
  u32 reg = ma_sl ? (port - 0xC0) / 2 : port;
  int n = ma_sl + 1;
  switch (reg) {
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07: {
      int ch = ma_sl ? (port >> 2) & 3 : (port >> 1) & 3;
      dma_channel_t& chan = c.chan[ch];
      bool is_count = reg & 1;
      u16& base = is_count ? chan.base_count : chan.base_address;
      u16& current = is_count ? chan.current_count : chan.current_address;
      KV_DLOG_DEBUG(is_count ? "  DMA-%d base and current count, channel %d"
                             : "  DMA-%d base and current address, channel %d",
                    n, ch);
      if (!c.flip_flop) {
        base = v;
        current = v;
      } else {
        base = static_cast<u16>((base & 0x00FF) | (v << 8));
        current = static_cast<u16>(current | (v << 8));
        KV_DLOG_DEBUG("    base = %04x", base);
        KV_DLOG_DEBUG("    curr = %04x", current);
      }
      c.flip_flop = !c.flip_flop;
      return;
    }
    case 0x08:  // command
      if (v & 0xFB) KV_DLOG_ERROR("write to command register: value 0x%02x not supported", v);
      c.command_reg = v;
      c.ctrl_disabled = (v >> 2) & 1;
      control_HRQ(ma_sl);
      return;
    case 0x09: {  // request
      u8 ch = v & 3;
      if (v & 0x04) {
        c.status_reg |= static_cast<u8>(1 << (ch + 4));
        KV_DLOG_DEBUG("DMA-%d: set request bit for channel %u", n, ch);
      } else {
        c.status_reg &= static_cast<u8>(~(1 << (ch + 4)));
        KV_DLOG_DEBUG("DMA-%d: cleared request bit for channel %u", n, ch);
      }
      control_HRQ(ma_sl);
      return;
    }
    case 0x0A: {  // single mask
      u8 ch = v & 3;
      c.mask[ch] = (v >> 2) & 1;
      KV_DLOG_DEBUG("DMA-%d: set_mask_bit=%u, channel=%u, mask now=%02xh", n, c.mask[ch], ch,
                    mask_register(c));
      control_HRQ(ma_sl);
      return;
    }
    case 0x0B: {  // mode
      dma_channel_t& chan = c.chan[v & 3];
      chan.mode_type = (v >> 6) & 3;
      chan.address_decrement = (v >> 5) & 1;
      chan.autoinit_enable = (v >> 4) & 1;
      chan.transfer_type = (v >> 2) & 3;
      KV_DLOG_DEBUG("DMA-%d: mode register[%u] = %02x", n, v & 3, v);
      return;
    }
    case 0x0C:
      KV_DLOG_DEBUG("DMA-%d: clear flip/flop", n);
      c.flip_flop = 0;
      return;
    case 0x0D:  // master clear
      KV_DLOG_DEBUG("DMA-%d: master clear", n);
      set_mask_bits(ma_sl, 0x0F);
      c.ctrl_disabled = 0;
      c.command_reg = 0;
      c.status_reg = 0;
      c.flip_flop = 0;
      return;
    case 0x0E:
      KV_DLOG_DEBUG("DMA-%d: clear mask register", n);
      set_mask_bits(ma_sl, 0);
      control_HRQ(ma_sl);
      return;
    case 0x0F:
      KV_DLOG_DEBUG("DMA-%d: write all mask bits", n);
      set_mask_bits(ma_sl, v);
      control_HRQ(ma_sl);
      return;
  }
  KV_DLOG_ERROR("write ignored: %04xh = %02xh", port, v);
}
