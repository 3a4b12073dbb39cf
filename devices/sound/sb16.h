// The Sound Blaster 16 on the ISA bus at 0x220: the DSP (version 4.05) with its 8- and
// 16-bit DMA transfers, the mixer that selects the card's IRQ line and DMA channels,
// the MPU-401, the FM synthesiser (played as MIDI notes) and the emulator port at
// 0x333. The card makes no sound of its own: played samples go to a sound module (wave
// mode 1), into a VOC file (2) or into a raw file (3).
#pragma once

#include <cstdio>

#include "devices/bus/device_model.h"
#include "devices/sound/sb16_adpcm.h"
#include "devices/sound/sb16_opl.h"
#include "framework/types.h"

class kv_sound_module_c;

#define KV_SB16_BASE_PORT 0x220
#define KV_SB16_CHUNK_BYTES 8192

// The byte ring of the card's command and answer queues, with the record of the
// command whose argument bytes it collects. One slot stays empty: a ring of n bytes
// holds n - 1.
class kv_sb16_buffer {
 public:
  kv_sb16_buffer() {}
  ~kv_sb16_buffer() { delete[] storage; }
  kv_sb16_buffer(const kv_sb16_buffer&) = delete;
  kv_sb16_buffer& operator=(const kv_sb16_buffer&) = delete;

  void set_length(int n);
  void clear() {
    write_pos = read_pos = 0;
    cmd = 0;
    pending = false;
    needed = 0;
  }
  bool push_byte(u8 b);
  // An empty ring answers its newest byte again, and false.
  bool pop_byte(u8& b);
  int count() const { return length ? (write_pos - read_pos + length) % length : 0; }
  bool is_full() const { return !length || (write_pos + 1) % length == read_pos; }
  bool is_empty() const { return !length || write_pos == read_pos; }
  void discard() { read_pos = write_pos; }
  void begin_command(u8 c, int args) {
    cmd = c;
    pending = true;
    needed = args;
  }
  bool command_pending() const { return pending; }
  u8 command_byte() const { return cmd; }
  bool arguments_complete() const { return count() >= needed; }
  void end_command() {
    cmd = 0;
    pending = false;
    needed = 0;
    discard();
  }
  // Pushes the text without its NUL; false as soon as the ring is full.
  bool puts(const char* text);

 private:
  u8* storage = nullptr;
  int write_pos = 0, read_pos = 0, length = 0;
  u8 cmd = 0;
  bool pending = false;
  int needed = 0;
};

class kv_sb16_card_c : public kv_device_model_c {
 public:
  kv_sb16_card_c();
  ~kv_sb16_card_c() override;

  void init() override;
  void reset(unsigned kind) override {}
  void declare_state() override;
  void on_state_restored() override {
    apply_resources();
    opl_state_restored();
  }

  static u32 read_port(void* owner, u32 port, unsigned len);
  static void write_port(void* owner, u32 port, u32 value, unsigned len);

  // The card's own log file; a message is written when `level` is at most "loglevel".
  void sb16_log(int level, const char* fmt, ...) KV_PRINTF(3, 4);
  int wave_level(int n) const { return wavemode > 0 ? n : 127; }

  // DSP (sb16_dsp.cc).
  void dsp_write_reset_port(u8 v);
  void dsp_data_write(u8 v);
  u8 dsp_data_read();
  u8 dsp_buffer_status_read();
  u8 dsp_status_read();
  u8 dsp_ack_16bit_irq();
  void dsp_run_command(u8 cmd);
  void dsp_dma_setup(u8 command, u8 mode_byte, u16 length, u8 compression);
  void dsp_timer_tick();
  void dsp_block_done();
  void dsp_store_chunk_byte(u8 b);
  u8 dsp_take_chunk_byte();
  void dsp_flush_chunk();
  // The ADPCM code size of the transfer (2, 3 or 4), 0 for PCM.
  int dsp_adpcm_code() const;
  void dsp_play_adpcm(const u8* data, int n);
  int dsp_adc_handler(int wanted);
  // True at the unit that ends the block (`count` wraps to 0xFFFF).
  bool dsp_count_unit();
  u16 dsp_block_units(u16 length) const;
  u16 dma8_receive(u8* buffer, u16 max);
  u16 dma16_receive(u8* buffer, u16 max);
  u16 dma8_send(u8* buffer, u16 max);
  u16 dma16_send(u8* buffer, u16 max);
  void raise_card_irq(u8 status_bit);
  void lower_card_irq_if_idle();

  // The wave file (sb16_voc.cc); a failed write closes it and ends wave output.
  bool wave_write(const void* data, size_t n);
  void write_voc_header();
  void write_voc_block(int type, int header_length, const u8* header, int data_length, const u8* data);
  void write_voc_sound(int length, const u8* data);
  void write_voc_silence(u16 length);
  void write_voc_terminator();

  // MPU-401 and MIDI output (sb16_mpu.cc).
  void mpu_command_write(u8 c);
  void mpu_data_write(u8 v);
  u8 mpu_data_read();
  u8 mpu_status_read();
  void mpu_stream_byte(u8 b);
  void midi_message_complete();
  void send_midi_message(u8 status, int length, const u8* data);
  void finishmidifile();
  int midi_level(int n) const { return midimode > 0 ? n : 127; }

  // FM synthesiser (sb16_opl.cc).
  u8 opl_status_read(int chip);
  void opl_data_write(u8 v, int chip);
  void opl_switch_mode(int m);
  void opl_switch_4op(u8 v);
  void opl_timer_control(u8 v, int chip);
  void opl_timer_tick();
  void opl_run_timer_as_started();
  void opl_frequency_to_note(int channel);
  void opl_note_switch(int channel, bool on);
  void opl_note_off(int channel);
  bool opl_take_midi_channel(int channel);
  void declare_opl_state(kv_list_c* list);
  void opl_state_restored();

  // Emulator port (sb16_emul.cc).
  void emulator_port_write(u8 v);
  u8 emulator_port_read();
  void emulator_run_command(u8 cmd);
  void emulator_close_outputs();
  void add_remap(const u8 entry[6]);
  void remap_instrument(int channel);
  void declare_emul_state(kv_list_c* list);

  // Mixer (sb16_mixer.cc).
  u8 mixer_data_read();
  void mixer_data_write(u8 v);
  void mixer_reset();
  void apply_resources();

  // Settings.
  s32 midimode = 0, wavemode = 0, loglevel = 0, dmatimer = 0;
  FILE* sb16_logfile = nullptr;
  FILE* wavefile = nullptr;
  kv_sound_module_c* sound_module = nullptr;
  bool enabled = false;

  // Resources.
  s32 irq = -1, dma8 = 0, dma16 = 0;
  bool resources_set = false;

  // DSP.
  kv_sb16_buffer dsp_arg_ring, dsp_out_ring;
  u8 resetport = 1, speaker = 0, prostereo = 0, testreg = 0;
  u32 irqpending = 0, midiuartmode = 0;
  struct {
    s32 mode = 0, bits = 0, bps = 0, format = 0, timer = 0;
    u32 fifo = 0, output = 0, stereo = 0, issigned = 0, highspeed = 0;
    u16 count = 0;
    u8* chunk = nullptr;
    s32 chunkindex = 0, chunkcount = 0;
    u16 timeconstant = 0, blocklength = 0, samplerate = 0;
    // The period's fraction of a microsecond: `timer_rem` / `timer_den` per expiry,
    // carried so that the average rate is exact.
    u32 timer_rem = 0, timer_den = 1, timer_carry = 0, timer_armed = 0;
    // ADPCM playback: the decoder's state, and whether the transfer's first byte is
    // still to come as the reference sample.
    kv_sb16_adpcm_state adpcm;
    u32 adpcm_reference_pending = 0;
  } dma;
  int dsp_timer_id;
  u32 outputinit = 0, inputinit = 0;
  u8 csp_reg[256] = {};

  // MPU-401.
  kv_sb16_buffer mpu_out_ring, mpu_arg_ring, midi_msg_ring;
  u32 uartmode = 0, mpu_irqpending = 0, forceuartmode = 0, singlecommand = 0;
  u32 midi_outputinit = 0;
  s32 banklsb[1024] = {}, bankmsb[1024] = {}, program[1024] = {};
  int mpu_timer_id;
  s32 current_timer = 0;
  u32 last_delta_time = 0xFFFFFFFFu;
  // The status of the last channel message, reused by data bytes that come without
  // one (running status); 0 when none.
  u8 running_status = 0;
  FILE* midifile = nullptr;

  // FM.
  kv_opl_t opl;
  int opl_timer_id;

  // Emulator port and the instrument remap table it fills: 0xFF in an old field
  // matches any value, in a new field leaves the value alone.
  kv_sb16_buffer emul_out_ring, emul_arg_ring;
  struct {
    u8 oldbankmsb, oldbanklsb, oldprogch, newbankmsb, newbanklsb, newprogch;
  } remaplist[256] = {};
  u16 remaps = 0;

  // Mixer.
  u8 mixer_regindex = 0;
  u8 mixer_reg[256] = {};
};

KV_DEVICE_EXTERN(sb16, kv_sb16_card_c)
// Builds the list "sound.sb16" (once) and registers the keyword "sb16".
void sb16_make_parameters();
