#include "devices/sound/es1370.h"

#include <cstring>

#include "devices/bus/device_registry.h"
#include "devices/sound/soundmod.h"
#include "framework/param.h"
#include "framework/param_tree_helpers.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "host/host_file.h"
#include "memory/guest_memory.h"

namespace {

// ctl bits.
constexpr u32 CTL_JYSTK_EN = 1u << 2, CTL_ADC_EN = 1u << 4, CTL_DAC2_EN = 1u << 5, CTL_DAC1_EN = 1u << 6;
// sctl bits: per channel (DAC1, DAC2, ADC) stereo and 16-bit at 2 x channel, the
// interrupt enable at 8 + channel, the pause (DACs only) at 11 + channel, and the
// loop select (set: non-looping, not modelled) at 13 + channel.
u32 sctl_format(u32 sctl, int channel) { return (sctl >> (2 * channel)) & 3; }
constexpr u32 sctl_int_enable(int channel) { return 1u << (8 + channel); }
constexpr u32 sctl_pause(int channel) { return channel < 2 ? 1u << (11 + channel) : 0; }
constexpr u32 sctl_loop_select(int channel) { return 1u << (13 + channel); }
constexpr u32 ctl_enable(int channel) {
  return channel == KV_ES1370_DAC1 ? CTL_DAC1_EN : channel == KV_ES1370_DAC2 ? CTL_DAC2_EN : CTL_ADC_EN;
}
// The status bit of each channel's interrupt, and bit 31 that says one is set.
constexpr u32 status_bit(int channel) { return 4u >> channel; }
constexpr u32 STAT_INTR = 1u << 31;

const char* const kChannelNames[3] = {"DAC1", "DAC2", "ADC"};

// Access widths of the 64 ports of the register block.
constexpr u8 B = KV_IO_WIDTH_BYTE, W = KV_IO_WIDTH_WORD, D = KV_IO_WIDTH_DWORD;
const u8 kPortWidths[64] = {
    B | W | D, B,     B | W, B, B | W | D, B, B | W, B,  // ctl, status
    B,         B | W, B,     0, B | W | D, 0, 0,     0,  // UART, memory page
    W | D,     0,     0,     0, 0,         0, 0,     0,  // codec
    0,         0,     0,     B, 0,         0, 0,     0,  //
    B | W | D, B,     B | W, B, W | D,     0, W,     0,  // sctl, DAC1 sample count
    W | D,     0,     W,     0, W | D,     0, W,     0,  // DAC2 and ADC sample counts
    D,         0,     0,     0, D,         0, 0,     0,  // frame registers
    D,         0,     0,     0, D,         0, 0,     0,
};

kv_list_c* es1370_list() {
  return static_cast<kv_list_c*>(kv_siminterface->lookup_param("sound.es1370", nullptr));
}

int es1370_keyword_parser(const char* context, int count, char* params[]) {
  if (count < 1 || strcmp(params[0], "es1370") != 0) {
    kv_registry_log.log_panic("%s: unknown directive '%s'", context, count > 0 ? params[0] : "");
    return 0;
  }
  kv_list_c* base = es1370_list();
  for (int i = 1; i < count; i++)
    if (!base || kv_siminterface->apply_device_option(context, "es1370", params[i], base) < 0) return -1;
  // The wave output names a host sound device or a file; a folder is neither, and the
  // card would play into nothing without a word.
  const char* wavedev = base ? kv_param_string("wavedev", "", base) : "";
  if (wavedev[0] && host_path_probe(wavedev) == HOST_PATH_FOLDER) {
    kv_registry_log.log_panic("%s: es1370: wavedev: '%s' is a folder, not a wave device or file", context,
                              wavedev);
    return -1;
  }
  return 0;
}

int es1370_keyword_writer(FILE* fp) {
  if (kv_list_c* base = es1370_list()) kv_siminterface->write_list_options(fp, base, "es1370", 0);
  return 0;
}

void es1370_make_parameters() {
  kv_list_c* sound = static_cast<kv_list_c*>(kv_siminterface->lookup_param("sound", nullptr));
  if (!sound || sound->child_named("es1370")) return;
  kv_list_c* menu = kv_tree::list(sound, "es1370", "ES1370 Configuration");
  kv_bool_param_c* enabled =
      kv_tree::flag(menu, "enabled", "Enable ES1370 emulation", "Enables the ES1370 emulation", 0);
  kv_string_param_c* wavedev = kv_tree::text(menu, "wavedev", "Wave device",
                                             "This is the device where the wave output is sent to", "", 512);
  enabled->set_dependents(kv_tree::refs({wavedev}));
  kv_siminterface->add_addon_option("es1370", es1370_keyword_parser, es1370_keyword_writer);
}

void es1370_remove_parameters() {
  kv_siminterface->remove_addon_option("es1370");
  if (kv_list_c* sound = static_cast<kv_list_c*>(kv_siminterface->lookup_param("sound", nullptr)))
    sound->remove_child("es1370");
}

// The value shows as many hexadecimal digits as the access has bytes.
void log_config_access(logfunctions* log, const char* what, u8 address, u32 value, unsigned len) {
  KV_LOG_DEBUG(log, "%s PCI register 0x%02x value 0x%0*x", what, address, int(2 * len), value);
}

// The sound module calls back with the card's log object: one card exists per process.
u32 es1370_record_handler(logfunctions*, s32 bytes);

}  // namespace

KV_DEVICE_DECLARE_FULL(es1370, kv_es1370_card_c, KV_PLUGIN_OPTIONAL, nullptr, nullptr, es1370_make_parameters,
                       es1370_remove_parameters)

namespace {

u32 es1370_record_handler(logfunctions*, s32 bytes) {
  if (kv_es1370_card_c* card = es1370_model()) card->run_channel(KV_ES1370_ADC, KV_NO_TIMER, bytes);
  return 0;
}

}  // namespace

// ---- life cycle

kv_es1370_card_c::kv_es1370_card_c() : dac_timer_id{KV_NO_TIMER, KV_NO_TIMER} {
  log.set_log_name_and_tag("es1370", "E1370");
}

kv_es1370_card_c::~kv_es1370_card_c() {
  for (int& id : dac_timer_id) {
    if (id == KV_NO_TIMER) continue;
    kv_pc_services.timer_disarm(id);
    kv_pc_services.unregisterTimer(id);
  }
  if (sound_module) {
    if (wave_out_open) sound_module->closewaveoutput();
    if (wave_in_open) sound_module->wave_in_close();
    delete sound_module;
  }
  if (io_base) {
    for (u32 i = 0; i < 64; i++) {
      if (!kPortWidths[i]) continue;
      device_registry.remove_port_reader(this, port_read_entry, io_base + i, kPortWidths[i]);
      device_registry.remove_port_writer(this, port_write_entry, io_base + i, kPortWidths[i]);
    }
  }
  KV_LOG_DEBUG(&log, "Exit");
}

void kv_es1370_card_c::init() {
  kv_list_c* base = es1370_list();
  if (!kv_param_bool("enabled", false, base)) {
    KV_LOG_INFO(&log, "ES1370 disabled");
    if (kv_bool_param_c* ctrl = kv_siminterface->get_param_bool("general.plugin_ctrl.es1370", nullptr))
      ctrl->set_value(0);
    return;
  }
  devfunc = 0;
  attached = device_registry.attach_pci_function(this, &devfunc, "es1370", "Experimental ES1370 soundcard");
  if (!attached) {
    KV_LOG_ERROR(&log, "the ES1370 has no PCI slot: the card is left out");
    return;
  }
  enabled = true;
  memset(pci_conf, 0, sizeof(pci_conf));
  io_base = 0;
  const char* wavedev = kv_param_string("wavedev", "", base);
  delete sound_module;
  sound_module =
      device_registry.active_soundmod_ctl->init_module(!strcmp(wavedev, "sdl") ? "sdl" : "default", &log);
  // Without a module the card runs on in silence: its DMA, counts and interrupts go on.
  wave_out_open = false;
  if (sound_module) {
    if (sound_module->openwaveoutput(wavedev) != KV_SOUND_OK)
      KV_LOG_ERROR(&log, "could not open wave output device");
    else
      wave_out_open = true;
  }
  wave_in_open = false;
  playing_channel = -1;
  for (int i = 0; i < 2; i++) {
    if (dac_timer_id[i] != KV_NO_TIMER) continue;
    dac_timer_id[i] = kv_pc_services.timer_register_usec(
        this,
        i == 0 ? [](void* owner) { static_cast<kv_es1370_card_c*>(owner)->dac_timer(KV_ES1370_DAC1); }
               : [](void* owner) { static_cast<kv_es1370_card_c*>(owner)->dac_timer(KV_ES1370_DAC2); },
        1, true, false, i == 0 ? "es1370.dac1" : "es1370.dac2");
  }
  KV_LOG_INFO(&log, "ES1370 initialized");
}

void kv_es1370_card_c::reset(unsigned) {
  if (!enabled) return;
  static const struct {
    u8 addr, value;
  } conf[] = {
      {0x00, 0x74}, {0x01, 0x12}, {0x02, 0x00}, {0x03, 0x50}, {0x04, 0x05}, {0x05, 0x00}, {0x06, 0x00},
      {0x07, 0x04}, {0x08, 0x00}, {0x09, 0x00}, {0x0A, 0x01}, {0x0B, 0x04}, {0x0E, 0x00}, {0x10, 0x01},
      {0x11, 0x00}, {0x12, 0x00}, {0x13, 0x00}, {0x2C, 0x51}, {0x2D, 0x56}, {0x2E, 0x49}, {0x2F, 0x52},
      {0x3C, 0x00}, {0x3D, 0x01}, {0x3E, 0x0C}, {0x3F, 0x80},
  };
  for (const auto& c : conf) pci_conf[c.addr] = c.value;
  ctl = 1;
  status = 0x60;
  mempage = codec = sctl = 0;
  for (channel_t& c : chan) c.scount = c.leftover = 0;
  if (device_registry.active_gameport != &device_registry.stub_gameport)
    device_registry.active_gameport->set_enabled(false);
  drive_irq(false);
}

void kv_es1370_card_c::drive_irq(bool level) {
  if (device_registry.active_pci2isa != &device_registry.stub_pci2isa)
    device_registry.active_pci2isa->pci_set_irq(devfunc, pci_conf[0x3D], level ? 1 : 0);
}

void kv_es1370_card_c::declare_state() {
  if (!enabled) return;
  kv_list_c* list = state_list("es1370", "ES1370 State");
  if (!list) return;
  char name[8];
  for (int i = 0; i < 3; i++) {
    snprintf(name, sizeof(name), "chan%d", i);
    kv_list_c* c = new kv_list_c(list, name);
    KV_STATE_NUM(c, chan[i].shift, 16);
    KV_STATE_NUM(c, chan[i].leftover, 16);
    KV_STATE_NUM(c, chan[i].scount, 16);
    KV_STATE_NUM(c, chan[i].frame_addr, 16);
    KV_STATE_NUM(c, chan[i].frame_cnt, 16);
    KV_STATE_NUM(c, chan[i].held_word, 16);
  }
  KV_STATE_NUM(list, ctl, 16);
  KV_STATE_NUM(list, status, 16);
  KV_STATE_NUM(list, mempage, 16);
  KV_STATE_NUM(list, codec, 16);
  KV_STATE_NUM(list, sctl, 16);
  add_pci_config_state(list);
}

void kv_es1370_card_c::on_state_restored() {
  if (!enabled) return;
  map_io();
  // The host's input is opened again by the channel update; nothing plays until a DAC
  // starts.
  if (wave_in_open && sound_module) sound_module->wave_in_close();
  wave_in_open = false;
  playing_channel = -1;
  update_channels(ctl, sctl, true);
}

// ---- PCI configuration

void kv_es1370_card_c::map_io() {
  if (map_pci_io_bar(this, port_read_entry, port_write_entry, &io_base, &pci_conf[0x10], 64, kPortWidths,
                     "ES1370"))
    KV_LOG_INFO(&log, "new base address: 0x%04x", io_base);
}

u32 kv_es1370_card_c::read_config(u8 address, unsigned len) {
  u32 value = 0;
  for (unsigned i = 0; i < len && address + i < 256; i++) value |= u32(pci_conf[address + i]) << (8 * i);
  log_config_access(&log, "read ", address, value, len);
  return value;
}

void kv_es1370_card_c::write_config(u8 address, u32 value, unsigned len) {
  // BARs 1 to 5, the CardBus pointer and the subsystem ids are read-only.
  if ((address >= 0x14 && address < 0x34) || len == 0) return;
  bool bar_changed = false;
  for (unsigned i = 0; i < len && address + i < 256; i++) {
    unsigned a = address + i;
    u8 b = u8(value >> (8 * i));
    u8 old = pci_conf[a];
    switch (a) {
      case 0x04: b &= 0x05; break;
      case 0x05: b &= 0x01; break;
      case 0x06:
      case 0x3D: b = old; break;
      case 0x10: b = u8((b & 0xFC) | 1); break;
      case 0x3C:
        if (b != old) KV_LOG_INFO(&log, "new irq line = %d", b);
        break;
      default: break;
    }
    pci_conf[a] = b;
    if (a >= 0x10 && a <= 0x13 && b != old) bar_changed = true;
  }
  if (bar_changed) map_io();
  log_config_access(&log, "write", address, value, len);
}

// ---- registers

u32 kv_es1370_card_c::port_read_entry(void* owner, u32 port, unsigned len) {
  return static_cast<kv_es1370_card_c*>(owner)->read_register(port, len);
}

void kv_es1370_card_c::port_write_entry(void* owner, u32 port, u32 value, unsigned len) {
  static_cast<kv_es1370_card_c*>(owner)->write_register(port, value, len);
}

u32 kv_es1370_card_c::dac1_rate(u32 ctl) {
  static const u32 rates[4] = {5512, 11025, 22050, 44100};
  return rates[(ctl >> 12) & 3];
}

u32 kv_es1370_card_c::read_register(u32 port, unsigned len) {
  u32 offset = (port - io_base) & 0xFFFF;
  if (offset >= 0x30) offset |= mempage << 8;
  unsigned shift = 8 * (offset & 3);
  u32 value;
  switch (offset & ~3u) {
    case 0x00: value = ctl >> shift; break;
    case 0x04: value = status >> shift; break;
    case 0x08:
      KV_LOG_ERROR(&log, "reading from UART not supported yet");
      value = 0;
      break;
    case 0x0C: value = mempage; break;
    case 0x10: value = codec; break;
    case 0x20: value = sctl >> shift; break;
    case 0x24: value = chan[KV_ES1370_DAC1].scount >> shift; break;
    case 0x28: value = chan[KV_ES1370_DAC2].scount >> shift; break;
    case 0x2C: value = chan[KV_ES1370_ADC].scount >> shift; break;
    case 0xC30: value = chan[KV_ES1370_DAC1].frame_addr; break;
    case 0xC34: value = dac_frame_count(chan[KV_ES1370_DAC1]); break;
    case 0xC38: value = chan[KV_ES1370_DAC2].frame_addr; break;
    case 0xC3C: value = dac_frame_count(chan[KV_ES1370_DAC2]); break;
    case 0xD30: value = chan[KV_ES1370_ADC].frame_addr; break;
    case 0xD34: value = chan[KV_ES1370_ADC].frame_cnt; break;
    case 0xD38:
      KV_LOG_ERROR(&log, "reading from phantom frame address");
      value = ~0u;
      break;
    case 0xD3C:
      KV_LOG_ERROR(&log, "reading from phantom frame count");
      value = ~0u;
      break;
    default:
      KV_LOG_ERROR(&log, "unsupported io read from offset=0x%04x!", offset);
      value = ~0u;
      break;
  }
  if (len < 4) value &= (1u << (8 * len)) - 1;
  KV_LOG_DEBUG(&log, "register read from address 0x%04x - val =  0x%08x", offset, value);
  return value;
}

void kv_es1370_card_c::write_register(u32 port, u32 value, unsigned len) {
  u32 offset = (port - io_base) & 0xFFFF;
  if (offset >= 0x30) offset |= mempage << 8;
  unsigned shift = 8 * (offset & 3);
  KV_LOG_DEBUG(&log, "register write to address 0x%04x - value = 0x%08x", offset, value);
  // The byte lanes the access covers, for the registers written by lane.
  u32 mask = (0xFFFFFFFFu >> (8 * (4 - len))) << shift;
  auto merged = [&](u32 old) { return (old & ~mask) | ((value << shift) & mask); };
  switch (offset & ~3u) {
    case 0x00: {
      u32 new_ctl = merged(ctl);
      if (((new_ctl ^ ctl) & CTL_JYSTK_EN) &&
          device_registry.active_gameport != &device_registry.stub_gameport)
        device_registry.active_gameport->set_enabled((new_ctl & CTL_JYSTK_EN) != 0);
      update_channels(new_ctl, sctl, false);
      break;
    }
    case 0x08: KV_LOG_ERROR(&log, "writing to UART not supported yet"); break;
    case 0x0C: mempage = value & 0xF; break;
    case 0x10:
      codec = value & 0xFFFF;
      KV_LOG_DEBUG(&log, "writing to CODEC register 0x%02x, value = 0x%02x", (codec >> 8) & 0xFF,
                   codec & 0xFF);
      break;
    case 0x20: {
      u32 new_sctl = merged(sctl);
      // An interrupt enable that goes off acknowledges that channel's interrupt.
      u32 new_status = status;
      for (int c = 0; c < 3; c++)
        if ((sctl & sctl_int_enable(c)) && !(new_sctl & sctl_int_enable(c))) new_status &= ~status_bit(c);
      update_status(new_status);
      update_channels(ctl, new_sctl, false);
      break;
    }
    case 0x24: chan[KV_ES1370_DAC1].scount = (value & 0xFFFF) * 0x10001u; break;
    case 0x28: chan[KV_ES1370_DAC2].scount = (value & 0xFFFF) * 0x10001u; break;
    case 0x2C: chan[KV_ES1370_ADC].scount = (value & 0xFFFF) * 0x10001u; break;
    // A frame count written puts the channel at the start of the word it names: a
    // stream that ended within a word leaves nothing of it to the next one.
    case 0xC30: chan[KV_ES1370_DAC1].frame_addr = value; break;
    case 0xC34: chan[KV_ES1370_DAC1].set_frame_count(value); break;
    case 0xC38: chan[KV_ES1370_DAC2].frame_addr = value; break;
    case 0xC3C: chan[KV_ES1370_DAC2].set_frame_count(value); break;
    case 0xD30: chan[KV_ES1370_ADC].frame_addr = value; break;
    case 0xD34: chan[KV_ES1370_ADC].set_frame_count(value); break;
    case 0xD38: KV_LOG_ERROR(&log, "writing to phantom frame address"); break;
    case 0xD3C: KV_LOG_ERROR(&log, "writing to phantom frame count"); break;
    default: KV_LOG_ERROR(&log, "unsupported io write to offset=0x%04x!", offset); break;
  }
}

void kv_es1370_card_c::update_status(u32 new_status) {
  new_status &= ~STAT_INTR;
  if (new_status & 7) new_status |= STAT_INTR;
  if (new_status == status) return;
  status = new_status;
  drive_irq((status & 7) != 0);
}

// ---- channels

void kv_es1370_card_c::update_dac(int c, u32 rate, u32 format_bits, u32 enable_bit, u32 pause_bit,
                                  u32 old_ctl, u32 old_sctl, bool force) {
  u32 old_rate = c == KV_ES1370_DAC1 ? dac1_rate(old_ctl) : divider_rate(old_ctl);
  if (rate != old_rate || format_bits != sctl_format(old_sctl, c) || force)
    chan[c].shift = (format_bits & 1) + (format_bits >> 1);
  bool on = (ctl & enable_bit) && !(sctl & pause_bit);
  if (((old_ctl ^ ctl) & enable_bit) == 0 && ((old_sctl ^ sctl) & pause_bit) == 0 && !force) return;
  int timer = dac_timer_id[c];
  if (on) {
    bool stereo = format_bits & 1, wide = format_bits & 2;
    KV_LOG_INFO(&log, "%s: freq = %d, nchannels %d, fmt %d, shift %d", kChannelNames[c], rate, stereo ? 2 : 1,
                wide ? 16 : 8, chan[c].shift);
    if (playing_channel < 0 && wave_out_open && sound_module) {
      if (sound_module->startwaveplayback(int(rate), wide ? 16 : 8, stereo, wide) == KV_SOUND_OK) {
        playing_channel = c;
      } else {
        sound_module->closewaveoutput();
        wave_out_open = false;
        KV_LOG_ERROR(&log, "could not start wave playback");
      }
    }
    u32 bytes = (rate / 10) << chan[c].shift;
    if (bytes > KV_ES1370_STEP_BYTES) bytes = KV_ES1370_STEP_BYTES;
    dac_packet_bytes[c] = u16(bytes);
    dac_byte_rate[c] = rate << chan[c].shift;
    dac_carry[c] = 0;
    // A rate so high that a step takes no time at all would fire the timer without end.
    if (u64(bytes) * 1000000u / dac_byte_rate[c] == 0) {
      KV_LOG_ERROR(&log, "%s: rate %u gives no transfer period; the channel stays idle", kChannelNames[c],
                   rate);
      if (timer != KV_NO_TIMER) kv_pc_services.timer_disarm(timer);
      return;
    }
    schedule_dac(c);
  } else {
    if (playing_channel == c) {
      if (wave_out_open && sound_module) sound_module->stopwaveplayback();
      playing_channel = -1;
    }
    if (timer != KV_NO_TIMER) kv_pc_services.timer_disarm(timer);
  }
}

void kv_es1370_card_c::update_channels(u32 new_ctl, u32 new_sctl, bool force) {
  u32 old_ctl = ctl, old_sctl = sctl;
  ctl = new_ctl;
  sctl = new_sctl;
  update_dac(KV_ES1370_DAC1, dac1_rate(ctl), sctl_format(sctl, 0), CTL_DAC1_EN, sctl_pause(0), old_ctl,
             old_sctl, force);
  update_dac(KV_ES1370_DAC2, divider_rate(ctl), sctl_format(sctl, 1), CTL_DAC2_EN, sctl_pause(1), old_ctl,
             old_sctl, force);

  channel_t& adc = chan[KV_ES1370_ADC];
  u32 rate = divider_rate(ctl), fmt = sctl_format(sctl, KV_ES1370_ADC);
  if (rate != divider_rate(old_ctl) || fmt != sctl_format(old_sctl, KV_ES1370_ADC) || force) {
    adc.shift = (fmt & 1) + (fmt >> 1);
    if (!wave_in_open && sound_module) {
      if (sound_module->wave_in_open(kv_param_string("sound.es1370.wavedev", ""), es1370_record_handler) ==
          KV_SOUND_OK)
        wave_in_open = true;
      else
        KV_LOG_ERROR(&log, "could not open wave input device");
    }
  }
  if (((old_ctl ^ ctl) & CTL_ADC_EN) || force) {
    if (ctl & CTL_ADC_EN) {
      bool stereo = fmt & 1, wide = fmt & 2;
      KV_LOG_INFO(&log, "%s: freq = %d, nchannels %d, fmt %d, shift %d", "ADC", rate, stereo ? 2 : 1,
                  wide ? 16 : 8, adc.shift);
      if (wave_in_open &&
          sound_module->wave_in_start(int(rate), wide ? 16 : 8, stereo, wide) != KV_SOUND_OK) {
        sound_module->wave_in_close();
        wave_in_open = false;
        KV_LOG_ERROR(&log, "could not start wave record");
      }
    } else if (wave_in_open) {
      sound_module->wave_in_stop();
    }
  }
}

// The DAC's next firing: the bytes its rate makes up to the end of the current sample
// count, or a tick's worth when that ends later, so that each period's interrupt comes
// when its last sample is due and a driver that stops there stops the DAC in time.
// Periods shorter than a millisecond are taken a millisecond at a time.
void kv_es1370_card_c::schedule_dac(int c) {
  channel_t& d = chan[c];
  u32 due = ((d.scount >> 16) + 1) << d.shift;
  u32 floor = dac_byte_rate[c] / 1000;
  if (due < floor) due = floor;
  if (due > dac_packet_bytes[c]) due = dac_packet_bytes[c];
  if (due == 0) due = 1;
  dac_due[c] = due;
  // The time of those bytes, its fraction of a microsecond carried to the next firing.
  u64 scaled = u64(due) * 1000000u + dac_carry[c];
  u64 period = scaled / dac_byte_rate[c];
  dac_carry[c] = u32(scaled % dac_byte_rate[c]);
  if (period == 0) period = 1;
  if (dac_timer_id[c] != KV_NO_TIMER) kv_pc_services.timer_arm_usec(dac_timer_id[c], u32(period), true);
}

void kv_es1370_card_c::dac_timer(int c) {
  // The host's output holds all it can: the DAC waits, as a real one takes its samples
  // no faster than it plays them. (Only an output that plays in real time says so.)
  if (playing_channel == c && wave_out_open && sound_module && sound_module->wave_out_ready() != KV_SOUND_OK)
    return;
  run_channel(c, dac_timer_id[c], int(dac_due[c]));
  if ((ctl & ctl_enable(c)) && !(sctl & sctl_pause(c))) schedule_dac(c);
}

// The frame count register counts 4-byte words, but a driver's buffer need not be a
// whole number of them (Linux's OSS layer gives DAC1 at 22,050 Hz mono a buffer of
// 32,453 16-bit samples): a period under way that ends within the word after the
// frame's last ends the lap with it. Its last bytes are played, and the next lap starts
// where the driver's buffer does; at a whole number of words the lap ends with the frame.
u32 kv_es1370_card_c::lap_end(const channel_t& d, u32 offset, u32 remaining) {
  const u32 words = (d.frame_cnt & 0xFFFF) + 1;
  const u32 frame_bytes = words * 4;
  const u32 period = ((d.scount & 0xFFFF) + 1) << d.shift;
  // The last word's number must fit the position field.
  if (words < 0x10000 && offset >= frame_bytes && remaining < period && offset + remaining < frame_bytes + 4)
    return offset + remaining;
  return frame_bytes;
}

u32 kv_es1370_card_c::in_lap(const channel_t& d, u32 offset, u32 remaining) {
  return offset < lap_end(d, offset, remaining) ? offset : 0;
}

// A DAC takes whole words from the frame: the word it plays from counts as taken. A
// period that ends within a word has its last sample's word counted, so that a driver
// reading the position at the period's interrupt sees the whole period played (Linux
// ends a drain only then: with the word left out, one more period of what the buffer
// held before played after the stream's end). The count stays within the lap.
u32 kv_es1370_card_c::dac_frame_count(const channel_t& d) {
  const u32 offset = (d.frame_cnt >> 16) * 4 + d.leftover;
  const u32 end = lap_end(d, offset, ((d.scount >> 16) + 1) << d.shift);
  if (!d.leftover || offset >= end) return d.frame_cnt;
  u32 word = offset / 4 + 1;
  if (word > (end - 1) / 4) word = (end - 1) / 4;
  return (d.frame_cnt & 0xFFFF) | word << 16;
}

void kv_es1370_card_c::run_channel(int c, int timer, int offered) {
  channel_t& d = chan[c];
  if (!(ctl & ctl_enable(c)) || (sctl & sctl_pause(c))) {
    if (c == KV_ES1370_ADC) {
      if (wave_in_open && sound_module) sound_module->wave_in_stop();
    } else if (timer != KV_NO_TIMER) {
      kv_pc_services.timer_disarm(timer);
    }
    return;
  }
  u32 total = offered > 0 ? u32(offered) : 0;
  if (total > KV_ES1370_STEP_BYTES) total = KV_ES1370_STEP_BYTES;
  if (total == 0) return;

  u8 buffer[KV_ES1370_STEP_BYTES];
  if (c == KV_ES1370_ADC) {
    if (sound_module)
      sound_module->wave_in_get_packet(int(total), buffer);
    else
      memset(buffer, 0, total);
  }
  // The channel runs at its rate whatever the guest's periods: one step moves all the
  // bytes offered, on across the ends of the sample count (each one an interrupt) and
  // round the frame.
  bool irq_due = false;
  u32 moved = 0;
  // A looping DAC takes the frame's words whole (see the end of the step).
  const bool whole_words = c != KV_ES1370_ADC && !(sctl & sctl_loop_select(c));
  while (moved < total) {
    u32 remaining = ((d.scount >> 16) + 1) << d.shift;
    // A position the guest set past the frame starts the frame again: the engine never
    // leaves the buffer the guest gave it (but for a period's last bytes, see lap_end).
    u32 offset = in_lap(d, (d.frame_cnt >> 16) * 4 + d.leftover, remaining);
    u32 to_end = lap_end(d, offset, remaining) - offset;
    u32 n = total - moved;
    if (n > remaining) n = remaining;
    if (n > to_end) n = to_end;

    u32 addr = d.frame_addr + offset;
    u32 done = 0;
    if (whole_words && moved == 0 && (offset & 3)) {
      // The rest of the word the DAC took whole at the end of its last step.
      u8 word[4];
      for (int i = 0; i < 4; i++) word[i] = u8(d.held_word >> (8 * i));
      done = 4 - (offset & 3);
      if (done > n) done = n;
      memcpy(buffer + moved, word + (offset & 3), done);
    }
    while (done < n) {
      u32 a = addr + done;
      u32 piece = 0x1000 - (a & 0xFFF);
      if (piece > n - done) piece = n - done;
      if (c == KV_ES1370_ADC)
        guest_memory.dmaWritePhysicalPage(a, piece, buffer + moved + done);
      else
        guest_memory.dmaReadPhysicalPage(a, piece, buffer + moved + done);
      done += piece;
    }
    moved += n;

    if (n == remaining) {
      d.scount = (d.scount & 0xFFFF) * 0x10001u;
      KV_LOG_DEBUG(&log, "%s: all samples played/recorded - signalling IRQ (if enabled)", kChannelNames[c]);
      irq_due = true;
    } else {
      d.scount = (d.scount & 0xFFFF) | (((remaining - 1 - n) >> d.shift) << 16);
    }
    bool stays = (sctl & sctl_loop_select(c)) != 0;
    if (stays) {
      KV_LOG_ERROR(&log, "%s: non looping mode not supported", kChannelNames[c]);
      d.leftover = (d.leftover + n) & 3;
    } else {
      // At the lap's end the frame starts again at once, so that the guest never reads
      // a position past its buffer.
      const u32 next = in_lap(d, offset + n, ((d.scount >> 16) + 1) << d.shift);
      d.frame_cnt = (d.frame_cnt & 0xFFFF) | next / 4 << 16;
      d.leftover = next & 3;
    }
    // Without a modelled non-looping mode the frame position stands still: one piece a
    // step, as before the mode was asked for.
    if (stays) break;
  }
  // A DAC that stops within a word takes the word whole, as the position it shows says:
  // the driver may fill what it counts as played, and the bytes still to play of it
  // come from the word taken. A DAC stopped before its next step plays none of them.
  if (whole_words && d.leftover) {
    u8 word[4];
    const u32 a = d.frame_addr + (d.frame_cnt >> 16) * 4;
    const u32 first = 0x1000 - (a & 0xFFF) < 4 ? 0x1000 - (a & 0xFFF) : 4;
    guest_memory.dmaReadPhysicalPage(a, first, word);
    if (first < 4) guest_memory.dmaReadPhysicalPage(a + first, 4 - first, word + first);
    d.held_word = u32(word[0]) | u32(word[1]) << 8 | u32(word[2]) << 16 | u32(word[3]) << 24;
  }
  if (c != KV_ES1370_ADC && playing_channel == c && wave_out_open && sound_module)
    sound_module->sendwavepacket(int(moved), buffer);
  if (irq_due && (sctl & sctl_int_enable(c))) update_status(status | status_bit(c));
}
