/*
 * Brings the board up in stages: the suite set-up installs the machine links and configuration
 * services, a test loads the plugins it needs, and start_devices runs last. The PIC has to be
 * loaded before that, because it is programmed there only when it has replaced the stub in the
 * device registry. The other helpers inspect results.
 */
#include "periph_board.h"

#include <sys/stat.h>

#include <cstdio>

#include "devices/bus/device_registry.h"
#include "devices/chipset/pic.h"
#include "framework/cmdline.h"
#include "framework/plugin.h"
#include "machine/board.h"
#include "temp_dir.h"

void PeriphTest::SetUpTestSuite() {
  BareBoardFixture::SetUpTestSuite();
  kv_install_machine_links();
  install_config_services();
}

void PeriphTest::load_pic() { ASSERT_EQ(pic_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr), 0); }

void PeriphTest::load_optional(const char* name) {
  // A device unloaded by an earlier test leaves its row marked as loaded no more.
  ASSERT_EQ(load_compiled_plugin(name), 1) << name;
}

void PeriphTest::start_devices() {
  BareBoardFixture::start_devices();
  if (device_registry.active_pic != &device_registry.stub_pic) kv_test::program_pics(0x00, 0x00);
}

bool PeriphTest::irq_level(unsigned line) {
  kv_pic_c* pic = static_cast<kv_pic_c*>(device_registry.active_pic);
  const pic_chip_t& chip = line < 8 ? pic->master : pic->slave;
  return (chip.IRQ_in >> (line & 7)) & 1;
}

std::string PeriphTest::temp_dir(const char* name) {
  // One scratch folder for the test program, removed when it ends.
  static kv_test::ScratchDir scratch("periph");
  if (scratch.path().empty()) return "";
  std::string out = scratch.file(name);
  // Tests reuse names, so files left under this one are removed first.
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
