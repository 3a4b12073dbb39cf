#include "board_fixture.h"

#include <cstdio>
#include <cstring>

#include "devices/acpi.h"
#include "devices/apic_bus.h"
#include "devices/ioapic.h"
#include "devices/keyboard.h"
#include "devices/pci2isa.h"
#include "devices/pci_host.h"
#include "framework/logio.h"
#include "framework/param.h"
#include "framework/param_tree.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/sim_control.h"
#include "framework/siminterface.h"
#include "memory/guest_memory.h"

RecordingPic BoardTest::pic;
PlainCmos BoardTest::cmos;
std::vector<ApicMessage> BoardTest::apic_messages;
bool BoardTest::apic_accepts = true;
unsigned BoardTest::tlb_flushes = 0;
unsigned BoardTest::smis = 0;

static FILE* log_file = nullptr;
static long log_read_pos = 0;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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

static void set_actions(bool debug) {
  int actions[N_LOGLEV] = {debug ? ACT_REPORT : ACT_IGNORE, ACT_REPORT, ACT_REPORT, ACT_REPORT};
  for (int level = 0; level < N_LOGLEV; level++) {
    default_log_actions[level] = actions[level];
    kv_log_sink()->set_action_for_all(level, actions[level]);
  }
}

void BoardTest::log_debug_too(bool on) { set_actions(on); }

std::string BoardTest::take_log() {
  std::string out;
  fflush(log_file);
  fseek(log_file, log_read_pos, SEEK_SET);
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), log_file)) > 0) out.append(buf, n);
  log_read_pos = ftell(log_file);
  fseek(log_file, 0, SEEK_END);
  return out;
}

void BoardTest::SetUpTestSuite() {
  if (log_file) return;
  create_siminterface();
  log_file = tmpfile();
  ASSERT_NE(log_file, nullptr);
  kv_log_sink()->attach_log_stream(log_file);
  if (!kv_general_log) kv_general_log = new logfunctions(kv_log_sink());
  build_param_tree();
  kv_siminterface->create_state_root();
  guest_memory.configureRam(32ull << 20, 32ull << 20);
  kv_pc_services.start_pc_system(1000000);
}

void BoardTest::SetUp() {
  set_actions(false);
  reset_param_tree();
  set_param("pci.enabled", 1);
  pic.clear();
  memset(cmos.ram, 0, sizeof(cmos.ram));
  apic_messages.clear();
  apic_accepts = true;
  tlb_flushes = smis = 0;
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
  device_registry.pci_enabled = 1;
  device_registry.confAddr = 0;
  memset(device_registry.pci_functions, 0, sizeof(device_registry.pci_functions));
  device_registry.pci_function_count = 0;
  memset(device_registry.devfunc_to_index, KV_MAX_PCI_DEVICES, sizeof(device_registry.devfunc_to_index));
  memset(device_registry.pci_slot_used, 0, sizeof(device_registry.pci_slot_used));
  device_registry.add_port_reader(&device_registry, kv_device_registry_c::board_port_read, 0xCF8, "i440FX",
                                  KV_IO_WIDTH_DWORD);
  device_registry.add_port_writer(&device_registry, kv_device_registry_c::board_port_write, 0xCF8, "i440FX",
                                  KV_IO_WIDTH_DWORD);
  device_registry.add_port_reader_range(&device_registry, kv_device_registry_c::board_port_read, 0xCFC, 0xCFF,
                                        "i440FX", 7);
  device_registry.add_port_writer_range(&device_registry, kv_device_registry_c::board_port_write, 0xCFC,
                                        0xCFF, "i440FX", 7);
  device_registry.primary_mouse = {};
  device_registry.extra_mouse = {};
  device_registry.extra_keyboard_owner = nullptr;
  device_registry.extra_keyboard_key = nullptr;
  device_registry.active_pic = &pic;
  device_registry.active_cmos = &cmos;
  take_log();
}

void BoardTest::TearDown() {
  unload_optional_devices();
  unload_core_devices();
  device_registry.point_to_stubs();
  // Devices keep their timers for the whole run; free the table for the next test.
  for (int id = 1; id < KV_PC_TIMER_SLOTS; id++) {
    if (!kv_pc_services.timer[id].inUse) continue;
    kv_pc_services.timer_disarm(id);
    kv_pc_services.unregisterTimer(id);
  }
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

void BoardTest::start_keyboard() {
  keyboard_plugin_load(nullptr, KV_PLUGIN_STANDARD, 0, nullptr);
  init_all_devices();
  device_registry.reset_all(KV_RESET_KIND_HARD);
}

void BoardTest::cfg_write(u8 devfunc, u8 reg, u32 value, unsigned len) {
  outp(0xCF8, 0x80000000u | u32(devfunc) << 8 | (reg & 0xFC), 4);
  outp(0xCFC + (reg & 3), value, len);
}

u32 BoardTest::cfg_read(u8 devfunc, u8 reg, unsigned len) {
  outp(0xCF8, 0x80000000u | u32(devfunc) << 8 | (reg & 0xFC), 4);
  return inp(0xCFC + (reg & 3), len);
}

u32 BoardTest::mem_read(u64 addr, unsigned len) {
  u8 bytes[4] = {};
  guest_memory.readPhysicalPage(nullptr, addr, len, bytes);
  return u32(bytes[0]) | u32(bytes[1]) << 8 | u32(bytes[2]) << 16 | u32(bytes[3]) << 24;
}

void BoardTest::mem_write(u64 addr, u32 value, unsigned len) {
  u8 bytes[4] = {u8(value), u8(value >> 8), u8(value >> 16), u8(value >> 24)};
  guest_memory.writePhysicalPage(nullptr, addr, len, bytes);
}

void BoardTest::run_usec(u64 usec) {
  // start_pc_system(1000000): one tick per microsecond.
  while (usec) {
    u32 step = usec > 100000 ? 100000 : u32(usec);
    kv_pc_services.tick_many(step);
    usec -= step;
  }
}

void BoardTest::set_param(const char* path, s64 value) {
  kv_number_param_c* p = kv_siminterface->get_param_num(path, nullptr);
  ASSERT_NE(p, nullptr) << path;
  p->set_value(value);
}

void BoardTest::set_choice(const char* path, const char* choice) {
  kv_enum_param_c* p = kv_siminterface->get_param_enum(path, nullptr);
  ASSERT_NE(p, nullptr) << path;
  ASSERT_TRUE(p->select_by_name(choice)) << path << " " << choice;
}
