/*
 * Runs device tests on a bare board by putting recorders where the interrupt controller, CMOS,
 * APIC bus and CPU hooks would be. SetUp clears the recorders and installs them, a start method
 * then loads, initialises and resets the devices, and the memory helpers drive them. The records
 * are static because the hooks are captureless lambdas, so they outlive a test and must be cleared
 * for the next.
 */
#include "board_fixture.h"

#include <cstdio>
#include <cstring>

#include "cpu/apic.h"
#include "devices/bus/apic_bus.h"
#include "devices/chipset/acpi.h"
#include "devices/chipset/ioapic.h"
#include "devices/chipset/pci2isa.h"
#include "devices/chipset/pci_host.h"
#include "devices/input/keyboard.h"
#include "framework/logio.h"
#include "framework/param_tree.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "memory/guest_memory.h"

RecordingPic BoardTest::pic;
PlainCmos BoardTest::cmos;
std::vector<ApicMessage> BoardTest::apic_messages;
bool BoardTest::apic_accepts = true;
unsigned BoardTest::tlb_flushes = 0;
unsigned BoardTest::smis = 0;

void RecordingPic::raise_irq(unsigned line) {
  events.push_back("raise " + std::to_string(line));
  if (line < 16) high[line] = true;
}

void RecordingPic::lower_irq(unsigned line) {
  events.push_back("lower " + std::to_string(line));
  if (line < 16) high[line] = false;
}

void RecordingPic::set_mode(int master, u8 mode) {
  char text[32];
  snprintf(text, sizeof(text), "mode %s %02x", master ? "master" : "slave", mode);
  events.push_back(text);
}

void BoardTest::SetUpTestSuite() { kv_test::start_bare_board(); }

void BoardTest::SetUp() {
  kv_test::set_log_actions(ACT_IGNORE);
  reset_param_tree();
  set_param("pci.enabled", 1);
  pic.clear();
  memset(cmos.ram, 0, sizeof(cmos.ram));
  apic_messages.clear();
  apic_accepts = true;
  tlb_flushes = smis = 0;
  // A test that sets apic_accepts to false still gets the message recorded, while the sender sees
  // the delivery refused.
  kv_apic_bus_links.deliver_on_apic_bus = [](u8 v, u8 d, u8 dm, u8 dmode, u8 lvl, u8 trig) {
    apic_messages.push_back({v, d, dm, dmode, lvl, trig});
    return apic_accepts;
  };
  kv_apic_bus_links.send_smi_to_bsp = [] { smis++; };
  kv_apic_id_mask = 0x0F;
  kv_cpu_links = {};
  kv_cpu_links.count = 1;
  kv_cpu_links.tlb_flush_all = [](unsigned) { tlb_flushes++; };

  device_registry.setup_port_space();
  kv_test::reset_pci_board();
  device_registry.primary_mouse = {};
  device_registry.extra_mouse = {};
  device_registry.extra_keyboard_owner = nullptr;
  device_registry.extra_keyboard_key = nullptr;
  device_registry.active_pic = &pic;
  device_registry.active_cmos = &cmos;
  take_log();
}

void BoardTest::TearDown() {
  // Devices unload before the registry and links are reset, so code that runs while unloading
  // still finds them in place.
  unload_optional_devices();
  unload_core_devices();
  device_registry.point_to_stubs();
  kv_test::release_timers();
  kv_apic_bus_links = {nullptr, nullptr};
  kv_apic_id_mask = 0x0F;
  kv_cpu_links = {};
  guest_memory.clearSmramControl();
}

void BoardTest::start_pci_board(const char* chipset) {
  set_choice("pci.chipset", chipset);
  const bool i440 = !strcmp(chipset, "i440fx");
  pci_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr);
  pci2isa_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr);
  if (i440) acpi_plugin_load(nullptr, KV_PLUGIN_STANDARD, 0, nullptr);
  ioapic_plugin_load(nullptr, KV_PLUGIN_STANDARD, 0, nullptr);
  init_all_devices();
  device_registry.reset_all(KV_RESET_KIND_HARD);
}

// Does its own init and hard reset, so a test that also calls start_pci_board goes through both
// twice.
void BoardTest::start_keyboard() {
  keyboard_plugin_load(nullptr, KV_PLUGIN_STANDARD, 0, nullptr);
  init_all_devices();
  device_registry.reset_all(KV_RESET_KIND_HARD);
}

u32 BoardTest::mem_read(u64 addr, unsigned len) {
  // Zero-filled so that a short read is zero-extended: one byte 0xAB returns 0x000000AB. `len`
  // must not exceed 4.
  u8 bytes[4] = {};
  guest_memory.readPhysicalPage(nullptr, addr, len, bytes);
  return u32(bytes[0]) | u32(bytes[1]) << 8 | u32(bytes[2]) << 16 | u32(bytes[3]) << 24;
}

void BoardTest::mem_write(u64 addr, u32 value, unsigned len) {
  // Lowest byte first, so writing 0x12345678 with len 2 stores 78 56.
  u8 bytes[4] = {u8(value), u8(value >> 8), u8(value >> 16), u8(value >> 24)};
  guest_memory.writePhysicalPage(nullptr, addr, len, bytes);
}
