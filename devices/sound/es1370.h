// The Ensoniq ES1370 PCI sound card (1274:5000): a bus-master engine of three channels,
// DAC1 (four fixed rates) and DAC2 (a programmable rate) for playback and ADC for
// recording. Each channel walks a circular buffer of 32-bit words in guest memory (the
// frame) and counts samples down to an interrupt. One DAC at a time is heard through
// the sound module; the codec registers are accepted and ignored, the UART is not
// modelled, and the joystick-enable bit switches the game port.
//
// I/O block of 64 ports at BAR 0 (offset, widths):
//   0x00 ctl (b w d)      0x04 status (read only)   0x08 UART (refused)
//   0x0C memory page      0x10 codec (w d)          0x20 sctl (b w d)
//   0x24/0x28/0x2C        sample counts of DAC1, DAC2, ADC (w d; high halves w)
//   0x30-0x3F (d)         frame address and count, chosen by the memory page:
//                         page 0xC DAC1 and DAC2, page 0xD ADC
#pragma once

#include "devices/bus/device_model.h"
#include "framework/types.h"

class kv_sound_module_c;

enum { KV_ES1370_DAC1 = 0, KV_ES1370_DAC2 = 1, KV_ES1370_ADC = 2 };

// The card's largest transfer in one channel step, through one stack buffer.
#define KV_ES1370_STEP_BYTES 8192

class kv_es1370_card_c : public kv_device_model_c, public kv_pci_function_c {
 public:
  kv_es1370_card_c();
  ~kv_es1370_card_c() override;

  void init() override;
  void reset(unsigned kind) override;
  void declare_state() override;
  void on_state_restored() override;
  u32 read_config(u8 address, unsigned len) override;
  void write_config(u8 address, u32 value, unsigned len) override;

  u32 read_register(u32 port, unsigned len);
  void write_register(u32 port, u32 value, unsigned len);
  void update_channels(u32 new_ctl, u32 new_sctl, bool force);
  // One step of a channel: moves `offered` bytes (at most a step's) between the frame and
  // the sound module, on across sample-count ends and round the frame, as the channel's
  // rate asks. `timer` is the DAC timer that fired (KV_NO_TIMER for the ADC).
  void run_channel(int channel, int timer, int offered);
  void dac_timer(int channel);
  void schedule_dac(int channel);
  // The DAC2 and ADC rate set by ctl's clock divider.
  static u32 divider_rate(u32 ctl) { return 1411200 / (((ctl >> 16) & 0x1FFF) + 2); }
  static u32 dac1_rate(u32 ctl);

  struct channel_t {
    u32 shift = 0;     // log2 of the bytes per sample frame
    u32 leftover = 0;  // bytes already used of the current word
    u32 scount = 0;    // reload value in bits 0-15, current count in bits 16-31
    u32 frame_addr = 0;
    u32 frame_cnt = 0;  // words - 1 in bits 0-15, current word in bits 16-31
    // A DAC's current word, taken whole from the frame when a step ends within it: its
    // bytes still to play come from here.
    u32 held_word = 0;
    void set_frame_count(u32 value) {
      frame_cnt = value;
      leftover = 0;
    }
  } chan[3];
  // Where a channel's lap round its frame ends, for the byte `offset` into the frame and
  // the bytes `remaining` of its period; and that offset, or 0 where the lap is over.
  static u32 lap_end(const channel_t& d, u32 offset, u32 remaining);
  static u32 in_lap(const channel_t& d, u32 offset, u32 remaining);
  // The frame count register of a DAC as the guest reads it.
  static u32 dac_frame_count(const channel_t& d);
  u32 ctl = 0, status = 0, mempage = 0, codec = 0, sctl = 0;
  int dac_timer_id[2];
  bool wave_out_open = false, wave_in_open = false;
  int playing_channel = -1;
  u16 dac_packet_bytes[2] = {};
  // The bytes the DAC's next firing moves, its bytes a second, and the fraction of a
  // microsecond carried between firings (in bytes-a-second units).
  u32 dac_due[2] = {}, dac_byte_rate[2] = {1, 1}, dac_carry[2] = {};
  u8 devfunc = 0;
  u32 io_base = 0;
  kv_sound_module_c* sound_module = nullptr;

 private:
  static u32 port_read_entry(void* owner, u32 port, unsigned len);
  static void port_write_entry(void* owner, u32 port, u32 value, unsigned len);
  void update_dac(int channel, u32 rate, u32 format_bits, u32 enable_bit, u32 pause_bit, u32 old_ctl,
                  u32 old_sctl, bool force);
  void update_status(u32 new_status);
  void drive_irq(bool level);
  void map_io();

  bool enabled = false;
  bool attached = false;
};

KV_DEVICE_EXTERN(es1370, kv_es1370_card_c)
