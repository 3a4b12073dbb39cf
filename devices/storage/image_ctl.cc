// The disk-image control object and its core plugin entry points.
#include "devices/storage/image_ctl.h"

#include "devices/bus/device_registry.h"

// No record in the device list and no stub: the slot is empty while no factory lives.
KV_DEVICE_SLOT_FNS_TO(hdimage_ctl, kv_image_factory_c, device_registry.active_hdimage_ctl, nullptr)
KV_DEVICE_DECLARE_FULL(hdimage_ctl, kv_image_factory_c, KV_PLUGIN_CORE | KV_DEVICE_UNLISTED | KV_DEVICE_ONCE,
                       kv_bind_hdimage_ctl, kv_release_hdimage_ctl, nullptr, nullptr)

kv_image_factory_c::kv_image_factory_c() {
  log.set_log_name_and_tag("hdimage", "IMG");
  hdimage_factory_log = &log;
}

kv_image_factory_c::~kv_image_factory_c() {
  if (hdimage_factory_log == &log) hdimage_factory_log = nullptr;
}

disk_image_t* kv_image_factory_c::init_image(u8 mode, u64 disk_size, const char* journal) {
  return make_disk_image(mode, disk_size, journal);
}

kv_cdrom_c* kv_image_factory_c::init_cdrom(const char* device_path) { return make_host_cdrom(device_path); }
