// The disk-image control object and its core plugin entry points.
#include "devices/bus/device_registry.h"
#include "framework/plugin.h"
#include "images/hdimage.h"

// Creates a single factory on the first core load, publishes it in device_registry and forwards
// its requests to make_disk_image() and make_host_cdrom(). Unloading withdraws and deletes it, so
// a later load builds a new one.
kv_image_factory_c* kv_hdimage_factory = nullptr;

kv_image_factory_c::kv_image_factory_c() {
  log_.set_log_name_and_tag("hdimage", "IMG");
  hdimage_factory_log = &log_;
}

kv_image_factory_c::~kv_image_factory_c() {
  // Cleared only while it still points at this object's log_, so a newer factory's log stays in
  // place.
  if (hdimage_factory_log == &log_) hdimage_factory_log = nullptr;
}

disk_image_t* kv_image_factory_c::init_image(u8 mode, u64 disk_size, const char* journal) {
  return make_disk_image(mode, disk_size, journal);
}

kv_cdrom_c* kv_image_factory_c::init_cdrom(const char* device_path) { return make_host_cdrom(device_path); }

int hdimage_ctl_plugin_load(plugin_t* plugin, int kind, int argc, char* argv[]) {
  if (kind != KV_PLUGIN_CORE) return -1;
  if (!kv_hdimage_factory) kv_hdimage_factory = new kv_image_factory_c();
  device_registry.active_hdimage_ctl = kv_hdimage_factory;
  return 0;
}

void hdimage_ctl_plugin_unload() {
  if (device_registry.active_hdimage_ctl == kv_hdimage_factory) device_registry.active_hdimage_ctl = nullptr;
  delete kv_hdimage_factory;
  kv_hdimage_factory = nullptr;
}
