/*
 * Sets up a small board around the hard-drive controller for each test and drives channel 0
 * through its task-file ports. The suite starts the bare board once; SetUp then clears the shared
 * static pic and cmos, resets the parameters and makes a temporary folder. The configure helpers
 * just store parameters, and start() loads and initialises devices from them, so configuration has
 * to come first. The addressing helpers fill registers without issuing a command: the test writes
 * 0x1F7 itself and then drains the data port with read_block().
 */
#include "ata_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/storage/harddrv.h"
#include "devices/storage/image_ctl.h"
#include "devices/storage/pci_ide.h"
#include "framework/logio.h"
#include "framework/param.h"
#include "framework/param_tree.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "images/hdimage.h"
#include "memory/guest_memory.h"
#include "temp_dir.h"

AtaPic AtaTest::pic;
PlainCmos AtaTest::cmos;

bool tool_available(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

u32 stamp_of(const u8* s) { return u32(s[0]) | u32(s[1]) << 8 | u32(s[2]) << 16 | u32(s[3]) << 24; }

void AtaTest::log_debug_too(bool on) { kv_test::set_log_actions(on ? ACT_REPORT : ACT_IGNORE); }

void AtaTest::SetUpTestSuite() {
  if (!kv_test::start_bare_board()) return;
  hdimage_ctl_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr);
}

void AtaTest::SetUp() {
  kv_test::set_log_actions(ACT_IGNORE);
  // Panics are reported and the code goes on, as when the user answers "continue".
  for (int i = 0; i < kv_log_sink()->module_count(); i++)
    if (logfunctions* m = kv_log_sink()->module(i)) m->set_action(LOG_LEVEL_PANIC, ACT_REPORT);
  default_log_actions[LOG_LEVEL_PANIC] = ACT_REPORT;
  reset_param_tree();
  set_param("pci.enabled", 0);
  set_param("ata.0.resources.enabled", 1);
  set_param("ata.1.resources.enabled", 0);
  pic.clear();
  memset(cmos.ram, 0, sizeof(cmos.ram));
  device_registry.setup_port_space();
  kv_test::reset_pci_board(/*clear_slots=*/false);
  device_registry.active_pic = &pic;
  device_registry.active_cmos = &cmos;
  folder = kv_test::make_temp_dir("ata");
  ASSERT_FALSE(folder.empty());
  take_log();
}

void AtaTest::TearDown() {
  // The devices go before the registry is pointed back at its stubs, and the temporary folder goes
  // last, once the drives that used its images are unloaded.
  unload_optional_devices();
  device_registry.point_to_stubs();
  hdimage_ctl_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr);
  kv_test::release_timers();
  kv_test::remove_tree(folder);
  // The model went with the unloaded controller. A test may call TearDown, SetUp and start() by
  // hand, so no stale pointer may survive in between.
  hd = nullptr;
}

std::string AtaTest::temp_path(const std::string& name) { return folder + "/" + name; }

std::string AtaTest::make_stamped_image(const std::string& name, u32 sectors) {
  std::string path = temp_path(name);
  FILE* f = fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  u8 sector[512];
  for (u32 lba = 0; lba < sectors; lba++) {
    // 128 copies of 4 bytes fill the 512. memcpy keeps the host's byte order and stamp_of() reads
    // low byte first, so they agree on a little-endian host.
    for (int i = 0; i < 128; i++) memcpy(sector + i * 4, &lba, 4);
    fwrite(sector, 1, sizeof(sector), f);
  }
  fclose(f);
  return path;
}

void AtaTest::configure_disk(unsigned channel, unsigned unit, const std::string& path, u32 cyl, u32 heads,
                             u32 spt) {
  char base[32];
  snprintf(base, sizeof(base), "ata.%u.%s.", channel, unit ? "slave" : "master");
  std::string b = base;
  set_choice((b + "type").c_str(), "disk");
  set_text((b + "path").c_str(), path.c_str());
  set_choice((b + "mode").c_str(), "flat");
  set_param((b + "cylinders").c_str(), cyl);
  set_param((b + "heads").c_str(), heads);
  set_param((b + "spt").c_str(), spt);
}

void AtaTest::configure_cdrom(unsigned channel, unsigned unit, const std::string& path, bool inserted) {
  char base[32];
  snprintf(base, sizeof(base), "ata.%u.%s.", channel, unit ? "slave" : "master");
  std::string b = base;
  set_choice((b + "type").c_str(), "cdrom");
  set_text((b + "path").c_str(), path.c_str());
  set_choice((b + "status").c_str(), inserted ? "inserted" : "ejected");
}

void AtaTest::start(bool pci) {
  set_param("pci.enabled", pci ? 1 : 0);
  harddrv_plugin_load(nullptr, KV_PLUGIN_STANDARD, 0, nullptr);
  if (pci) pci_ide_plugin_load(nullptr, KV_PLUGIN_STANDARD, 0, nullptr);
  init_all_devices();
  device_registry.reset_all(KV_RESET_KIND_HARD);
  hd = harddrv_model();
}

void AtaTest::lba28(u32 lba, u8 count, unsigned unit) {
  // 0xE0 selects LBA addressing, bit 4 the drive, and the low nibble holds LBA bits 24-27. LBA
  // 0x123 on unit 1 gives 0xF0, then 0x23, 0x01 and 0x00.
  outp(0x1F6, 0xE0 | (unit << 4) | ((lba >> 24) & 0x0F));
  outp(0x1F2, count);
  outp(0x1F3, lba & 0xFF);
  outp(0x1F4, (lba >> 8) & 0xFF);
  outp(0x1F5, (lba >> 16) & 0xFF);
}

void AtaTest::lba48(u64 lba, u16 count) {
  outp(0x1F6, 0xE0);
  // Each register keeps its previous value as the high byte, so the high halves go first. LBA 5000
  // (0x1388) writes 0, 0, 0 and then 0x88, 0x13, 0.
  outp(0x1F2, count >> 8);
  outp(0x1F3, u32(lba >> 24) & 0xFF);
  outp(0x1F4, u32(lba >> 32) & 0xFF);
  outp(0x1F5, u32(lba >> 40) & 0xFF);
  outp(0x1F2, count & 0xFF);
  outp(0x1F3, u32(lba) & 0xFF);
  outp(0x1F4, u32(lba >> 8) & 0xFF);
  outp(0x1F5, u32(lba >> 16) & 0xFF);
}

std::vector<u8> AtaTest::read_block(unsigned bytes, unsigned width) {
  std::vector<u8> out;
  for (unsigned i = 0; i < bytes; i += width) {
    u32 v = inp(0x1F0, width);
    for (unsigned k = 0; k < width; k++) out.push_back(u8(v >> (8 * k)));
  }
  return out;
}
