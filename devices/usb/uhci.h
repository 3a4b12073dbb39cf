// The PIIX3 USB host controller (UHCI, 8086:7020): a PCI function with a 32-port I/O
// block, two root ports, and a 1 ms frame clock that walks the guest's frame list of
// queue heads and transfer descriptors and hands each active descriptor to the device
// behind a port as one packet.
#pragma once

#include "devices/bus/device_model.h"
#include "devices/usb/usb_common.h"

class kv_parameter_c;

#define KV_UHCI_PORTS 2

struct uhci_port_t {
  kv_usb_device_c* device;
  u32 suspend, reset, low_speed, resume, line_dminus, line_dplus, able_changed, enabled, connect_changed,
      status;
};

class kv_uhci_controller_c : public kv_device_model_c, public kv_pci_function_c, public kv_usb_root_ports_c {
 public:
  kv_uhci_controller_c();
  ~kv_uhci_controller_c() override;

  void init() override;
  void reset(unsigned kind) override;
  void declare_state() override;
  void on_state_restored() override;

  u32 read_config(u8 address, unsigned len) override;
  void write_config(u8 address, u32 value, unsigned len) override;

  static u32 read_handler(void* owner, u32 address, unsigned len);
  static void write_handler(void* owner, u32 address, u32 value, unsigned len);
  static const char* usb_param_handler(kv_parameter_c* param, int set, const char* oldval, const char* newval,
                                       int maxlen);
  static void frame_timer_handler(void* owner);

  u32 read(u32 offset, unsigned len);
  void write(u32 offset, u32 value, unsigned len);
  void frame_timer();
  void set_connect_status(int port, int type, int connected) override;
  void remove_device(int port) override;
  void init_port_device(int port, kv_list_c* portconf) override;
  void update_irq();

  // What one transfer descriptor came to.
  enum td_result_t { TD_REFUSED, TD_DONE, TD_NAK };
  td_result_t process_td(u32 address, int queue, u32 td[4]);

  u32 base_address = 0;
  u32 timer_id = 10000;
  struct {
    u32 max_packet_size, configured, debug, resume, suspend, reset, host_reset, schedule;
  } usb_command = {};
  struct {
    u32 host_halted, host_error, pci_error, resume, error_interrupt, interrupt;
  } usb_status = {};
  u8 status2 = 0;
  struct {
    u32 short_packet, on_complete, resume, timeout_crc;
  } usb_enable = {};
  u16 frame_num = 0;
  u32 frame_base = 0;
  u8 sof_timing = 0;
  uhci_port_t port[KV_UHCI_PORTS] = {};
  u8 devfunc = 0;
  int status_item = -1;
  u8 global_reset = 0;
  u32 busy = 0;
  u8* transfer_buffer = nullptr;
  usb_packet_t packet = {};

 private:
  kv_usb_device_c* root_port_device(int n) override { return port[n].device; }
  bool root_port_connected(int n) override { return port[n].status != 0; }
  int offer_packet();
  void walk_frame(u32 entry);
  // One queue: its TDs from the element link at `qh + 4`, depth first while they ask.
  void run_queue(u32 qh, int depth);
  void remap_io();
  u32 read_dword(u32 address);
  void write_dword(u32 address, u32 value);

  // Per-frame walk state.
  unsigned walk_steps = 0;
  unsigned qh_seen_count = 0;
  u32 qh_seen[64] = {};
  int queue_counter = 0;
  bool short_seen = false, ioc_seen = false, stalled_seen = false;
};

KV_DEVICE_EXTERN(usb_uhci, kv_uhci_controller_c)
