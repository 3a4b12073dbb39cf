// The e1000 on the bare board as the tests drive it: the PCI function with its register
// window at a fixed address, on the null mover, its interrupt line recorded.
#pragma once

#include <cstring>

#include "devices/bus/device_registry.h"
#include "devices/network/e1000.h"
#include "devices/network/netmod.h"
#include "framework/plugin.h"
#include "memory/guest_memory.h"
#include "periph_board.h"

namespace e1000_test {

const u32 kMmio = 0xFEB00000;
const u8 kMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

class irq_recorder_c : public kv_pci2isa_iface_c {
 public:
  void pci_set_irq(u8, unsigned pin, unsigned lvl) override {
    level = lvl;
    pin_seen = pin;
  }
  unsigned level = 0, pin_seen = 0;
};

class E1000Test : public PeriphTest {
 protected:
  void SetUp() override {
    PeriphTest::SetUp();
    kv_test::reset_pci_board();
    saved_pci2isa = device_registry.active_pci2isa;
    device_registry.active_pci2isa = &irqs;
    if (device_registry.active_netmod_ctl == &device_registry.stub_netmod_ctl) {
      ASSERT_EQ(netmod_ctl_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr), 0);
    }
    if (!device_is_present("e1000")) load_optional("e1000");
    set_param("network.e1000.enabled", 1);
    set_text("network.e1000.mac", reinterpret_cast<const char*>(kMac));
    set_choice("network.e1000.ethmod", "null");
    start_devices();
    card = e1000_model();
    ASSERT_NE(card, nullptr);
    devfunc = card->devfunc;
    cfg_write(devfunc, 0x10, kMmio, 4);
    take_log();
  }
  void TearDown() override {
    device_registry.active_pci2isa = saved_pci2isa;
    PeriphTest::TearDown();
    kv_test::reset_pci_board();
  }

  static u32 rd(u32 reg, unsigned len = 4) {
    u32 v = 0;
    guest_memory.readPhysicalPage(nullptr, kMmio + reg, len, &v);
    return v;
  }
  static void wr(u32 reg, u32 value) { guest_memory.writePhysicalPage(nullptr, kMmio + reg, 4, &value); }

  // One EEPROM word read bit by bit through EECD, as Linux's driver does it: chip
  // select, start bit, opcode 10, six address bits, then sixteen bits, each read while
  // the clock is high.
  u16 eeprom_bitbang(unsigned address) {
    const u32 SK = 1, CS = 2, DI = 4, DO = 8;
    auto clock_bit = [&](u32 bit) {
      u32 d = bit ? DI : 0;
      wr(E1000_EECD, CS | d);
      wr(E1000_EECD, CS | d | SK);
      wr(E1000_EECD, CS | d);
    };
    wr(E1000_EECD, 0);
    wr(E1000_EECD, CS);
    u32 command = (0x6u << 6) | (address & 0x3F);  // 1 10 aaaaaa
    for (int i = 8; i >= 0; i--) clock_bit((command >> i) & 1);
    u16 word = 0;
    for (int i = 0; i < 16; i++) {
      wr(E1000_EECD, CS | SK);
      word = u16(word << 1 | ((rd(E1000_EECD) & DO) ? 1 : 0));
      wr(E1000_EECD, CS);
    }
    wr(E1000_EECD, 0);
    return word;
  }

  irq_recorder_c irqs;
  kv_pci2isa_iface_c* saved_pci2isa = nullptr;
  kv_e1000_nic_c* card = nullptr;
  u8 devfunc = 0;
};

}  // namespace e1000_test
