// The device bus of the emulated PC: the I/O-port space, the ownership of the sixteen ISA
// interrupt lines, the device-interface fields, and the board's own port 0x92 (fast A20
// gate and fast reset).
//
// Every port has one read and one write entry, each pointing at a handler record shared
// by all ports of that handler; a port nobody claimed points at the list's head record,
// "Default", which answers all ones and ignores writes until a fallback device takes it.
// A dispatch is one table lookup, one width test and one indirect call.
#pragma once

#include "devices/bus/device_model.h"
#include "devices/bus/iface.h"
#include "framework/build_options.h"
#include "framework/debug_hooks.h"
#include "framework/logio.h"
#include "framework/types.h"

#define KV_IO_WIDTH_BYTE 1
#define KV_IO_WIDTH_WORD 2
#define KV_IO_WIDTH_DWORD 4

#define KV_PORT_COUNT 65536
#define KV_IRQ_LINES 16
#define KV_MAX_PCI_DEVICES 20

class kv_guest_memory_c;

// A read record holds a read handler, a write record a write handler.
union io_port_fn_t {
  port_read_fn read;
  port_write_fn write;
};

struct io_port_handler_t {
  io_port_handler_t* next;
  io_port_handler_t* prev;
  io_port_fn_t handler;
  void* owner;
  char* name;
  u32 use_count;
  u8 width_mask;  // the access lengths in bytes the handler accepts
};

class kv_device_registry_c {
 public:
  kv_device_registry_c();
  ~kv_device_registry_c();
  kv_device_registry_c(const kv_device_registry_c&) = delete;
  kv_device_registry_c& operator=(const kv_device_registry_c&) = delete;

  // Ports: each answers false (with its message) when it refuses.
  bool add_port_reader(void* owner, port_read_fn handler, u32 port, const char* name, u8 mask);
  bool add_port_writer(void* owner, port_write_fn handler, u32 port, const char* name, u8 mask);
  bool add_port_reader_range(void* owner, port_read_fn handler, u32 first, u32 last, const char* name,
                             u8 mask);
  bool add_port_writer_range(void* owner, port_write_fn handler, u32 first, u32 last, const char* name,
                             u8 mask);
  bool set_fallback_reader(void* owner, port_read_fn handler, const char* name, u8 mask);
  bool set_fallback_writer(void* owner, port_write_fn handler, const char* name, u8 mask);
  bool remove_port_reader(void* owner, port_read_fn handler, u32 port, u8 mask);
  bool remove_port_writer(void* owner, port_write_fn handler, u32 port, u8 mask);
  bool remove_port_reader_range(void* owner, port_read_fn handler, u32 first, u32 last, u8 mask);
  bool remove_port_writer_range(void* owner, port_write_fn handler, u32 first, u32 last, u8 mask);

  // The CPU's port instructions. len is 1, 2 or 4.
  u32 port_read(u32 port, unsigned len) {
    port &= 0xFFFF;
    const io_port_handler_t* h = read_port_table[port];
    u32 value =
        KV_LIKELY(len & h->width_mask) ? h->handler.read(h->owner, port, len) : refused_read(port, len);
#if KV_DEBUGGER
    if (kv_dbg_io_report) kv_dbg_note_port_io(port, len, 0, value);
#endif
    return value;
  }
  void port_write(u32 port, u32 value, unsigned len) {
    port &= 0xFFFF;
#if KV_DEBUGGER
    if (kv_dbg_io_report) kv_dbg_note_port_io(port, len, 1, value);
#endif
    const io_port_handler_t* h = write_port_table[port];
    if (KV_LIKELY(len & h->width_mask))
      h->handler.write(h->owner, port, value, len);
    else
      refused_write(port, len);
  }

  bool claim_irq(unsigned line, const char* name);
  // A line the guest programs a device onto (a routed PIRQ, a card's IRQ select): a free
  // line is claimed as by `claim_irq`; one another device holds is shared on the wire,
  // with a logged error, and answers false (the caller holds nothing to release).
  bool share_irq(unsigned line, const char* name);
  // The device whose init() runs now (its keyword, "ne2k"), for a refusal of what its
  // line asked for; null outside the devices' start.
  const char* device_in_init = nullptr;
  bool release_irq(unsigned line, const char* name);
  const char* irq_owner_of(unsigned line) const { return line < KV_IRQ_LINES ? irq_owner[line] : nullptr; }

  // The registry's own port handlers (port 0x92).
  static u32 board_port_read(void* owner, u32 port, unsigned len);
  static void board_port_write(void* owner, u32 port, u32 value, unsigned len);
  static u32 unclaimed_port_read(void* owner, u32 port, unsigned len);
  static void unclaimed_port_write(void* owner, u32 port, u32 value, unsigned len);

  // ---- The board as a whole: start-up order, passes, PCI configuration, input routing.
  typedef void (*mouse_motion_fn)(void* owner, int dx, int dy, int dz, unsigned buttons, bool absolute);
  typedef void (*mouse_enabled_fn)(void* owner, bool enabled);
  typedef bool (*extra_key_fn)(void* owner, const u8* scancode);
  struct mouse_slot_t {
    void* owner;
    mouse_motion_fn motion;
    mouse_enabled_fn enabled_changed;
  };

  // Creates and initialises every device of the configured board.
  void start_board(kv_guest_memory_c* mem);
  void declare_registry_state();
  void registry_after_restore();
  bool attach_pci_function(kv_pci_function_c* function, u8* devfunc, const char* plugin_name,
                           const char* description);
  void attach_extra_keyboard(void* owner, extra_key_fn key);
  void detach_extra_keyboard(void* owner);
  bool deliver_extra_key(const u8* scancode);
  void attach_primary_mouse(void* owner, mouse_motion_fn motion, mouse_enabled_fn changed);
  void attach_extra_mouse(void* owner, mouse_motion_fn motion, mouse_enabled_fn changed);
  void detach_extra_mouse(void* owner);
  void set_mouse_enabled(bool flag);
  void deliver_mouse_motion(int dx, int dy, int dz, unsigned buttons, bool absolute);
  static void board_tick(void* owner);
  // Configuration mechanism #1 on 0xCF8 and 0xCFC-0xCFF.
  u32 pci_config_read(u32 port, unsigned len);
  void pci_config_write(u32 port, u32 value, unsigned len);

  int mouse_enabled = 0;
  mouse_slot_t primary_mouse = {};
  mouse_slot_t extra_mouse = {};
  void* extra_keyboard_owner = nullptr;
  extra_key_fn extra_keyboard_key = nullptr;
  u8 devfunc_to_index[256];
  kv_pci_function_c* pci_functions[KV_MAX_PCI_DEVICES] = {};
  unsigned pci_function_count = 0;
  bool pci_slot_used[5] = {};
  int network_present = 0;
  int sound_present = 0;
  int usb_present = 0;

  // Empties both handler lists and points every port at its head record; frees the IRQ
  // owner names. The board's start-up runs it before the devices claim their ports.
  void setup_port_space();
  void point_to_stubs();
  void reset_all(unsigned kind);
  void shutdown_all();

  logfunctions* kv_assert_module() { return &log; }

  logfunctions log;
  kv_guest_memory_c* memory = nullptr;

  kv_pci2isa_iface_c* active_pci2isa;
  kv_pci_ide_iface_c* active_pci_ide;
  kv_acpi_iface_c* active_acpi;
  kv_device_model_c* active_pit = nullptr;
  kv_keyboard_iface_c* active_keyboard;
  kv_dma_iface_c* active_dma;
  kv_floppy_iface_c* active_floppy;
  kv_cmos_iface_c* active_cmos;
  kv_vga_iface_c* active_vga;
  kv_pic_iface_c* active_pic;
  kv_hd_iface_c* active_hd;
  kv_hdimage_ctl_iface_c* active_hdimage_ctl = nullptr;
  kv_speaker_iface_c* active_speaker;
  kv_ioapic_iface_c* active_ioapic;
  kv_gameport_iface_c* active_gameport;
  kv_usb_devctl_iface_c* active_usb_devctl;
  kv_soundmod_ctl_iface_c* active_soundmod_ctl;
  kv_netmod_ctl_iface_c* active_netmod_ctl;

  kv_cmos_iface_c stub_cmos;
  kv_keyboard_iface_c stub_keyboard;
  kv_hd_iface_c stub_hd;
  kv_hdimage_ctl_iface_c stub_hdimage_ctl;
  kv_dma_iface_c stub_dma;
  kv_pic_iface_c stub_pic;
  kv_floppy_iface_c stub_floppy;
  kv_vga_iface_c stub_vga;
  kv_pci2isa_iface_c stub_pci2isa;
  kv_pci_ide_iface_c stub_pci_ide;
  kv_speaker_iface_c stub_speaker;
  kv_acpi_iface_c stub_acpi;
  kv_ioapic_iface_c stub_ioapic;
  kv_gameport_iface_c stub_gameport;
  kv_usb_devctl_iface_c stub_usb_devctl;
  kv_soundmod_ctl_iface_c stub_soundmod_ctl;
  kv_netmod_ctl_iface_c stub_netmod_ctl;

  // A window through which a port handler could move several elements of a repeated
  // string-port instruction at once; no handler fills it, so every element is one access.
  u8* bulk_host_address = nullptr;
  u32 bulk_count_requested = 0;
  u32 bulk_count_done = 0;

  io_port_handler_t io_read_handlers;
  io_port_handler_t io_write_handlers;
  io_port_handler_t* read_port_table[KV_PORT_COUNT];
  io_port_handler_t* write_port_table[KV_PORT_COUNT];
  char* irq_owner[KV_IRQ_LINES] = {};

  int pci_enabled = 0;
  u32 confAddr = 0;
  // Set while the devices take up a restored state (`registry_after_restore`).
  bool restoring_state = false;
  u32 timer_id = 10000;

 private:
  u32 refused_read(u32 port, unsigned len);
  void refused_write(u32 port, unsigned len);
  // The record of (handler, owner, name, mask) in the list headed by `head`, created when
  // none exists; null when it cannot be allocated.
  io_port_handler_t* find_or_add_record(io_port_handler_t* head, bool is_read, io_port_fn_t fn, void* owner,
                                        const char* name, u8 mask);
  bool add_port(bool is_read, void* owner, io_port_fn_t fn, u32 port, const char* name, u8 mask);
  bool add_port_range(bool is_read, void* owner, io_port_fn_t fn, u32 first, u32 last, const char* name,
                      u8 mask);
  bool port_taken(bool is_read, u32 port, const char* name);
  bool remove_port(bool is_read, void* owner, io_port_fn_t fn, u32 port, u8 mask);
  void drop_record_use(io_port_handler_t* rec, u32 count);
  void free_records(io_port_handler_t* head, io_port_handler_t** table);
};

extern kv_device_registry_c device_registry;
// The log of the device registry and of the device declarations around it.
extern logfunctions kv_registry_log;
