#include "periph_board.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "devices/bus/device_registry.h"
#include "devices/chipset/pic.h"
#include "framework/cmdline.h"
#include "framework/logio.h"
#include "framework/param.h"
#include "framework/param_tree.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "framework/virtual_timer.h"
#include "log_capture.h"
#include "memory/guest_memory.h"
#include "temp_dir.h"

void PeriphTest::SetUpTestSuite() {
  kv_test::capture_log();
  create_siminterface();
  install_config_services();
  static bool tree_built = false;
  if (!tree_built) {
    build_param_tree();
    kv_siminterface->create_state_root();
    guest_memory.configureRam(16u << 20, 16u << 20);
    tree_built = true;
  }
}

void PeriphTest::SetUp() {
  kv_test::set_log_actions(ACT_IGNORE);
  take_log();
  device_registry.setup_port_space();
  device_registry.point_to_stubs();
  kv_pc_services.numTimers = 1;
  kv_pc_services.start_pc_system(kIps);
  kv_virtual_timers.clear_virtual_timers();
  kv_virtual_timers.start_virtual_timers(0, kIps);
}

void PeriphTest::TearDown() {
  take_log();
  unload_optional_devices();
  unload_core_devices();
  device_registry.point_to_stubs();
}

std::string PeriphTest::take_log() { return kv_test::take_log(); }

void PeriphTest::log_debug_too(bool on) { kv_test::set_log_actions(on ? ACT_REPORT : ACT_IGNORE); }

void PeriphTest::load_pic() {
  ASSERT_EQ(pic_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr), 0);
}

void PeriphTest::load_optional(const char* name) {
  // A device unloaded by an earlier test leaves its row marked as loaded no more.
  ASSERT_EQ(load_compiled_plugin(name), 1) << name;
}

void PeriphTest::start_devices() {
  init_all_devices();
  reset_all_devices(KV_RESET_KIND_HARD);
  if (device_registry.active_pic != &device_registry.stub_pic) {
    // ICW1-4 for both chips, vectors 0x08 and 0x70, then every line unmasked.
    static const u8 seq[][2] = {{0x20, 0x11}, {0x21, 0x08}, {0x21, 0x04}, {0x21, 0x01},
                                {0xA0, 0x11}, {0xA1, 0x70}, {0xA1, 0x02}, {0xA1, 0x01},
                                {0x21, 0x00}, {0xA1, 0x00}};
    for (auto& s : seq) outb(s[0], s[1]);
  }
}

void PeriphTest::outb(u16 port, u8 value) { device_registry.port_write(port, value, 1); }
u8 PeriphTest::inb(u16 port) { return u8(device_registry.port_read(port, 1)); }
void PeriphTest::outw(u16 port, u16 value) { device_registry.port_write(port, value, 2); }
u32 PeriphTest::in(u16 port, unsigned len) { return device_registry.port_read(port, len); }

void PeriphTest::tick(u64 usec) {
  u64 ticks = usec * (kIps / 1000000);
  while (ticks > 0) {
    u32 step = ticks > 0x40000000u ? 0x40000000u : u32(ticks);
    kv_pc_services.tick_many(step);
    ticks -= step;
  }
}

u64 PeriphTest::now_usec() { return kv_pc_services.time_in_usec(); }

bool PeriphTest::irq_level(unsigned line) {
  kv_pic_c* pic = static_cast<kv_pic_c*>(device_registry.active_pic);
  const pic_chip_t& chip = line < 8 ? pic->master : pic->slave;
  return (chip.IRQ_in >> (line & 7)) & 1;
}

void PeriphTest::set_param(const char* path, s64 value) {
  kv_number_param_c* p = kv_siminterface->get_param_num(path);
  ASSERT_NE(p, nullptr) << path;
  p->set_value(value);
}

void PeriphTest::set_param_text(const char* path, const char* text) {
  kv_string_param_c* p = kv_siminterface->get_param_string(path);
  ASSERT_NE(p, nullptr) << path;
  p->set_text(text);
}

std::string PeriphTest::temp_dir(const char* name) {
  // One scratch folder for the test program, removed when it ends.
  static kv_test::ScratchDir scratch("periph");
  if (scratch.path().empty()) return "";
  std::string out = scratch.file(name);
  kv_test::remove_tree(out);
  mkdir(out.c_str(), 0700);
  return out;
}

std::string PeriphTest::read_file(const std::string& path) {
  std::string out;
  FILE* fp = fopen(path.c_str(), "rb");
  if (!fp) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) out.append(buf, n);
  fclose(fp);
  return out;
}
