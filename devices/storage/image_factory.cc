// The image factory, the format probe and the core plugin entry points.
#include <new>

#include "devices/storage/dll_image.h"
#include "devices/storage/flat_image.h"
#include "devices/storage/hdimage.h"
#include "devices/storage/journal_images.h"
#include "devices/storage/redolog.h"
#include "devices/storage/sparse_image.h"
#include "devices/storage/vmware3_image.h"
#include "devices/storage/vmware4_image.h"
#include "devices/storage/vpc_image.h"

kv_image_factory_c* kv_hdimage_factory = nullptr;

static constexpr int kPluginCore = 101;

disk_image_t* make_disk_image(u8 mode, u64 disk_size, const char* journal) {
  switch (mode) {
    case KV_IMAGE_MODE_FLAT:
      return new flat_disk_image_t();
    case KV_IMAGE_MODE_CONCAT:
      return new concat_image_t();
    case KV_IMAGE_MODE_DLL:
      return new dll_disk_image_t();
    case KV_IMAGE_MODE_SPARSE:
      return new sparse_image_t();
    case KV_IMAGE_MODE_VMWARE3:
      return new vmware3_disk_image_t();
    case KV_IMAGE_MODE_VMWARE4:
      return new vmware4_disk_image_t();
    case KV_IMAGE_MODE_UNDOABLE:
      return new undoable_disk_image_t(journal);
    case KV_IMAGE_MODE_GROWING:
      return new growing_disk_image_t();
    case KV_IMAGE_MODE_VOLATILE:
      return new volatile_disk_image_t(journal);
    case KV_IMAGE_MODE_VVFAT:
      if (make_vvfat_image) return make_vvfat_image(disk_size, journal);
      break;
    case KV_IMAGE_MODE_VPC:
      return new vpc_disk_image_t();
    default:
      break;
  }
  const char* name = mode < KV_IMAGE_MODE_COUNT ? hdimage_mode_names[mode] : "unknown";
  KV_IMG_PANIC("unsupported HD mode : '%s'", name);
  return nullptr;
}

int probe_image_format(const char* path) {
  u64 size;
  if (!host_file_info(path, &size, nullptr)) return -1;
  int fd = host_file_open(path, KV_OPEN_RDONLY);
  if (fd < 0) return -1;
  int mode = -1;
  if (sparse_image_t::detect_format(fd) == KV_IMAGE_CHECK_OK)
    mode = KV_IMAGE_MODE_SPARSE;
  else if (vmware3_disk_image_t::detect_format(fd) == KV_IMAGE_CHECK_OK)
    mode = KV_IMAGE_MODE_VMWARE3;
  else if (vmware4_disk_image_t::detect_format(fd) == KV_IMAGE_CHECK_OK)
    mode = KV_IMAGE_MODE_VMWARE4;
  else if (redolog_file_t::detect_format(fd, REDOLOG_SUBTYPE_GROWING) == KV_IMAGE_CHECK_OK)
    mode = KV_IMAGE_MODE_GROWING;
  else if (vpc_disk_image_t::detect_format(fd, size) >= 0)
    mode = KV_IMAGE_MODE_VPC;
  else if (flat_disk_image_t::detect_format(fd, size) == KV_IMAGE_CHECK_OK)
    mode = KV_IMAGE_MODE_FLAT;
  host_file_close(fd);
  return mode;
}

kv_image_factory_c::kv_image_factory_c() { log_.set_log_name_and_tag("hdimage", "IMG"); }

kv_image_factory_c::~kv_image_factory_c() = default;

disk_image_t* kv_image_factory_c::init_image(u8 mode, u64 disk_size, const char* journal) {
  return make_disk_image(mode, disk_size, journal);
}

kv_cdrom_c* kv_image_factory_c::init_cdrom(const char* device_path) {
  if (make_host_cdrom) return make_host_cdrom(device_path);
  KV_IMG_ERROR("host CD-ROM access is not built into this program ('%s')", device_path);
  return nullptr;
}

int hdimage_ctl_plugin_load(plugin_t* plugin, int kind, int argc, char* argv[]) {
  if (kind != kPluginCore) return -1;
  if (!kv_hdimage_factory) kv_hdimage_factory = new kv_image_factory_c();
  return 0;
}

void hdimage_ctl_plugin_unload() {
  delete kv_hdimage_factory;
  kv_hdimage_factory = nullptr;
}
