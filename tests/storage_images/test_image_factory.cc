// The disk-image control object as the device registry sees it.
#include <memory>

#include "devices/bus/device_registry.h"
#include "devices/storage/image_ctl.h"
#include "framework/plugin.h"
#include "image_fixture.h"

// Walks the disk-image plugin through a refused load, a real load and an unload, checking the
// model pointer at each stage and that the registry drops the same object on unload.
class FactoryTest : public ImageTest {};

TEST_F(FactoryTest, PluginLoadMakesOneFactoryForCoreOnly) {
  EXPECT_EQ(hdimage_ctl_plugin_load(nullptr, KV_PLUGIN_STANDARD, 0, nullptr), -1);
  EXPECT_EQ(hdimage_ctl_model(), nullptr);
  ASSERT_EQ(hdimage_ctl_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr), 0);
  ASSERT_NE(hdimage_ctl_model(), nullptr);
  EXPECT_EQ(device_registry.active_hdimage_ctl, hdimage_ctl_model());
  EXPECT_STREQ(hdimage_log()->log_name(), "hdimage");
  std::unique_ptr<disk_image_t> image(hdimage_ctl_model()->init_image(KV_IMAGE_MODE_FLAT, 0, nullptr));
  EXPECT_NE(image, nullptr);
  hdimage_ctl_plugin_unload();
  EXPECT_EQ(hdimage_ctl_model(), nullptr);
  EXPECT_EQ(device_registry.active_hdimage_ctl, nullptr);
  // The log is still reachable after the unload and its actions are shared state, so every level
  // is set to report for whatever runs next.
  for (int level = 0; level < N_LOGLEV; level++) hdimage_log()->set_action(level, ACT_REPORT);
}
