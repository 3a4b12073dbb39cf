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
#include "framework/param.h"
#include "framework/plugin.h"
#include "framework/types.h"
#include "memory/guest_memory.h"

class kv_device_model_c;

// How a declared device joins the plugin registry: one of the plugin kinds, or
// KV_DEVICE_AS_LOADED for the kind its loader asks for, plus any of the flags below.
// A core device refuses to load as anything else.
constexpr int KV_DEVICE_AS_LOADED = 0;
constexpr int KV_DEVICE_KIND_MASK = 0xFF;
// Not entered in the registry's device lists: a service that other devices call, with
// no life-cycle passes of its own.
constexpr int KV_DEVICE_UNLISTED = 0x100;
// A second load while the model lives keeps that model.
constexpr int KV_DEVICE_ONCE = 0x200;

// Everything the plugin registry needs of one device model; KV_DEVICE_DECLARE writes it.
struct kv_device_decl_t {
  const char* name;  // the model's name in the registry's device lists
  int kind;
  kv_device_model_c* (*create)();
  // Point the model's slot in the device registry at it, and back at the slot's stub
  // when the model dies; null for a device that has no slot.
  void (*bind_slot)(kv_device_model_c* model);
  void (*release_slot)(kv_device_model_c* model);
  // More set-up once the model is registered (its options, its parameters), and its
  // removal once the model is gone; either may be null.
  void (*after_load)();
  void (*after_unload)();
  kv_device_model_c* live;  // the model while it exists; its destructor clears it
};

int kv_load_device(kv_device_decl_t& decl, plugin_t* plugin, int kind);
void kv_unload_device(kv_device_decl_t& decl);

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

  // The list `name` of this model's saved state under the state root, made anew: a
  // stale list of that name (an earlier model's) goes first, and the list goes with
  // the model. Null when there is no simulator interface or no state root.
  kv_list_c* state_list(const char* name, const char* title = nullptr);

  logfunctions log;

 private:
  friend int kv_load_device(kv_device_decl_t& decl, plugin_t* plugin, int kind);

  kv_device_decl_t* decl_ = nullptr;
  const char* state_name_ = nullptr;
};

// The state root of the simulator interface, or null without one.
kv_list_c* kv_state_root();

// ---- One declaration per device.
//
// In the device's source file, after the model's class is complete:
//   KV_DEVICE_DECLARE(pic, kv_pic_c, pic, KV_PLUGIN_CORE)
// defines pic_plugin_load/pic_plugin_unload for the board's tables, keeps
// device_registry.active_pic on the model while it lives (and on stub_pic after), and
// defines pic_model(), the live model or null. In its header:
//   KV_DEVICE_EXTERN(pic, kv_pic_c)
#define KV_DEVICE_EXTERN(dev, model_type)                                    \
  int dev##_plugin_load(plugin_t* plugin, int kind, int argc, char* argv[]); \
  void dev##_plugin_unload();                                                \
  model_type* dev##_model();

// The general form: `bind` and `release` are the slot functions (or nullptr),
// `after_load` and `after_unload` the device's own extra set-up (or nullptr).
#define KV_DEVICE_DECLARE_FULL(dev, model_type, kind, bind, release, after_load, after_unload) \
  static kv_device_model_c* kv_create_##dev() { return new model_type(); }                     \
  static kv_device_decl_t kv_##dev##_decl = {#dev,    kind,       kv_create_##dev, bind,       \
                                             release, after_load, after_unload,    nullptr};   \
  int dev##_plugin_load(plugin_t* plugin, int kind_asked, int, char**) {                       \
    return kv_load_device(kv_##dev##_decl, plugin, kind_asked);                                \
  }                                                                                            \
  void dev##_plugin_unload() { kv_unload_device(kv_##dev##_decl); }                            \
  model_type* dev##_model() { return static_cast<model_type*>(kv_##dev##_decl.live); }

// The slot functions of a registry pointer `slot_ref` that goes back to `stub` when the
// model dies.
#define KV_DEVICE_SLOT_FNS_TO(dev, model_type, slot_ref, stub)                                        \
  static void kv_bind_##dev(kv_device_model_c* model) { slot_ref = static_cast<model_type*>(model); } \
  static void kv_release_##dev(kv_device_model_c* model) {                                            \
    if (static_cast<kv_device_model_c*>(slot_ref) == model) slot_ref = stub;                          \
  }

// The slot device_registry.active_<slot>, whose stub is stub_<slot>.
#define KV_DEVICE_SLOT_FNS(dev, model_type, slot) \
  KV_DEVICE_SLOT_FNS_TO(dev, model_type, device_registry.active_##slot, &device_registry.stub_##slot)

#define KV_DEVICE_DECLARE(dev, model_type, slot, kind) \
  KV_DEVICE_SLOT_FNS(dev, model_type, slot)            \
  KV_DEVICE_DECLARE_FULL(dev, model_type, kind, kv_bind_##dev, kv_release_##dev, nullptr, nullptr)

// A device that no other part reaches through the registry.
#define KV_DEVICE_DECLARE_UNSLOTTED(dev, model_type, kind) \
  KV_DEVICE_DECLARE_FULL(dev, model_type, kind, nullptr, nullptr, nullptr, nullptr)

// The device's log, in its member functions; the level is tested before anything is
// formatted.
#define KV_DLOG_DEBUG(...) KV_LOG_DEBUG(&log, __VA_ARGS__)
#define KV_DLOG_INFO(...) KV_LOG_INFO(&log, __VA_ARGS__)
#define KV_DLOG_ERROR(...) KV_LOG_ERROR(&log, __VA_ARGS__)
#define KV_DLOG_PANIC(...) KV_LOG_PANIC(&log, __VA_ARGS__)

// ---- Saved state that names a field once: the entry is called after the field's
// last member name, so KV_STATE_NUM(list, c.imr, 16) is the number "imr" over c.imr.
// Where a saved name differs from the field's, the shadow is written out in full.
constexpr const char* kv_state_field_name(const char* expr) {
  const char* name = expr;
  for (const char* p = expr; *p; p++)
    if (*p == '.' || *p == '>' || *p == ':' || *p == ' ' || *p == '(' || *p == '*' || *p == '&') name = p + 1;
  return name;
}

#define KV_STATE_NUM(list, field, ...) \
  new kv_shadow_num_c(list, kv_state_field_name(#field), &(field)__VA_OPT__(, ) __VA_ARGS__)
#define KV_STATE_FLAG(list, field, ...) \
  new kv_shadow_flag_c(list, kv_state_field_name(#field), &(field)__VA_OPT__(, ) __VA_ARGS__)
// A block of bytes: an array field, saved whole.
#define KV_STATE_DATA(list, field) \
  new kv_data_param_c(list, kv_state_field_name(#field), reinterpret_cast<u8*>(&(field)), int(sizeof(field)))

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
  // `keyword` ("vgaromimage") and `kind` ("VGA BIOS") name the image in the messages.
  void read_pci_rom_image(const char* path, const char* keyword = "", const char* kind = "PCI ROM");
  // A guest write of one byte of the expansion-ROM BAR (`addr` 0x30-0x33): the enable bit
  // and a 2 KB-aligned base, taken only when the function has a ROM of `rom_size` bytes.
  void write_pci_rom_bar_byte(unsigned addr, u8 value, u32 rom_size);
  // Called after the guest wrote a memory BAR (or the ROM BAR) into `pci_conf`; `base`
  // holds the current mapping, `bar` points at the BAR's 4 bytes, `size` is a power of
  // two. Answers true when the mapping moved. `window` names the BAR (0-5, 6 the ROM) when
  // `bar` is a copy outside `pci_conf`.
  bool map_pci_mem_bar(void* owner, mem_read_fn read, mem_write_fn write, u32* base, u8* bar, u32 size,
                       int window = -1);
  // The same for an I/O BAR of `size` ports; `width_masks` holds one byte per port of
  // the block: 0 = not mapped, else its access-width mask.
  bool map_pci_io_bar(void* owner, port_read_fn read, port_write_fn write, u32* base, u8* bar, u16 size,
                      const u8* width_masks, const char* name);

  u8 pci_conf[256] = {};
  u32 pci_bar_base[6] = {};
  // The memory windows left unmapped because they lay over another mapping, bit n for
  // BAR n and bit 6 for the ROM. Saved with the configuration space, so a restore leaves
  // the same windows unmapped whichever device it restores first.
  u8 refused_windows = 0;
  u8* rom_image = nullptr;
  u32 rom_address = 0;
  u32 rom_size = 0;
};
