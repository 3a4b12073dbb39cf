// The e1000's receive path: the address filter (VLAN table, promiscuous modes,
// broadcast, 16 exact addresses, the multicast hash table), VLAN tag stripping and the
// placement of a frame over one or more buffers of the receive ring.
//
// The ring's head, tail and buffers are the guest's: a head or tail outside the ring and
// a descriptor without a buffer end the walk with RXO, so a broken ring costs the frame
// and never a loop.
#include <cstring>

#include "devices/network/e1000.h"
#include "gui/host_gui.h"

namespace {

const unsigned mta_shift[4] = {4, 3, 2, 0};
const u8 broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

enum : u32 {
  RCTL_EN = 1u << 1,
  RCTL_UPE = 1u << 3,
  RCTL_MPE = 1u << 4,
  RCTL_BAM = 1u << 15,
  RCTL_VFE = 1u << 18,
  RCTL_SECRC = 1u << 26,
  CTRL_VME = 1u << 30,
  RAH_AV = 1u << 31,
};

u32 be16(const u8* p) { return u32(p[0]) << 8 | p[1]; }

}  // namespace

bool kv_e1000_nic_c::accept_frame(const u8* frame) {
  const u8* d = frame;
  u32 rctl = reg(E1000_RCTL);
  if (be16(frame + 12) == (reg(E1000_VET) & 0xFFFF) && (rctl & RCTL_VFE)) {
    u32 vid = be16(frame + 14) & 0xFFF;
    if (!((reg(E1000_VFTA + (vid >> 5) * 4) >> (vid & 31)) & 1)) return false;
  }
  if (rctl & RCTL_UPE) return true;
  if ((d[0] & 1) && (rctl & RCTL_MPE)) return true;
  if ((rctl & RCTL_BAM) && !memcmp(d, broadcast, 6)) return true;
  for (u32 i = 0; i < 16; i++) {
    u32 ral = reg(E1000_RA + i * 8), rah = reg(E1000_RA + i * 8 + 4);
    if (!(rah & RAH_AV)) continue;
    u8 a[6] = {u8(ral), u8(ral >> 8), u8(ral >> 16), u8(ral >> 24), u8(rah), u8(rah >> 8)};
    if (!memcmp(a, d, 6)) {
      KV_LOG_DEBUG(&log, "unicast match[%d]: %02x:%02x:%02x:%02x:%02x:%02x", i, d[0], d[1], d[2], d[3], d[4],
                   d[5]);
      return true;
    }
  }
  KV_LOG_DEBUG(&log, "unicast mismatch: %02x:%02x:%02x:%02x:%02x:%02x", d[0], d[1], d[2], d[3], d[4], d[5]);
  u32 mo = (rctl >> 12) & 3;
  u32 f = (((u32(d[5]) << 8) | d[4]) >> mta_shift[mo]) & 0xFFF;
  u32 mta = reg(E1000_MTA + (f >> 5) * 4);
  if ((mta >> (f & 31)) & 1) return true;
  KV_LOG_DEBUG(&log, "dropping, inexact filter mismatch: %02x:%02x:%02x:%02x:%02x:%02x MO %d MTA[%d] %x",
               d[0], d[1], d[2], d[3], d[4], d[5], mo, f >> 5, mta);
  return false;
}

bool kv_e1000_nic_c::rx_has_space(u32 total) const {
  u32 rdh = reg(E1000_RDH), rdt = reg(E1000_RDT);
  if (rdh == rdt && check_rxov) return false;
  if (rxbuf_size >= total) return true;
  u32 free = rdh < rdt ? rdt - rdh : rdt + reg(E1000_RDLEN) / 16 - rdh;
  return u64(free) * rxbuf_size >= total;
}

void kv_e1000_nic_c::receive_frame(const u8* frame, u32 length) {
  u32 rctl = reg(E1000_RCTL);
  if (!(rctl & RCTL_EN) || !rxbuf_size) return;
  if (length > KV_E1000_RX_FRAME_MAX) {
    KV_LOG_DEBUG(&log, "frame of %u bytes dropped: longer than any receive buffer", length);
    return;
  }
  const u8* data = frame;
  if (length < KV_MIN_FRAME_LEN) {
    memcpy(rx_frame, frame, length);
    memset(rx_frame + length, 0, KV_MIN_FRAME_LEN - length);
    data = rx_frame;
    length = KV_MIN_FRAME_LEN;
  }
  if (!accept_frame(data)) return;
  u16 tag = 0;
  u8 extra = 0;
  if ((reg(E1000_CTRL) & CTRL_VME) && be16(data + 12) == (reg(E1000_VET) & 0xFFFF)) {
    tag = u16(be16(data + 14));
    // The untagged frame: the two addresses, then what followed the tag.
    memmove(rx_frame + 12, data + 16, length - 16);
    if (data != rx_frame) memcpy(rx_frame, data, 12);
    data = rx_frame;
    length -= 4;
    extra = E1000_RXD_STAT_VP;
  }
  u32 total = (rctl & RCTL_SECRC) ? length : length + 4;
  u32 count = reg(E1000_RDLEN) / 16;
  if (!count || reg(E1000_RDH) >= count || reg(E1000_RDT) >= count) {
    if (complain())
      log.log_error("receive ring: head %u or tail %u outside the ring of %u descriptors", reg(E1000_RDH),
                    reg(E1000_RDT), count);
    set_ics(E1000_ICR_RXO);
    return;
  }
  if (!rx_has_space(total)) {
    set_ics(E1000_ICR_RXO);
    return;
  }
  u64 base = ring_base(E1000_RDBAL, E1000_RDBAH);
  u32 first = reg(E1000_RDH);
  u32 offset = 0;
  for (;;) {
    u64 at = base + u64(reg(E1000_RDH)) * 16;
    u8 desc[16];
    dma_read(at, 16, desc);
    u64 buffer = 0;
    for (int i = 7; i >= 0; i--) buffer = buffer << 8 | desc[i];
    desc[14] = u8(tag);
    desc[15] = u8(tag >> 8);
    desc[12] |= extra | E1000_RXD_STAT_DD;
    bool broken = buffer == 0;
    if (!broken) {
      if (offset < length) {
        u32 n = length - offset < rxbuf_size ? length - offset : rxbuf_size;
        dma_write(buffer, n, data + offset);
      }
      u32 n = total - offset < rxbuf_size ? total - offset : rxbuf_size;
      desc[8] = u8(n);
      desc[9] = u8(n >> 8);
      offset += n;
      if (offset < total)
        desc[12] &= u8(~E1000_RXD_STAT_EOP);
      else
        desc[12] |= E1000_RXD_STAT_EOP | E1000_RXD_STAT_IXSM;
    } else {
      // The frame is lost here; EOP with RXE closes whatever the driver holds of it.
      if (complain()) log.log_error("Null RX descriptor!!");
      desc[8] = desc[9] = 0;
      desc[12] |= E1000_RXD_STAT_EOP;
      desc[13] |= E1000_RXD_ERR_RXE;
    }
    dma_write(at, 16, desc);
    u32 next = reg(E1000_RDH) + 1;
    if (next * 16 >= reg(E1000_RDLEN)) next = 0;
    set_reg(E1000_RDH, next);
    check_rxov = 1;
    if (broken) {
      set_ics(E1000_ICR_RXO);
      return;
    }
    if (next == first) {
      KV_LOG_DEBUG(&log, "RDH wraparound @%x, RDT %x, RDLEN %x", first, reg(E1000_RDT), reg(E1000_RDLEN));
      set_ics(E1000_ICR_RXO);
      return;
    }
    if (offset >= total) break;
  }
  set_reg(E1000_GPRC, reg(E1000_GPRC) + 1);
  set_reg(E1000_TPR, reg(E1000_TPR) + 1);
  u32 torl = reg(E1000_TORL) + length + 4;
  if (torl < reg(E1000_TORL)) set_reg(E1000_TORH, reg(E1000_TORH) + 1);
  set_reg(E1000_TORL, torl);
  u32 free = (reg(E1000_RDT) + count - reg(E1000_RDH)) % count;
  u32 cause = E1000_ICR_RXT0;
  if (free * 16 <= (reg(E1000_RDLEN) >> rxbuf_min_shift)) cause |= E1000_ICR_RXDMT0;
  set_ics(cause);
  if (kv_gui && status_item_id >= 0) kv_gui->set_status_item(status_item_id, 1, 0);
}
