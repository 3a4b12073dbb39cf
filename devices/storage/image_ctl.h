// The disk-image control object ("hdimage_ctl"): the drives' way to the image formats.
// It makes image and CD-ROM objects; while it exists the device registry's
// `active_hdimage_ctl` points at it, and the formats log through its log module.
#pragma once

#include "devices/bus/device_model.h"
#include "devices/bus/iface.h"
#include "images/hdimage.h"

class kv_image_factory_c : public kv_hdimage_ctl_iface_c {
 public:
  kv_image_factory_c();
  ~kv_image_factory_c() override;
  disk_image_t* init_image(u8 mode, u64 disk_size, const char* journal) override;
  kv_cdrom_c* init_cdrom(const char* device_path) override;
};

// Load answers 0, or -1 (creating nothing) for any kind other than core; a second load
// keeps the first factory.
KV_DEVICE_EXTERN(hdimage_ctl, kv_image_factory_c)
