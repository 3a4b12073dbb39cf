// The register model of the SB16's FM synthesiser: two OPL register sets ("chips") of
// nine channels and eighteen operators each, with their two timers and status byte.
// Nothing is synthesised: key-on and key-off of a channel become MIDI notes.
#pragma once

#include "framework/types.h"

#define KV_SB16_FM_PORT 0x388
// The mode while the card starts, before the first mode switch.
#define KV_OPL_MODE_NONE 4
// Every MIDI channel but 10, the General MIDI drum channel.
#define KV_SB16_FREE_MIDI_CHANNELS 0xFBFF

struct kv_opl_chip_t {
  s32 index = 0;
  s32 wsenable = 0;
  u16 timer1 = 0, timer2 = 0, timerinit1 = 0, timerinit2 = 0;
  // Register 4 AND 0x63: bit 0 starts timer 1, bit 1 timer 2; bit 6 masks timer 1,
  // bit 5 timer 2.
  s32 tmask = 0;
  // The status byte: bit 7 interrupt, bit 6 timer 1 expired, bit 5 timer 2 expired.
  s32 tflag = 0;
  s32 percmode = 0, cyhhnote = 0, cyhhon = 0;
};

struct kv_opl_channel_t {
  // Operators of the channel: 2, or 4 for the first channel of a 4-operator pair and 0
  // for its second.
  s32 nop = 0;
  s32 ncarr = 0;
  s32 opnum1 = 0, opnum2 = 0, opnum3 = 0, opnum4 = 0;
  // F-number in bits 0-9, block in bits 10-12.
  u16 freq = 0;
  // The frequency in millihertz.
  u32 afreq = 0;
  u8 midichan = 0xFF;
  u32 needprogch = 0;
  u8 midinote = 0;
  u32 midion = 0;
  u16 midibend = 0;
  u8 outputlevel1 = 0, outputlevel2 = 0, outputlevel3 = 0, outputlevel4 = 0;
  u8 midivol = 0;
};

struct kv_opl_t {
  s32 mode = KV_OPL_MODE_NONE;
  s32 timer_running = 0;
  u16 midichannels = KV_SB16_FREE_MIDI_CHANNELS;
  s32 drumchannel = 10;
  kv_opl_chip_t chip[2];
  // Per operator: registers 0x20, 0x40 (key scale only), 0x60, 0x80, the channel's 0xC0
  // (in its first operator) and 0xE0.
  u8 oper[36][6] = {};
  kv_opl_channel_t chan[18];
};

// The MIDI note of an OPL frequency word: the frequency in millihertz goes to `afreq`,
// the semitone below C and the octave relative to C5 to `key` and `octave`.
u8 opl_note_of_frequency(u16 freq, u32* afreq, int* key, int* octave);
