// The xHCI command ring with the device slots and their contexts, and the transfer
// rings of the endpoints.
#include <cstring>

#include "devices/bus/device_registry.h"
#include "devices/usb/xhci.h"
#include "framework/pc_system.h"
#include "gui/host_gui.h"

// Guest memory holds rings of 16-byte TRBs, which are read here one at a time for as long as the
// cycle bit matches the expected one. process_command_ring hands commands to command_code, which
// changes `slots` and copies the result out to the guest's device contexts. process_transfer_ring
// turns TRBs into USB packets for the device on the slot's root port and reports through
// write_event. A slot goes through Enable Slot, Address Device and Configure Endpoint before its
// other endpoints carry data. When a device has nothing to give, make_pending leaves the TRB in
// place and retry_pending walks that ring again from the timer. Both kinds of work share
// `transfer_buffer`.
enum {
  TRB_NORMAL = 1,
  TRB_SETUP = 2,
  TRB_DATA = 3,
  TRB_STATUS = 4,
  TRB_LINK = 6,
  TRB_EVENT_DATA = 7,
  TRB_NOOP = 8,
  TRB_ENABLE_SLOT = 9,
  TRB_DISABLE_SLOT = 10,
  TRB_ADDRESS_DEVICE = 11,
  TRB_CONFIGURE_EP = 12,
  TRB_EVALUATE = 13,
  TRB_RESET_EP = 14,
  TRB_STOP_EP = 15,
  TRB_SET_TR_DEQUEUE = 16,
  TRB_RESET_DEVICE = 17,
  TRB_GET_BANDWIDTH = 21,
  TRB_NOOP_CMD = 23,
  TRB_NEC_FIRMWARE = 49,
};

// Completion codes go into bits 31:24 of an event's status dword. None of them is 0, which lets
// command_code use 0 to say that it has already written its own event.
enum {
  CC_SUCCESS = 1,
  CC_BABBLE = 3,
  CC_TRANSACTION = 4,
  CC_TRB = 5,
  CC_STALL = 6,
  CC_NO_SLOTS = 9,
  CC_SLOT_NOT_ENABLED = 11,
  CC_EP_NOT_ENABLED = 12,
  CC_SHORT_PACKET = 13,
  CC_PARAMETER = 17,
  CC_CONTEXT_STATE = 19,
};

// These values are stored as they are in the state fields of the guest's contexts, so their
// numbers are part of the guest interface.
enum { EP_DISABLED = 0, EP_RUNNING = 1, EP_HALTED = 2, EP_STOPPED = 3, EP_ERROR = 4 };
enum { SLOT_ENABLED = 0, SLOT_DEFAULT = 1, SLOT_ADDRESSED = 2, SLOT_CONFIGURED = 3 };

static inline u32 trb_type(const xhci_trb_t& t) { return (t.control >> 10) & 0x3F; }

// ---- contexts -----------------------------------------------------------------------------

void kv_xhci_controller_c::write_slot_context(int slot) {
  // The array at `dcbaap` holds one 8-byte context pointer per slot, so slot 3 is read at offset
  // 24. The low six bits are masked off. With a null pointer nothing is written, and the change
  // lives on in `slots` alone.
  u8 a[8];
  dma_read(dcbaap + 8 * u64(slot), 8, a);
  u64 ctx = (u64(xhci_le32(a)) | u64(xhci_le32(a + 4)) << 32) & ~u64(0x3F);
  if (!ctx) return;
  const xhci_slot_t& s = slots[slot];
  u32 d[8] = {};
  // Each field is masked to its width before shifting, so an oversized value cannot spill into its
  // neighbour. Dwords 4 to 7 go out as zero.
  d[0] = (s.route & 0xFFFFF) | (s.speed & 0xF) << 20 | (s.mtt & 1) << 25 | (s.hub & 1) << 26 |
         (s.entries & 0x1F) << 27;
  d[1] = (s.max_exit_latency & 0xFFFF) | (s.root_port & 0xFF) << 16 | (s.num_ports & 0xFF) << 24;
  d[2] = (s.tt_slot & 0xFF) | (s.tt_port & 0xFF) << 8 | (s.ttt & 3) << 16 | (s.int_target & 0x3FF) << 22;
  d[3] = (s.address & 0xFF) | (s.state & 0x1F) << 27;
  dma_write(ctx, 32, d);
}

// Publishes one endpoint's state to the guest. It has to run after each change to `ep[dci]` that
// the driver is to see, since nothing else copies these fields out.
void kv_xhci_controller_c::write_endpoint_context(int slot, int dci) {
  u8 a[8];
  dma_read(dcbaap + 8 * u64(slot), 8, a);
  u64 ctx = (u64(xhci_le32(a)) | u64(xhci_le32(a + 4)) << 32) & ~u64(0x3F);
  if (!ctx) return;
  const xhci_endpoint_t& e = slots[slot].ep[dci];
  u32 d[8] = {};
  d[0] = (e.state & 7) | (e.mult & 3) << 8 | (e.max_pstreams & 0x1F) << 10 | (e.lsa & 1) << 15 |
         (e.interval & 0xFF) << 16;
  d[1] = (e.cerr & 3) << 1 | (e.type & 7) << 3 | (e.hid & 1) << 7 | (e.max_burst & 0xFF) << 8 |
         (e.max_packet_size & 0xFFFF) << 16;
  // The dequeue pointer the guest reads back is where the ring stands now.
  u64 dq = (e.ring_dequeue & ~u64(0xF)) | (e.ring_cycle & 1);
  // Bit 0 carries the cycle state, which the 16-byte alignment of TRBs leaves free: a ring
  // standing at 0x5020 with cycle 1 reads back as 0x5021.
  d[2] = u32(dq);
  d[3] = u32(dq >> 32);
  d[4] = (e.average_trb_length & 0xFFFF) | (e.max_esit_payload & 0xFFFF) << 16;
  // The slot context takes the first 32 bytes, so endpoint contexts start at index 1: dci 3 is
  // written at ctx + 96.
  dma_write(ctx + 32 * u64(dci), 32, d);
}

// Fills an endpoint from the guest's input context, with `c` pointing at that endpoint's own eight
// dwords.
void kv_xhci_controller_c::load_endpoint(xhci_endpoint_t& e, const u32* c) {
  // Clearing everything first also drops `pending` and `wait_ms`, so a transfer waiting on the old
  // ring is not offered again on the new one.
  e = {};
  e.mult = (c[0] >> 8) & 3;
  e.max_pstreams = (c[0] >> 10) & 0x1F;
  e.lsa = (c[0] >> 15) & 1;
  e.interval = (c[0] >> 16) & 0xFF;
  e.cerr = (c[1] >> 1) & 3;
  e.type = (c[1] >> 3) & 7;
  e.hid = (c[1] >> 7) & 1;
  e.max_burst = (c[1] >> 8) & 0xFF;
  e.max_packet_size = c[1] >> 16;
  e.tr_dequeue = (u64(c[2]) | u64(c[3]) << 32) & ~u64(0xF);
  e.dcs = c[2] & 1;
  e.average_trb_length = c[4] & 0xFFFF;
  e.max_esit_payload = c[4] >> 16;
  // The state field of the input context is ignored; a loaded endpoint is running at once.
  e.state = EP_RUNNING;
  // `ring_dequeue` and `ring_cycle` are the working position that moves with each TRB, while
  // `tr_dequeue` and `dcs` keep the values last given by the guest.
  e.ring_dequeue = e.tr_dequeue;
  e.ring_cycle = e.dcs;
}

// Takes over the fields the driver supplies. `state`, `address` and `enabled` are left alone, so
// the caller sets the first two itself.
static void load_slot(xhci_slot_t& s, const u32* c) {
  s.route = c[0] & 0xFFFFF;
  s.speed = (c[0] >> 20) & 0xF;
  s.mtt = (c[0] >> 25) & 1;
  s.hub = (c[0] >> 26) & 1;
  s.entries = c[0] >> 27;
  s.max_exit_latency = c[1] & 0xFFFF;
  s.root_port = (c[1] >> 16) & 0xFF;
  s.num_ports = c[1] >> 24;
  s.tt_slot = c[2] & 0xFF;
  s.tt_port = (c[2] >> 8) & 0xFF;
  s.ttt = (c[2] >> 16) & 3;
  s.int_target = c[2] >> 22;
}

// Does the SET_ADDRESS control transfer on behalf of the Address Device command: a SETUP packet,
// then a zero-length IN for the status stage. Both go to address 0, endpoint 0. Returns 0 on
// success and a negative value if there is no device or either stage fails. The contents of
// `transfer_buffer` are overwritten.
int kv_xhci_controller_c::send_set_address(u32 address, u32 root_port) {
  kv_usb_device_c* dev = port_device(root_port);
  if (!dev) return -1;
  // Request 5 with the address in the little-endian value field: address 4 gives 00 05 04 00
  // followed by four zeros.
  u8 setup[8] = {0x00, 0x05, u8(address), u8(address >> 8), 0, 0, 0, 0};
  memcpy(transfer_buffer, setup, 8);
  usb_packet_t p = {USB_TOKEN_SETUP, 0, 0, transfer_buffer, 8, nullptr};
  int r = dev->process_packet(&p);
  if (r < 0) return r;
  p = {USB_TOKEN_IN, 0, 0, transfer_buffer, 0, nullptr};
  r = dev->process_packet(&p);
  return r < 0 ? r : 0;
}

// ---- command ring -------------------------------------------------------------------------

void kv_xhci_controller_c::complete_command(u64 addr, u32 code, u32 slot) {
  // 0x8400 puts type 33, the command completion event, into bits 15:10. Success for slot 3 gives
  // status 0x01000000 and control 0x03008400, with the command's own address as parameter so the
  // driver can match it.
  write_event(0, addr, code << 24, slot << 24 | 0x8400, true);
}

// Runs commands from `cmd_dequeue` until the ring is empty or the walk limit is reached. The
// position is kept between calls, so the next call carries on where this one stopped.
void kv_xhci_controller_c::process_command_ring() {
  if (!crr) return;
  for (int count = 0; count < KV_XHCI_WALK_LIMIT; count++) {
    u64 addr = cmd_dequeue;
    xhci_trb_t trb = read_trb(addr);
    // A differing cycle bit means the guest has not filled this TRB yet. `cmd_dequeue` stays on
    // it.
    if ((trb.control & 1) != cmd_cycle) return;
    KV_DLOG_DEBUG("Dump command trb: %i(dec)  (0x%016llx 0x%08X 0x%08X) (%i)", int(trb_type(trb)),
                  (unsigned long long)trb.parameter, trb.status, trb.control, int(cmd_cycle));
    if (trb_type(trb) == TRB_LINK) {
      u64 target = trb.parameter & ~u64(0xF);
      if (trb.control & 0x20) write_event(0, addr, 0x01000000, 0x1800, true);
      // The toggle has to happen before the target is read, because TRBs on the next lap carry the
      // opposite cycle bit.
      if (trb.control & 2) cmd_cycle ^= 1;
      KV_DLOG_INFO("0x%016llx: Command Ring: Found LINK TRB:  New dq_pointer = 0x%016llx (%i)",
                   (unsigned long long)addr, (unsigned long long)target, int(cmd_cycle));
      cmd_dequeue = target;
      // A link to itself without a toggle would read the same TRB for ever.
      if (target == addr && !(trb.control & 2)) return;
      continue;
    }
    u32 slot = 0;
    u32 code = command_code(trb, addr, &slot);
    // The completion event carries the address of this TRB, not of the next one.
    if (code) complete_command(addr, code, slot);
    cmd_dequeue = addr + 16;
  }
  KV_DLOG_ERROR("Command Ring: more than %d TRBs in one doorbell, the rest waits", KV_XHCI_WALK_LIMIT);
}

// Carries out one command; answers its completion code (0 when it wrote its own event).
u32 kv_xhci_controller_c::command_code(const xhci_trb_t& trb, u64 addr, u32* slot_out) {
  u32 slot = trb.control >> 24;
  // The slot number comes from the guest as 8 bits, so it is checked before it indexes `slots`.
  // Slot 0 is not a device slot, which leaves 1 to 31.
  bool valid_slot = slot >= 1 && slot < KV_XHCI_SLOTS;
  bool enabled = valid_slot && slots[slot].enabled;
  *slot_out = slot;
  unsigned long long at = addr;
  switch (trb_type(trb)) {
    case TRB_ENABLE_SLOT: {
      // Picks the lowest free slot. 0 means none was free, and it then goes into the event along
      // with CC_NO_SLOTS.
      u32 found = 0;
      for (u32 i = 1; i < KV_XHCI_SLOTS && !found; i++)
        if (!slots[i].enabled) found = i;
      *slot_out = found;
      u32 code = found ? CC_SUCCESS : CC_NO_SLOTS;
      if (found) {
        // The whole slot is wiped so that no endpoint or address of an earlier user survives; the
        // zeroed state equals SLOT_ENABLED.
        slots[found] = {};
        slots[found].enabled = 1;
      }
      KV_DLOG_INFO("0x%016llx: Command Ring: Found Enable Slot TRB (slot = %i) (returning %i)", at,
                   int(found), int(code));
      return code;
    }
    case TRB_DISABLE_SLOT: {
      u32 code = CC_SLOT_NOT_ENABLED;
      if (enabled) {
        slots[slot].enabled = 0;
        slots[slot].state = SLOT_ENABLED;
        write_slot_context(int(slot));
        // The endpoints are disabled in the guest's contexts too, and their waiting transfers are
        // dropped.
        for (int d = 1; d < 32; d++) {
          slots[slot].ep[d].state = EP_DISABLED;
          slots[slot].ep[d].pending = 0;
          write_endpoint_context(int(slot), d);
        }
        code = CC_SUCCESS;
      }
      KV_DLOG_INFO("0x%016llx: Command Ring: Found Disable Slot TRB (slot = %i) (returning %i)", at,
                   int(slot), int(code));
      return code;
    }
    case TRB_ADDRESS_DEVICE: {
      if (!enabled) return CC_SLOT_NOT_ENABLED;
      u32 bsr = (trb.control >> 9) & 1;
      u32 ctx[24];
      // 96 bytes are three 32-byte contexts: input control at dword 0, slot at dword 8 and the
      // default endpoint at dword 16.
      dma_read(trb.parameter & ~u64(0xF), 96, ctx);
      // Accepts exactly the add flags for the slot and the default endpoint (bits 0 and 1, so 3)
      // and no drop flags.
      if (ctx[1] != 3 || ctx[0] != 0) return CC_CONTEXT_STATE;
      xhci_slot_t& s = slots[slot];
      u32 new_state, address;
      // With bit 9 set no packet goes to the device: the slot moves to Default with address 0, and
      // a later Address Device without the bit can still assign one.
      if (bsr) {
        if (s.state != SLOT_ENABLED) return CC_CONTEXT_STATE;
        new_state = SLOT_DEFAULT;
        address = 0;
      } else {
        if (s.state > SLOT_DEFAULT) return CC_CONTEXT_STATE;
        // The address follows from the slot number, so no two slots share one: slot 1 gets 2, slot
        // 31 gets 32.
        address = slot + 1;
        // The port is taken from the input context because `s.root_port` is not loaded until the
        // request has succeeded. A failure therefore leaves the slot as it was.
        u32 root_port = (ctx[8 + 1] >> 16) & 0xFF;
        if (send_set_address(address, root_port) != 0) return CC_TRANSACTION;
        new_state = SLOT_ADDRESSED;
      }
      load_slot(s, ctx + 8);
      s.state = new_state;
      s.address = address;
      load_endpoint(s.ep[1], ctx + 16);
      write_slot_context(int(slot));
      write_endpoint_context(int(slot), 1);
      s.addressed_once = 1;
      KV_DLOG_INFO("0x%016llx: Command Ring: SetAddress TRB (bsr = %i) (addr = %i) (slot = %i) (returning 1)",
                   at, int(bsr), int(address), int(slot));
      return CC_SUCCESS;
    }
    case TRB_CONFIGURE_EP: {
      if (!enabled) return CC_SLOT_NOT_ENABLED;
      xhci_slot_t& s = slots[slot];
      if (s.state != SLOT_ADDRESSED && s.state != SLOT_CONFIGURED) return CC_CONTEXT_STATE;
      // With bit 9 set the input context is not read at all.
      if (trb.control & (1u << 9)) {
        // Deconfigure: every endpoint but the default one goes, the slot is addressed.
        for (int d = 2; d < 32; d++) {
          s.ep[d].state = EP_DISABLED;
          s.ep[d].pending = 0;
          write_endpoint_context(int(slot), d);
        }
        s.entries = 1;
        s.state = SLOT_ADDRESSED;
        write_slot_context(int(slot));
        return CC_SUCCESS;
      }
      // 264 dwords are 33 contexts of 32 bytes: input control, slot and 31 endpoints.
      static u32 ctx[264];
      dma_read(trb.parameter & ~u64(0xF), 1056, ctx);
      u32 drop = ctx[0], add = ctx[1];
      u32 entries = ctx[8] >> 27;
      // The add flags are checked before anything changes, so a refusal leaves all endpoints as
      // they were. With `entries` at 4, an add flag for endpoint 5 ends the command with
      // CC_PARAMETER.
      for (int d = 2; d < 32; d++)
        if ((add >> d) & 1) {
          KV_DLOG_INFO("   ep_num = %i, speed = %i, ep_context->max_packet_size = %i", d, int(s.speed),
                       int(ctx[8 + 8 * d + 1] >> 16));
          if (u32(d) > entries) return CC_PARAMETER;
        }
      bool any = false;
      for (int d = 2; d < 32; d++) {
        // Drop comes before add, so an endpoint with both flags set is disabled and then loaded
        // afresh.
        if ((drop >> d) & 1) {
          s.ep[d].state = EP_DISABLED;
          s.ep[d].pending = 0;
          write_endpoint_context(int(slot), d);
        }
        if ((add >> d) & 1) {
          // The control and slot contexts come first, so endpoint d starts at dword 8 + 8 * d;
          // endpoint 2 is at dword 24.
          load_endpoint(s.ep[d], ctx + 8 + 8 * d);
          write_endpoint_context(int(slot), d);
        }
        // This also counts endpoints that neither flag touched, so dropping one endpoint does not
        // lose the Configured state while another is still in use.
        any |= s.ep[d].state != EP_DISABLED;
      }
      s.state = any ? SLOT_CONFIGURED : SLOT_ADDRESSED;
      s.entries = entries;
      write_slot_context(int(slot));
      KV_DLOG_INFO("0x%016llx: Command Ring: Found Config_EP TRB (slot = %i) (returning 1)", at, int(slot));
      return CC_SUCCESS;
    }
    // Updates a few parameters without disturbing a ring: endpoint state and dequeue position are
    // kept. Drivers use it, for instance, to correct the default endpoint's packet size once the
    // device descriptor has given the real one.
    case TRB_EVALUATE: {
      if (!enabled) return CC_SLOT_NOT_ENABLED;
      xhci_slot_t& s = slots[slot];
      if (s.state == SLOT_ENABLED) return CC_CONTEXT_STATE;
      static u32 ctx[264];
      dma_read(trb.parameter & ~u64(0xF), 1056, ctx);
      u32 add = ctx[1];
      if (add & 1) {
        s.int_target = ctx[8 + 2] >> 22;
        s.max_exit_latency = ctx[8 + 1] & 0xFFFF;
        write_slot_context(int(slot));
      }
      for (int d = 1; d < 32; d++) {
        if (!((add >> d) & 1)) continue;
        const u32* c = ctx + 8 + 8 * d;
        xhci_endpoint_t& e = s.ep[d];
        e.max_packet_size = c[1] >> 16;
        if (d > 1) e.interval = (c[0] >> 16) & 0xFF;
        write_endpoint_context(int(slot), d);
      }
      KV_DLOG_INFO("0x%016llx: Command Ring: Evaluate TRB (slot = %i) (a_flags = 0x%08X) (returning 1)", at,
                   int(slot), add);
      return CC_SUCCESS;
    }
    // Takes a halted endpoint to Stopped. The ring still stands on the TRB that failed, so unless
    // the driver moves it with Set TR Dequeue, the next doorbell tries that TRB again.
    case TRB_RESET_EP: {
      if (!enabled) return CC_SLOT_NOT_ENABLED;
      // Five bits give 0 to 31, which stays inside `ep[32]`; 0 is refused below since it names no
      // endpoint.
      u32 dci = (trb.control >> 16) & 0x1F;
      xhci_endpoint_t& e = slots[slot].ep[dci];
      if (dci == 0 || e.state != EP_HALTED) return CC_CONTEXT_STATE;
      e.state = EP_STOPPED;
      e.pending = 0;
      write_endpoint_context(int(slot), int(dci));
      KV_DLOG_INFO("0x%016llx: Command Ring: Reset EP TRB (slot = %i) (ep = %i) (returning 1)", at, int(slot),
                   int(dci));
      return CC_SUCCESS;
    }
    case TRB_STOP_EP: {
      if (!enabled) return CC_SLOT_NOT_ENABLED;
      u32 dci = (trb.control >> 16) & 0x1F;
      xhci_endpoint_t& e = slots[slot].ep[dci];
      u32 code = CC_SUCCESS;
      if (dci == 0 || e.state != EP_RUNNING) {
        code = CC_CONTEXT_STATE;
      } else {
        e.state = EP_STOPPED;
        // Clearing `pending` keeps the retry clock from walking the ring, which would set the
        // endpoint running again.
        e.pending = 0;
        // The context written here tells the driver where the ring stopped.
        write_endpoint_context(int(slot), int(dci));
      }
      KV_DLOG_INFO(
          "0x%016llx: Command Ring: Found Stop EP TRB (slot = %i) (ep = %i) (sp = %i) (returning %i)", at,
          int(slot), int(dci), int((trb.control >> 23) & 1), int(code));
      return code;
    }
    case TRB_SET_TR_DEQUEUE: {
      if (!enabled) return CC_SLOT_NOT_ENABLED;
      u32 dci = (trb.control >> 16) & 0x1F;
      xhci_endpoint_t& e = slots[slot].ep[dci];
      // A halted endpoint is refused, so the driver has to issue Reset Endpoint first.
      if (dci == 0 || (e.state != EP_STOPPED && e.state != EP_ERROR)) return CC_CONTEXT_STATE;
      // The pointer and the cycle state share the parameter: 0x12341 means TRB address 0x12340
      // with cycle 1. Both copies are set, so the walk and the recorded start agree.
      e.tr_dequeue = e.ring_dequeue = trb.parameter & ~u64(0xF);
      e.dcs = e.ring_cycle = u32(trb.parameter & 1);
      e.state = EP_STOPPED;
      write_endpoint_context(int(slot), int(dci));
      KV_DLOG_INFO("0x%016llx: Command Ring: Found Set_tr_Dequeue TRB (slot = %i) (ep = %i) (returning 1)",
                   at, int(slot), int(dci));
      return CC_SUCCESS;
    }
    case TRB_RESET_DEVICE: {
      if (!enabled) return CC_SLOT_NOT_ENABLED;
      xhci_slot_t& s = slots[slot];
      if (s.state != SLOT_ADDRESSED && s.state != SLOT_CONFIGURED) return CC_CONTEXT_STATE;
      // Starts at 2 because the default endpoint keeps its ring and state through a device reset.
      for (int d = 2; d < 32; d++) {
        s.ep[d].state = EP_DISABLED;
        s.ep[d].pending = 0;
        write_endpoint_context(int(slot), d);
      }
      // Back in Default with address 0, the slot is accepted by Address Device again.
      s.state = SLOT_DEFAULT;
      s.address = 0;
      s.entries = 1;
      write_slot_context(int(slot));
      return CC_SUCCESS;
    }
    case TRB_GET_BANDWIDTH: {
      *slot_out = 0;
      u32 speed = (trb.control >> 16) & 0xF, hub = trb.control >> 24;
      if (hub) {
        KV_DLOG_ERROR("Get Secondary Port Bandwidth not implemented yet.");
        return CC_TRB;
      }
      if (speed < 1 || speed > 4) {
        KV_DLOG_ERROR("Get Port Bandwidth with unknown speed of %i", int(speed));
        return CC_TRB;
      }
      // Speed 4 fills bytes 1 and 2, the other speeds bytes 3 and 4, so ports that cannot run at
      // the requested speed report 0. Byte 0 belongs to no port.
      u8 bw[5] = {0, 0, 0, 0x5A, 0x5A};
      if (speed == 3) bw[3] = bw[4] = 0x50;
      if (speed == 4) {
        bw[1] = bw[2] = 0x5A;
        bw[3] = bw[4] = 0;
      }
      dma_write(trb.parameter, 5, bw);
      return CC_SUCCESS;
    }
    case TRB_NOOP_CMD: *slot_out = 0; return CC_SUCCESS;
    case TRB_NEC_FIRMWARE:
      // This answer needs its own event type and carries the version in the low status bits, which
      // complete_command cannot express. Returning 0 then prevents a second event for the same
      // command.
      write_event(0, addr, 0x01003021, 0xC000, true);
      KV_DLOG_INFO("NEC GET Firmware Version TRB found.  Returning 0x3021");
      return 0;
    default:
      KV_DLOG_ERROR("0x%016llx: Command Ring: Unknown TRB found.", at);
      KV_DLOG_ERROR("Unknown trb type found: %i(dec)  (0x%016llx 0x%08X 0x%08X)", int(trb_type(trb)),
                    (unsigned long long)trb.parameter, trb.status, trb.control);
      *slot_out = 0;
      return CC_TRB;
  }
}

// ---- transfer rings -----------------------------------------------------------------------

void kv_xhci_controller_c::halt_endpoint(int slot, int dci) {
  slots[slot].ep[dci].state = EP_HALTED;
  slots[slot].ep[dci].pending = 0;
  write_endpoint_context(slot, dci);
}

// Marks the endpoint for another walk and makes sure the shared 1 ms timer runs. The caller must
// leave `ring_dequeue` on the TRB to be offered again.
void kv_xhci_controller_c::make_pending(int slot, int dci) {
  xhci_endpoint_t& e = slots[slot].ep[dci];
  e.pending = 1;
  // Interrupt endpoints are polled at their interval (2^interval x 125 us); the rest at
  // the next millisecond.
  u32 wait = 1;
  // Types 3 and 7 are interrupt OUT and interrupt IN.
  if (e.type == 3 || e.type == 7) {
    // Interval 6 gives 8000 us, so 8 ms; interval 2 gives 500 us, which divides to 0 and is raised
    // to 1 ms. The cap at 15 keeps the result at about 4.1 seconds and the shift inside 32 bits.
    u32 us = 125u << (e.interval < 15 ? e.interval : 15);
    wait = us / 1000 ? us / 1000 : 1;
  }
  e.wait_ms = wait;
  if (timer_id >= 0) kv_pc_services.timer_arm_usec(timer_id, 1000, true);
}

void kv_xhci_controller_c::retry_timer_handler(void* owner) {
  static_cast<kv_xhci_controller_c*>(owner)->retry_pending();
}

// One tick of the retry clock for all slots. An endpoint with `wait_ms` at 8 is counted down on
// seven ticks and offered on the eighth.
void kv_xhci_controller_c::retry_pending() {
  bool any = false;
  for (int s = 1; s < KV_XHCI_SLOTS; s++) {
    if (!slots[s].enabled) continue;
    for (int d = 1; d < 32; d++) {
      xhci_endpoint_t& e = slots[s].ep[d];
      if (!e.pending) continue;
      if (e.wait_ms > 1) {
        e.wait_ms--;
        any = true;
        continue;
      }
      // Cleared before the walk, because the walk sets it again through make_pending if the device
      // still has nothing. Reading it afterwards tells whether the clock is still needed.
      e.pending = 0;
      process_transfer_ring(s, d);
      any |= e.pending != 0;
    }
  }
  // The timer stops once nothing waits; make_pending arms it again.
  if (!any && timer_id >= 0) kv_pc_services.timer_disarm(timer_id);
}

// Walks one endpoint's ring, either for a doorbell or for the retry clock. It ends at the first
// TRB the guest has not filled, on a transfer that must wait, on an error that halts the endpoint,
// or at the walk limit.
void kv_xhci_controller_c::process_transfer_ring(int slot, int dci) {
  if (slot < 1 || slot >= KV_XHCI_SLOTS || !slots[slot].enabled) {
    KV_DLOG_ERROR("Doorbell of slot %i, which is not enabled", slot);
    return;
  }
  xhci_slot_t& s = slots[slot];
  xhci_endpoint_t& e = s.ep[dci];
  // Type 32, the transfer event, with slot and endpoint: slot 2 and dci 3 give 0x02038000.
  u32 ev_control = u32(slot) << 24 | 0x8000 | u32(dci) << 16;
  if (s.state == SLOT_ENABLED || e.state == EP_DISABLED) {
    // The top byte 0x0C is CC_EP_NOT_ENABLED.
    write_event(0, e.ring_dequeue, 0x0C000000, ev_control, true);
    return;
  }
  if (e.state == EP_HALTED || e.state == EP_ERROR) return;
  if (dci > 1) {
    // Types 1 to 3 are OUT, 4 is control and 5 to 7 are IN, while an odd dci means IN. Interrupt
    // IN (7) on dci 3 passes; bulk IN (6) on dci 4 is ignored.
    bool in = e.type >= 5;
    if (e.type == 0 || e.type == 4 || in != bool(dci & 1)) {
      KV_DLOG_ERROR(
          "Endpoint_context::Endpoint_type::direction is not correct for this endpoint number.  Ignoring "
          "doorbell "
          "ring.");
      return;
    }
  }
  // A doorbell is what restarts a stopped endpoint, so no separate command is needed.
  if (e.state == EP_STOPPED) {
    e.state = EP_RUNNING;
    write_endpoint_context(slot, dci);
  }
  kv_usb_device_c* dev = port_device(s.root_port);
  // This is the direction for ordinary endpoints. On the default pipe the stage TRBs replace it
  // below, and it keeps its value between TRBs, so a Normal TRB chained behind a Data TRB goes the
  // same way.
  u32 pid = (dci & 1) ? USB_TOKEN_IN : USB_TOKEN_OUT;
  // `td_bytes` and `td_short` run over all chained TRBs of one transfer descriptor.
  u32 td_bytes = 0;
  bool td_short = false;
  int count = 0;
  for (; count < KV_XHCI_WALK_LIMIT; count++) {
    u64 addr = e.ring_dequeue;
    xhci_trb_t trb = read_trb(addr);
    if ((trb.control & 1) != e.ring_cycle) break;
    u32 type = trb_type(trb);
    u32 target = trb.status >> 22;
    // The field is 10 bits wide but there are eight interrupters, so a larger number falls back to
    // 0 rather than index past them.
    if (target >= KV_XHCI_INTERRUPTERS) target = 0;
    KV_DLOG_DEBUG("Found TRB: address = 0x%016llx 0x%016llx 0x%08X 0x%08X  %i", (unsigned long long)addr,
                  (unsigned long long)trb.parameter, trb.status, trb.control, int(e.ring_cycle));
    if (type == TRB_LINK) {
      u64 next = trb.parameter & ~u64(0xF);
      if (trb.control & 0x20) write_event(target, addr, 0x01000000, 0x1800, true);
      if (trb.control & 2) e.ring_cycle ^= 1;
      e.ring_dequeue = next;
      if (next == addr && !(trb.control & 2)) break;
      // Skipping the rest of the loop keeps the byte count and short mark, so a descriptor can
      // continue across a link.
      continue;
    }
    bool chain = (trb.control >> 4) & 1;
    bool ioc = (trb.control >> 5) & 1;
    if (type == TRB_EVENT_DATA) {
      u32 code = td_short ? CC_SHORT_PACKET : CC_SUCCESS;
      // Here the parameter is the driver's own value instead of a TRB address, marked by bit 2 of
      // the control dword. The length is the sum so far: after two chained 1024-byte TRBs the
      // status is 0x01000800.
      if (ioc) write_event(target, trb.parameter, code << 24 | (td_bytes & 0xFFFFFF), ev_control | 4, true);
    } else if (td_short) {
      // The rest of a TD that ended short is passed over.
    } else if (type == TRB_NORMAL || type == TRB_SETUP || type == TRB_DATA || type == TRB_STATUS) {
      // With this bit the parameter field holds up to 8 bytes of data itself, so it must not be
      // used as an address.
      bool idt = (trb.control >> 6) & 1;
      bool isp = (trb.control >> 2) & 1;
      u32 len = trb.status & 0x1FFFF;
      if (type == TRB_SETUP) pid = USB_TOKEN_SETUP;
      if (type == TRB_DATA || type == TRB_STATUS)
        pid = (trb.control >> 16) & 1 ? USB_TOKEN_IN : USB_TOKEN_OUT;
      if (type == TRB_STATUS) len = 0;
      if (type == TRB_SETUP && len != 8) len = 8;
      u32 code = CC_SUCCESS, residual = 0;
      int r_seen = 0;
      // The length field can reach 131071, twice what `transfer_buffer` holds, so this test has to
      // come before any copy.
      if (len > KV_XHCI_BUFFER || (idt && len > 8)) {
        KV_DLOG_ERROR("0x%016llx: Transfer Ring (slot = %i) (ep = %i): TRB length %u refused",
                      (unsigned long long)addr, slot, dci, len);
        code = CC_TRB;
      } else {
        if (idt) memcpy(transfer_buffer, &trb.parameter, 8);
        if (pid != USB_TOKEN_IN && len && !idt) dma_read(trb.parameter, len, transfer_buffer);
        if (len && status_item >= 0 && kv_gui) kv_gui->set_status_item(status_item, 1, pid != USB_TOKEN_IN);
        int r;
        // The buffer has just been loaded with the request. Addresses belong to the Address Device
        // command, so a SET_ADDRESS from the guest is answered with CC_TRB and never reaches the
        // device.
        if (pid == USB_TOKEN_SETUP && transfer_buffer[0] == 0 && transfer_buffer[1] == 5) {
          KV_DLOG_ERROR("SETUP_TOKEN: System Software should not send SET_ADDRESS command on the xHCI.");
          r = 0;
          code = CC_TRB;
        } else if (!dev) {
          r = KV_USB_NO_DEVICE;
        } else {
          // Halving the dci gives the USB endpoint number: 1 becomes 0, and both 2 and 3 become 1.
          usb_packet_t p = {pid, u8(s.address), u8(dci >> 1), transfer_buffer, int(len), nullptr};
          r = dev->process_packet(&p);
        }
        r_seen = r;
        if (r == KV_USB_NAK || r == KV_USB_ASYNC) {
          // The device has nothing yet: the TRB stays where it is for the next offer.
          make_pending(slot, dci);
          return;
        }
        if (code == CC_SUCCESS && r < 0) {
          // Anything other than a stall or babble, a missing device included, is reported as a
          // transaction error.
          code = r == KV_USB_STALL ? CC_STALL : r == KV_USB_BABBLE ? CC_BABBLE : CC_TRANSACTION;
          // Here the halt of the default pipe is held by its endpoint until the driver
          // resets it and sends its next request; the device's own halt would also
          // refuse its interrupt pipe, which the retry clock polls meanwhile (a hub
          // would then be reset for a refused GET_DESCRIPTOR).
          if (r == KV_USB_STALL && dci == 1 && dev) dev->stall = 0;
        } else if (code == CC_SUCCESS && pid == USB_TOKEN_IN) {
          // The count is limited to the requested length, so no more than the guest's buffer is
          // written. With 64 bytes asked and 18 received, the residual is 46 and the event status
          // 0x0D00002E.
          u32 n = u32(r) < len ? u32(r) : len;
          if (n) dma_write(trb.parameter, n, transfer_buffer);
          td_bytes += n;
          KV_DLOG_DEBUG("IN: Transferred %i bytes, requested %i bytes", int(n), int(len));
          if (n < len) {
            residual = len - n;
            td_short = true;
            code = CC_SHORT_PACKET;
          }
        } else if (code == CC_SUCCESS) {
          td_bytes += len;
          KV_DLOG_DEBUG("OUT: Transferred %i bytes (ret = %i)", int(len), r);
        }
      }
      if (code != CC_SUCCESS && code != CC_SHORT_PACKET) {
        // An error ends the walk: the endpoint halts on the TRB until the driver resets it.
        KV_DLOG_DEBUG("Transfer Ring (slot = %i) (ep = %i): completion code %i, device answer %i", slot, dci,
                      int(code), r_seen);
        // The full length is given as residual, so the driver counts nothing of this TRB as
        // transferred.
        write_event(target, addr, code << 24 | len, ev_control, true);
        if (code != CC_TRB) {
          halt_endpoint(slot, dci);
          return;
        }
      } else if (code == CC_SHORT_PACKET ? (isp || ioc) : ioc) {
        write_event(target, addr, code << 24 | residual, ev_control, true);
      }
    } else {
      KV_DLOG_ERROR("0x%016llx: Transfer Ring (slot = %i) (ep = %i): Unknown TRB found.",
                    (unsigned long long)addr, slot, dci);
      KV_DLOG_ERROR("Unknown trb type found: %i(dec)  (0x%016llx 0x%08X 0x%08X)", int(type),
                    (unsigned long long)trb.parameter, trb.status, trb.control);
    }
    // A TRB without the chain bit closes the descriptor, so the next one starts with a fresh
    // count.
    if (!chain) {
      td_bytes = 0;
      td_short = false;
    }
    // The position moves on only after the TRB is finished; the earlier returns for waiting and
    // halting rely on this to stay on their TRB.
    e.ring_dequeue = addr + 16;
  }
  if (count == KV_XHCI_WALK_LIMIT) {
    KV_DLOG_ERROR("Process Transfer Ring: more than %d TRBs in one doorbell, the rest waits",
                  KV_XHCI_WALK_LIMIT);
    // The rest of the ring is taken up by the retry clock, so the guest need not ring the doorbell
    // again.
    make_pending(slot, dci);
  }
  KV_DLOG_DEBUG("Process Transfer Ring: Processed %i TRB's", count);
}
