/*
 * Builds just enough of the machine to test devices without a processor: parameters, log, RAM,
 * timers and port space. start_bare_board() sets up once what lasts for the whole process, while
 * the fixture's SetUp() and TearDown() renew ports, clock and devices around each test. Tests then
 * drive devices through port accesses, let time pass with run_usec() and set parameters by path
 * before start_devices() brings the devices up. The board objects are global, so whatever a test
 * leaves in them is seen by the next one unless it is cleared here.
 */
#include "bare_board.h"

#include <cstring>

#include "framework/logio.h"
#include "framework/param.h"
#include "framework/param_tree.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "framework/virtual_timer.h"
#include "memory/guest_memory.h"

namespace kv_test {

bool start_bare_board() {
  static bool started = false;
  // Only the first call does the work and returns true; the flag is never cleared, so later calls
  // change nothing.
  if (started) return false;
  started = true;
  // The interface comes first because the parameter tree and the state root are built on it.
  create_siminterface();
  capture_log();
  if (!kv_general_log) kv_general_log = new logfunctions(kv_log_sink());
  build_param_tree();
  kv_siminterface->create_state_root();
  guest_memory.configureRam(32ull << 20, 32ull << 20);
  kv_pc_services.start_pc_system(1000000);
  return true;
}

void reset_pci_board(bool clear_slots) {
  device_registry.pci_enabled = 1;
  device_registry.confAddr = 0;
  memset(device_registry.pci_functions, 0, sizeof(device_registry.pci_functions));
  device_registry.pci_function_count = 0;
  // Index 0 would name a real entry, so "no function here" is stored as KV_MAX_PCI_DEVICES in
  // every byte.
  memset(device_registry.devfunc_to_index, KV_MAX_PCI_DEVICES, sizeof(device_registry.devfunc_to_index));
  if (clear_slots) memset(device_registry.pci_slot_used, 0, sizeof(device_registry.pci_slot_used));
  device_registry.add_port_reader(&device_registry, kv_device_registry_c::board_port_read, 0xCF8, "i440FX",
                                  KV_IO_WIDTH_DWORD);
  device_registry.add_port_writer(&device_registry, kv_device_registry_c::board_port_write, 0xCF8, "i440FX",
                                  KV_IO_WIDTH_DWORD);
  // The data window takes narrower accesses as well: cfg_write() reaches single bytes at 0xCFC +
  // (reg & 3).
  device_registry.add_port_reader_range(&device_registry, kv_device_registry_c::board_port_read, 0xCFC, 0xCFF,
                                        "i440FX", 7);
  device_registry.add_port_writer_range(&device_registry, kv_device_registry_c::board_port_write, 0xCFC,
                                        0xCFF, "i440FX", 7);
}

void release_timers() {
  // Slot 0 is the null timer and stays.
  for (int id = 1; id < KV_PC_TIMER_SLOTS; id++) {
    if (!kv_pc_services.timer[id].inUse) continue;
    kv_pc_services.timer_disarm(id);
    kv_pc_services.unregisterTimer(id);
  }
}

void program_pics(u8 master_mask, u8 slave_mask) {
  // Order is fixed: ICW1 on the even port makes the chip take the next three writes to the odd
  // port as ICW2 to ICW4. The second chip gets vectors 0x70-0x77 and cascade number 2.
  static const u8 init[][2] = {
      {0x20, 0x11},  // ICW1: edge, cascade, ICW4 follows
      {0x21, 0x08},  // ICW2: vectors 0x08-0x0F
      {0x21, 0x04},  // ICW3: slave on line 2
      {0x21, 0x01},  // ICW4: 80x86 mode
      {0xA0, 0x11}, {0xA1, 0x70}, {0xA1, 0x02}, {0xA1, 0x01},
  };
  for (const auto& w : init) device_registry.port_write(w[0], w[1], 1);
  device_registry.port_write(0x21, master_mask, 1);  // OCW1
  device_registry.port_write(0xA1, slave_mask, 1);
}

}  // namespace kv_test

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Bit 31 enables the access, and the bus number stays 0. devfunc 0x08 with reg 0x3D selects
// 0x8000083C and then uses port 0xCFD. reg & 3 plus len must not exceed 4, or the access leaves
// the register's dword.
void BareBoardTest::cfg_write(u8 devfunc, u8 reg, u32 value, unsigned len) {
  outp(0xCF8, 0x80000000u | u32(devfunc) << 8 | (reg & 0xFC), 4);
  outp(0xCFC + (reg & 3), value, len);
}

u32 BareBoardTest::cfg_read(u8 devfunc, u8 reg, unsigned len) {
  outp(0xCF8, 0x80000000u | u32(devfunc) << 8 | (reg & 0xFC), 4);
  return inp(0xCFC + (reg & 3), len);
}

void BareBoardTest::run_usec(u64 usec) {
  // start_pc_system(1000000): one tick per microsecond.
  while (usec) {
    // Capping before the cast keeps a large u64 from being cut: 250000 runs as 100000, 100000 and
    // 50000.
    u32 step = usec > 100000 ? 100000 : u32(usec);
    kv_pc_services.tick_many(step);
    usec -= step;
  }
}

u64 BareBoardTest::now_usec() { return kv_pc_services.time_in_usec(); }

void BareBoardTest::log_debug_too(bool on) { kv_test::set_log_actions(on ? ACT_REPORT : ACT_IGNORE); }

void BareBoardTest::set_param(const char* path, s64 value) {
  kv_number_param_c* p = kv_siminterface->get_param_num(path, nullptr);
  // A failed ASSERT leaves only this helper; the test is marked failed, but its body runs on with
  // the parameter unset.
  ASSERT_NE(p, nullptr) << path;
  p->set_value(value);
}

void BareBoardTest::set_text(const char* path, const char* text) {
  kv_string_param_c* p = kv_siminterface->get_param_string(path, nullptr);
  ASSERT_NE(p, nullptr) << path;
  p->set_text(text);
}

void BareBoardTest::set_choice(const char* path, const char* choice) {
  kv_enum_param_c* p = kv_siminterface->get_param_enum(path, nullptr);
  ASSERT_NE(p, nullptr) << path;
  ASSERT_TRUE(p->select_by_name(choice)) << path << " " << choice;
}

void BareBoardFixture::SetUp() {
  kv_test::set_log_actions(ACT_IGNORE);
  // Drops messages written since the last TearDown() emptied the log, such as those from unloading
  // devices.
  take_log();
  device_registry.setup_port_space();
  device_registry.point_to_stubs();
  // A fresh clock: only the null timer, then the virtual-timer service.
  kv_pc_services.numTimers = 1;
  kv_pc_services.start_pc_system(kIps);
  // The virtual timers run on top of the system clock, so they start after it and at the same
  // rate.
  kv_virtual_timers.clear_virtual_timers();
  kv_virtual_timers.start_virtual_timers(0, kIps);
}

void BareBoardFixture::TearDown() {
  // What a failed test left in the log is not the next one's.
  take_log();
  // Optional devices go first, while the core devices they were started with still exist.
  unload_optional_devices();
  unload_core_devices();
  device_registry.point_to_stubs();
}

void BareBoardFixture::start_devices() {
  init_all_devices();
  reset_all_devices(KV_RESET_KIND_HARD);
}
