// The SB16 fixtures: the bare ISA board with the interrupt controllers, the DMA
// controllers and the sound-module control, and the card loaded by name; helpers drive
// the DSP, the mixer, the DMA channels and the MPU-401 as a guest does.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "devices/bus/device_registry.h"
#include "devices/chipset/dma.h"
#include "devices/sound/sb16.h"
#include "devices/sound/soundmod.h"
#include "framework/param.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "memory/guest_memory.h"
#include "periph_board.h"

constexpr u16 kReset = 0x226, kRead = 0x22A, kWrite = 0x22C, kReadStatus = 0x22E, kAck16 = 0x22F,
              kMixIndex = 0x224, kMixData = 0x225;

class SB16Test : public PeriphTest {
 protected:
  void SetUp() override {
    PeriphTest::SetUp();
    load_pic();
    ASSERT_EQ(dma_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr), 0);
    ASSERT_EQ(soundmod_ctl_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr), 0);
    load_optional("sb16");
  }
  void TearDown() override {
    PeriphTest::TearDown();
    soundmod_ctl_plugin_unload();
  }
  void start_card(int wavemode = 0, const std::string& wave = "") {
    kv_siminterface->get_param_bool("sound.sb16.enabled", nullptr)->set_value(1);
    set_param("sound.sb16.dmatimer", 1000000);
    set_param("sound.sb16.wavemode", wavemode);
    set_text("sound.sb16.wave", wave.c_str());
    start_devices();
    card = sb16_model();
  }
  void dsp(std::initializer_list<u8> bytes) {
    for (u8 b : bytes) outb(kWrite, b);
  }
  void dsp_reset() {
    outb(kReset, 1);
    outb(kReset, 0);
    inb(kRead);
  }
  u8 mixer(u8 index) {
    outb(kMixIndex, index);
    return inb(kMixData);
  }
  void set_mixer(u8 index, u8 v) {
    outb(kMixIndex, index);
    outb(kMixData, v);
  }
  // Programs one DMA channel for memory-to-device transfers of `units` units at `addr`.
  void program_dma(unsigned channel, u32 addr, u32 units, bool autoinit) {
    bool wide = channel >= 4;
    unsigned ch = channel & 3;
    u16 mask = wide ? 0xD4 : 0x0A, mode = wide ? 0xD6 : 0x0B, ff = wide ? 0xD8 : 0x0C;
    u16 base = wide ? u16(0xC0 + ch * 4) : u16(ch * 2);
    u16 count = wide ? u16(base + 2) : u16(base + 1);
    static const u16 page8[4] = {0x87, 0x83, 0x81, 0x82}, page16[4] = {0, 0x8B, 0x89, 0x8A};
    u32 a = wide ? (addr >> 1) & 0xFFFF : addr & 0xFFFF;
    outb(mask, u8(0x04 | ch));
    outb(ff, 0);
    outb(mode, u8(0x48 | (autoinit ? 0x10 : 0) | ch));
    outb(base, u8(a));
    outb(base, u8(a >> 8));
    outb(count, u8(units - 1));
    outb(count, u8((units - 1) >> 8));
    outb(wide ? page16[ch] : page8[ch], u8(addr >> 16));
    outb(mask, u8(ch));
    if (!wide) {
      // Channel 4 cascades the first controller's requests, as the firmware sets it up.
      outb(0xD6, 0xC0);
      outb(0xD4, 0x00);
    }
  }
  // Runs the DSP timer and the DMA grants until `irq` rises (at most `limit` periods).
  bool run_until_irq(unsigned irq, int limit = 200) {
    for (int i = 0; i < limit; i++) {
      run_usec(u64(card->dma.timer) + 1);
      device_registry.active_dma->raise_HLDA();
      if (irq_level(irq)) return true;
    }
    return false;
  }
  std::vector<u8> fill_memory(u32 addr, u32 n, u8 seed) {
    std::vector<u8> data(n);
    for (u32 i = 0; i < n; i++) data[i] = u8(seed + i * 7 + (i >> 8));
    guest_memory.dmaWritePhysicalPage(addr, n, data.data());
    return data;
  }

  kv_sb16_card_c* card = nullptr;
};

constexpr u16 kMpuData = 0x330, kMpuCmd = 0x331;

class SB16MidiTest : public SB16Test {
 protected:
  void start_midi(int midimode, const std::string& file) {
    set_param("sound.sb16.midimode", midimode);
    set_text("sound.sb16.midi", file.c_str());
    start_card();
  }
  void mpu(std::initializer_list<u8> bytes) {
    for (u8 b : bytes) outb(kMpuData, b);
  }
  static std::string bytes(std::initializer_list<u8> b) { return std::string(b.begin(), b.end()); }
};
