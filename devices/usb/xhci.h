// The NEC uPD720200 USB 3.0 host controller (xHCI, 1033:0194): a PCI function with an
// 8 KB register window, two USB 3.0 and two USB 2.0 root ports, eight interrupters with
// their event rings, the command ring with the device slots and their contexts, and the
// transfer rings that a doorbell write carries out. A transfer the device cannot answer
// yet (NAK, or held by the device) stays on its ring and is offered again from a 1 ms
// clock, interrupt endpoints at their interval.
#pragma once

#include "devices/bus/device_model.h"
#include "devices/usb/usb_common.h"

class kv_parameter_c;

#define KV_XHCI_PORTS 4
#define KV_XHCI_INTERRUPTERS 8
#define KV_XHCI_SLOTS 32
// How many TRBs one doorbell or one command-ring walk takes at most: a guest that links
// its ring in a circle of valid TRBs cannot hold the simulation inside one write.
#define KV_XHCI_WALK_LIMIT 4096
#define KV_XHCI_BUFFER 65536

// A little-endian dword of guest data.
inline u32 xhci_le32(const void* p) {
  const u8* b = static_cast<const u8*>(p);
  return u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16 | u32(b[3]) << 24;
}

struct xhci_trb_t {
  u64 parameter;
  u32 status;
  u32 control;
};

struct xhci_endpoint_t {
  u32 interval, lsa, max_pstreams, mult, state, max_packet_size, max_burst, hid, type, cerr;
  u64 tr_dequeue;
  u32 dcs, max_esit_payload, average_trb_length;
  u64 ring_dequeue;
  u32 ring_cycle;
  // A transfer waits on the ring for the device; the 1 ms clock offers it again when
  // `wait_ms` runs out.
  u32 pending, wait_ms;
};

struct xhci_slot_t {
  u32 enabled, addressed_once;
  u32 entries, hub, mtt, speed, route, num_ports, root_port, max_exit_latency, int_target, ttt, tt_port,
      tt_slot, state, address;
  xhci_endpoint_t ep[32];
};

struct xhci_port_t {
  kv_usb_device_c* device;
  u32 is_usb3;
  u32 wpr, dr, woe, wde, wce, cas, cec, plc, prc, occ, wrc, pec, csc, lws, pic, speed, pp, pls, pr, oca, ped,
      ccs;
  u32 portpmsc, portli, porthlpmc;
};

struct xhci_interrupter_t {
  u32 iman_rsvd, ie, ip, imodc, imodi, erstsz_rsvd, erstsz, rsvdp;
  u64 erstba;
  u32 erstba_rsvd;
  u64 erdp;
  u32 ehb, desi;
};

struct xhci_event_ring_t {
  u32 cycle;
  s32 left;
  u32 segment;
  u64 enqueue;
  u64 seg_base[2];
  u32 seg_size[2];
  // Set once the guest has given a usable segment table: no event is written before.
  u32 ready;
};

class kv_xhci_controller_c : public kv_device_model_c, public kv_pci_function_c, public kv_usb_root_ports_c {
 public:
  kv_xhci_controller_c();
  ~kv_xhci_controller_c() override;

  void init() override;
  void reset(unsigned kind) override;
  void declare_state() override;
  void on_state_restored() override;

  u32 read_config(u8 address, unsigned len) override;
  void write_config(u8 address, u32 value, unsigned len) override;

  static bool read_handler(u64 addr, u32 len, void* data, void* owner);
  static bool write_handler(u64 addr, u32 len, void* data, void* owner);
  static const char* usb_param_handler(kv_parameter_c* param, int set, const char* oldval, const char* newval,
                                       int maxlen);
  static void retry_timer_handler(void* owner);

  u32 read_register(u32 offset, unsigned len);
  void write_register(u32 offset, u32 value, unsigned len);
  void reset_registers();
  void set_connect_status(int port, int type, int connected) override;
  void remove_device(int port) override;
  void init_port_device(int port, kv_list_c* portconf) override;

  void init_event_ring(int interrupter);
  void write_event(unsigned interrupter, u64 parameter, u32 status, u32 control, bool signal);

  void process_command_ring();
  void process_transfer_ring(int slot, int dci);
  void retry_pending();

  u32 base_address = 0;
  bool bar_programmed = false;  // the guest has written BAR 0 since the last hard reset
  u32 cap[7] = {};
  u32 usbcmd = 0, usbsts = 0, dnctrl = 0, config = 0;
  u64 crcr = 0, dcbaap = 0;
  u32 crr = 0;
  xhci_port_t port[KV_XHCI_PORTS] = {};
  u8 ext_caps[48] = {};
  xhci_interrupter_t intr[KV_XHCI_INTERRUPTERS] = {};
  xhci_slot_t slots[KV_XHCI_SLOTS] = {};
  u64 cmd_dequeue = 0;
  u32 cmd_cycle = 0;
  xhci_event_ring_t rings[KV_XHCI_INTERRUPTERS] = {};
  u8 devfunc = 0;
  int status_item = -1;
  int timer_id = -1;
  u8* transfer_buffer = nullptr;

 private:
  kv_usb_device_c* root_port_device(int n) override { return port[n].device; }
  bool root_port_connected(int n) override { return port[n].ccs != 0; }
  void dma_read(u64 addr, u32 len, void* data);
  void dma_write(u64 addr, u32 len, const void* data);
  xhci_trb_t read_trb(u64 addr);
  void write_port(int n, u32 value);
  u32 read_port(int n, int reg);
  void write_port_other(int n, int reg, u32 value);
  void remap();
  void update_irq(unsigned interrupter);
  kv_usb_device_c* port_device(u32 root_port);
  void port_change_event(int n);

  // Command ring.
  void complete_command(u64 trb_addr, u32 code, u32 slot);
  u32 command_code(const xhci_trb_t& trb, u64 addr, u32* slot_out);
  void write_slot_context(int slot);
  void write_endpoint_context(int slot, int dci);
  int send_set_address(u32 address, u32 root_port);
  void load_endpoint(xhci_endpoint_t& ep, const u32* ctx);

  // Transfer rings.
  void halt_endpoint(int slot, int dci);
  void make_pending(int slot, int dci);
};

KV_DEVICE_EXTERN(usb_xhci, kv_xhci_controller_c)
