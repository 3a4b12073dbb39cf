// The device-interface classes. Devices reach the devices of other kinds only through
// the device registry's interface fields (`active_pic` and its siblings). Each kind has a
// class here that declares the kind's operations; the real device derives from it and
// overrides them. The class's own bodies are the stub: the registry keeps one plain
// object of every class and points the field at it while no device of that kind is
// loaded, so a caller never tests for null. Most stub operations report the missing
// plugin as a panic; kinds whose absence is normal (I/O APIC, PCI IDE bus master, ACPI)
// do nothing, and the speaker's stub hands beeps to the display front end.
#pragma once

#include "devices/bus/device_model.h"
#include "framework/types.h"

class disk_image_t;
class kv_cdrom_c;
class kv_packet_mover_c;
class kv_sound_module_c;
class kv_usb_device_c;

// The panic of a stub operation: "<operation> called in <kind> stub. you must not have
// loaded the <kind> plugin".
void kv_stub_called(const char* operation, const char* kind);

class kv_pic_iface_c : public kv_device_model_c {
 public:
  virtual void raise_irq(unsigned line) { kv_stub_called("raise_irq", "pic"); }
  virtual void lower_irq(unsigned line) { kv_stub_called("lower_irq", "pic"); }
  // The level of a PCI interrupt that the PCI-to-ISA bridge routes to ISA `line`. A
  // controller that keeps the sources apart holds the line while either one does.
  virtual void set_pci_line(unsigned line, bool level) { level ? raise_irq(line) : lower_irq(line); }
  // master: nonzero for the master controller; mode: its lines' edge/level bitmap.
  virtual void set_mode(int master, u8 mode) { kv_stub_called("set_mode", "pic"); }
  // Interrupt acknowledge: answers the vector.
  virtual u8 IAC() {
    kv_stub_called("IAC", "pic");
    return 0;
  }
};

// DMA client callbacks: (buffer, count in units) answering the units handled; units are
// bytes on channels 0-3 and words on channels 4-7.
typedef u16 (*dma_transfer_fn)(u8* buffer, u16 count);

class kv_dma_iface_c : public kv_device_model_c {
 public:
  virtual bool registerDMA8Channel(unsigned channel, dma_transfer_fn deliver, dma_transfer_fn write,
                                   const char* name) {
    kv_stub_called("registerDMA8Channel", "dma");
    return false;
  }
  virtual bool registerDMA16Channel(unsigned channel, dma_transfer_fn deliver, dma_transfer_fn write,
                                    const char* name) {
    kv_stub_called("registerDMA16Channel", "dma");
    return false;
  }
  virtual bool unregisterDMAChannel(unsigned channel) {
    kv_stub_called("unregisterDMAChannel", "dma");
    return false;
  }
  virtual bool get_TC() {
    kv_stub_called("get_TC", "dma");
    return false;
  }
  virtual void set_DRQ(unsigned channel, bool level) { kv_stub_called("set_DRQ", "dma"); }
  virtual void raise_HLDA() { kv_stub_called("raise_HLDA", "dma"); }
};

class kv_cmos_iface_c : public kv_device_model_c {
 public:
  virtual u32 get_reg(unsigned index) {
    kv_stub_called("get_reg", "cmos");
    return 0;
  }
  virtual void set_reg(unsigned index, u32 value) { kv_stub_called("set_reg", "cmos"); }
  virtual s64 clock_seconds() { return 0; }
  virtual void checksum() { kv_stub_called("checksum", "cmos"); }
};

class kv_vga_iface_c : public kv_device_model_c {
 public:
  virtual void redraw_area(unsigned x0, unsigned y0, unsigned width, unsigned height) {
    kv_stub_called("redraw_area", "vga");
  }
  virtual u8 mem_read(u64 addr) {
    kv_stub_called("mem_read", "vga");
    return 0;
  }
  virtual void mem_write(u64 addr, u8 value) { kv_stub_called("mem_write", "vga"); }
  virtual void get_text_snapshot(u8** text, unsigned* rows, unsigned* columns) {
    kv_stub_called("get_text_snapshot", "vga");
  }
  virtual void set_override(bool enabled, void* device) { kv_stub_called("set_override", "vga"); }
  // Redraws what changed (everything with `redraw` set) and flushes it to the front end.
  virtual void refresh_display(bool redraw) { kv_stub_called("refresh_display", "vga"); }
};

class kv_keyboard_iface_c : public kv_device_model_c {
 public:
  virtual void gen_scancode(u32 key) { kv_stub_called("gen_scancode", "keyboard"); }
  // The keyboard takes ownership of the buffer.
  virtual void paste_bytes(u8* bytes, s32 length) { kv_stub_called("paste_bytes", "keyboard"); }
};

class kv_floppy_iface_c : public kv_device_model_c {
 public:
  virtual unsigned set_media_status(unsigned drive, unsigned status) {
    kv_stub_called("set_media_status", "floppy");
    return 0;
  }
};

class kv_gameport_iface_c : public kv_device_model_c {
 public:
  virtual void set_enabled(bool enabled) { kv_stub_called("set_enabled", "gameport"); }
};

class kv_pci2isa_iface_c : public kv_device_model_c, public kv_pci_function_c {
 public:
  // pin 1-4 is INTA#-INTD#; level 1 asserts.
  virtual void pci_set_irq(u8 devfunc, unsigned pin, unsigned level) {
    kv_stub_called("pci_set_irq", "pci2isa");
  }
};

class kv_pci_ide_iface_c : public kv_device_model_c, public kv_pci_function_c {
 public:
  virtual bool busmaster_ready() { return false; }
  virtual void busmaster_flag_irq(unsigned channel) {}
};

class kv_acpi_iface_c : public kv_device_model_c, public kv_pci_function_c {
 public:
  virtual void on_apm_command(u8 value) {}
};

class kv_ioapic_iface_c : public kv_device_model_c {
 public:
  virtual void set_mmio_window(bool enabled, u16 base_offset) {}
  virtual void note_eoi(u8 vector) {}
  virtual void set_irq_level(u8 input, bool level) {}
};

// Without a speaker device a tone still reaches the display front end's beep.
class kv_speaker_iface_c : public kv_device_model_c {
 public:
  virtual void start_beep(float frequency);
  virtual void stop_beep();
};

class kv_hd_iface_c : public kv_device_model_c {
 public:
  void init() override { kv_stub_called("init", "HD"); }
  void reset(unsigned kind) override { kv_stub_called("reset", "HD"); }
  virtual unsigned get_first_cd_handle() {
    kv_stub_called("get_first_cd_handle", "HD");
    return 0;
  }
  virtual unsigned get_cd_media_status(u32 handle) {
    kv_stub_called("get_cd_media_status", "HD");
    return 0;
  }
  virtual unsigned set_cd_media_status(u32 handle, unsigned status) {
    kv_stub_called("set_cd_media_status", "HD");
    return 0;
  }
  virtual u32 virt_read_handler(u32 port, unsigned len) {
    kv_stub_called("virt_read_handler", "HD");
    return 0;
  }
  virtual void virt_write_handler(u32 port, u32 value, unsigned len) {
    kv_stub_called("virt_write_handler", "HD");
  }
  virtual bool bmdma_read_sector(u8 channel, u8* buffer, u32* sector_size) {
    kv_stub_called("bmdma_read_sector", "HD");
    return false;
  }
  virtual bool bmdma_write_sector(u8 channel, u8* buffer) {
    kv_stub_called("bmdma_write_sector", "HD");
    return false;
  }
  virtual void bmdma_complete(u8 channel) { kv_stub_called("bmdma_complete", "HD"); }
};

class kv_hdimage_ctl_iface_c : public kv_device_model_c {
 public:
  virtual disk_image_t* init_image(u8 mode, u64 disk_size, const char* journal) {
    kv_stub_called("init_image", "hdimage_ctl");
    return nullptr;
  }
  virtual kv_cdrom_c* init_cdrom(const char* device_path) {
    kv_stub_called("init_cdrom", "hdimage_ctl");
    return nullptr;
  }
};

// Network card callbacks: a received frame, and the card's receive status bits.
typedef void (*packet_rx_fn)(void* card, const void* frame, u32 length);
typedef u32 (*packet_rx_status_fn)(void* card);

class kv_netmod_ctl_iface_c : public kv_device_model_c {
 public:
  virtual kv_packet_mover_c* init_module(kv_list_c* params, packet_rx_fn rx_handler,
                                         packet_rx_status_fn rx_status_handler, void* card) {
    kv_stub_called("init_module", "netmod_ctl");
    return nullptr;
  }
};

class kv_usb_devctl_iface_c : public kv_device_model_c {
 public:
  // Answers the type of the device created (0 = none).
  virtual int init_device(kv_list_c* port, logfunctions* caller_log, kv_usb_device_c** slot,
                          kv_list_c* state) {
    kv_stub_called("init_device", "usb_devctl");
    return 0;
  }
  virtual void send_device_message(kv_usb_device_c* device, int message) {}
};

class kv_soundmod_ctl_iface_c : public kv_device_model_c {
 public:
  virtual kv_sound_module_c* init_module(const char* type, logfunctions* device) {
    kv_stub_called("init_module", "soundmod_ctl");
    return nullptr;
  }
  virtual bool start_beep(float frequency) { return false; }
  virtual bool stop_beep() { return false; }
};
