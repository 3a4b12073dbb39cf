// The bases of every emulated device.
//
// `kv_device_model_c` fixes the life-cycle operations the plugin registry calls on all
// devices in turn and carries the device's own log module. A device that is a PCI
// function derives in addition from `kv_pci_function_c`, which holds its 256-byte
// configuration space, the current BAR mappings and an optional expansion ROM, and the
// routines every PCI device uses when the guest programs a BAR.
#pragma once

#include "framework/build_options.h"
#include "framework/logio.h"
#include "framework/types.h"
#include "memory/guest_memory.h"

class kv_list_c;

class kv_device_model_c {
 public:
  kv_device_model_c() {}
  virtual ~kv_device_model_c();
  kv_device_model_c(const kv_device_model_c&) = delete;
  kv_device_model_c& operator=(const kv_device_model_c&) = delete;

  // Claims ports, IRQ lines and DMA channels, registers timers, reads the parameters.
  virtual void init() {}
  // kind is KV_RESET_KIND_SOFT or KV_RESET_KIND_HARD.
  virtual void reset(unsigned kind) {}
  virtual void declare_state() {}
  virtual void on_state_restored() {}
#if KV_DEBUGGER
  // The debugger's device display, with the words of its command (at most 16).
  virtual void show_info(int argc, char* argv[]) {}
#endif

  logfunctions* kv_assert_module() { return &log; }

  logfunctions log;
};

typedef u32 (*port_read_fn)(void* owner, u32 port, unsigned len);
typedef void (*port_write_fn)(void* owner, u32 port, u32 value, unsigned len);

#define KV_PCI_ROM_MAX_SIZE 131072u

class kv_pci_function_c {
 public:
  kv_pci_function_c();
  virtual ~kv_pci_function_c();
  kv_pci_function_c(const kv_pci_function_c&) = delete;
  kv_pci_function_c& operator=(const kv_pci_function_c&) = delete;

  // address 0-255, len 1, 2 or 4.
  virtual u32 read_config(u8 address, unsigned len) { return 0; }
  virtual void write_config(u8 address, u32 value, unsigned len) {}

  // The list "pci_conf" with one 8-bit hexadecimal shadow per configuration byte.
  void add_pci_config_state(kv_list_c* parent);
  void read_pci_rom_image(const char* path);
  // Called after the guest wrote a memory BAR (or the ROM BAR) into `pci_conf`; `base`
  // holds the current mapping, `bar` points at the BAR's 4 bytes, `size` is a power of
  // two. Answers true when the mapping moved.
  bool map_pci_mem_bar(void* owner, mem_read_fn read, mem_write_fn write, u32* base, u8* bar,
                       u32 size);
  // The same for an I/O BAR of `size` ports; `width_masks` holds one byte per port of
  // the block: 0 = not mapped, else its access-width mask.
  bool map_pci_io_bar(void* owner, port_read_fn read, port_write_fn write, u32* base, u8* bar,
                      u16 size, const u8* width_masks, const char* name);

  u8 pci_conf[256] = {};
  u32 pci_bar_base[6] = {};
  u8* rom_image = nullptr;
  u32 rom_address = 0;
  u32 rom_size = 0;
};
