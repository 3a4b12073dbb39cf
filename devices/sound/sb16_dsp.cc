// The SB16's DSP: reset, the command parser with its answers, and the DMA transfers
// paced by the "sb16.dsp" timer, one DMA burst per expiry.
#include <cstring>

#include "devices/bus/device_registry.h"
#include "devices/chipset/dma.h"
#include "devices/sound/sb16.h"
#include "devices/sound/soundmod.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "host/host_output.h"

// The copyright notice the card's DSP returns for command 0xE3 (44 characters).
static const char kDspNotice[] = "COPYRIGHT (C) CREATIVE TECHNOLOGY LTD, 1992.";
static_assert(sizeof(kDspNotice) == 45, "the notice is 44 characters");

// Argument bytes of each DSP command; commands not listed take none.
static int dsp_argument_count(u8 cmd) {
  // These counts must agree with the number of arguments dsp_run_command takes for the same
  // command: the parser runs a command as soon as this many bytes have followed it.
  switch (cmd) {
    case 0x04:
    case 0x0F:
    case 0x10:
    case 0x38:
    case 0x40:
    case 0xE0:
    case 0xE4:
    case 0xF9: return 1;
    case 0x05:
    case 0x0E:
    case 0x14:
    case 0x16:
    case 0x17:
    case 0x24:
    case 0x41:
    case 0x42:
    case 0x48:
    case 0x74:
    case 0x75:
    case 0x76:
    case 0x77:
    case 0x80: return 2;
    default: return (cmd >= 0xB0 && cmd <= 0xCF) ? 3 : 0;
  }
}

// A 16-bit transfer falls back to the 8-bit channel when no 16-bit one is configured.
// dsp_block_units tests the same condition, so that the count is in units of the channel chosen
// here.
static int active_dma_channel(const kv_sb16_card_c* c) {
  return (c->dma.bits == 16 && c->dma16) ? c->dma16 : c->dma8;
}

// The status bits in mixer register 0x82 tell the guest which source interrupted: 0x01 for 8-bit
// transfers, 0x02 for 16-bit ones. With no interrupt line assigned the status is still recorded,
// only the controller is left out.
void kv_sb16_card_c::raise_card_irq(u8 status_bit) {
  mixer_reg[0x82] |= status_bit;
  irqpending = 1;
  if (irq > 0) device_registry.active_pic->raise_irq(unsigned(irq));
}

// The sources share one line, so it drops only when the last of the three status bits is gone.
// Callers clear their own bit first.
void kv_sb16_card_c::lower_card_irq_if_idle() {
  if (mixer_reg[0x82] & 0x07) return;
  irqpending = 0;
  if (irq > 0) device_registry.active_pic->lower_irq(unsigned(irq));
}

// A full reset needs a 1 followed by a 0. In high-speed mode any write just ends that mode and is
// not recorded, so the guest has to write the whole sequence again to reset.
void kv_sb16_card_c::dsp_write_reset_port(u8 v) {
  sb16_log(wave_level(4), "DSP Reset port write value %x", v);
  if (dma.highspeed) {
    dma.highspeed = 0;
    sb16_log(wave_level(4), "High speed mode aborted");
    return;
  }
  if (resetport != 1 || v != 0) {
    resetport = v;
    return;
  }
  // In UART mode the sequence only leaves that mode; a further one performs the reset.
  if (midiuartmode) {
    midiuartmode = 0;
    sb16_log(midimode > 0 ? 4 : 127, "DSP UART MIDI mode aborted");
    return;
  }
  sb16_log(wave_level(4), "DSP resetting...");
  if (irqpending) {
    mixer_reg[0x82] &= u8(~0x03);
    if (irq > 0) device_registry.active_pic->lower_irq(unsigned(irq));
    sb16_log(wave_level(4), "DSP reset: IRQ untriggered");
  }
  if (dma.mode) {
    sb16_log(wave_level(4), "DSP reset: DMA aborted");
    // Mode 1 makes dsp_block_done treat the block as the last one: it flushes the chunk, stops the
    // host's stream and disarms the timer. In mode 2 it would reload the count and go on.
    dma.mode = 1;
    dsp_block_done();
  }
  resetport = speaker = prostereo = 0;
  // The interrupt of a block the reset ended stays pending until the guest acknowledges
  // it: forgetting it would leave the line raised with nothing that could lower it.
  irqpending = (mixer_reg[0x82] & 0x07) ? 1 : 0;
  midiuartmode = 0;
  dma.mode = 0;
  dma.fifo = dma.output = dma.stereo = dma.issigned = dma.highspeed = 0;
  dma.count = 0;
  dma.chunkindex = 0;
  dsp_arg_ring.clear();
  dsp_out_ring.clear();
  // 0xAA tells the guest that the reset is complete. It has to follow the clearing of the ring,
  // which would otherwise discard it.
  dsp_out_ring.push_byte(0xAA);
}

void kv_sb16_card_c::dsp_data_write(u8 v) {
  sb16_log(wave_level(4), "DSP Data port write, value %x", v);
  // High-speed mode comes before the parser: while it lasts, written bytes are sample data and no
  // command is recognised. Only the reset port or a new transfer setup ends it.
  if (dma.highspeed) {
    dsp_store_chunk_byte(v);
    return;
  }
  if (midiuartmode) {
    // Straight into the MIDI stream: the MPU-401's command decoding is not the DSP's.
    mpu_stream_byte(v);
    return;
  }
  if (dsp_arg_ring.command_pending()) {
    if (!dsp_arg_ring.push_byte(v))
      sb16_log(wave_level(3), "DSP command buffer overflow for command %02x", dsp_arg_ring.command_byte());
  } else {
    dsp_arg_ring.begin_command(v, dsp_argument_count(v));
  }
  // A command without arguments is complete at once and runs on the write that brought it. For
  // 0x14, 0xFF, 0x0F the third write starts a transfer with length 0x0FFF, which is 4096 bytes.
  if (!dsp_arg_ring.arguments_complete()) return;
  u8 cmd = dsp_arg_ring.command_byte();
  sb16_log(wave_level(4), "DSP command %x with %d arg bytes", cmd, dsp_arg_ring.count());
  dsp_run_command(cmd);
  // The command is ended only after it has run, because dsp_run_command takes its arguments out of
  // this ring.
  dsp_arg_ring.end_command();
}

void kv_sb16_card_c::dsp_run_command(u8 cmd) {
  u8 a = 0, b = 0, c = 0;
  auto arg = [this]() {
    u8 x = 0;
    dsp_arg_ring.pop_byte(x);
    return x;
  };
  // Lengths arrive low byte first. The two separate statements fix the order in which the bytes
  // leave the ring; two calls inside one expression would not.
  auto length16 = [&]() {
    a = arg();
    b = arg();
    return u16(a | (b << 8));
  };
  switch (cmd) {
    case 0x04:
    case 0x10: arg(); break;
    case 0x05:
      arg();
      arg();
      break;
    case 0x0E:
      a = arg();
      // The index is taken in a statement of its own because C++17 evaluates the right side of an
      // assignment first, which would swap index and value.
      csp_reg[a] = arg();
      break;
    case 0x0F: dsp_out_ring.push_byte(csp_reg[arg()]); break;
    case 0x14: dsp_dma_setup(0xC0, 0, length16(), 0); break;
    case 0x16: dsp_dma_setup(0xC0, 0, length16(), 2); break;
    case 0x17: dsp_dma_setup(0xC0, 0, length16(), 10); break;
    case 0x1C: dsp_dma_setup(0xC4, 0, dma.blocklength, 0); break;
    case 0x1F: dsp_dma_setup(0xC4, 0, dma.blocklength, 10); break;
    case 0x20: dsp_out_ring.push_byte(0x80); break;
    case 0x24: dsp_dma_setup(0xC8, 0, length16(), 0); break;
    case 0x2C: dsp_dma_setup(0xCC, 0, dma.blocklength, 0); break;
    case 0x30:
    case 0x31: break;
    case 0x34:
    case 0x35:
    case 0x36:
    case 0x37: midiuartmode = 1; break;
    case 0x38: mpu_stream_byte(arg()); break;
    case 0x40:
      // Only the high byte of the time constant is given. For 0xA5 it becomes 42240, and 256000000
      // / (65536 - 42240) gives 10989 Hz.
      dma.timeconstant = u16(arg() << 8);
      dma.samplerate = u16(256000000u / (65536u - dma.timeconstant));
      break;
    case 0x41:
    case 0x42:
      // Unlike the lengths, the rate comes high byte first. The time constant is kept in step with
      // it: 22050 Hz gives 256000000 / 22050 = 11609, stored as 65536 - 11609 = 53927.
      a = arg();
      b = arg();
      dma.samplerate = u16((a << 8) | b);
      // A rate of 0 keeps the time constant; the next transfer starts at the default rate.
      if (dma.samplerate) dma.timeconstant = u16(-(256000000u / dma.samplerate));
      break;
    // Stored for the commands that carry no length of their own, such as 0x1C or 0x90, which pass
    // it to dsp_dma_setup.
    case 0x48: dma.blocklength = length16(); break;
    case 0x74: dsp_dma_setup(0xC0, 0, length16(), 4); break;
    case 0x75: dsp_dma_setup(0xC0, 0, length16(), 12); break;
    case 0x76: dsp_dma_setup(0xC0, 0, length16(), 3); break;
    case 0x77: dsp_dma_setup(0xC0, 0, length16(), 11); break;
    case 0x7D: dsp_dma_setup(0xC4, 0, dma.blocklength, 12); break;
    case 0x7F: dsp_dma_setup(0xC4, 0, dma.blocklength, 11); break;
    case 0x80: {
      u16 len = length16();
      if (wavemode == 2) write_voc_silence(len);
      break;
    }
    case 0x90: dsp_dma_setup(0xC4, 0, dma.blocklength, 16); break;
    case 0x91: dsp_dma_setup(0xC0, 0, dma.blocklength, 16); break;
    case 0x98: dsp_dma_setup(0xCC, 0, dma.blocklength, 16); break;
    case 0x99: dsp_dma_setup(0xC8, 0, dma.blocklength, 16); break;
    case 0xA0: prostereo = 1; break;
    case 0xA8: prostereo = 2; break;
    case 0xD0:
    case 0xD5:
      // Pausing stops the timer but keeps the mode, the count and the period, so 0xD4 or 0xD6 can
      // resume the block where it stood.
      if (dma.mode) {
        kv_pc_services.timer_disarm(dsp_timer_id);
        // What the card has taken plays: a paused stream is often a stopped one.
        if (dma.output) dsp_flush_chunk();
      }
      break;
    case 0xD1: speaker = 1; break;
    case 0xD3: speaker = 0; break;
    case 0xD4:
    case 0xD6:
      if (dma.mode) {
        dma.timer_armed = u32(dma.timer);
        kv_pc_services.timer_arm_usec(dsp_timer_id, u32(dma.timer), true);
      }
      break;
    case 0xD8: dsp_out_ring.push_byte(speaker == 1 ? 0xFF : 0x00); break;
    case 0xD9:
    case 0xDA:
      // Leaving auto-init mode ends the transfer here and now, with its interrupt, by turning it
      // into a single block that is done.
      if (dma.mode) {
        dma.mode = 1;
        dsp_block_done();
      }
      break;
    case 0xE0: dsp_out_ring.push_byte(u8(~arg())); break;
    case 0xE1:
      if (!dsp_out_ring.push_byte(4) || !dsp_out_ring.push_byte(5))
        sb16_log(wave_level(3), "DSP version couldn't be written - buffer overflow");
      break;
    case 0xE3:
      dsp_out_ring.puts(kDspNotice);
      dsp_out_ring.push_byte(0x00);
      break;
    case 0xE4: testreg = arg(); break;
    case 0xE8: dsp_out_ring.push_byte(testreg); break;
    // Raises the 8-bit interrupt without a transfer, which lets a driver find out which line the
    // card uses.
    case 0xF2:
      dsp_out_ring.push_byte(0xAA);
      raise_card_irq(0x01);
      break;
    case 0xF9:
      a = arg();
      dsp_out_ring.push_byte(a == 0x0F ? 0x07 : a == 0x37 ? 0x38 : a == 0x0E ? 0xFF : 0x00);
      break;
    default:
      if (cmd >= 0xB0 && cmd <= 0xCF) {
        c = arg();  // the mode byte
        u16 len = length16();
        dsp_dma_setup(cmd, c, len, 0);
      } else {
        sb16_log(wave_level(3), "unknown DSP command %x, ignored", cmd);
      }
      break;
  }
}

// Common start of all transfers. Older commands are passed as their 0xC0-style equivalents, where
// bit 3 means input, bit 2 auto-init and bit 1 FIFO: 0xC4 is auto-init output, 0xC8 single input.
// In `compression` the low three bits hold the ADPCM code, bit 3 announces a reference byte and
// bit 4 selects high speed, so 12 is four-bit ADPCM with a reference byte.
void kv_sb16_card_c::dsp_dma_setup(u8 command, u8 mode_byte, u16 length, u8 compression) {
  sb16_log(wave_level(4), "DMA initialized. Cmd %02x, mode %02x, length %d, comp %d", command, mode_byte,
           length, compression);
  // The samples the last transfer left in the chunk play before the new one starts,
  // in their own encoding.
  if (dma.output && dma.chunkindex > 0) dsp_flush_chunk();
  if ((command >> 4) == 0xB) {
    dma.bits = 16;
    dma.bps = 2;
  } else {
    dma.bits = 8;
    dma.bps = 1;
  }
  // A rate must be set by now, since the burst period is divided by it.
  if (dma.samplerate == 0) dma.samplerate = 10752;
  dma.output = 1 - ((command >> 3) & 1);
  dma.mode = ((command >> 2) & 1) + 1;
  dma.fifo = (command >> 1) & 1;
  dma.stereo = (mode_byte >> 5) & 1;
  if (dma.stereo) dma.bps *= 2;
  dma.issigned = (mode_byte >> 4) & 1;
  dma.blocklength = length;
  dma.highspeed = (compression >> 4) & 1;
  dma.chunkindex = dma.chunkcount = 0;

  // Bit 0 is the sign, bits 1 to 3 the ADPCM code, bit 4 the reference flag. Compression 12 with
  // unsigned samples gives 24, from which dsp_adpcm_code gets 4 back.
  dma.format = ((compression >> 3) & 1) * 16 | (compression & 7) * 2 | dma.issigned;
  // ADPCM moves fewer bytes than samples: 2, 3 or 4 samples a byte.
  u32 bytes_per_second = u32(dma.samplerate) * u32(dma.bps);
  // At 8000 Hz four-bit codes need 4000 bytes a second. The decoder starts afresh here and not at
  // each block, so an auto-init stream keeps its state across block ends and expects its reference
  // byte only once.
  if (int code = dsp_adpcm_code()) {
    bytes_per_second /= u32(kv_sb16_adpcm_samples_per_byte(code));
    if (bytes_per_second == 0) bytes_per_second = 1;
    dma.adpcm = kv_sb16_adpcm_state();
    dma.adpcm_reference_pending = (compression >> 3) & 1;
  }
  // Needs dma.bits from above, because the unit depends on the width.
  dma.count = dsp_block_units(length);
  // Each expiry moves one burst: the period is the time of one burst's bytes, with its
  // fraction of a microsecond carried from expiry to expiry.
  u64 scaled = u64(u32(dmatimer)) * KV_DMA_BURST_BYTES;
  dma.timer = s32(scaled / bytes_per_second);
  dma.timer_rem = u32(scaled % bytes_per_second);
  dma.timer_den = bytes_per_second;
  dma.timer_carry = 0;
  // A period below one microsecond is raised to one, and its fraction is dropped because the burst
  // is already slower than asked for.
  if (dma.timer < 1) {
    dma.timer = 1;
    dma.timer_rem = 0;
  }
  sb16_log(wave_level(5), "DMA is %db, %dHz, %s, %s, mode %d, %s, %s, %d bps, %d usec/DMA", dma.bits,
           dma.samplerate, dma.stereo ? "stereo" : "mono", dma.output ? "output" : "input", dma.mode,
           dma.issigned ? "signed" : "unsigned", dma.highspeed ? "highspeed" : "normal speed",
           bytes_per_second, dma.timer);

  const char* wave = kv_param_string("sound.sb16.wave", "");
  if (dma.output) {
    if (wavemode == 1) {
      // The module gets unsigned 8-bit or signed 16-bit samples (see dsp_flush_chunk);
      // ADPCM arrives decoded, as unsigned 8-bit mono.
      int format = (dma.format & ~1) | (dma.bits == 16 ? 1 : 0);
      int bits = dma.bits, stereo = int(dma.stereo);
      if (dsp_adpcm_code()) {
        format = 0;
        bits = 8;
        stereo = 0;
      }
      if (outputinit &&
          sound_module->startwaveplayback(dma.samplerate, bits, stereo, format) != KV_SOUND_OK) {
        // Losing the host's output silences the card but does not stop the transfer: the timer,
        // the DMA and the interrupts go on, so the guest still sees its blocks complete.
        wavemode = 0;
        sb16_log(2, "Error: Could not start wave playback.");
      }
    } else if ((wavemode == 2 || wavemode == 3) && !wavefile) {
      const char* path = wave;
      wavefile = host_open_data_file(path);
      if (!wavefile) {
        sb16_log(wave_level(2), "Error opening file %s. Wavemode disabled.", path);
        KV_LOG_ERROR(&log, "cannot open the wave file '%s': wave output disabled", path);
        wavemode = 0;
      } else if (wavemode == 2) {
        write_voc_header();
      }
    }
    // A chunk is a tenth of a second, unless the buffer is smaller. At 11025 Hz in 8-bit stereo
    // that is 2205 bytes, cut to 2204 to end on a whole frame.
    dma.chunkcount = s32(bytes_per_second / 10);
    if (dma.chunkcount > KV_SB16_CHUNK_BYTES) dma.chunkcount = KV_SB16_CHUNK_BYTES;
    // Whole frames only: the sign flip for the host counts bytes from each chunk's start.
    if (dma.chunkcount >= dma.bps) dma.chunkcount -= dma.chunkcount % dma.bps;
  } else {
    if (wavemode == 1) {
      // The input is opened once and then only started for each transfer. The callback captures
      // nothing and finds the card through sb16_model().
      if (!inputinit) {
        if (sound_module->wave_in_open(wave, [](logfunctions*, s32 wanted) -> u32 {
              return sb16_model() ? u32(sb16_model()->dsp_adc_handler(wanted)) : 0;
            }) != KV_SOUND_OK) {
          wavemode = 0;
          sb16_log(2, "Error: Could not open wave input device.");
        } else {
          inputinit = 1;
        }
      }
      if (inputinit && wavemode == 1 &&
          sound_module->wave_in_start(dma.samplerate, dma.bits, dma.stereo, dma.format) != KV_SOUND_OK) {
        wavemode = 0;
        sb16_log(2, "Error: Could not start wave record.");
      }
    }
    // Nothing is recorded yet. dsp_timer_tick holds back the DMA request until dsp_adc_handler has
    // supplied bytes.
    dma.chunkcount = 0;
  }
  dma.timer_armed = u32(dma.timer);
  kv_pc_services.timer_arm_usec(dsp_timer_id, u32(dma.timer), true);
}

void kv_sb16_card_c::dsp_timer_tick() {
  // The host's output holds all it can (only one that plays in real time says so): the
  // DMA waits, as a real card's is paced by its DAC. Any burst may fill the chunk.
  if (wavemode == 1 && dma.output && sound_module->wave_out_ready() != KV_SOUND_OK) return;
  // The next period: one microsecond longer whenever the carried fractions add up to one.
  u32 period = u32(dma.timer);
  // With a remainder of a third of the divisor, two expiries keep the plain period and the third
  // is a microsecond longer, so the rate does not drift.
  dma.timer_carry += dma.timer_rem;
  if (dma.timer_den && dma.timer_carry >= dma.timer_den) {
    dma.timer_carry -= dma.timer_den;
    period++;
  }
  if (period != dma.timer_armed) {
    dma.timer_armed = period;
    kv_pc_services.timer_arm_usec(dsp_timer_id, period, true);
  }
  // Input requests DMA only while recorded bytes are waiting; output always does.
  if (dma.output || dma.chunkcount > 0)
    device_registry.active_dma->set_DRQ(unsigned(active_dma_channel(this)), true);
}

// The DSP counts a block in samples, a stereo pair being two of them: Linux asks for
// one interrupt per period with the period's bytes (halved for 16-bit samples) less
// one. In DMA units less one: words on a 16-bit channel, bytes on an 8-bit one.
u16 kv_sb16_card_c::dsp_block_units(u16 length) const {
  // 16-bit samples over the 8-bit channel are counted in bytes: length 99 stands for 100 samples,
  // hence 200 bytes and a count of 199.
  if (dma.bits == 16 && !dma16) return u16((u32(length) + 1) * 2 - 1);
  return length;
}

// The count is one less than the units to move, so the test looks at the value before the
// decrement: from 2, the third call answers true.
bool kv_sb16_card_c::dsp_count_unit() { return dma.count-- == 0; }

void kv_sb16_card_c::dsp_store_chunk_byte(u8 b) {
  if (!dma.chunk) return;
  if (dma.chunkindex < dma.chunkcount) dma.chunk[dma.chunkindex++] = b;
  if (dma.chunkindex >= dma.chunkcount) dsp_flush_chunk();
}

// Taking the last byte sets index and count to zero, which stops further requests from the timer.
// If that happens within a burst, the rest of the burst repeats the chunk's first byte.
u8 kv_sb16_card_c::dsp_take_chunk_byte() {
  if (!dma.chunk) return 0;
  if (dma.chunkcount <= 0) return dma.chunk[0];
  u8 b = dma.chunk[dma.chunkindex++];
  if (dma.chunkindex >= dma.chunkcount) dma.chunkindex = dma.chunkcount = 0;
  return b;
}

// For output the index is the number of bytes collected. It returns to zero in every wave mode, so
// with output disabled the data is simply dropped; the file modes store the bytes in the guest's
// encoding.
void kv_sb16_card_c::dsp_flush_chunk() {
  int n = dma.chunkindex;
  if (n > 0 && dma.chunk) {
    if (wavemode == 1) {
      // Hosts take unsigned 8-bit and signed 16-bit samples: flip the sign bit of the
      // other encodings, and decode ADPCM.
      if (dsp_adpcm_code()) {
        dsp_play_adpcm(dma.chunk, n);
      } else {
        if (dma.bits == 8 && dma.issigned)
          for (int i = 0; i < n; i++) dma.chunk[i] ^= 0x80;
        // Samples are little-endian and the chunk starts on a frame, so the sign bits are in the
        // odd bytes.
        if (dma.bits == 16 && !dma.issigned)
          for (int i = 1; i < n; i += 2) dma.chunk[i] ^= 0x80;
        sound_module->sendwavepacket(n, dma.chunk);
      }
    } else if (wavemode == 2) {
      write_voc_sound(n, dma.chunk);
    } else if (wavemode == 3) {
      wave_write(dma.chunk, size_t(n));
    }
  }
  dma.chunkindex = 0;
}

// Answers 0 for plain samples, so callers use it both as a test and as the code for the decoder.
int kv_sb16_card_c::dsp_adpcm_code() const {
  int code = (dma.format >> 1) & 7;
  return dma.bits == 8 && code >= 2 && code <= 4 ? code : 0;
}

// Decoded data is larger than its input and may not fit the buffer at once, so it goes out in
// several packets. Each round takes only as many input bytes as can be decoded whole into the
// space left.
void kv_sb16_card_c::dsp_play_adpcm(const u8* data, int n) {
  u8 samples[KV_SB16_CHUNK_BYTES];
  int code = dsp_adpcm_code();
  int per_byte = kv_sb16_adpcm_samples_per_byte(code);
  int k = 0;
  if (n > 0 && dma.adpcm_reference_pending) {
    // The reference byte is a plain sample that starts the decoder afresh.
    dma.adpcm = kv_sb16_adpcm_state();
    dma.adpcm.reference = data[0];
    samples[k++] = data[0];
    data++, n--;
    dma.adpcm_reference_pending = 0;
  }
  while (n > 0) {
    int bytes = (KV_SB16_CHUNK_BYTES - k) / per_byte;
    if (bytes > n) bytes = n;
    k += kv_sb16_adpcm_decode(code, dma.adpcm, data, bytes, samples + k);
    data += bytes, n -= bytes;
    if (KV_SB16_CHUNK_BYTES - k < per_byte || n == 0) {
      sound_module->sendwavepacket(k, samples);
      k = 0;
    }
  }
  // Reached with samples only when the chunk held nothing but the reference byte and the loop
  // never ran.
  if (k) sound_module->sendwavepacket(k, samples);
}

// Mode 2 reloads the count and leaves the timer and the partly filled chunk alone, so the sound
// runs on across the block end. Any other mode plays out what is left, stops the host's stream and
// clears the mode, and the guest must start a new transfer.
void kv_sb16_card_c::dsp_block_done() {
  sb16_log(wave_level(4), "DMA transfer done, triggering IRQ");
  if (dma.mode != 2) {
    if (dma.output) {
      dsp_flush_chunk();
      if (wavemode == 1)
        sound_module->stopwaveplayback();
      else if ((wavemode == 2 || wavemode == 3) && wavefile)
        fflush(wavefile);
    } else if (wavemode == 1) {
      sound_module->wave_in_stop();
    }
  }
  raise_card_irq(dma.bits == 16 ? 0x02 : 0x01);
  if (dma.mode == 2) {
    dma.count = dsp_block_units(dma.blocklength);
    sb16_log(wave_level(4), "auto-DMA reinitializing to length %d", dma.count);
  } else {
    dma.mode = 0;
    kv_pc_services.timer_disarm(dsp_timer_id);
  }
}

// The request is dropped first, so each timer expiry yields one burst. The loop stops at the
// block's end even if the controller offers more, and the answer is the number of bytes really
// taken.
u16 kv_sb16_card_c::dma8_receive(u8* buffer, u16 max) {
  device_registry.active_dma->set_DRQ(unsigned(dma8), false);
  sb16_log(wave_level(5), "Received 8-bit DMA: 0x%02x, %d remaining ", buffer[0], dma.count);
  u16 n = 0;
  bool done = false;
  while (n < max && !done) {
    dsp_store_chunk_byte(buffer[n++]);
    done = dsp_count_unit();
  }
  if (done) dsp_block_done();
  return n;
}

// Here `max` and the count are in words, while the chunk is filled bytewise, low byte first.
u16 kv_sb16_card_c::dma16_receive(u8* buffer, u16 max) {
  device_registry.active_dma->set_DRQ(unsigned(dma16), false);
  sb16_log(wave_level(5), "Received 16-bit DMA: 0x%04x, %d remaining ", buffer[0] | (buffer[1] << 8),
           dma.count);
  u16 n = 0;
  bool done = false;
  while (n < max && !done) {
    dsp_store_chunk_byte(buffer[2 * n]);
    dsp_store_chunk_byte(buffer[2 * n + 1]);
    n++;
    done = dsp_count_unit();
  }
  if (done) dsp_block_done();
  return n;
}

u16 kv_sb16_card_c::dma8_send(u8* buffer, u16 max) {
  device_registry.active_dma->set_DRQ(unsigned(dma8), false);
  u16 n = 0;
  bool done = false;
  while (n < max && !done) {
    buffer[n++] = dsp_take_chunk_byte();
    done = dsp_count_unit();
  }
  sb16_log(wave_level(5), "Sent 8-bit DMA: 0x%02x, %d remaining ", buffer[0], dma.count);
  if (done) dsp_block_done();
  return n;
}

u16 kv_sb16_card_c::dma16_send(u8* buffer, u16 max) {
  device_registry.active_dma->set_DRQ(unsigned(dma16), false);
  u16 n = 0;
  bool done = false;
  while (n < max && !done) {
    buffer[2 * n] = dsp_take_chunk_byte();
    buffer[2 * n + 1] = dsp_take_chunk_byte();
    n++;
    done = dsp_count_unit();
  }
  sb16_log(wave_level(5), "Sent 16-bit DMA: 0x%4x, %d remaining ", buffer[0] | (buffer[1] << 8), dma.count);
  if (done) dsp_block_done();
  return n;
}

u8 kv_sb16_card_c::dsp_data_read() {
  if (midiuartmode) return mpu_data_read();
  u8 v = 0xFF;
  dsp_out_ring.pop_byte(v);
  sb16_log(wave_level(4), "DSP Data port read, result = %x", v);
  return v;
}

// Bit 7 set means the DSP cannot take another byte now; the guest polls it before it writes.
u8 kv_sb16_card_c::dsp_buffer_status_read() {
  u8 v = dsp_arg_ring.is_full() ? 0xFF : 0x7F;
  sb16_log(wave_level(4), "DSP Buffer status read, result %x", v);
  return v;
}

// Reading this port also acknowledges the 8-bit interrupt. Bit 7 of the result is set when an
// answer byte is waiting.
u8 kv_sb16_card_c::dsp_status_read() {
  if (irqpending) {
    mixer_reg[0x82] &= u8(~0x01);
    sb16_log(wave_level(4), "8-bit DMA or SBMIDI IRQ acknowledged");
    lower_card_irq_if_idle();
  }
  u8 v = dsp_out_ring.is_empty() ? 0x7F : 0xFF;
  sb16_log(wave_level(4), "DSP output status read, result %x", v);
  return v;
}

// Acknowledges only the 16-bit source, so a pending 8-bit interrupt keeps the line raised. The
// value read carries no information.
u8 kv_sb16_card_c::dsp_ack_16bit_irq() {
  if (irqpending) {
    mixer_reg[0x82] &= u8(~0x02);
    lower_card_irq_if_idle();
    sb16_log(wave_level(4), "16-bit DMA IRQ acknowledged");
  } else {
    sb16_log(wave_level(3), "16-bit DMA IRQ acknowledged but not active!");
  }
  return 0xFF;
}

// Unread bytes move to the front and new ones are added behind them. With 60 of 100 bytes read and
// 200 wanted, 40 are kept and 200 fetched at offset 40, for a count of 240. If the sum exceeds the
// buffer, only what fits is fetched and the answer is `wanted` instead of 0.
int kv_sb16_card_c::dsp_adc_handler(int wanted) {
  if (!dma.chunk || wanted <= 0) return 0;
  int kept = dma.chunkcount - dma.chunkindex;
  if (kept < 0) kept = 0;
  if (kept) memmove(dma.chunk, dma.chunk + dma.chunkindex, size_t(kept));
  dma.chunkindex = 0;
  int answer = 0;
  int total = kept + wanted;
  if (total > KV_SB16_CHUNK_BYTES) {
    total = KV_SB16_CHUNK_BYTES;
    KV_LOG_DEBUG(&log, "dsp_adc_handler(): unhandled len=%d", wanted);
    answer = wanted;
  }
  dma.chunkcount = total;
  // Only the new bytes are asked for: the unread ones stay in front of them.
  if (total > kept) sound_module->wave_in_get_packet(total - kept, dma.chunk + kept);
  return answer;
}

// DMA hooks: the controller's callbacks carry no owner.
u16 sb16_dma8_receive(u8* b, u16 n) { return sb16_model() ? sb16_model()->dma8_receive(b, n) : 0; }
u16 sb16_dma8_send(u8* b, u16 n) { return sb16_model() ? sb16_model()->dma8_send(b, n) : 0; }
u16 sb16_dma16_receive(u8* b, u16 n) { return sb16_model() ? sb16_model()->dma16_receive(b, n) : 0; }
u16 sb16_dma16_send(u8* b, u16 n) { return sb16_model() ? sb16_model()->dma16_send(b, n) : 0; }
