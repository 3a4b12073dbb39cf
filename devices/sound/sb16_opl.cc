// The SB16's FM synthesiser, played as MIDI: the card keeps the OPL2/OPL3 registers the
// guest writes, runs the two timers per chip that guests use to detect the chip, and
// turns each FM channel's key-on and key-off into a note on a MIDI channel of its own,
// the note computed from the channel's F-number and block. The notes leave through the
// MIDI output of the MPU-401 block.
#include <cstdio>

#include "devices/sound/sb16.h"
#include "framework/param.h"
#include "framework/pc_system.h"

namespace {

// C5 in millihertz: the octave the frequency is brought into before counting semitones.
constexpr u32 kC5 = 523251;
// One semitone down is v - v / 17.817.
u32 semitone_down(u32 v) { return v - u32(u64(v) * 1000 / 17817); }

// Channel n's two operators (3 apart), for chip 0 and chip 1.
int first_operator(int channel) { return channel + 3 * (channel / 3); }

}  // namespace

u8 opl_note_of_frequency(u16 freq, u32* afreq, int* key, int* octave) {
  u32 f = freq & 0x3FF, block = (freq >> 10) & 7;
  // 49,716 Hz x F / 2^(20 - B), in millihertz.
  u32 a = (f * 3107250u) >> (16 - block);
  *afreq = a;
  *key = 0;
  *octave = -6;
  if (a <= 8175) return 0;
  u32 v;
  int oct = 0;
  if (a > kC5) {
    while ((a >> (oct + 1)) > kC5) oct++;
    v = a >> oct;
  } else {
    int c = 1;
    while ((a << c) <= kC5 - 1) c++;
    v = a << c;
    oct = -c;
  }
  v = semitone_down(v);
  int k = 0;
  while (v > kC5) {
    v = semitone_down(v);
    k++;
  }
  *key = k;
  *octave = oct;
  return u8(oct * 12 + k + 72);
}

u8 kv_sb16_card_c::opl_status_read(int chip) {
  u8 v = u8(opl.chip[chip].tflag);
  sb16_log(midi_level(5), "OPL status of chip %d is %02x", chip, v);
  return v;
}

void kv_sb16_card_c::opl_data_write(u8 v, int chip) {
  kv_opl_chip_t& c = opl.chip[chip];
  int r = c.index & 0xFF;
  sb16_log(midi_level(4), "Write to OPL(%d) register %02x: %02x", chip, r, v);

  // The operator these registers address, and the channel it belongs to.
  int op = -1, opchan = -1;
  bool operator_reg = (r >= 0x20 && r <= 0x95) || (r >= 0xE0 && r <= 0xF5);
  if (operator_reg && (r & 7) <= 5 && (r & 7) + 6 * ((r & 0x18) / 8) <= 17) {
    op = (r & 7) + 6 * ((r & 0x18) / 8) + 18 * chip;
    opchan = (op % 3) + 3 * (op / 6);
    int subop = op % 6 > 2 ? 1 : 0;
    if (opchan > 2 && opl.chan[opchan - 3].nop == 4) {
      opchan -= 3;
      subop += 2;
    }
    sb16_log(midi_level(5), "Is Channel %d, Oper %d, Subop %d", opchan, op, subop);
  }
  // The channel of the channel registers; one that has no operators of its own (the
  // second of a 4-operator pair) is none.
  int channel = -1;
  bool channel_reg = r >= 0xA0 && r <= 0xC8;
  if (channel_reg && r != 0xBD) {
    if ((r & 0x0F) <= 8 && opl.chan[(r & 0x0F) + 9 * chip].nop != 0) channel = (r & 0x0F) + 9 * chip;
    sb16_log(midi_level(5), "Is channel %d", channel);
  }

  auto set_oper_byte = [&](int byte, u8 value) {
    if (opl.oper[op][byte] != value) opl.chan[opchan].needprogch = 1;
    opl.oper[op][byte] = value;
  };
  switch (r) {
    case 0x01:
      c.wsenable = (v >> 5) & 1;
      if (v & 0x1F) sb16_log(midi_level(3), "Warning: Test Register set to %02x", v & 0x1F);
      return;
    case 0x02: c.timer1 = c.timerinit1 = v; return;
    case 0x03:
      // Timer 2 counts four times slower than timer 1.
      c.timer2 = c.timerinit2 = u16(v * 4);
      return;
    case 0x04:
      if (chip == 1 && opl.mode != 2)
        opl_switch_4op(v & 0x3F);
      else
        opl_timer_control(v, chip);
      return;
    case 0x05:
      if (chip == 1) opl_switch_mode((v & 1) ? 3 : 0);
      return;
    case 0x08:
      if (v) sb16_log(midi_level(3), "Warning: write of %02x to CSW/Note-sel ignored", v);
      return;
    case 0xBD: return;
    default: break;
  }
  if (op >= 0) {
    switch (r & 0xE0) {
      case 0x20: set_oper_byte(0, v); return;
      case 0x40:
        set_oper_byte(1, v & 0xC0);
        opl.chan[opchan].midivol = 0x7F;
        return;
      case 0x60: set_oper_byte(2, v); return;
      case 0x80: set_oper_byte(3, v); return;
      case 0xE0: set_oper_byte(5, v & 7); return;
      default: break;
    }
  }
  if (channel >= 0) {
    kv_opl_channel_t& ch = opl.chan[channel];
    switch (r & 0xF0) {
      case 0xA0:
        if ((ch.freq & 0xFF) != v) {
          ch.freq = u16((ch.freq & 0xFF00) | v);
          opl_frequency_to_note(channel);
        }
        return;
      case 0xB0:
        if ((v & 0x1F) != ((ch.freq >> 8) & 0x1F)) {
          ch.freq = u16((ch.freq & 0x00FF) | (v & 0x1F) << 8);
          opl_frequency_to_note(channel);
        }
        opl_note_switch(channel, (v >> 5) & 1);
        return;
      case 0xC0: {
        u8& conn = opl.oper[ch.opnum1][4];
        u8 old = conn;
        conn = v & 0x3F;
        if (conn != old) ch.needprogch = 1;
        if (((old ^ conn) & 1) && (ch.nop == 2 || ch.nop == 4)) ch.ncarr = (conn & 1) + 1;
        return;
      }
      default: break;
    }
  }
  sb16_log(midi_level(3), "Attempt to write %02x to unknown OPL(%d) register %02x", v, chip, r);
}

void kv_sb16_card_c::opl_frequency_to_note(int channel) {
  kv_opl_channel_t& ch = opl.chan[channel];
  sb16_log(midi_level(5), "F-Num is %d, block is %d", ch.freq & 0x3FF, (ch.freq >> 10) & 7);
  int key, octave;
  ch.midinote = opl_note_of_frequency(ch.freq, &ch.afreq, &key, &octave);
  sb16_log(midi_level(5), "New frequency %.3f is key %d in octave %d; midi note %d", ch.afreq / 1000.0, key,
           octave, ch.midinote);
}

bool kv_sb16_card_c::opl_take_midi_channel(int channel) {
  kv_opl_channel_t& ch = opl.chan[channel];
  if (ch.midichan != 0xFF) return true;
  for (int m = 0; m < 16; m++) {
    if (opl.midichannels & (1u << m)) {
      opl.midichannels = u16(opl.midichannels & ~(1u << m));
      ch.midichan = u8(m);
      ch.needprogch = 1;
      return true;
    }
  }
  return false;
}

void kv_sb16_card_c::opl_note_switch(int channel, bool on) {
  kv_opl_channel_t& ch = opl.chan[channel];
  if (opl.mode == KV_OPL_MODE_NONE || (ch.midion != 0) == on) return;
  ch.midion = on;
  // A channel keeps its MIDI channel until the next mode switch; with all fifteen taken
  // the note plays nowhere.
  if (!opl_take_midi_channel(channel)) return;
  u8 data[2] = {ch.midinote, u8(on ? ch.midivol : 0)};
  send_midi_message(u8((on ? 0x90 : 0x80) | ch.midichan), 2, data);
}

void kv_sb16_card_c::opl_note_off(int channel) {
  kv_opl_channel_t& ch = opl.chan[channel];
  if (!ch.midion) return;
  ch.midion = 0;
  if (!opl_take_midi_channel(channel)) return;
  u8 data[2] = {ch.midinote, 0};
  send_midi_message(u8(0x80 | ch.midichan), 2, data);
}

void kv_sb16_card_c::opl_switch_4op(u8 v) {
  sb16_log(midi_level(4), "Switching to 4-op mode %02x", v);
  for (int i = 0; i < 6; i++) {
    int b = i + 6 * (i / 3);
    bool live = opl.mode != KV_OPL_MODE_NONE;
    if (!(v & (1 << i))) {
      if (live) opl_note_off(b);
      opl.chan[b].nop = opl.chan[b + 3].nop = 2;
      opl.chan[b].needprogch = opl.chan[b + 3].needprogch = 1;
    } else {
      if (live) {
        opl_note_off(b);
        opl_note_off(b + 3);
      }
      opl.chan[b].nop = 4;
      opl.chan[b + 3].nop = 0;
      opl.chan[b].needprogch = 1;
    }
  }
}

void kv_sb16_card_c::opl_switch_mode(int m) {
  if (m == opl.mode) return;
  if (opl.mode == 0 && m == 3) {
    // Enabling OPL3 on a fresh OPL2 keeps the registers.
    sb16_log(midi_level(4), "OPL3 mode enabled");
    opl.mode = 3;
    return;
  }
  sb16_log(midi_level(4), "Switching to OPL mode %d from %d", m, opl.mode);
  if (opl.mode != KV_OPL_MODE_NONE)
    for (int i = 0; i < 18; i++) opl_note_off(i);
  opl.mode = m;
  if (opl.timer_running) {
    kv_pc_services.timer_disarm(opl_timer_id);
    opl.timer_running = 0;
  }
  opl.drumchannel = 10;
  opl.midichannels = KV_SB16_FREE_MIDI_CHANNELS;
  for (kv_opl_chip_t& c : opl.chip) {
    c.wsenable = c.tmask = c.tflag = c.percmode = 0;
    c.timer1 = c.timer2 = c.timerinit1 = c.timerinit2 = 0;
  }
  for (auto& o : opl.oper)
    for (u8& b : o) b = 0;
  for (int i = 0; i < 18; i++) {
    kv_opl_channel_t& ch = opl.chan[i];
    s32 ncarr = ch.ncarr;
    ch = kv_opl_channel_t();
    ch.ncarr = ncarr;
    ch.nop = 2;
    ch.opnum1 = first_operator(i % 9) + 18 * (i / 9);
    ch.opnum2 = ch.opnum1 + 3;
    if (i % 9 < 3) {
      ch.opnum3 = ch.opnum1 + 6;
      ch.opnum4 = ch.opnum1 + 9;
    }
  }
}

// The tick runs exactly while one of the chips has a timer started: it serves both, so
// an idle chip costs no timer events.
void kv_sb16_card_c::opl_run_timer_as_started() {
  bool wanted = ((opl.chip[0].tmask | opl.chip[1].tmask) & 3) != 0;
  if (wanted == (opl.timer_running != 0)) return;
  if (wanted) {
    sb16_log(midi_level(5), "Starting timers");
    kv_pc_services.timer_arm_usec(opl_timer_id, 80, true);
  } else {
    sb16_log(midi_level(5), "Stopping timers");
    kv_pc_services.timer_disarm(opl_timer_id);
  }
  opl.timer_running = wanted;
}

void kv_sb16_card_c::opl_state_restored() {
  if (opl_timer_id == KV_NO_TIMER) return;
  // The restored flag says nothing about this run's timer: start from a stopped one.
  opl.timer_running = 0;
  kv_pc_services.timer_disarm(opl_timer_id);
  opl_run_timer_as_started();
}

void kv_sb16_card_c::opl_timer_control(u8 v, int chip) {
  kv_opl_chip_t& c = opl.chip[chip];
  if (v & 0x80) {
    sb16_log(midi_level(5), "IRQ Reset called");
    c.tflag = 0;
    return;
  }
  c.tmask = v & 0x63;
  sb16_log(midi_level(5), "New timer mask for chip %d is %02x", chip, c.tmask);
  opl_run_timer_as_started();
}

void kv_sb16_card_c::opl_timer_tick() {
  for (int i = 0; i < 2; i++) {
    kv_opl_chip_t& c = opl.chip[i];
    // A counter counts up and, the tick after it wraps (8 bits for timer 1, 10 for
    // timer 2), is loaded from its preset and flags the expiry unless masked.
    auto count = [&](int timer, u16& counter, u16 preset, u16 wrap, s32 mask_bit, s32 flags) {
      if ((counter & wrap) != 0) {
        counter++;
        return;
      }
      counter = preset;
      if (c.tmask & mask_bit) return;
      sb16_log(midi_level(5), "OPL Timer Interrupt: Chip %d, Timer %d", i, timer);
      c.tflag |= flags;
    };
    if (c.tmask & 1) count(1, c.timer1, c.timerinit1, 0xFF, 0x40, 0xC0);
    if (c.tmask & 2) count(2, c.timer2, c.timerinit2, 0x3FF, 0x20, 0xA0);
  }
}

void kv_sb16_card_c::declare_opl_state(kv_list_c* list) {
  kv_list_c* fm = new kv_list_c(list, "opl");
  new kv_shadow_num_c(fm, "mode", &opl.mode, 10, 7);
  KV_STATE_NUM(fm, opl.timer_running);
  KV_STATE_NUM(fm, opl.midichannels);
  KV_STATE_NUM(fm, opl.drumchannel);
  char name[8];
  for (int i = 0; i < 2; i++) {
    snprintf(name, sizeof(name), "chip%d", i + 1);
    kv_list_c* chip = new kv_list_c(fm, name);
    kv_opl_chip_t& c = opl.chip[i];
    KV_STATE_NUM(chip, c.index);
    KV_STATE_NUM(chip, c.wsenable);
    KV_STATE_NUM(chip, c.timer1);
    KV_STATE_NUM(chip, c.timer2);
    KV_STATE_NUM(chip, c.timerinit1);
    KV_STATE_NUM(chip, c.timerinit2);
    KV_STATE_NUM(chip, c.tmask);
    KV_STATE_NUM(chip, c.tflag);
    KV_STATE_NUM(chip, c.percmode);
    KV_STATE_NUM(chip, c.cyhhnote);
    KV_STATE_NUM(chip, c.cyhhon);
  }
  kv_list_c* oper = new kv_list_c(fm, "oper");
  for (int i = 0; i < 36; i++) {
    snprintf(name, sizeof(name), "%d", i);
    kv_list_c* o = new kv_list_c(oper, name);
    for (int j = 0; j < 6; j++) {
      snprintf(name, sizeof(name), "%d", j);
      new kv_shadow_num_c(o, name, &opl.oper[i][j]);
    }
  }
  kv_list_c* chans = new kv_list_c(fm, "chan");
  for (int i = 0; i < 18; i++) {
    snprintf(name, sizeof(name), "%d", i);
    kv_list_c* l = new kv_list_c(chans, name);
    kv_opl_channel_t& ch = opl.chan[i];
    KV_STATE_NUM(l, ch.nop);
    KV_STATE_NUM(l, ch.ncarr);
    KV_STATE_NUM(l, ch.opnum1);
    KV_STATE_NUM(l, ch.opnum2);
    KV_STATE_NUM(l, ch.opnum3);
    KV_STATE_NUM(l, ch.opnum4);
    KV_STATE_NUM(l, ch.freq);
    KV_STATE_NUM(l, ch.afreq);
    KV_STATE_NUM(l, ch.midichan);
    KV_STATE_FLAG(l, ch.needprogch);
    KV_STATE_NUM(l, ch.midinote);
    KV_STATE_FLAG(l, ch.midion);
    KV_STATE_NUM(l, ch.midibend);
    KV_STATE_NUM(l, ch.outputlevel1);
    KV_STATE_NUM(l, ch.outputlevel2);
    KV_STATE_NUM(l, ch.outputlevel3);
    KV_STATE_NUM(l, ch.outputlevel4);
    KV_STATE_NUM(l, ch.midivol);
  }
}
