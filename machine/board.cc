// The wiring diagram of the PC: which device models this build holds and the optional
// ones it does not, the processors' ends of the APIC bus, the x87 error line on the
// interrupt controller, the debugger's window onto the VGA memory, and the framework's
// ends of the devices, the front end and the run. The parts know nothing of each other;
// this file is where they are plugged together.
#include "machine/board.h"

#include <cstring>

#include "cpu/apic.h"
#include "devices/bus/apic_bus.h"
#include "devices/bus/device_model.h"
#include "devices/bus/device_registry.h"
#include "devices/chipset/biosdev.h"
#include "devices/chipset/extfpuirq.h"
#include "devices/chipset/unmapped.h"
#include "devices/display/voodoo.h"
#include "devices/input/gameport.h"
#include "devices/network/e1000.h"
#include "devices/network/ne2k.h"
#include "devices/ports/parallel.h"
#include "devices/ports/serial.h"
#include "devices/ports/speaker.h"
#include "devices/sound/es1370.h"
#include "devices/sound/sb16.h"
#include "devices/usb/uhci.h"
#include "devices/usb/xhci.h"
#include "fpu/x87.h"
#include "framework/debug_hooks.h"
#include "framework/logio.h"
#include "framework/machine_links.h"
#include "framework/plugin.h"
#include "gui/host_gui.h"
#include "machine/machine_cpus.h"
#include "machine/main_driver.h"
#include "machine/sim_control.h"
#include "memory/vga_window.h"

// ---- The optional devices, loaded by name from the configuration.

// A feature whose row says false is reported as missing everywhere a user could choose
// it; its row changes with the commit that builds it.
const kv_feature_t kv_features[] = {
    {"cirrus", true}, {"voodoo", true}, {"pci", true},      {"ne2k", true},     {"e1000", true},
    {"sb16", true},   {"es1370", true}, {"usb_uhci", true}, {"usb_xhci", true},
};
const unsigned kv_feature_count = unsigned(sizeof(kv_features) / sizeof(kv_features[0]));

#define KV_PLUGIN_ROW(dev) \
  { #dev, dev##_plugin_load, dev##_plugin_unload, 0 }

compiled_plugin_t compiled_plugins[] = {
    KV_PLUGIN_ROW(unmapped), KV_PLUGIN_ROW(biosdev), KV_PLUGIN_ROW(speaker),        KV_PLUGIN_ROW(extfpuirq),
    KV_PLUGIN_ROW(parallel), KV_PLUGIN_ROW(serial),  KV_PLUGIN_ROW(e1000),          KV_PLUGIN_ROW(es1370),
    KV_PLUGIN_ROW(gameport), KV_PLUGIN_ROW(ne2k),    KV_PLUGIN_ROW(sb16),           KV_PLUGIN_ROW(usb_uhci),
    KV_PLUGIN_ROW(usb_xhci), KV_PLUGIN_ROW(voodoo),  {"NULL", nullptr, nullptr, 0},
};

// ---- The processors' ends of the APIC bus.

void kv_connect_apic_bus() {
  kv_apic_bus_links.deliver_on_apic_bus = [](u8 vector, u8 dest, u8 delivery_mode, u8 dest_mode, u8 level,
                                             u8 trig_mode) {
    return deliver_on_apic_bus(vector, dest, delivery_mode, dest_mode != 0, level, trig_mode);
  };
  kv_apic_bus_links.send_smi_to_bsp = send_smi_to_bsp;
  kv_lapic_eoi_notice = [](u8 vector) {
    if (device_registry.active_ioapic) device_registry.active_ioapic->note_eoi(vector);
  };
}

// ---- The debugger's bytes of the VGA window come from the display adapter, or from the
// registry's stub (which reports the missing adapter) while none is loaded.
static void connect_vga_window() {
#if KV_DEBUGGER
  kv_mem_vga_window.read = [](u64 addr) { return device_registry.active_vga->mem_read(addr); };
  kv_mem_vga_window.write = [](u64 addr, u8 value) { device_registry.active_vga->mem_write(addr, value); };
#endif
}

// ---- The lower layers' ends: the devices' passes, the front end, the run, the VGA
// window, the x87 error line and the debugger.

void kv_install_machine_links() {
  kv_machine_links.device_is_present = device_is_present;
  kv_machine_links.device_known = compiled_plugin_known;
  kv_machine_links.load_device = load_compiled_plugin;
  // The simulator interface removes the device record of an optional model it unloads.
  kv_machine_links.unload_device = [](const char* name) { unload_compiled_plugin(name, 1); };
  kv_machine_links.front_end_poll = [] {
    if (kv_gui) kv_gui->poll_host_input();
  };
  kv_machine_links.front_end_media_changed = [] {
    if (kv_gui) kv_gui->refresh_media_buttons();
  };
  kv_machine_links.front_end_display_mode = [](int mode) {
    if (kv_gui) kv_gui->switch_display_mode(mode);
  };
  kv_machine_links.front_end_exit = [] {
    if (!kv_gui) return;
    kv_gui->reset_status_items();
    kv_gui->exit();
  };
  kv_machine_links.enter_simulation = enter_simulation;
  kv_machine_links.shutdown_simulation = shutdown_simulation;
  kv_machine_links.reset_debug_state = reset_debug_state;
  kv_machine_links.print_banner = print_banner;
  kv_machine_links.features = kv_features;
  kv_machine_links.feature_count = kv_feature_count;
  kv_machine_links.argc = kv_argc;
  kv_machine_links.argv = kv_argv;
  kv_machine_links.show_ips_report = show_ips_report;
  kv_machine_links.exit_state_dump = kv_cpus_exit_state_dump;
  kv_machine_links.service_host_signals = kv_service_host_signals;
  kv_machine_links.service_loop_requests = kv_service_loop_requests;
#if KV_DEBUGGER
  kv_machine_links.dump_param_tree = dump_param_tree;
#endif
  kv_machine_links.after_restore_all = after_restore_all;
  connect_vga_window();
  // The MS-DOS compatible error report: the external FPU-interrupt line on the interrupt
  // controller.
  kv_x87_error_line = [] { device_registry.active_pic->raise_irq(13); };
#if KV_DEBUGGER
  kv_dbg_install_links();
#endif
}
