// The fixed part of the parameter tree: every list and parameter below the root with
// its default, built once when the command line is read, plus the builders that devices
// call to add the standard parameters of a network card or a USB host controller.
#pragma once

#include "framework/types.h"

class kv_parameter_c;
class kv_list_c;

// Creates every fixed list below `kv_param_root`, in the order the menus show them.
void build_param_tree();
// Puts every configuration list back to its defaults and reloads the default optional
// plugins. "general" (apart from its plugin list) and "menu" are left alone.
void reset_param_tree();
// The name of the index'th optional plugin that "general.plugin_ctrl" loads by default,
// null past the last.
const char* default_plugin_name(int index);
// Creates the seven default entries of "general.plugin_ctrl"; with `reload` set the
// existing entries are switched off, unloaded and removed first, and the new ones loaded.
void make_plugin_ctrl_list(int reload);

// Adds the parameters every network card has ("mac", "ethmod", "ethdev", "script",
// "bootrom") to `list`; answers the list.
kv_list_c* make_nic_param_list(const char* description, kv_list_c* list);
// Creates the list `name` below "ports.usb" for a host controller with `ports` ports;
// answers the new list, or null when "ports.usb" does not exist.
kv_list_c* make_usb_param_list(const char* description, const char* name, int ports);

// The value hook of the floppy media types and of the ATA device types.
s64 kv_param_handler(kv_parameter_c* param, int set, s64 val);

// Floppy media values of "floppy.N.type".
enum {
  KV_FLOPPY_NONE = 10,
  KV_FLOPPY_1_2 = 11,
  KV_FLOPPY_1_44 = 12,
  KV_FLOPPY_2_88 = 13,
  KV_FLOPPY_720K = 14,
  KV_FLOPPY_360K = 15,
  KV_FLOPPY_160K = 16,
  KV_FLOPPY_180K = 17,
  KV_FLOPPY_320K = 18,
  KV_FLOPPY_AUTO = 19,
  KV_FLOPPY_UNKNOWN = 20  // a size no medium has; outside the choices on purpose
};

// The medium of a floppy image by its size: KV_FLOPPY_NONE when the file cannot be
// measured, the smallest medium that holds a whole number of sectors of no medium's size,
// KV_FLOPPY_UNKNOWN for any other size. "vvfat:" folders are 1.44M.
// The sizes taken, for a refusal's text.
#define KV_FLOPPY_SIZES_TEXT                                                                   \
  "163840 (160K), 184320 (180K), 327680 (320K), 368640 (360K), 737280 (720K), 1228800 (1.2M), " \
  "1474560 (1.44M; also 1720320, 1763328, 1884160), 2949120 (2.88M) bytes, or fewer whole "    \
  "512-byte sectors"
int floppy_media_of_image(const char* path);
