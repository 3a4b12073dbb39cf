// Image modes: which class serves each mode, and the format probe that finds the mode
// of an existing file.
#include "images/dll_image.h"
#include "images/flat_image.h"
#include "images/hdimage.h"
#include "images/journal_images.h"
#include "images/redolog.h"
#include "images/sparse_image.h"
#include "images/vmware3_image.h"
#include "images/vmware4_image.h"
#include "images/vpc_image.h"

// Turns a mode number into a new image object, and an existing file into a mode number by asking
// the format classes in turn. open_base() in the journal code chains the two: it probes a path,
// builds the class and opens the result. The probe does not yield undoable or volatile, so a
// journaled image is not chosen as the base of another.
disk_image_t* make_disk_image(u8 mode, u64 disk_size, const char* journal) {
  switch (mode) {
    case KV_IMAGE_MODE_FLAT: return new flat_disk_image_t();
    case KV_IMAGE_MODE_CONCAT: return new concat_image_t();
    case KV_IMAGE_MODE_DLL: return new dll_disk_image_t();
    case KV_IMAGE_MODE_SPARSE: return new sparse_image_t();
    case KV_IMAGE_MODE_VMWARE3: return new vmware3_disk_image_t();
    case KV_IMAGE_MODE_VMWARE4: return new vmware4_disk_image_t();
    case KV_IMAGE_MODE_UNDOABLE: return new undoable_disk_image_t(journal);
    case KV_IMAGE_MODE_GROWING: return new growing_disk_image_t();
    case KV_IMAGE_MODE_VOLATILE: return new volatile_disk_image_t(journal);
    case KV_IMAGE_MODE_VVFAT: return make_vvfat_image(disk_size, journal);
    case KV_IMAGE_MODE_VPC: return new vpc_disk_image_t();
    default: break;
  }
  // Modes at or past KV_IMAGE_MODE_COUNT have no entry in the name table, so the index stays in
  // range.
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
  // The first match wins, so the order matters for a file that several tests would accept. With no
  // match, mode stays -1.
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
