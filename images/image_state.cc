// The saved-state hooks of disk images: a boolean "image" whose saved value tells
// whether a backup of the medium was written into the state folder.
#include <cstring>

#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/siminterface.h"
#include "images/hdimage.h"

static const char* restore_path_text(char* buffer, int size) {
  buffer[0] = 0;
  const char* path = kv_param_string(KV_PARAM_GENERAL_RESTORE_PATH, "");
  snprintf(buffer, size_t(size), "%s", path);
  return buffer;
}

static s64 image_save_hook(void* devptr, kv_parameter_c* param) {
  char path[512], restore[512];
  param->full_path(path, sizeof(path));
  disk_image_t* image = static_cast<disk_image_t*>(devptr);
  bool saved = image_state_save(image, restore_path_text(restore, sizeof(restore)), path);
  // Saved as "no backup", the folder would restore the machine on an older disk.
  bool folder_set = restore[0] && strcmp(restore, "none") != 0;
  if (!saved && folder_set && image->keeps_backup() && kv_siminterface)
    kv_siminterface->state_save_failed(path);
  return saved ? 1 : 0;
}

static void image_restore_hook(void* devptr, kv_parameter_c* param, s64 value) {
  char path[512], restore[512];
  param->full_path(path, sizeof(path));
  image_state_restore(static_cast<disk_image_t*>(devptr), restore_path_text(restore, sizeof(restore)), path,
                      value);
}

// A damaged backup refuses the whole folder before anything is stored: restored
// memory and devices on a disk other than the one they were saved with could only
// corrupt it further.
static bool image_restore_check(void* devptr, kv_list_c* list, const kv_restore_plan_c& plan) {
  kv_parameter_c* param = list->child_named("image");
  s64 saved = 0;
  if (!param || !plan.number(param, &saved)) return true;
  char path[512], restore[512];
  param->full_path(path, sizeof(path));
  return image_state_check(static_cast<disk_image_t*>(devptr), restore_path_text(restore, sizeof(restore)),
                           path, saved);
}

void disk_image_t::register_image_state(kv_list_c* list) {
  auto* image = new kv_bool_param_c(list, "image", nullptr, nullptr, 0);
  image->set_state_hooks(this, image_save_hook, image_restore_hook);
  list->set_restore_check(this, image_restore_check);
}
