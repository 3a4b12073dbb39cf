// The chipset devices' saved state: every field is a shadow of the device's own
// variable under the device's list, and a restore rebuilds what is derived from it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "chipset_board.h"
#include "devices/bus/device_registry.h"
#include "devices/chipset/cmos.h"
#include "devices/chipset/dma.h"
#include "devices/chipset/pic.h"
#include "devices/chipset/pit.h"
#include "framework/param.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"

namespace {

class ChipsetState : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
    set_param("clock_cmos.cmosimage.enabled", 0);
    set_param("clock_cmos.time0", 946684800);
    kv_siminterface->create_state_root();
    load_pic();
    load_pit();
    load_cmos();
    load_dma();
    start_devices();
    declare_all_device_state();
  }
  static s64 value(const char* path) {
    kv_number_param_c* p = kv_siminterface->get_param_num(path);
    EXPECT_NE(p, nullptr) << path;
    return p ? p->get_value64() : -1;
  }
  static void restore(const char* path, s64 v) {
    kv_number_param_c* p = kv_siminterface->get_param_num(path);
    ASSERT_NE(p, nullptr) << path;
    p->set_value(v);
  }
};

TEST_F(ChipsetState, FieldsAreSavedByNameAndRestoredIntoTheDevices) {
  program_pics(0xFE);
  outb(0x43, 0x34);
  outb(0x40, 0x00);
  outb(0x40, 0x10);
  outb(0x0B, 0x46);
  outb(0x83, 0x12);
  EXPECT_EQ(value("kelvo.pic.master.interrupt_offset"), 0x08);
  EXPECT_EQ(value("kelvo.pic.master.imr"), 0xFE);
  EXPECT_EQ(value("kelvo.pic.slave.interrupt_offset"), 0x70);
  EXPECT_EQ(value("kelvo.pit.counter.0.mode"), 2);
  EXPECT_EQ(value("kelvo.pit.counter.0.inlatch"), 0x1000);
  EXPECT_EQ(value("kelvo.dma.0.2.transfer_type"), 1);
  EXPECT_EQ(value("kelvo.dma.0.1.page_reg"), 0x12);
  EXPECT_EQ(value("kelvo.dma.ext_page.0x80"), 0);
  EXPECT_EQ(value("kelvo.cmos.ram.0x32"), 0x20);

  // A restore writes the fields, then the devices rebuild what follows from them.
  restore("kelvo.pic.master.imr", 0x00);
  restore("kelvo.cmos.ram.0x09", 0x21);
  restore("kelvo.cmos.ram.0x0b", 0x06);  // binary, 24 hours
  after_restore_all_devices();
  EXPECT_EQ(inb(0x21), 0x00);
  kv_cmos_iface_c* cmos = device_registry.active_cmos;
  // Binary 0x21 in the year register is 33, with binary century 0x20 = 32: 3233 wraps
  // into the registers' 1900-2155 window as 1900 + (3233 - 1900) mod 256.
  struct tm tm = {};
  time_t t = static_cast<time_t>(cmos->clock_seconds());
  gmtime_r(&t, &tm);
  EXPECT_EQ(tm.tm_year, (32 * 100 + 33 - 1900) & 0xFF);
}

TEST_F(ChipsetState, DestroyedDevicesTakeTheirListsAlong) {
  kv_list_c* root = kv_siminterface->state_root();
  for (const char* name : {"pic", "pit", "cmos", "dma"}) EXPECT_NE(root->child_named(name), nullptr) << name;
  unload_core_devices();
  for (const char* name : {"pic", "pit", "cmos", "dma"}) EXPECT_EQ(root->child_named(name), nullptr) << name;
  EXPECT_EQ(device_registry.active_pic, &device_registry.stub_pic);
  EXPECT_EQ(device_registry.active_dma, &device_registry.stub_dma);
  EXPECT_EQ(device_registry.active_cmos, &device_registry.stub_cmos);
}

}  // namespace
