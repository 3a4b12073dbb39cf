// The NE2000's data path: transmission from card memory to the packet mover, the
// transmit timer, and the receive ring that frames from the mover are filtered into.
#include <cstdint>
#include <cstring>
#include <vector>

#include "devices/network/ne2k.h"
#include "framework/pc_system.h"
#include "gui/host_gui.h"

void kv_ne2k_nic_c::start_transmit() {
  if (s.tx_bytes == 0 && complain()) log.log_error("CR write - tx start, tx bytes == 0");
  u32 start = u32(s.tx_page_start) << 8;
  // A buffer the guest placed outside the packet memory sends nothing: the card never
  // reads past its own memory.
  if (start < KV_NE2K_MEMSTART || start + s.tx_bytes > KV_NE2K_MEMEND) {
    if (complain())
      log.log_error("tx buffer at page 0x%02x, %u bytes, is outside card memory", s.tx_page_start,
                    s.tx_bytes);
  } else {
    s.tx_packet = 1;
    if (mover) mover->sendpkt(&s.mem[start - KV_NE2K_MEMSTART], s.tx_bytes);
  }
  if (tx_timer_active) log.log_error("CR write, tx timer still active");
  s.tx_packet = 1;
  if (tx_timer_id != KV_NO_TIMER)
    kv_pc_services.timer_arm_usec(tx_timer_id, (8 * u32(s.tx_bytes) + 192) / 10, false);
  tx_timer_active = 1;
  if (kv_gui && status_item_id >= 0) kv_gui->set_status_item(status_item_id, 1, 1);
}

void kv_ne2k_nic_c::tx_timer_entry(void* owner) { static_cast<kv_ne2k_nic_c*>(owner)->tx_timer(); }

void kv_ne2k_nic_c::tx_timer() {
  KV_LOG_DEBUG(&log, "tx_timer");
  s.tx_packet = 0;
  s.tx_ok = 1;
  s.pkt_tx = 1;
  if (s.tx_inte) drive_irq_line(1);
  tx_timer_active = 0;
}

void kv_ne2k_nic_c::rx_entry(void* card, const void* frame, u32 length) {
  static_cast<kv_ne2k_nic_c*>(card)->rx_frame(static_cast<const u8*>(frame), length);
}

u32 kv_ne2k_nic_c::rx_status_entry(void* card) { return static_cast<kv_ne2k_nic_c*>(card)->rx_status(); }

u32 kv_ne2k_nic_c::rx_status() const {
  bool usable = !s.stop && s.page_start != 0 && (s.loop || s.loop_cntl == 0);
  return usable ? (KV_RX_READY | KV_RX_SPEED_10) : KV_RX_SPEED_10;
}

u32 kv_ne2k_nic_c::multicast_hash_index(const u8* dst) {
  u32 crc = 0xFFFFFFFF;
  for (int i = 0; i < 6; i++) {
    u8 b = dst[i];
    for (int bit = 0; bit < 8; bit++, b >>= 1) {
      u32 carry = (crc >> 31) ^ (b & 1);
      crc <<= 1;
      if (carry) crc ^= 0x04C11DB7;
    }
  }
  return crc >> 26;
}

void kv_ne2k_nic_c::rx_frame(const u8* frame, unsigned length) {
  KV_LOG_DEBUG(&log, "rx_frame with length %d", int(length));
  if (s.stop || s.page_start == 0 || (!s.loop && s.loop_cntl != 0)) return;
  // Only a ring inside the packet memory with its write pointer inside the ring is used:
  // a guest's nonsense there must not make the card write outside its memory. The
  // boundary may lie outside (drivers write the page before the ring's start).
  if (s.page_start < (KV_NE2K_MEMSTART >> 8) || s.page_stop > (KV_NE2K_MEMEND >> 8) ||
      s.page_start >= s.page_stop || s.curr_page < s.page_start || s.curr_page >= s.page_stop) {
    if (complain())
      log.log_error("receive ring 0x%02x-0x%02x (curr 0x%02x, bnry 0x%02x) is unusable", s.page_start,
                    s.page_stop, s.curr_page, s.bound_ptr);
    return;
  }
  if (length < 6 || length > 0xFFFF - 4) return;
  unsigned avail = s.curr_page < s.bound_ptr
                       ? unsigned(s.bound_ptr - s.curr_page)
                       : unsigned(s.page_stop - s.page_start) - unsigned(s.curr_page - s.bound_ptr);
  unsigned ring = unsigned(s.page_stop - s.page_start);
  if (avail > ring) avail = ring;
  unsigned pages = (length + 263) / 256;
  if (avail <= pages) {
    // The ring is full: the missed packet is counted and the driver told to empty it.
    s.overwrite = 1;
    s.rx_missed = 1;
    if (s.tallycnt_2 < 0xC0) s.tallycnt_2++;
    if (s.overw_inte) drive_irq_line(1);
    return;
  }
  if (length < 60 && !s.runts_ok) {
    KV_LOG_DEBUG(&log, "rejected small packet, length %d", int(length));
    return;
  }
  static const u8 bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  u32 multicast;
  if (s.promisc) {
    KV_LOG_DEBUG(&log, "rx_frame promiscuous receive");
    multicast = frame[0] & 1;
  } else if (!memcmp(frame, bcast, 6)) {
    if (!s.broadcast) return;
    multicast = 1;
  } else if (frame[0] & 1) {
    if (!s.multicast) return;
    u32 i = multicast_hash_index(frame);
    if (!(s.mchash[i >> 3] & (1u << (i & 7)))) return;
    multicast = 1;
  } else {
    if (memcmp(frame, s.physaddr, 6) != 0) return;
    multicast = 0;
  }
  // A frame looped back out of the card's own memory may lie where the ring receives
  // it. The card sends the bytes out before they come back in, so the ring gets the
  // frame as it was sent, every byte in its order, whatever the two ranges share.
  std::vector<u8> sent;
  const uintptr_t at = reinterpret_cast<uintptr_t>(frame), mem = reinterpret_cast<uintptr_t>(s.mem);
  if (at + length > mem && at < mem + sizeof(s.mem)) {
    sent.assign(frame, frame + length);
    frame = sent.data();
  }
  unsigned next = s.curr_page + pages;
  if (next >= s.page_stop) next -= s.page_stop - s.page_start;
  u8* start = &s.mem[(u32(s.curr_page) << 8) - KV_NE2K_MEMSTART];
  start[0] = multicast ? 0x21 : 0x01;
  start[1] = u8(next);
  start[2] = u8((length + 4) & 0xFF);
  start[3] = u8((length + 4) >> 8);
  if (next > s.curr_page || s.curr_page + pages == s.page_stop) {
    memcpy(start + 4, frame, length);
  } else {
    unsigned first = (unsigned(s.page_stop) - s.curr_page) * 256 - 4;
    memcpy(start + 4, frame, first);
    memcpy(&s.mem[(u32(s.page_start) << 8) - KV_NE2K_MEMSTART], frame + first, length - first);
  }
  s.curr_page = u8(next);
  s.rx_ok = 1;
  s.rx_mbit = frame[0] & 1;
  s.pkt_rx = 1;
  if (s.rx_inte) drive_irq_line(1);
  if (kv_gui && status_item_id >= 0) kv_gui->set_status_item(status_item_id, 1, 0);
}
