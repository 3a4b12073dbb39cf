/*
 * Puts one recording CPU behind kv_cpu_links and loads chipset devices through their plugin entry
 * points. The callbacks write to the global g_cpu, which SetUp clears for each test, and each
 * loader returns the device that the registry then holds as active.
 */
#include "chipset_board.h"

#include "devices/bus/device_registry.h"
#include "devices/chipset/cmos.h"
#include "devices/chipset/dma.h"
#include "devices/chipset/pic.h"
#include "devices/chipset/pit.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"

StandInCpu g_cpu;

static void cpu_intr_line(unsigned cpu, bool high) {
  if (cpu == 0) g_cpu.intr = high;
}
static void cpu_async_event(unsigned cpu) { g_cpu.async_events++; }

void BoardTest::SetUp() {
  BareBoardFixture::SetUp();
  g_cpu = StandInCpu{};
  kv_cpu_links = kv_cpu_links_t{};
  kv_cpu_links.count = 1;
  kv_cpu_links.intr_line = cpu_intr_line;
  kv_cpu_links.raise_async_event = cpu_async_event;
}

void BoardTest::TearDown() {
  // The links are cleared last, so a device that signals the CPU during the base teardown still
  // finds the callbacks.
  BareBoardFixture::TearDown();
  kv_cpu_links = kv_cpu_links_t{};
}

kv_pic_c* BoardTest::load_pic() {
  // The PIC must refuse to load as a standard plugin; the core load then makes the cast below
  // valid.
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
