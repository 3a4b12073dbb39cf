// An NE2000 on the bare periphery board, at 0x300 and IRQ 9, and the few steps of a
// guest driver the tests need: open the card, send a frame through remote DMA and TXP,
// take the next frame out of the receive ring.
#pragma once

#include <string>
#include <vector>

#include "periph_board.h"

class Ne2kTest : public PeriphTest {
 protected:
  static constexpr u16 kBase = 0x300;
  static constexpr u8 kRingStart = 0x46, kRingStop = 0x60, kTxPage = 0x40;
  static const u8 kMac[6];

  // Loads the interrupt controllers and the card, once.
  void load_card();
  // Loads the card with the given "ethmod" (and "ethdev"), starts the devices.
  void start_card(const char* ethmod, const std::string& ethdev = "xl0");
  // Programs the ring, the station address and RCR (broadcast on), then starts the card.
  void open_card(u8 rcr = 0x04);

  u8 reg(int page, unsigned r);
  void set_reg(int page, unsigned r, u8 v);
  void dma_write(u16 address, const std::vector<u8>& bytes);
  std::vector<u8> dma_read(u16 address, unsigned count);
  void transmit(const std::vector<u8>& frame);
  // The next frame in the ring (the header checked), or empty when the ring is empty.
  std::vector<u8> receive();
};
