// The SB16's MPU-401 in UART mode: the guest's byte stream is assembled into complete
// MIDI messages that leave through the sound module (MIDI mode 1), a standard MIDI file
// (2) or a raw file (3); a 1,302-microsecond timer gives the delta times.
#include <cstring>

#include "devices/bus/device_registry.h"
#include "devices/sound/sb16.h"
#include "devices/sound/soundmod.h"
#include "framework/param.h"
#include "framework/siminterface.h"
#include "host/host_output.h"

// Data bytes after a status byte, by its high nibble; 255 waits for an end (sysex).
static int midi_data_bytes(u8 status) {
  // The whole F range shares the open-ended count, so F1 to F6 are also closed by the next status
  // byte.
  switch (status >> 4) {
    case 0xC:
    case 0xD: return 1;
    case 0xF: return 255;
    default: return 2;
  }
}

// The value in 7-bit groups, most significant first, bit 7 set on all but the last.
static int encode_vlq(u32 value, u8* out) {
  u8 groups[4];
  int n = 0;
  // Four groups hold 28 bits, so higher bits are dropped. 200 splits into 0x48 and 0x01, lowest
  // first, and is written as 0x81 0x48.
  value &= 0x0FFFFFFF;
  do {
    groups[n++] = u8(value & 0x7F);
    value >>= 7;
  } while (value && n < 4);
  for (int i = 0; i < n; i++) out[i] = u8(groups[n - 1 - i] | (i < n - 1 ? 0x80 : 0));
  return n;
}

// A command in the 0xE0 range passes through here twice. The first call opens it in mpu_arg_ring
// and returns; mpu_data_write calls again once the argument is in, and the byte is then found
// pending and complete. In any other case a pending command is dropped and c starts afresh.
void kv_sb16_card_c::mpu_command_write(u8 c) {
  int needed = (c >> 4) == 0xE ? 1 : 0;
  if (mpu_arg_ring.command_pending() && mpu_arg_ring.command_byte() == c &&
      mpu_arg_ring.arguments_complete()) {
    // Arguments collected by the data port: run it.
  } else {
    mpu_arg_ring.end_command();
    mpu_arg_ring.begin_command(c, needed);
  }
  if (!mpu_arg_ring.arguments_complete()) return;
  switch (c) {
    case 0x3F:
      sb16_log(midi_level(5), "MPU cmd: UART mode on");
      uartmode = 1;
      singlecommand = 0;
      mpu_irqpending = 1;
      if (irq > 0) {
        // Bit 2 of register 0x82 marks the MPU as the source of the interrupt; mpu_data_read
        // clears it.
        mixer_reg[0x82] |= 0x04;
        device_registry.active_pic->raise_irq(unsigned(irq));
      }
      break;
    case 0xD0:
    case 0xDF:
      singlecommand = 1;
      sb16_log(midi_level(4), "MPU: prefix %02x received", c);
      break;
    case 0xFF:
      sb16_log(midi_level(4), "MPU cmd: Master reset of device");
      uartmode = forceuartmode;
      singlecommand = 0;
      running_status = 0;
      for (int i = 0; i < 16; i++) banklsb[i] = bankmsb[i] = program[i] = 0;
      // The rings are emptied before the acknowledge is pushed below, so the first byte read after
      // a reset is 0xFE and not an old one.
      mpu_arg_ring.clear();
      mpu_out_ring.clear();
      midi_msg_ring.clear();
      break;
    default: sb16_log(midi_level(3), "MPU cmd: unknown command %02x ignored", c); break;
  }
  if (!mpu_out_ring.push_byte(0xFE)) sb16_log(midi_level(3), "MPU_ACK error - output buffer full");
  mpu_arg_ring.end_command();
}

void kv_sb16_card_c::mpu_data_write(u8 v) {
  sb16_log(midi_level(4), "write to MPU data port, value %02x", v);
  // Arguments of a pending command come first, even in UART mode; otherwise they would enter the
  // MIDI stream.
  if (mpu_arg_ring.command_pending()) {
    if (!mpu_arg_ring.push_byte(v)) sb16_log(midi_level(3), "MPU Command arguments too long - buffer full");
    if (mpu_arg_ring.arguments_complete()) mpu_command_write(mpu_arg_ring.command_byte());
    return;
  }
  if (uartmode || singlecommand) {
    mpu_stream_byte(v);
    return;
  }
  sb16_log(midi_level(4), "MPU Data %02x received but no UART mode. Assuming it's a command.", v);
  mpu_command_write(v);
}

u8 kv_sb16_card_c::mpu_data_read() {
  if (mpu_irqpending) {
    mpu_irqpending = 0;
    mixer_reg[0x82] &= u8(~0x04);
    // The line is shared with the sources in the low two bits. If 0x82 held 0x05 it is now 0x01,
    // and the line stays raised.
    if (!(mixer_reg[0x82] & 0x03) && irq > 0) device_registry.active_pic->lower_irq(unsigned(irq));
    sb16_log(midi_level(4), "MPU IRQ acknowledged");
  }
  u8 v = 0xFF;
  if (mpu_out_ring.is_empty())
    sb16_log(midi_level(3), "MPU data port not ready - no data in buffer");
  else
    mpu_out_ring.pop_byte(v);
  sb16_log(midi_level(4), "MPU data port, result %02x", v);
  return v;
}

u8 kv_sb16_card_c::mpu_status_read() {
  u8 v = 0;
  // Both bits are set for "not ready": bit 7 when there is nothing to read, bit 6 when the output
  // cannot take a byte.
  if (mpu_out_ring.is_empty()) v |= 0x80;
  if (midimode == 1 && sound_module && sound_module->midi_out_ready() != KV_SOUND_OK) v |= 0x40;
  sb16_log(midi_level(4), "MPU status port, result %02x", v);
  return v;
}

// Collects one message at a time in midi_msg_ring. After 90 3C 40, the bytes 3E 40 alone make a
// second note-on, because running_status supplies the 0x90.
void kv_sb16_card_c::mpu_stream_byte(u8 b) {
  kv_sb16_buffer& m = midi_msg_ring;
  if (b >= 0xF8) {
    // Real-time bytes stand alone and may come in the middle of another message.
    send_midi_message(b, 0, nullptr);
    return;
  }
  // 0xF7 would otherwise count as a new status byte; after an open 0xF0 it is the last byte of
  // that message.
  bool ends_sysex = b == 0xF7 && m.command_pending() && m.command_byte() == 0xF0;
  if (b > 0x7F && !ends_sysex) {
    if (m.command_pending()) {
      sb16_log(midi_level(3), "Midi command %02x incomplete, has %d of %d bytes.", m.command_byte(),
               m.count(), midi_data_bytes(m.command_byte()));
      // An unfinished message is still sent, with the bytes it has, before the new one opens.
      midi_message_complete();
      m.end_command();
    }
    m.begin_command(b, midi_data_bytes(b));
    // Only channel messages can be continued without a status byte; a system message cancels the
    // running status.
    running_status = b < 0xF0 ? b : 0;
    return;
  }
  if (ends_sysex) {
    // The length of a sysex is known only now: the bytes held plus the 0xF7, which is pushed below
    // like data.
    m.begin_command(0xF0, m.count() + 1);
  } else if (!m.command_pending()) {
    if (!running_status) {
      sb16_log(midi_level(3), "Midi data %02x received, but no command pending?", b);
      return;
    }
    m.begin_command(running_status, midi_data_bytes(running_status));
  }
  if (!m.push_byte(b)) sb16_log(midi_level(3), "Midi buffer overflow!");
  if (m.command_pending() && m.arguments_complete()) {
    sb16_log(midi_level(5), "Midi command %02x complete, has %d bytes.", m.command_byte(), m.count());
    midi_message_complete();
    m.end_command();
  }
}

void kv_sb16_card_c::midi_message_complete() {
  kv_sb16_buffer& m = midi_msg_ring;
  u8 status = m.command_byte();
  u8 data[256];
  int n = 0;
  while (n < 256 && m.pop_byte(data[n])) n++;
  int channel = status & 0x0F;
  bool remap = true;
  if ((status & 0xF0) == 0xC0 && n >= 1) {
    program[channel] = data[0];
    sb16_log(midi_level(1), "* ProgramChange channel %d to %d", channel, data[0]);
  } else if ((status & 0xF0) == 0xB0 && n >= 2 && data[0] == 0x00) {
    bankmsb[channel] = data[1];
    sb16_log(midi_level(1), "* BankSelectMSB (%x %x %x) channel %d to %d", status, data[0], data[1], channel,
             data[1]);
  } else if ((status & 0xF0) == 0xB0 && n >= 2 && data[0] == 0x20) {
    banklsb[channel] = data[1];
    sb16_log(midi_level(1), "* BankSelectLSB channel %d to %d", channel, data[1]);
  } else {
    remap = false;
  }
  // The guest's own message leaves first; remap_instrument follows with the new program or bank
  // already stored.
  send_midi_message(status, n, data);
  // A 0xD0 or 0xDF prefix covers a single message. Outside UART mode the next data byte is taken
  // as a command again.
  singlecommand = 0;
  if (remap) remap_instrument(channel);
}

// Opens the chosen output on first use. A failed open sets midimode to 0, so later messages are
// dropped without another attempt.
void kv_sb16_card_c::send_midi_message(u8 status, int length, const u8* data) {
  // 0xFFFFFFFF means no message has been sent yet. The unsigned difference also holds across a
  // wrap: from 0xFFFFFFF0 to 0x10 is 0x20 ticks.
  u32 delta = last_delta_time == 0xFFFFFFFFu ? 0 : u32(current_timer) - last_delta_time;
  last_delta_time = u32(current_timer);
  const char* path = kv_param_string("sound.sb16.midi", "");
  if (midimode == 1) {
    if (!midi_outputinit) {
      sb16_log(4, "Initializing Midi output.");
      if (sound_module->midi_out_open(path) != KV_SOUND_OK) {
        sb16_log(midi_level(2), "Error: Couldn't open midi output. Midi disabled.");
        midimode = 0;
        return;
      }
      midi_outputinit = 1;
    }
    sound_module->midi_out_send(delta, status, length, data);
    return;
  }
  if (midimode != 2 && midimode != 3) return;
  if (!midifile) {
    midifile = host_open_data_file(path);
    if (!midifile) {
      sb16_log(midi_level(2), "Error opening file %s. Midimode disabled.", path);
      KV_LOG_ERROR(&log, "cannot open the MIDI file '%s': MIDI output disabled", path);
      midimode = 0;
      return;
    }
    if (midimode == 2) {
      // The division 0x0180 is 384 ticks per quarter note and the tempo 0x07A120 is 500,000
      // microseconds, so a tick lasts 1,302 microseconds, the timer's period. Changing one means
      // changing the other. The track length 0x7FFFFFFF holds the place until finishmidifile fills
      // it in.
      static const u8 header[37] = {'M',  'T',  'h',  'd',  0,    0,    0,    6,    0,    0,
                                    0,    1,    0x01, 0x80, 'M',  'T',  'r',  'k',  0x7F, 0xFF,
                                    0xFF, 0xFF, 0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00,
                                    0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08};
      fwrite(header, 1, sizeof(header), midifile);
    }
  }
  u8 event[16];
  int n = 0;
  if (midimode == 2) n += encode_vlq(delta, event + n);
  event[n++] = status;
  // The length includes the closing 0xF7: a sysex with five data bytes goes out as F0 05 and those
  // five.
  if (status == 0xF0 || status == 0xF7) n += encode_vlq(u32(length), event + n);
  bool ok = fwrite(event, 1, size_t(n), midifile) == size_t(n);
  if (length > 0) ok = ok && fwrite(data, 1, size_t(length), midifile) == size_t(length);
  // Flushing after each message brings a write error to light at once, while the output can still
  // be disabled.
  if (!ok || fflush(midifile) != 0) {
    KV_LOG_ERROR(&log, "writing the MIDI file failed: MIDI output disabled");
    fclose(midifile);
    midifile = nullptr;
    midimode = 0;
  }
}

void kv_sb16_card_c::finishmidifile() {
  if (!midifile) return;
  static const u8 end_of_track[4] = {0x00, 0xFF, 0x2F, 0x00};
  fwrite(end_of_track, 1, 4, midifile);
  long p = ftell(midifile);
  if (p <= 21) {
    KV_LOG_PANIC(&log, "finishmidifile with track length too short");
    return;
  }
  // The track's data begins at byte 22, after the 14-byte file header and the 8-byte track header,
  // whose length field is at 18. A file of 60 bytes gets the length 38, stored big-endian.
  u32 length = u32(p - 22);
  u8 be[4] = {u8(length >> 24), u8(length >> 16), u8(length >> 8), u8(length)};
  fseek(midifile, 18, SEEK_SET);
  fwrite(be, 1, 4, midifile);
}
