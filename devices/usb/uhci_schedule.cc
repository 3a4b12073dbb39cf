// The 1 ms frame of the UHCI controller: the frame list entry of the current frame, the
// queue heads and transfer descriptors hanging from it, one packet per active TD.
//
// Real hardware walks the schedule until the frame's time is used up. Here a frame is
// walked once, with bounds that stand in for that time: each queue head is entered at
// most once per frame (Linux links its last queue head back to an earlier one to
// reclaim bandwidth, a loop the walk would otherwise follow to its bound every frame),
// and the objects visited per frame are capped, so self-linked TDs and loops of
// inactive TDs end the frame instead of the emulator.
#include <cstring>

#include "devices/bus/device_registry.h"
#include "devices/usb/uhci.h"
#include "gui/host_gui.h"
#include "memory/guest_memory.h"

namespace {

// More objects than a 12 Mbit/s frame of 1500 bytes could ever carry.
const unsigned kMaxWalkSteps = 1024;
// Nested queue heads (a queue head in an element link) deeper than this end the queue.
const int kMaxQueueDepth = 4;

const u32 kLinkT = 1, kLinkQ = 2, kLinkVf = 4;
const u32 kTdActive = 1u << 23, kTdStalled = 1u << 22, kTdSpd = 1u << 29, kTdIoc = 1u << 24;

}  // namespace

void kv_uhci_controller_c::frame_timer_handler(void* owner) {
  static_cast<kv_uhci_controller_c*>(owner)->frame_timer();
}

u32 kv_uhci_controller_c::read_dword(u32 address) {
  u8 b[4];
  guest_memory.readPhysicalPage(nullptr, address, 4, b);
  return u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16 | u32(b[3]) << 24;
}

void kv_uhci_controller_c::write_dword(u32 address, u32 value) {
  u8 b[4] = {u8(value), u8(value >> 8), u8(value >> 16), u8(value >> 24)};
  guest_memory.writePhysicalPage(nullptr, address, 4, b);
}

static void dma_pieces(u32 address, unsigned len, u8* data, bool to_guest) {
  while (len) {
    unsigned piece = 0x1000 - (address & 0xFFF);
    if (piece > len) piece = len;
    if (to_guest)
      guest_memory.dmaWritePhysicalPage(address, piece, data);
    else
      guest_memory.dmaReadPhysicalPage(address, piece, data);
    address += piece;
    data += piece;
    len -= piece;
  }
}

void kv_uhci_controller_c::frame_timer() {
  if (global_reset) {
    for (auto& p : port) {
      kv_usb_device_c* dev = p.device;
      p = {};
      p.device = dev;
    }
    return;
  }
  if (busy) {
    log.log_error("Did not complete last frame before the 1ms was over. Starting next frame.");
    busy = 0;
  }
  if (!usb_command.schedule) {
    usb_status.host_halted = 1;
    return;
  }
  busy = 1;
  u32 entry_address = frame_base + 4 * (frame_num & 0x3FF);
  u32 entry = read_dword(entry_address);
  if (entry & kLinkT) {
    frame_num = (frame_num + 1) & 0x3FF;
  } else {
    short_seen = ioc_seen = stalled_seen = false;
    queue_counter = 0;
    walk_steps = 0;
    qh_seen_count = 0;
    walk_frame(entry);
    if (short_seen) {
      status2 |= 2;
      if (usb_enable.short_packet) KV_DLOG_DEBUG(" [SPD] We want it to fire here (Frame: %04i)", frame_num);
    }
    if (ioc_seen) {
      status2 |= 1;
      if (usb_enable.on_complete) KV_DLOG_DEBUG(" [IOC] We want it to fire here (Frame: %04i)", frame_num);
    }
    if (stalled_seen) {
      usb_status.error_interrupt = 1;
      if (usb_enable.timeout_crc)
        KV_DLOG_DEBUG(" [stalled] We want it to fire here (Frame: %04i)", frame_num);
    }
    frame_num = (frame_num + 1) & 0x3FF;
    if (short_seen || ioc_seen) usb_status.interrupt = 1;
  }
  update_irq();
  busy = 0;
  if (!usb_command.schedule) usb_status.host_halted = 1;
}

// The frame's horizontal chain: TDs of its own (isochronous ones, as Linux puts them)
// and queue heads, each followed by its head link.
void kv_uhci_controller_c::walk_frame(u32 link) {
  while (!(link & kLinkT)) {
    if (++walk_steps > kMaxWalkSteps) return;
    u32 address = link & ~0xFu;
    if (link & kLinkQ) {
      for (unsigned i = 0; i < qh_seen_count; i++)
        if (qh_seen[i] == address) return;  // a loop back to a queue already served
      if (qh_seen_count == sizeof(qh_seen) / sizeof(qh_seen[0])) return;
      qh_seen[qh_seen_count++] = address;
      u32 head = read_dword(address);
      KV_DLOG_DEBUG("Queue %3i: 0x%08X %i %i  0x%08X %i %i", queue_counter, head & ~0xFu, (head >> 1) & 1,
                    head & 1, read_dword(address + 4) & ~0xFu, (read_dword(address + 4) >> 1) & 1,
                    read_dword(address + 4) & 1);
      run_queue(address, 0);
      queue_counter++;
      link = head;
      continue;
    }
    u32 td[4];
    for (int i = 0; i < 4; i++) td[i] = read_dword(address + 4 * i);
    if (td[1] & kTdIoc) ioc_seen = true;
    if (td[1] & kTdActive) {
      KV_DLOG_DEBUG("Frame: %04i (0x%04X)", frame_num, frame_num);
      if (process_td(address, queue_counter, td) == TD_DONE) {
        if (td[1] & kTdStalled) stalled_seen = true;
        write_dword(address + 4, td[1]);
      }
    }
    link = td[0];
  }
}

void kv_uhci_controller_c::run_queue(u32 qh, int depth) {
  u32 element = read_dword(qh + 4);
  while (!(element & kLinkT)) {
    if (++walk_steps > kMaxWalkSteps) return;
    u32 address = element & ~0xFu;
    if (element & kLinkQ) {
      // A queue head inside a queue: its own queue runs, then this one yields.
      if (depth < kMaxQueueDepth) {
        bool seen = false;
        for (unsigned i = 0; i < qh_seen_count; i++) seen |= qh_seen[i] == address;
        if (!seen && qh_seen_count < sizeof(qh_seen) / sizeof(qh_seen[0])) {
          qh_seen[qh_seen_count++] = address;
          run_queue(address, depth + 1);
        }
      }
      return;
    }
    u32 td[4];
    for (int i = 0; i < 4; i++) td[i] = read_dword(address + 4 * i);
    if (td[1] & kTdIoc) ioc_seen = true;
    if (!(td[1] & kTdActive)) {
      // An inactive TD at the head of a queue: follow its link only when it asks for
      // depth first, without advancing the queue.
      if (!(td[0] & kLinkVf)) return;
      element = td[0];
      continue;
    }
    KV_DLOG_DEBUG("Frame: %04i (0x%04X)", frame_num, frame_num);
    u32 status_read = td[1];
    td_result_t r = process_td(address, queue_counter, td);
    if (r == TD_NAK) return;  // stays active; the queue waits for the next frame
    if (r == TD_REFUSED) {
      element = td[0];
      continue;
    }
    u32 actual = ((td[1] & 0x7FF) + 1) & 0x7FF;
    u32 maximum = ((td[2] >> 21) + 1) & 0x7FF;
    KV_DLOG_DEBUG(" r_actlen = 0x%04X r_maxlen = 0x%04X", actual, maximum);
    bool short_packet =
        (td[2] & 0xFF) == USB_TOKEN_IN && (status_read & kTdSpd) && actual < maximum && !(td[1] & 0x00FF0000);
    if (short_packet) td[1] |= kTdSpd;
    write_dword(address + 4, td[1]);
    if (td[1] & kTdStalled) {
      // A halted queue keeps its element pointer on the failed TD, as the hardware
      // does; the driver reads the error there and repairs the queue itself.
      stalled_seen = true;
      return;
    }
    if (short_packet) {
      // The rest of this transfer is not sent: only this queue stops, the frame goes on.
      short_seen = true;
      return;
    }
    write_dword(qh + 4, td[0]);
    if (!(td[0] & kLinkVf)) return;  // breadth first: one TD per queue and frame
    element = td[0];
  }
}

kv_uhci_controller_c::td_result_t kv_uhci_controller_c::process_td(u32 address, int queue, u32 td[4]) {
  KV_DLOG_DEBUG("QH%03i:TD found at address: 0x%08X", queue, address);
  KV_DLOG_DEBUG("  %08X   %08X   %08X   %08X", td[0], td[1], td[2], td[3]);
  u32 maxlen = td[2] >> 21;
  if (maxlen > 0x4FF && maxlen != 0x7FF) {
    KV_DLOG_ERROR("invalid max. length value 0x%04x", maxlen);
    return TD_REFUSED;
  }
  int length = int((maxlen + 1) & 0x7FF);
  u32 pid = td[2] & 0xFF;
  if (pid != USB_TOKEN_IN && pid != USB_TOKEN_OUT && pid != USB_TOKEN_SETUP) {
    usb_status.host_error = 1;
    update_irq();
    return TD_REFUSED;
  }
  if (length && status_item >= 0 && kv_gui) kv_gui->set_status_item(status_item, 1, pid != USB_TOKEN_IN);
  packet = {};
  packet.pid = pid;
  packet.devaddr = u8((td[2] >> 8) & 0x7F);
  packet.devep = u8((td[2] >> 15) & 0xF);
  packet.data = transfer_buffer;
  packet.len = length;
  int r;
  if (pid == USB_TOKEN_IN) {
    r = offer_packet();
    if (r == KV_USB_NAK || r == KV_USB_ASYNC) return TD_NAK;
    if (r >= 0 && r <= length) {
      dma_pieces(td[3], unsigned(r), transfer_buffer, true);
      td[1] = (td[1] & 0xDF00F800) | (u32(r - 1) & 0x7FF);
      return TD_DONE;
    }
    if (r > length) dma_pieces(td[3], unsigned(length), transfer_buffer, true);
  } else {
    if (length) dma_pieces(td[3], unsigned(length), transfer_buffer, false);
    r = offer_packet();
    if (r == KV_USB_NAK || r == KV_USB_ASYNC) return TD_NAK;
    if (r >= 0) {
      td[1] = (td[1] & 0xDF00F800) | (u32(length - 1) & 0x7FF);
      return TD_DONE;
    }
  }
  td[1] = (td[1] & 0xC700F800) | kTdStalled | 7;
  return TD_DONE;
}

int kv_uhci_controller_c::offer_packet() {
  int r = KV_USB_NO_DEVICE;
  for (auto& p : port) {
    if (!p.device || !p.enabled) continue;
    r = p.device->process_packet(&packet);
    if (r != KV_USB_NO_DEVICE) break;
  }
  return r;
}
