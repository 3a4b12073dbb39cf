// The 3D card beside the PCI VGA on the bare board, reached as a guest driver reaches
// it: PCI configuration cycles through ports 0xCF8/0xCFC and accesses of its memory
// window through guest memory; the display front end records what it is asked to show.
#pragma once

#include <string>
#include <vector>

#include "devices/display/voodoo.h"
#include "display_fixture.h"
#include "framework/plugin.h"

class VoodooTest : public DisplayTest {
 protected:
  static constexpr u32 kBase = 0xE0000000u;
  static constexpr u32 kLfb = kBase + 0x400000u;
  static constexpr u32 kTex = kBase + 0x800000u;

  // The card in PCI slot 2, its window mapped at kBase.
  void start_card() {
    set_text("pci.slot.2", "voodoo");
    ASSERT_EQ(load_compiled_plugin("voodoo"), 1);
    start_vga("vbe", true);
    ASSERT_NE(voodoo_card, nullptr);
    cfg_write(0x10, kBase, 4);
  }
  static kv_voodoo_card_c* card() { return voodoo_card; }
  static voodoo_state_t* state() { return voodoo_state; }

  static u32 cfg_address(u8 reg) { return 0x80000000u | (u32(voodoo_card->devfunc) << 8) | (reg & 0xFC); }
  static void cfg_write(u8 reg, u32 value, unsigned len) {
    outp(0xCF8, cfg_address(reg), 4);
    outp(0xCFC + (reg & 3), value, len);
  }
  static u32 cfg_read(u8 reg, unsigned len) {
    outp(0xCF8, cfg_address(reg), 4);
    return inp(0xCFC + (reg & 3), len);
  }

  static void mem_write(u64 addr, u64 value, unsigned len) {
    u8 bytes[8];
    for (unsigned i = 0; i < 8; i++) bytes[i] = u8(value >> (8 * i));
    guest_memory.writePhysicalPage(nullptr, addr, len, bytes);
  }
  static u64 mem_read(u64 addr, unsigned len) {
    u8 bytes[8] = {};
    guest_memory.readPhysicalPage(nullptr, addr, len, bytes);
    u64 v = 0;
    for (unsigned i = 0; i < len && i < 8; i++) v |= u64(bytes[i]) << (8 * i);
    return v;
  }
  static void reg_write(u32 reg_offset, u32 value) { mem_write(kBase + reg_offset, value, 4); }
  static u32 reg_read(u32 reg_offset) { return u32(mem_read(kBase + reg_offset, 4)); }

  // A pixel of the frame buffer RAM at byte offset `offs` + 2 x index.
  static u16 ram16(u32 byte_offset) {
    const u8* ram = voodoo_state->fbi.ram;
    return u16(ram[byte_offset] | ram[byte_offset + 1] << 8);
  }

  // The card's 640x480 timing (htotal 800, vtotal 525) with the output enabled.
  static void program_640x480() {
    reg_write(0x214, 0x00201102 | (10u << 4));  // fbiInit1: 640 pixels a row
    reg_write(0x220, (700u << 16) | 98);        // hSync: 98 + 700 + 2 = 800
    reg_write(0x224, (480u << 16) | 45);        // vSync: 45 + 480 = 525
    reg_write(0x208, (33u << 16) | 46);         // backPorch
    reg_write(0x20C, (480u << 16) | 639);       // videoDimensions
  }
};
