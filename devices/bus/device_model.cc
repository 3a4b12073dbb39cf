#include "devices/bus/device_model.h"

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

#include "devices/bus/device_registry.h"
#include "framework/debug_hooks.h"
#include "framework/param.h"
#include "framework/siminterface.h"
#include "host/host_file.h"

kv_list_c* kv_state_root() {
  if (!kv_siminterface) return nullptr;
  return kv_siminterface->state_root();
}

int kv_load_device(kv_device_decl_t& decl, plugin_t* plugin, int kind) {
  int declared = decl.kind & KV_DEVICE_KIND_MASK;
  if (declared == KV_PLUGIN_CORE && kind != KV_PLUGIN_CORE) return -1;
  if ((decl.kind & KV_DEVICE_ONCE) && decl.live) {
    if (decl.bind_slot) decl.bind_slot(decl.live);
    return 0;
  }
  kv_device_model_c* model = decl.create();
  model->decl_ = &decl;
  decl.live = model;
  if (decl.bind_slot) decl.bind_slot(model);
  if (!(decl.kind & KV_DEVICE_UNLISTED))
    add_device_record(plugin, declared == KV_DEVICE_AS_LOADED ? kind : declared, model, decl.name);
  if (decl.after_load) decl.after_load();
  return 0;
}

void kv_unload_device(kv_device_decl_t& decl) {
  // The destructor points the registry slot back at its stub and clears `live`.
  delete decl.live;
  decl.live = nullptr;
  if (decl.after_unload) decl.after_unload();
}

kv_list_c* kv_device_model_c::state_list(const char* name, const char* title) {
  kv_list_c* root = kv_state_root();
  if (!root) return nullptr;
  root->remove_child(name);
  state_name_ = name;
  return title ? new kv_list_c(root, name, title) : new kv_list_c(root, name);
}

kv_device_model_c::~kv_device_model_c() {
  if (state_name_) {
    if (kv_list_c* root = kv_state_root()) root->remove_child(state_name_);
  }
  if (decl_) {
    if (decl_->release_slot) decl_->release_slot(this);
    if (decl_->live == this) decl_->live = nullptr;
  }
#if KV_DEBUGGER
  // A device of a later start of the simulation takes the same name; the debugger must
  // not keep showing this one.
  kv_dbg_forget_info_device(this);
#endif
}

kv_pci_function_c::kv_pci_function_c() {}

kv_pci_function_c::~kv_pci_function_c() { delete[] rom_image; }

void kv_pci_function_c::add_pci_config_state(kv_list_c* parent) {
  if (!parent) return;
  kv_list_c* list = new kv_list_c(parent, "pci_conf");
  for (int i = 0; i < 256; i++) {
    char name[6];
    snprintf(name, sizeof(name), "0x%02x", i);
    new kv_shadow_num_c(list, name, &pci_conf[i], 16, 7, 0);
  }
  new kv_shadow_num_c(parent, "refused_windows", &refused_windows, 16, 6, 0);
}

static u32 le32(const u8* b) { return u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16 | u32(b[3]) << 24; }
static u16 le16(const u8* b) { return u16(b[0] | b[1] << 8); }

void kv_pci_function_c::write_pci_rom_bar_byte(unsigned addr, u8 value, u32 rom_size) {
  if (rom_size) pci_conf[addr] = addr == 0x30 ? value & 0x01 : addr == 0x31 ? value & 0xFC : value;
}

void kv_pci_function_c::read_pci_rom_image(const char* path, const char* keyword, const char* kind) {
  // "vgaromimage: " before a VGA BIOS's messages: the line to mend is that one.
  std::string prefix = keyword && *keyword ? std::string(keyword) + ": " : std::string();
  const char* pre = prefix.c_str();
  logfunctions* dev_log = &device_registry.log;
  if (!path || !path[0]) {
    dev_log->log_panic("%s%s image undefined", pre, kind);
    return;
  }
  int fd = host_file_open(path, KV_OPEN_RDONLY);
  if (fd < 0) {
    dev_log->log_panic("%scouldn't open %s image file '%s'.", pre, kind, path);
    return;
  }
  u64 size = 0;
  if (!host_file_size(fd, &size)) {
    host_file_close(fd);
    dev_log->log_panic("%scouldn't stat %s image file '%s'.", pre, kind, path);
    return;
  }
  if (size > KV_PCI_ROM_MAX_SIZE) {
    host_file_close(fd);
    dev_log->log_panic("%s%s image too large", pre, kind);
    return;
  }
  if (size % 512) {
    host_file_close(fd);
    dev_log->log_panic("%s%s image size must be multiple of 512 (size = %ld)", pre, kind, long(size));
    return;
  }
  // An empty file holds no ROM at all: there is nothing to map.
  if (size == 0) {
    host_file_close(fd);
    dev_log->log_panic("%s%s image '%s' is empty", pre, kind, path);
    return;
  }
  u32 rounded = KV_PCI_ROM_MAX_SIZE;
  while ((rounded >> 1) >= size) rounded >>= 1;
  // The part of the ROM window beyond the file reads as zeros.
  u8* image = new (std::nothrow) u8[rounded]();
  if (!image) {
    host_file_close(fd);
    dev_log->log_panic("%scouldn't allocate %s image buffer", pre, kind);
    return;
  }
  delete[] rom_image;
  rom_image = image;
  rom_size = rounded;
  u64 done = 0;
  while (done < size) {
    s64 got = host_file_read(fd, rom_image + done, size_t(size - done));
    if (got <= 0) {
      dev_log->log_panic("%sread failed on %s image: '%s'", pre, kind, path);
      break;
    }
    done += u64(got);
  }
  host_file_close(fd);
  KV_LOG_INFO(dev_log, "loaded PCI ROM '%s' (size=%u / PCI=%uk)", path, unsigned(size), rom_size >> 10);
}

bool kv_pci_function_c::map_pci_mem_bar(void* owner, mem_read_fn read, mem_write_fn write, u32* base, u8* bar,
                                        u32 size, int window) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(bar) - reinterpret_cast<uintptr_t>(&pci_conf[0x10]);
  if (window < 0 && (at < 0x18 || at == 0x20)) window = at == 0x20 ? 6 : int(at / 4);
  const u8 window_bit = window >= 0 && window <= 6 ? u8(1u << window) : 0;
  u8 flags = bar[0] & 0x0F;
  // Bit 1 locates the BAR below 1 MB, bit 2 makes it 64 bits wide.
  if (bar[0] & 0x06) {
    device_registry.log.log_error("PCI base memory flag 0x%02x not supported", flags);
    return false;
  }
  u32 mask = ~size + 1;
  bar[1] &= u8(mask >> 8);
  bar[2] &= u8(mask >> 16);
  bar[3] &= u8(mask >> 24);
  bar[0] = u8((bar[0] & 0xF0 & mask) | flags);
  u32 new_base = le32(bar) & ~0x0Fu;
  // All ones written is the guest probing the size.
  if (new_base == mask || new_base == *base) return false;
  if (*base) guest_memory.detachRangeHandlers(owner, *base, u64(*base) + size - 1);
  // A restore keeps unmapped what the saved machine had refused, so the other device's
  // window at that place is the one mapped, whichever comes first.
  if (new_base && (refused_windows & window_bit) && device_registry.restoring_state) {
    *base = 0;
    return true;
  }
  refused_windows &= u8(~window_bit);
  // A window placed over another device's is refused whole: the function answers
  // nowhere until the guest moves it, and the log names it, where a window mapped in
  // part would answer in some of its range and not in the rest.
  if (new_base &&
      !guest_memory.attachRangeHandlers(owner, read, write, nullptr, new_base, u64(new_base) + size - 1)) {
    device_registry.log.log_error(
        "PCI function %04x:%04x: memory window 0x%08x - 0x%08x overlaps another "
        "mapping; the window is not mapped",
        unsigned(le16(&pci_conf[0])), unsigned(le16(&pci_conf[2])), new_base,
        unsigned(u64(new_base) + size - 1));
    new_base = 0;
    refused_windows |= window_bit;
  }
  *base = new_base;
  return true;
}

bool kv_pci_function_c::map_pci_io_bar(void* owner, port_read_fn read, port_write_fn write, u32* base,
                                       u8* bar, u16 size, const u8* width_masks, const char* name) {
  u16 mask = u16(~size + 1);
  bar[0] = u8((bar[0] & 0xFC & (mask & 0xFF)) | (bar[0] & 3));
  bar[1] &= u8(mask >> 8);
  u32 new_base = le32(bar) & ~3u;
  if ((new_base & 0xFFFC) == (mask & 0xFFFC) || new_base == *base) return false;
  if (*base && size) {
    for (u32 i = 0; i < size; i++) {
      if (!width_masks[i]) continue;
      device_registry.remove_port_reader(owner, read, *base + i, width_masks[i]);
      device_registry.remove_port_writer(owner, write, *base + i, width_masks[i]);
    }
  }
  if (new_base && size) {
    for (u32 i = 0; i < size; i++) {
      if (!width_masks[i]) continue;
      device_registry.add_port_reader(owner, read, new_base + i, name, width_masks[i]);
      device_registry.add_port_writer(owner, write, new_base + i, name, width_masks[i]);
    }
  }
  *base = new_base;
  return true;
}
