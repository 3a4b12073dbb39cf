#include "chipset_board.h"

#include "devices/chipset/cmos.h"
#include "devices/bus/device_registry.h"
#include "devices/chipset/dma.h"
#include "devices/chipset/pic.h"
#include "devices/chipset/pit.h"
#include "framework/param.h"
#include "framework/param_tree.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "framework/virtual_timer.h"
#include "memory/guest_memory.h"

StandInCpu g_cpu;

static void cpu_intr_line(unsigned cpu, bool high) {
  if (cpu == 0) g_cpu.intr = high;
}
static void cpu_async_event(unsigned cpu) { g_cpu.async_events++; }

void BoardTest::SetUpTestSuite() {
  ChipsetTest::SetUpTestSuite();
  create_siminterface();
  static bool tree_built = false;
  if (!tree_built) {
    build_param_tree();
    guest_memory.configureRam(16u << 20, 16u << 20);
    tree_built = true;
  }
}

void BoardTest::SetUp() {
  ChipsetTest::SetUp();
  device_registry.setup_port_space();
  device_registry.point_to_stubs();
  // A fresh clock: only the null timer, then the virtual-timer service.
  kv_pc_services.numTimers = 1;
  kv_pc_services.start_pc_system(kIps);
  kv_virtual_timers.clear_virtual_timers();
  kv_virtual_timers.start_virtual_timers(0, kIps);
  g_cpu = StandInCpu{};
  kv_cpu_links = kv_cpu_links_t{};
  kv_cpu_links.count = 1;
  kv_cpu_links.intr_line = cpu_intr_line;
  kv_cpu_links.raise_async_event = cpu_async_event;
}

void BoardTest::TearDown() {
  // Pending output of a failed test should not be left for the next one.
  take_log();
  unload_core_devices();
  device_registry.point_to_stubs();
  kv_cpu_links = kv_cpu_links_t{};
}

kv_pic_c* BoardTest::load_pic() {
  EXPECT_EQ(pic_plugin_load(nullptr, KV_PLUGIN_STANDARD, 0, nullptr), -1);
  EXPECT_EQ(pic_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr), 0);
  return static_cast<kv_pic_c*>(device_registry.active_pic);
}

kv_pit_c* BoardTest::load_pit() {
  EXPECT_EQ(pit_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr), 0);
  return static_cast<kv_pit_c*>(device_registry.active_pit);
}

kv_cmos_c* BoardTest::load_cmos() {
  EXPECT_EQ(cmos_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr), 0);
  return static_cast<kv_cmos_c*>(device_registry.active_cmos);
}

kv_dma_c* BoardTest::load_dma() {
  EXPECT_EQ(dma_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr), 0);
  return static_cast<kv_dma_c*>(device_registry.active_dma);
}

void BoardTest::start_devices() {
  init_all_devices();
  reset_all_devices(KV_RESET_KIND_HARD);
}

void BoardTest::outb(u16 port, u8 value) { device_registry.port_write(port, value, 1); }
u8 BoardTest::inb(u16 port) { return static_cast<u8>(device_registry.port_read(port, 1)); }
void BoardTest::outw(u16 port, u16 value) { device_registry.port_write(port, value, 2); }

void BoardTest::tick(u64 usec) {
  u64 ticks = usec * (kIps / 1000000);
  while (ticks > 0) {
    u32 step = ticks > 0x40000000u ? 0x40000000u : static_cast<u32>(ticks);
    kv_pc_services.tick_many(step);
    ticks -= step;
  }
}

u64 BoardTest::now_usec() { return kv_pc_services.time_in_usec(); }

void BoardTest::set_param(const char* path, s64 value) {
  kv_number_param_c* p = kv_siminterface->get_param_num(path);
  ASSERT_NE(p, nullptr) << path;
  p->set_value(value);
}

void BoardTest::set_param_text(const char* path, const char* text) {
  kv_string_param_c* p = kv_siminterface->get_param_string(path);
  ASSERT_NE(p, nullptr) << path;
  p->set_text(text);
}

void program_pics(u8 master_mask, u8 slave_mask) {
  device_registry.port_write(0x20, 0x11, 1);  // ICW1: edge, cascade, ICW4 follows
  device_registry.port_write(0x21, 0x08, 1);  // ICW2: vectors 0x08-0x0F
  device_registry.port_write(0x21, 0x04, 1);  // ICW3: slave on line 2
  device_registry.port_write(0x21, 0x01, 1);  // ICW4: 80x86 mode
  device_registry.port_write(0xA0, 0x11, 1);
  device_registry.port_write(0xA1, 0x70, 1);
  device_registry.port_write(0xA1, 0x02, 1);
  device_registry.port_write(0xA1, 0x01, 1);
  device_registry.port_write(0x21, master_mask, 1);  // OCW1
  device_registry.port_write(0xA1, slave_mask, 1);
}
