// The SB16's mixer: 256 registers behind an index and a data port, the old and new
// volume layouts kept consistent with each other, and the IRQ and DMA selection of
// registers 0x80 and 0x81.
#include "devices/bus/device_registry.h"
#include "devices/sound/sb16.h"

// Serves the mixer's data port, where each access acts on the register selected in mixer_regindex.
// A volume write updates both layouts, so a guest can set a level through one and read it through
// the other. Writes to 0x80 and 0x81 are stored and handed to apply_resources, which moves the
// card's interrupt line and DMA channels and gives the DMA controller the four transfer handlers
// declared here. The flag resources_set separates its first pass, which has no DMA channels to
// give back, from later ones.
u16 sb16_dma8_receive(u8* b, u16 n);
u16 sb16_dma8_send(u8* b, u16 n);
u16 sb16_dma16_receive(u8* b, u16 n);
u16 sb16_dma16_send(u8* b, u16 n);

u8 kv_sb16_card_c::mixer_data_read() {
  u8 v = mixer_reg[mixer_regindex];
  sb16_log(4, "read from mixer register %02x returns %02x", mixer_regindex, v);
  return v;
}

// Registers outside the table keep their contents, 0x80 and 0x81 among them, so a reset leaves the
// IRQ and DMA selection alone.
void kv_sb16_card_c::mixer_reset() {
  sb16_log(4, "Initializing mixer...");
  static const struct {
    u8 first, last, value;
  } resets[] = {{0x04, 0x04, 0xCC}, {0x0A, 0x0A, 0x00}, {0x22, 0x22, 0xCC}, {0x26, 0x26, 0xCC},
                {0x28, 0x28, 0x00}, {0x2E, 0x2E, 0x00}, {0x30, 0x35, 0xC0}, {0x36, 0x3B, 0x00},
                {0x3C, 0x3C, 0x1F}, {0x3D, 0x3D, 0x15}, {0x3E, 0x3E, 0x0B}, {0x3F, 0x43, 0x00},
                {0x44, 0x47, 0x80}};
  for (const auto& r : resets)
    for (int i = r.first; i <= r.last; i++) mixer_reg[i] = r.value;
  mixer_regindex = 0;
}

void kv_sb16_card_c::mixer_data_write(u8 v) {
  u8 index = mixer_regindex;
  // The old layout's left/right nibbles and the new layout's 5-bit volumes.
  auto split = [this](u8 v, u8 left) {
    // The new volume sits in bits 7 to 3, and the 0x08 sets its lowest bit. Writing 0xA5 to 0x22
    // puts 0xA8 in 0x30 and 0x58 in 0x31.
    mixer_reg[left] = u8((v & 0xF0) | 0x08);
    mixer_reg[left + 1] = u8(((v << 4) & 0xF0) | 0x08);
  };
  auto merge = [this, v](u8 old_reg, bool left) {
    // Just the written side's nibble changes: with 0xCC in 0x22, writing 0x58 to 0x31 leaves 0xC5
    // there.
    if (left)
      mixer_reg[old_reg] = u8((mixer_reg[old_reg] & 0x0F) | (v & 0xF0));
    else
      mixer_reg[old_reg] = u8((mixer_reg[old_reg] & 0xF0) | (v >> 4));
  };
  switch (index) {
    case 0x00: mixer_reset(); return;
    case 0x04: split(v, 0x32); break;
    // A 3-bit level: 5 written here puts 0xB8 in 0x3A, and 0xB8 >> 5 gives 5 again on the way
    // back.
    case 0x0A: mixer_reg[0x3A] = u8(((v << 5) & 0xFF) | 0x18); break;
    case 0x22: split(v, 0x30); break;
    case 0x26: split(v, 0x34); break;
    case 0x28: split(v, 0x36); break;
    case 0x2E: split(v, 0x38); break;
    case 0x30:
    case 0x31: merge(0x22, index == 0x30); break;
    case 0x32:
    case 0x33: merge(0x04, index == 0x32); break;
    case 0x34:
    case 0x35: merge(0x26, index == 0x34); break;
    case 0x36:
    case 0x37: merge(0x28, index == 0x36); break;
    case 0x38:
    case 0x39: merge(0x2E, index == 0x38); break;
    case 0x3A: mixer_reg[0x0A] = u8(v >> 5); break;
    case 0x80:
    case 0x81:
      // Stored before the call because apply_resources reads the registers. It may also replace a
      // bad selection in place, so the value must not be stored again afterwards.
      mixer_reg[index] = v;
      apply_resources();
      return;
    default:
      // 0x3B to 0x47 are plain storage; a write to any other unlisted index is dropped.
      if (index >= 0x3B && index <= 0x47) break;
      return;
  }
  mixer_reg[index] = v;
  sb16_log(4, "mixer register %02x set to %02x", index, v);
}

void kv_sb16_card_c::apply_resources() {
  int new_irq;
  switch (mixer_reg[0x80]) {
    case 0x01: new_irq = 2; break;
    case 0x02: new_irq = 5; break;
    case 0x04: new_irq = 7; break;
    case 0x08: new_irq = 10; break;
    default:
      sb16_log(3, "Bad value %02x in mixer register 0x80. IRQ set to %d", mixer_reg[0x80], 5);
      mixer_reg[0x80] = 0x02;
      new_irq = 5;
      break;
  }
  if (new_irq != irq) {
    if (irq > 0) {
      // A line still raised would stay high at the controller once released.
      if (irqpending) device_registry.active_pic->lower_irq(unsigned(irq));
      device_registry.release_irq(unsigned(irq), "SB16");
    }
    irq = new_irq;
    device_registry.share_irq(unsigned(irq), "SB16");
    // An interrupt that is still pending moves to the new line.
    if (irqpending && resources_set) device_registry.active_pic->raise_irq(unsigned(irq));
  }

  int new_dma8;
  switch (mixer_reg[0x81] & 0x0F) {
    case 0x1: new_dma8 = 0; break;
    case 0x2: new_dma8 = 1; break;
    case 0x8: new_dma8 = 3; break;
    default:
      sb16_log(3, "Bad value %02x in mixer register 0x81. DMA8 set to %d", mixer_reg[0x81], 1);
      mixer_reg[0x81] = u8((mixer_reg[0x81] & 0xF0) | 0x2);
      new_dma8 = 1;
      break;
  }
  kv_dma_iface_c* dmac = device_registry.active_dma;
  // The first pass registers even when the number already matches, since nothing has been claimed
  // yet.
  if (!resources_set || new_dma8 != dma8) {
    if (resources_set) dmac->unregisterDMAChannel(unsigned(dma8));
    dma8 = new_dma8;
    dmac->registerDMA8Channel(unsigned(dma8), sb16_dma8_receive, sb16_dma8_send, "SB16");
  }

  int new_dma16;
  // The high nibble picks the 16-bit channel and 0 means none: 0x22 selects DMA 1 and DMA 5, 0x02
  // DMA 1 alone.
  switch (mixer_reg[0x81] >> 4) {
    case 0x0: new_dma16 = 0; break;
    case 0x2: new_dma16 = 5; break;
    case 0x4: new_dma16 = 6; break;
    case 0x8: new_dma16 = 7; break;
    default:
      sb16_log(3, "Bad value %02x in mixer register 0x81. DMA16 set to %d", mixer_reg[0x81], 0);
      mixer_reg[0x81] &= 0x0F;
      new_dma16 = 0;
      break;
  }
  if (new_dma16 != dma16 || !resources_set) {
    if (resources_set && dma16) dmac->unregisterDMAChannel(unsigned(dma16));
    if (new_dma16)
      dmac->registerDMA16Channel(unsigned(new_dma16), sb16_dma16_receive, sb16_dma16_send, "SB16");
    dma16 = new_dma16;
  }
  // Set last, because both DMA steps above still test it.
  if (!resources_set) {
    resources_set = true;
    return;
  }
  sb16_log(1, "Resources set to I%d D%d H%d", irq, dma8, dma16);
}
