// The e1000's transmit path: the descriptor ring in guest memory, the frame assembled
// over several descriptors, TCP/UDP segmentation with its header fix-ups, IP and TCP/UDP
// checksum insertion and VLAN tag insertion.
//
// A guest controls every length and offset here, so each is checked against the frame
// area before it is used: a frame that would not fit, a segmentation context with MSS 0
// or a checksum start beyond the frame is refused (the descriptor gets DD and EC, the
// rest of the frame up to EOP is skipped), and a head or tail outside the ring stops the
// walk before it begins.
#include <cstdint>
#include <cstring>

#include "devices/network/e1000.h"
#include "framework/pc_system.h"
#include "gui/host_gui.h"

namespace {

u32 le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
u16 le16(const u8* p) { return u16(p[0] | p[1] << 8); }
u64 le64(const u8* p) { return u64(le32(p)) | u64(le32(p + 4)) << 32; }
void put_le32(u8* p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = u8(v >> (8 * i));
}
u32 be16(const u8* p) { return u32(p[0]) << 8 | p[1]; }
u32 be32(const u8* p) { return be16(p) << 16 | be16(p + 2); }
void put_be16(u8* p, u32 v) {
  p[0] = u8(v >> 8);
  p[1] = u8(v);
}
void put_be32(u8* p, u32 v) {
  put_be16(p, v >> 16);
  put_be16(p + 2, v);
}

// The Internet checksum of bytes css..n-1 (n cut to cse + 1 when cse is set) stored at
// sloc; nothing is stored when sloc does not fit before the end. The caller has checked
// that css does not lie beyond the frame.
void insert_checksum(u8* data, u32 n, u32 sloc, u32 css, u32 cse) {
  if (cse && cse < n) n = cse + 1;
  if (sloc + 1 >= n || css > n) return;
  put_be16(data + sloc, ~ones_complement_sum16(data + css, n - css) & 0xFFFF);
}

}  // namespace

void kv_e1000_nic_c::start_transmit() {
  u32 cause = E1000_ICR_TXQE;
  if (!(reg(E1000_TCTL) & 2)) {
    KV_LOG_DEBUG(&log, "tx disabled");
    return;
  }
  u32 count = reg(E1000_TDLEN) / 16;
  u32 first = reg(E1000_TDH);
  if (reg(E1000_TDH) != reg(E1000_TDT) && (first >= count || reg(E1000_TDT) >= count)) {
    // Walking on would read outside the ring, or never meet the tail.
    if (complain())
      log.log_error("transmit ring: head %u or tail %u outside the ring of %u descriptors", first,
                    reg(E1000_TDT), count);
    count = 0;
  }
  u64 base = ring_base(E1000_TDBAL, E1000_TDBAH);
  for (u32 walked = 0; count && reg(E1000_TDH) != reg(E1000_TDT) && walked < count; walked++) {
    u64 at = base + u64(reg(E1000_TDH)) * 16;
    u8 desc[16];
    dma_read(at, 16, desc);
    u32 lower = le32(desc + 8), upper = le32(desc + 12);
    KV_LOG_DEBUG(&log, "index %d: %p : %x %x", reg(E1000_TDH), reinterpret_cast<void*>(uintptr_t(le32(desc))),
                 lower, upper);
    bool sent_ok = handle_tx_descriptor(desc);
    if (!sent_ok || (lower & (E1000_TXD_RS | E1000_TXD_RPS))) {
      // A refused frame is reported even without RS: the driver must learn that it is gone.
      upper = (upper & ~0xFu) | E1000_TXD_STAT_DD | (sent_ok ? 0u : u32(E1000_TXD_STAT_EC));
      u8 status[4];
      put_le32(status, upper);
      dma_write(at + 12, 4, status);
      cause |= E1000_ICR_TXDW;
    }
    u32 next = reg(E1000_TDH) + 1;
    if (next * 16 >= reg(E1000_TDLEN)) next = 0;
    set_reg(E1000_TDH, next);
    if (next == first) {
      log.log_error("TDH wraparound @%x, TDT %x, TDLEN %x", first, reg(E1000_TDT), reg(E1000_TDLEN));
      break;
    }
  }
  // Causes add up until the timer raises them: a second pass within the delay must not
  // take back the TXDW of the first.
  tx.int_cause |= cause;
  kv_pc_services.timer_arm_usec(tx_timer_id, 10, false);
  if (kv_gui && status_item_id >= 0) kv_gui->set_status_item(status_item_id, 1, 1);
}

// Copies `length` bytes from the guest to the frame area at `size`; false when they
// would not fit.
bool kv_e1000_nic_c::tx_copy(u64 addr, u32 length) {
  if (u32(tx.size) + length > KV_E1000_TX_FRAME_MAX) return false;
  dma_read(addr, length, tx_vlan_data + 4 + tx.size);
  tx.size = u16(tx.size + length);
  return true;
}

void kv_e1000_nic_c::end_tx_frame() {
  tx.tso_frames = 0;
  tx.sum_needed = 0;
  tx.vlan_needed = 0;
  tx.size = 0;
  tx.cptse = 0;
}

// Answers false when the descriptor's frame was refused.
bool kv_e1000_nic_c::handle_tx_descriptor(const u8* desc) {
  u32 lower = le32(desc + 8);
  u32 dext = lower & E1000_TXD_DEXT;
  bool data = dext && (lower & E1000_TXD_DTYP_D);
  if (dext && !data) {
    tx.ipcss = desc[0];
    tx.ipcso = desc[1];
    tx.ipcse = le16(desc + 2);
    tx.tucss = desc[4];
    tx.tucso = desc[5];
    tx.tucse = le16(desc + 6);
    tx.paylen = lower & 0xFFFFF;
    tx.hdr_len = desc[13];
    tx.mss = le16(desc + 14);
    tx.ip = (lower & E1000_TXD_IP) != 0;
    tx.tcp = (lower & E1000_TXD_TCP) != 0;
    tx.tse = (lower & E1000_TXD_TSE) != 0;
    tx.tso_frames = 0;
    if (tx.tucso == 0) {
      KV_LOG_DEBUG(&log, "TCP/UDP: cso 0!");
      tx.tucso = u8(tx.tucss + (tx.tcp ? 16 : 6));
    }
    return true;
  }
  bool eop = (lower & E1000_TXD_EOP) != 0;
  if (tx.dropping) {
    // The rest of a refused frame is skipped without a copy.
    if (eop) {
      tx.dropping = 0;
      end_tx_frame();
    }
    return false;
  }
  if (data) {
    if (tx.size == 0) {
      tx.sum_needed = desc[13];
      tx.cptse = (lower & E1000_TXD_TSE) != 0;
    }
  } else {
    tx.cptse = 0;
  }
  if ((reg(E1000_CTRL) & (1u << 30)) && (lower & E1000_TXD_VLE) && (eop || tx.cptse)) {
    tx.vlan_needed = 1;
    tx.vlan_header[0] = u8(reg(E1000_VET) >> 8);
    tx.vlan_header[1] = u8(reg(E1000_VET));
    tx.vlan_header[2] = desc[15];
    tx.vlan_header[3] = desc[14];
  }
  u32 length = lower & 0xFFFF;
  u64 addr = le64(desc);
  bool tso = tx.tse && tx.cptse;
  bool ok = true;
  if (tso) {
    u32 msh = u32(tx.hdr_len) + tx.mss;
    if (tx.mss == 0 || msh > KV_E1000_TX_FRAME_MAX || tx.size >= msh) {
      if (complain())
        log.log_error("segmentation refused: header %u, MSS %u, %u bytes assembled", tx.hdr_len, tx.mss,
                      tx.size);
      ok = false;
    }
    while (ok && length) {
      u32 b = length;
      if (tx.size + b > msh) b = msh - tx.size;
      tx_copy(addr, b);
      if (tx.size - b < tx.hdr_len && tx.hdr_len <= tx.size) memcpy(tx.header, tx_vlan_data + 4, tx.hdr_len);
      if (tx.size == msh) {
        ok = send_segment();
        memcpy(tx_vlan_data + 4, tx.header, tx.hdr_len);
        tx.size = tx.hdr_len;
      }
      addr += b;
      length -= b;
    }
  } else if (tx.cptse) {
    KV_LOG_DEBUG(&log, "TCP segmentaion Error");
  } else if (!tx_copy(addr, length)) {
    if (complain()) log.log_error("transmit frame of more than %u bytes refused", KV_E1000_TX_FRAME_MAX);
    ok = false;
  }
  if (ok && eop && !(tso && tx.size < tx.hdr_len)) ok = send_segment();
  if (!ok) {
    // The frame is lost; what follows of it up to EOP is skipped.
    end_tx_frame();
    tx.dropping = !eop;
    return false;
  }
  if (eop) end_tx_frame();
  return true;
}

// Sends the frame area as one frame; false when its checksum offsets do not fit it.
bool kv_e1000_nic_c::send_segment() {
  u8* frame = tx_vlan_data + 4;
  u32 size = tx.size;
  bool tso = tx.tse && tx.cptse;
  bool txsm = tx.sum_needed & E1000_TXD_POPTS_TXSM, ixsm = tx.sum_needed & E1000_TXD_POPTS_IXSM;
  if ((txsm || tso) && tx.tucss > size) return false;
  if ((ixsm || tso) && tx.ipcss > size) return false;
  if (tso) {
    KV_LOG_DEBUG(&log, "frames %d size %d ipcss %d", tx.tso_frames, size, tx.ipcss);
    if (tx.ip) {
      put_be16(frame + tx.ipcss + 2, size - tx.ipcss);
      put_be16(frame + tx.ipcss + 4, be16(tx.header + tx.ipcss + 4) + tx.tso_frames);
    } else {
      put_be16(frame + tx.ipcss + 4, size - tx.ipcss);
    }
    u32 len = (size - tx.tucss) & 0xFFFF;
    KV_LOG_DEBUG(&log, "tcp %d tucss %d len %d", tx.tcp, tx.tucss, len);
    if (tx.tcp) {
      put_be32(frame + tx.tucss + 4, be32(tx.header + tx.tucss + 4) + u32(tx.tso_frames) * tx.mss);
      if (tx.paylen - u32(tx.tso_frames) * tx.mss > tx.mss) frame[tx.tucss + 13] &= 0xF6;
    } else {
      put_be16(frame + tx.tucss + 4, len);
    }
    if (txsm) {
      u32 v = be16(frame + tx.tucso) + len;
      put_be16(frame + tx.tucso, (v & 0xFFFF) + (v >> 16));
    }
    tx.tso_frames++;
  }
  if (txsm) insert_checksum(frame, size, tx.tucso, tx.tucss, tx.tucse);
  if (ixsm) insert_checksum(frame, size, tx.ipcso, tx.ipcss, tx.ipcse);
  if (tx.vlan_needed) {
    memmove(tx_vlan_data, frame, 12);
    memcpy(tx_vlan_data + 12, tx.vlan_header, 4);
    if (mover) mover->sendpkt(tx_vlan_data, size + 4);
    // The tag's bytes overwrote the addresses' old place: put them back for the next
    // segment, which reuses this header.
    memmove(frame, tx_vlan_data, 12);
  } else if (mover) {
    mover->sendpkt(frame, size);
  }
  set_reg(E1000_TPT, reg(E1000_TPT) + 1);
  set_reg(E1000_GPTC, reg(E1000_GPTC) + 1);
  u32 totl = reg(E1000_TOTL) + size;
  if (totl < reg(E1000_TOTL)) set_reg(E1000_TOTH, reg(E1000_TOTH) + 1);
  set_reg(E1000_TOTL, totl);
  return true;
}
