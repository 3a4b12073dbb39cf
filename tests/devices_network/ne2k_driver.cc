/*
 * Drives an NE2000-style card through its I/O ports the way a guest driver does, polling instead
 * of taking interrupts. start_card configures and starts the device, and open_card then has to
 * program the receive ring before frames can be sent or received. Packet memory is reached through
 * remote DMA, on which both transmit and receive are built. The state they share lives in the
 * card: the selected register page, which the helpers expect to be page 0, and the boundary and
 * current pages that mark the unread part of the ring.
 */
#include "ne2k_driver.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "devices/bus/device_registry.h"
#include "devices/network/netmod.h"
#include "framework/param.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"

const u8 Ne2kTest::kMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

void Ne2kTest::load_card() {
  if (device_registry.active_pic == &device_registry.stub_pic) load_pic();
  // Each part is loaded only while its stub is still in place or it is absent, so calling this
  // twice does no harm.
  if (device_registry.active_netmod_ctl == &device_registry.stub_netmod_ctl) {
    ASSERT_EQ(netmod_ctl_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr), 0);
  }
  if (!device_is_present("ne2k")) load_optional("ne2k");
}

void Ne2kTest::start_card(const char* ethmod, const std::string& ethdev) {
  load_card();
  set_param("network.ne2k.enabled", 1);
  set_param("network.ne2k.ioaddr", kBase);
  set_param("network.ne2k.irq", 9);
  set_text("network.ne2k.mac", reinterpret_cast<const char*>(kMac));
  set_text("network.ne2k.ethdev", ethdev.c_str());
  kv_enum_param_c* e = kv_siminterface->get_param_enum("network.ne2k.ethmod", nullptr);
  ASSERT_TRUE(e && e->select_by_name(ethmod));
  start_devices();
}

u8 Ne2kTest::reg(int page, unsigned r) {
  u8 cr = inb(kBase);
  // The page number sits in bits 6 and 7 of the command register: 0x22 with page 1 becomes 0x62.
  // The old value is written back afterwards, so the caller's page stays selected.
  outb(kBase, u8((cr & 0x3F) | page << 6));
  u8 v = inb(u16(kBase + r));
  outb(kBase, cr);
  return v;
}

void Ne2kTest::set_reg(int page, unsigned r, u8 v) {
  u8 cr = inb(kBase);
  outb(kBase, u8((cr & 0x3F) | page << 6));
  outb(u16(kBase + r), v);
  outb(kBase, cr);
}

void Ne2kTest::open_card(u8 rcr) {
  outb(kBase, 0x21);         // stop, abort DMA, page 0
  outb(kBase + 0x0E, 0x49);  // DCR: word transfers, normal operation, FIFO 8 bytes
  outb(kBase + 0x0A, 0);
  outb(kBase + 0x0B, 0);
  outb(kBase + 0x0C, rcr);
  outb(kBase + 0x0D, 0x00);  // TCR: normal
  outb(kBase + 0x01, kRingStart);
  outb(kBase + 0x02, kRingStop);
  outb(kBase + 0x03, kRingStart);
  outb(kBase + 0x07, 0xFF);
  // With the mask at 0 the card raises no interrupt; status bits are still set and can be polled.
  outb(kBase + 0x0F, 0x00);
  outb(kBase, 0x61);  // page 1
  for (int i = 0; i < 6; i++) outb(u16(kBase + 1 + i), kMac[i]);
  // The current page starts one past the boundary, which is how receive recognises an empty ring.
  outb(kBase + 0x07, kRingStart + 1);
  outb(kBase, 0x22);  // start, page 0
}

void Ne2kTest::dma_write(u16 address, const std::vector<u8>& bytes) {
  std::vector<u8> b = bytes;
  // Data moves in 16-bit words, so an odd length gets a padding byte: 5 bytes are sent as 6.
  if (b.size() & 1) b.push_back(0);
  outb(kBase + 0x0A, u8(b.size()));
  outb(kBase + 0x0B, u8(b.size() >> 8));
  outb(kBase + 0x08, u8(address));
  outb(kBase + 0x09, u8(address >> 8));
  outb(kBase, 0x12);  // remote write
  for (size_t i = 0; i < b.size(); i += 2) outw(kBase + 0x10, u16(b[i] | b[i + 1] << 8));
  // Writing a one clears the remote-DMA-complete bit in the interrupt status register.
  outb(kBase + 0x07, 0x40);
}

std::vector<u8> Ne2kTest::dma_read(u16 address, unsigned count) {
  unsigned even = (count + 1) & ~1u;
  outb(kBase + 0x0A, u8(even));
  outb(kBase + 0x0B, u8(even >> 8));
  outb(kBase + 0x08, u8(address));
  outb(kBase + 0x09, u8(address >> 8));
  outb(kBase, 0x0A);  // remote read
  std::vector<u8> out;
  for (unsigned i = 0; i < even; i += 2) {
    u16 w = u16(inp(kBase + 0x10, 2));
    out.push_back(u8(w));
    out.push_back(u8(w >> 8));
  }
  // Drops the extra byte that was read when count is odd.
  out.resize(count);
  outb(kBase + 0x07, 0x40);
  return out;
}

void Ne2kTest::transmit(const std::vector<u8>& frame) {
  dma_write(u16(kTxPage << 8), frame);
  outb(kBase + 0x04, kTxPage);
  // The count is the frame's own length, without the padding byte dma_write may have added.
  outb(kBase + 0x05, u8(frame.size()));
  outb(kBase + 0x06, u8(frame.size() >> 8));
  outb(kBase, 0x26);  // start, transmit
}

std::vector<u8> Ne2kTest::receive() {
  u8 bnry = reg(0, 3);
  u8 next = bnry + 1 >= kRingStop ? kRingStart : u8(bnry + 1);
  if (next == reg(1, 7)) return {};
  std::vector<u8> header = dma_read(u16(next << 8), 4);
  // The header holds the status, the next packet's page and a 16-bit length that includes these
  // four bytes, so 64 means a frame of 60.
  unsigned length = unsigned(header[2] | header[3] << 8) - 4;
  std::vector<u8> frame;
  // A frame may wrap at the end of the ring. If it starts in the last page, 252 bytes follow the
  // header there, so a frame of 300 takes its other 48 from the ring's first page.
  unsigned first = std::min<unsigned>(length, (kRingStop - next) * 256u - 4);
  frame = dma_read(u16((next << 8) + 4), first);
  if (first < length) {
    std::vector<u8> rest = dma_read(u16(kRingStart << 8), length - first);
    frame.insert(frame.end(), rest.begin(), rest.end());
  }
  u8 after = header[1];
  // The boundary stays one page behind the next unread packet, and the page before the ring's
  // first is its last.
  outb(kBase + 0x03, after == kRingStart ? u8(kRingStop - 1) : u8(after - 1));
  return frame;
}
