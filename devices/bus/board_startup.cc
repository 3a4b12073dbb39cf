// The board as a whole: the fixed order in which the devices are created, the passes
// over all of them, the devices timer, host input routing and PCI configuration
// mechanism #1.
#include <cstring>
#include <string>

#include "devices/bus/device_registry.h"
#include "devices/chipset/acpi.h"
#include "devices/chipset/cmos.h"
#include "devices/chipset/dma.h"
#include "devices/chipset/ioapic.h"
#include "devices/chipset/pci2isa.h"
#include "devices/chipset/pci_host.h"
#include "devices/chipset/pic.h"
#include "devices/chipset/pit.h"
#include "devices/display/cirrus_svga.h"
#include "devices/display/vbe_vga.h"
#include "devices/input/keyboard.h"
#include "devices/network/netmod.h"
#include "devices/sound/soundmod.h"
#include "devices/storage/floppy.h"
#include "devices/storage/harddrv.h"
#include "devices/storage/image_ctl.h"
#include "devices/storage/pci_ide.h"
#include "devices/usb/uhci.h"
#include "framework/config_checks.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "framework/virtual_timer.h"
#include "gui/host_gui.h"
#include "images/hdimage.h"
#include "memory/guest_memory.h"

namespace {

// The board's own devices in the order they are created. A device whose model is not
// part of the build yet has no load function; its interface keeps answering through
// its stub.
struct board_device_t {
  const char* name;
  plugin_start_fn load;
};

// A slot whose card was not built: the card has a line of its own that enables it (or
// is the display adapter the "vga" line chooses), and a slot alone does not.
void report_unused_slot(int n, const char* name) {
  // If no config line is recorded for the pci settings, the message goes out without its location
  // prefix.
  const char* place = config_line_of("pci");
  std::string where = place ? std::string(place) + ": pci: " : std::string();
  std::string hint;
  if (!strcmp(name, "pcivga") || !strcmp(name, "cirrus"))
    hint = std::string("the display adapter is chosen by the vga line ('vga: extension=") +
           (strcmp(name, "cirrus") ? "vbe" : "cirrus") + "')";
  else if (!strcmp(name, "voodoo"))
    hint = "the 3D card is added with 'plugin_ctrl: voodoo=1'";
  else if (kv_siminterface->addon_option_known(name) || kv_feature_built(name))
    hint = std::string("the card needs a line of its own ('") + name + ": enabled=1, ...')";
  // The hint is still empty only when the name matched none of the display or 3D names above and
  // is neither a known add-on option nor a built feature. Such a name is reported as unknown, not
  // as a card that lacks its own line.
  if (hint.empty())
    device_registry.log.log_panic("%sUnknown plugin '%s' at PCI slot #%d", where.c_str(), name, n);
  else
    device_registry.log.log_panic("%sslot%d: the card '%s' is not in this machine; %s", where.c_str(), n,
                                  name, hint.c_str());
}

// The caller alone decides between core, standard and optional, because the kind is handed on
// unchanged while the other load arguments are fixed.
void load_board_device(const board_device_t& dev, int kind) {
  if (!dev.load) {
    KV_LOG_INFO(&device_registry.log, "device '%s' is not part of this build yet", dev.name);
    return;
  }
  dev.load(nullptr, kind, 0, nullptr);
}

// Devices of the PCI group and the rest of the board that later parts of the build
// provide; kept here so that the start-up order stays in one place.
const board_device_t dev_pci = {"pci", pci_plugin_load};
const board_device_t dev_pci2isa = {"pci2isa", pci2isa_plugin_load};
const board_device_t dev_usb_uhci = {"usb_uhci", usb_uhci_plugin_load};
const board_device_t dev_usb_devctl = {"usb_devctl", usb_devctl_plugin_load};
const board_device_t dev_acpi = {"acpi", acpi_plugin_load};
const board_device_t dev_netmod = {"netmod_ctl", netmod_ctl_plugin_load};
const board_device_t dev_soundmod = {"soundmod_ctl", soundmod_ctl_plugin_load};
const board_device_t dev_cmos = {"cmos", cmos_plugin_load};
const board_device_t dev_dma = {"dma", dma_plugin_load};
const board_device_t dev_pic = {"pic", pic_plugin_load};
const board_device_t dev_pit = {"pit", pit_plugin_load};
const board_device_t dev_floppy = {"floppy", floppy_plugin_load};
const board_device_t dev_vga = {"vga", vga_plugin_load};
const board_device_t dev_cirrus = {"svga_cirrus", svga_cirrus_plugin_load};
const board_device_t dev_ioapic = {"ioapic", ioapic_plugin_load};
const board_device_t dev_keyboard = {"keyboard", keyboard_plugin_load};
const board_device_t dev_harddrv = {"harddrv", harddrv_plugin_load};
const board_device_t dev_pci_ide = {"pci_ide", pci_ide_plugin_load};

// Slots count from 1, so slot_param(2) looks up "pci.slot.2". Callers test the result for null
// before they read or set its text.
kv_string_param_c* slot_param(int n) {
  char path[32];
  snprintf(path, sizeof(path), "pci.slot.%d", n);
  return kv_siminterface->get_param_string(path, nullptr);
}

// The memory-size bytes of the CMOS that firmware reads before it probes memory.
void write_cmos_memory_size(u64 ram_bytes) {
  kv_cmos_iface_c* cmos = device_registry.active_cmos;
  // While the stub is still the active CMOS there is no model to keep the bytes, so they are not
  // written.
  if (cmos == &device_registry.stub_cmos) return;
  u64 kb = ram_bytes / 1024;
  cmos->set_reg(0x15, 0x80);
  cmos->set_reg(0x16, 0x02);
  // Kilobytes above the first megabyte, capped at 0xFC00 so that the value fits two byte
  // registers. Each half is stored twice, low in 0x17 and 0x30, high in 0x18 and 0x31. With 512
  // MB, kb is 524288, the cap applies, and the low registers get 0x00 and the high ones 0xFC.
  u64 ext = kb > 1024 ? kb - 1024 : 0;
  if (ext > 0xFC00) ext = 0xFC00;
  cmos->set_reg(0x17, u32(ext & 0xFF));
  cmos->set_reg(0x30, u32(ext & 0xFF));
  cmos->set_reg(0x18, u32(ext >> 8));
  cmos->set_reg(0x31, u32(ext >> 8));
  // Memory above 16 MB in units of 64 KB. With 512 MB this is (524288 - 16384) / 64 = 7936 =
  // 0x1F00, so 0x34 gets 0x00 and 0x35 gets 0x1F. The cap of 0xBF00 units is reached at 3 GB;
  // larger machines store the same value.
  u64 above16 = kb > 16384 ? (kb - 16384) / 64 : 0;
  if (above16 > 0xBF00) above16 = 0xBF00;
  cmos->set_reg(0x34, u32(above16 & 0xFF));
  cmos->set_reg(0x35, u32(above16 >> 8));
  const u64 four_gb = u64(1) << 32;
  // The part beyond 4 GB goes out as a 24-bit count of 64 KB units, low byte first. With 5 GB, w
  // is 0x40000000 and the three registers get 0x00, 0x40 and 0x00. At 4 GB or less they are not
  // written.
  if (ram_bytes > four_gb) {
    u64 w = ram_bytes - four_gb;
    cmos->set_reg(0x5B, u32((w >> 16) & 0xFF));
    cmos->set_reg(0x5C, u32((w >> 24) & 0xFF));
    cmos->set_reg(0x5D, u32((w >> 32) & 0xFF));
  }
}

// The number of processors less one, where the firmware looks before it starts the
// application processors: it waits for that many of them to check in.
void write_cmos_cpu_count(unsigned cpus) {
  kv_cmos_iface_c* cmos = device_registry.active_cmos;
  // A count of zero would wrap round and store 0xFF, so it is skipped. Four processors store 3.
  if (cmos == &device_registry.stub_cmos || cpus == 0) return;
  cmos->set_reg(0x5F, (cpus - 1) & 0xFF);
}

}  // namespace

// Runs in four stages: the load functions, then the port handlers and CMOS bytes, then the init
// pass over every record, and last the steps that depend on what init did. Optional cards must be
// in the device list before the call, because the presence questions below look for them there.
void kv_device_registry_c::start_board(kv_guest_memory_c* mem) {
  KV_LOG_DEBUG(&log, "Init devices (board start-up)");
  memory = mem;
  setup_port_space();
  // The attach functions keep the first owner they are given, so owners left from an earlier start
  // would shut out the new ones. Clearing them has to come before any device is loaded or
  // initialised.
  extra_keyboard_owner = nullptr;
  extra_keyboard_key = nullptr;
  primary_mouse = {};
  extra_mouse = {};
  mouse_enabled = kv_param_bool(KV_PARAM_KEYBOARD_MOUSE_MOUSE_ENABLED, false);

  kv_virtual_timers.start_virtual_timers();
  kv_slowdown_pacer.start_pacer();

  hdimage_ctl_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr);

  // The control module is loaded only when at least one of its cards already has a record, and the
  // flag keeps the answer for later.
  network_present = device_is_present("e1000") || device_is_present("ne2k") || device_is_present("pcipnic");
  if (network_present) load_board_device(dev_netmod, KV_PLUGIN_CORE);
  sound_present = device_is_present("es1370") || device_is_present("sb16");
  if (sound_present) load_board_device(dev_soundmod, KV_PLUGIN_CORE);

  pci_enabled = kv_param_bool(KV_PARAM_PCI_ENABLED, false);
  if (pci_enabled) {
    bool i440fx = kv_param_enum(KV_PARAM_PCI_CHIPSET, 0) == 1;
    load_board_device(dev_pci, KV_PLUGIN_CORE);
    load_board_device(dev_pci2isa, KV_PLUGIN_CORE);
    if (i440fx) {
      // The presence test avoids a second controller when one was already loaded as an optional
      // model.
      if (!device_is_present("usb_uhci")) load_board_device(dev_usb_uhci, KV_PLUGIN_OPTIONAL);
      // The controller's port list exists only once the controller is built.
      kv_parameter_c* uhci = kv_siminterface->lookup_param("ports.usb.uhci.enabled", nullptr);
      // The lookup may find nothing or a parameter of another type; the cast is valid only after
      // both tests.
      if (uhci && uhci->get_type() == KVT_BOOL) static_cast<kv_bool_param_c*>(uhci)->set_value(1);
    }
    // Asked after the UHCI load above, so that a record made by that load counts as well.
    usb_present =
        device_is_present("usb_ohci") || device_is_present("usb_uhci") || device_is_present("usb_xhci");
    if (usb_present) load_board_device(dev_usb_devctl, KV_PLUGIN_CORE);
    if (i440fx) load_board_device(dev_acpi, KV_PLUGIN_STANDARD);
  }

  load_board_device(dev_cmos, KV_PLUGIN_CORE);
  load_board_device(dev_dma, KV_PLUGIN_CORE);
  load_board_device(dev_pic, KV_PLUGIN_CORE);
  load_board_device(dev_pit, KV_PLUGIN_CORE);
  load_board_device(dev_floppy, KV_PLUGIN_CORE);
  const char* extension = kv_param_string(KV_PARAM_DISPLAY_VGA_EXTENSION, "");
  bool cirrus = !strcmp(extension, "cirrus");
  // A card that is not built would leave the machine with no display adapter at all.
  if (!vga_extension_built(extension))
    log.log_panic("vga: extension '%s' is not part of this build; the extensions are: none vbe cirrus",
                  extension);
  if (cirrus) {
    load_board_device(dev_cirrus, KV_PLUGIN_CORE);
  } else {
    // On a PCI board the firmware looks for its VGA BIOS on the PCI bus only: without a
    // slot the standard VGA would show no picture. It takes the first free slot then,
    // as the other cards do.
    if (pci_enabled && !kv_siminterface->device_in_pci_slot("pcivga")) {
      // Only the first empty slot is filled. If all five are taken, no slot is changed and the
      // adapter is still loaded below.
      for (int n = 1; n <= 5; n++) {
        kv_string_param_c* slot = slot_param(n);
        if (slot && !*slot->get_text()) {
          slot->set_text("pcivga");
          break;
        }
      }
    }
    load_board_device(dev_vga, KV_PLUGIN_CORE);
  }
  load_board_device(dev_ioapic, KV_PLUGIN_STANDARD);
  load_board_device(dev_keyboard, KV_PLUGIN_STANDARD);

  // One enabled channel is enough to load the disk model. The break keeps a second enabled channel
  // from loading it again.
  for (int channel = 0; channel < 4; channel++) {
    char path[48];
    snprintf(path, sizeof(path), "ata.%d.resources.enabled", channel);
    if (kv_param_bool(path, false)) {
      load_board_device(dev_harddrv, KV_PLUGIN_STANDARD);
      if (pci_enabled) load_board_device(dev_pci_ide, KV_PLUGIN_STANDARD);
      break;
    }
  }

  add_port_reader(this, board_port_read, 0x92, "Port 92h System Control", KV_IO_WIDTH_BYTE);
  add_port_writer(this, board_port_write, 0x92, "Port 92h System Control", KV_IO_WIDTH_BYTE);
  if (pci_enabled) {
    // The PCI tables are emptied before the init pass. A function attached earlier than this would
    // be forgotten, so devices must attach from their init or later.
    memset(pci_functions, 0, sizeof(pci_functions));
    pci_function_count = 0;
    // KV_MAX_PCI_DEVICES is one past the last valid index and marks a device/function number as
    // free. Zero could not serve, since it is the index of the first attached function.
    memset(devfunc_to_index, KV_MAX_PCI_DEVICES, sizeof(devfunc_to_index));
    memset(pci_slot_used, 0, sizeof(pci_slot_used));
    // Port 0xCF8 holds the configuration address and takes dword access only; the four ports from
    // 0xCFC are the window onto the register it selects.
    add_port_reader(this, board_port_read, 0xCF8, "i440FX", KV_IO_WIDTH_DWORD);
    add_port_writer(this, board_port_write, 0xCF8, "i440FX", KV_IO_WIDTH_DWORD);
    add_port_reader_range(this, board_port_read, 0xCFC, 0xCFF, "i440FX", 7);
    add_port_writer_range(this, board_port_write, 0xCFC, 0xCFF, "i440FX", 7);
  }

  // Without guest memory the size is taken as 0, which stores zeros in the size registers.
  write_cmos_memory_size(mem ? mem->get_memory_len() : 0);
  write_cmos_cpu_count(kv_cpu_links.count);

  timer_id = u32(kv_pc_services.timer_register_usec(this, board_tick, 1000, true, true, "devices.cc"));
  bulk_host_address = nullptr;
  bulk_count_requested = 0;
  bulk_count_done = 0;

  init_all_devices();
  // The checksum comes after the size and count bytes and after the init pass, so that it covers
  // what either of them stored.
  if (active_cmos != &stub_cmos) active_cmos->checksum();

  // Slots can be judged only after init, because attach_pci_function is what marks them as used. A
  // slot that names a card nobody attached is reported.
  if (pci_enabled) {
    for (int n = 1; n <= 5; n++) {
      kv_string_param_c* slot = slot_param(n);
      const char* name = slot ? slot->get_text() : "";
      if (name && *name && !pci_slot_used[n - 1]) report_unused_slot(n, name);
    }
  }
}

// The PCI address latch is declared only on a PCI board, so the set of saved items depends on
// pci_enabled, which start_board must have set by then.
void kv_device_registry_c::declare_registry_state() {
  if (pci_enabled) {
    kv_list_c* list = new kv_list_c(kv_siminterface->state_root(), "pcicore", "Generic PCI State");
    new kv_shadow_num_c(list, "confAddr", &confAddr, 16);
  }
  kv_virtual_timers.declare_virtual_timer_state();
  declare_all_device_state();
}

// Pacing and the virtual timers are brought into line before the devices run their restore hooks.
// The restoring_state flag is true only during that pass, so code called from a hook can tell a
// restore from normal running.
void kv_device_registry_c::registry_after_restore() {
  kv_slowdown_pacer.resync_pacer();
  kv_virtual_timers.remember_realtime_gap();
  restoring_state = true;
  after_restore_all_devices();
  restoring_state = false;
}

// Gives a function its device/function number and enters it in the lookup table. A caller that
// passes a nonzero number, or one of the three chipset names, keeps its number; the others get one
// from a slot, written back through devfunc. False means the function is not reachable through
// configuration space.
bool kv_device_registry_c::attach_pci_function(kv_pci_function_c* function, u8* devfunc,
                                               const char* plugin_name, const char* description) {
  bool fixed = !strcmp(plugin_name, "pci") || !strcmp(plugin_name, "pci2isa") ||
               !strcmp(plugin_name, "pci_ide") || *devfunc != 0;
  if (!fixed) {
    int chosen = 0;
    // A slot that already names the plugin wins over an empty one, so the user's choice is
    // honoured before a free slot is taken. The number is (slot + 1) << 3: slot 1 gives 0x10,
    // which is device 2, function 0, and slot 5 gives 0x30, device 6.
    for (int n = 1; n <= 5 && !chosen; n++) {
      kv_string_param_c* slot = slot_param(n);
      if (slot && !strcmp(slot->get_text(), plugin_name)) chosen = n;
    }
    for (int n = 1; n <= 5 && !chosen; n++) {
      kv_string_param_c* slot = slot_param(n);
      if (slot && !*slot->get_text()) {
        slot->set_text(plugin_name);
        chosen = n;
      }
    }
    if (!chosen) {
      log.log_error("Plugin '%s' not connected to a PCI slot", plugin_name);
      return false;
    }
    *devfunc = u8((chosen + 1) << 3);
    pci_slot_used[chosen - 1] = true;
    KV_LOG_INFO(&log, "PCI slot #%d used by plugin '%s'", chosen, plugin_name);
  }
  // A number that is already taken stays with its first owner. A second card with the same plugin
  // name finds the same slot and is turned away here.
  if (devfunc_to_index[*devfunc] != KV_MAX_PCI_DEVICES) return false;
  if (pci_function_count >= KV_MAX_PCI_DEVICES) {
    KV_LOG_INFO(&log, "too many PCI devices installed.");
    log.log_panic("  try increasing KV_MAX_PCI_DEVICES");
    return false;
  }
  pci_functions[pci_function_count] = function;
  devfunc_to_index[*devfunc] = u8(pci_function_count);
  pci_function_count++;
  KV_LOG_INFO(&log, "%s present at device %d, function %d", description, *devfunc >> 3, *devfunc & 7);
  return true;
}

// Reads back the address latch, or forwards a data-window read to the selected function. With
// confAddr 0x80001004 and port 0xCFE, the number is 0x10 and the register is 0x04 + 2 = 0x06.
u32 kv_device_registry_c::pci_config_read(u32 port, unsigned len) {
  if (port == 0xCF8) return confAddr;
  u8 index = devfunc_to_index[(confAddr >> 8) & 0xFF];
  // The mask requires the enable bit and bus 0. The index test must come before pci_functions is
  // used, since a free number maps one past its end. A refused read gives all ones, as an empty
  // PCI slot does.
  if ((confAddr & 0x80FF0000u) != 0x80000000u || index >= KV_MAX_PCI_DEVICES || len > 4) return 0xFFFFFFFFu;
  u8 address = u8((confAddr & 0xFC) + (port & 3));
  return pci_functions[index]->read_config(address, len);
}

// A write to 0xCF8 only stores the address, with no check that a function exists there; the data
// write that follows makes that check and is dropped if none does.
void kv_device_registry_c::pci_config_write(u32 port, u32 value, unsigned len) {
  if (port == 0xCF8) {
    confAddr = value;
    if ((value & 0x80FFFF00u) == 0x80000000u)
      KV_LOG_DEBUG(&log, "440FX PMC register 0x%02x selected", value & 0xFC);
    else if (value & 0x80000000u)
      KV_LOG_DEBUG(&log, "440FX request for bus 0x%02x device 0x%02x function 0x%02x", (value >> 16) & 0xFF,
                   (value >> 11) & 0x1F, (value >> 8) & 7);
    return;
  }
  u8 index = devfunc_to_index[(confAddr >> 8) & 0xFF];
  if ((confAddr & 0x80FF0000u) != 0x80000000u || index >= KV_MAX_PCI_DEVICES || len > 4) return;
  u8 address = u8((confAddr & 0xFC) + (port & 3));
  // The ID, revision, class code and header type registers are filtered here for every function,
  // so write_config is not called for a write that starts at one of them.
  if (address <= 0x03 || (address >= 0x08 && address <= 0x0B) || address == 0x0E) {
    KV_LOG_DEBUG(&log, "read only register, write ignored");
    return;
  }
  pci_functions[index]->write_config(address, value, len);
}

// The first keyboard keeps the place; later ones are ignored without notice until it detaches.
void kv_device_registry_c::attach_extra_keyboard(void* owner, extra_key_fn key) {
  if (extra_keyboard_owner) return;
  extra_keyboard_owner = owner;
  extra_keyboard_key = key;
}

// The owner must match, so a keyboard whose attach was ignored cannot remove the one in use.
void kv_device_registry_c::detach_extra_keyboard(void* owner) {
  if (extra_keyboard_owner != owner) return;
  extra_keyboard_owner = nullptr;
  extra_keyboard_key = nullptr;
}

// False means that no extra keyboard is attached or that its handler returned false.
bool kv_device_registry_c::deliver_extra_key(const u8* scancode) {
  return extra_keyboard_key ? extra_keyboard_key(extra_keyboard_owner, scancode) : false;
}

void kv_device_registry_c::attach_primary_mouse(void* owner, mouse_motion_fn motion,
                                                mouse_enabled_fn changed) {
  if (!primary_mouse.owner) primary_mouse = {owner, motion, changed};
}

void kv_device_registry_c::attach_extra_mouse(void* owner, mouse_motion_fn motion, mouse_enabled_fn changed) {
  if (!extra_mouse.owner) extra_mouse = {owner, motion, changed};
}

// Clearing the entry sends motion and enable changes back to the primary mouse.
void kv_device_registry_c::detach_extra_mouse(void* owner) {
  if (extra_mouse.owner == owner) extra_mouse = {};
}

// The flag is stored even with no mouse attached. An extra mouse hides the primary one completely:
// if it has no callback, the primary one is still not told.
void kv_device_registry_c::set_mouse_enabled(bool flag) {
  mouse_enabled = flag;
  if (extra_mouse.owner) {
    if (extra_mouse.enabled_changed) extra_mouse.enabled_changed(extra_mouse.owner, flag);
  } else if (primary_mouse.owner && primary_mouse.enabled_changed) {
    primary_mouse.enabled_changed(primary_mouse.owner, flag);
  }
}

// Motion is dropped while the mouse is disabled. Otherwise exactly one mouse is chosen, by the
// same precedence as in set_mouse_enabled.
void kv_device_registry_c::deliver_mouse_motion(int dx, int dy, int dz, unsigned buttons, bool absolute) {
  if (!mouse_enabled) return;
  if (extra_mouse.owner) {
    if (extra_mouse.motion) extra_mouse.motion(extra_mouse.owner, dx, dy, dz, buttons, absolute);
  } else if (primary_mouse.owner && primary_mouse.motion) {
    primary_mouse.motion(primary_mouse.owner, dx, dy, dz, buttons, absolute);
  }
}

// Called by the timer that start_board registers with 1000 microseconds. Host input is no longer
// polled once a kill request is set, or while there is no GUI.
void kv_device_registry_c::board_tick(void* owner) {
  kv_siminterface->heartbeat();
  if (!kv_pc_services.kill_request && kv_gui) kv_gui->poll_host_input();
}
