// The plugin registry: every device model of the machine is a "plugin", a pair of load
// and unload functions that create and destroy one device model, and a `device_t` record
// the registry keeps for it. All plugins are compiled in. The registry keeps two lists,
// core devices and all others, and runs the life-cycle passes over them in a fixed order.
// The optional devices are listed in `compiled_plugins` and are loaded by name.
// Declared here so that every layer may name a device record; the list and its passes
// live with the device registry (devices/bus/device_list.cc), the `compiled_plugins`
// rows and the feature table with the board (machine/board.cc). The framework itself
// reaches them only through kv_machine_links.
#pragma once

#include "framework/types.h"

enum { KV_PLUGIN_CORE = 101, KV_PLUGIN_STANDARD = 102, KV_PLUGIN_OPTIONAL = 103 };

// The descriptor of an externally loaded plugin; this system loads none, so the record
// pointer is always null.
struct plugin_t;
class kv_device_model_c;

struct device_t {
  const char* name;  // kept by pointer: every caller passes a text that lives forever
  plugin_t* plugin;
  int plugin_type;
  kv_device_model_c* devmodel;
  device_t* next;
};

typedef int (*plugin_start_fn)(plugin_t* plugin, int type, int argc, char* argv[]);
typedef void (*plugin_stop_fn)();

struct compiled_plugin_t {
  const char* name;
  plugin_start_fn plugin_load;
  plugin_stop_fn plugin_unload;
  u32 loaded;
};

// The optional devices, ending with a row named "NULL".
extern compiled_plugin_t compiled_plugins[];

void add_device_record(plugin_t* plugin, int type, kv_device_model_c* devmodel, const char* name);
// 1 when a non-core device of exactly this name is registered.
int device_is_present(const char* name);
void init_all_devices();
void reset_all_devices(unsigned kind);
void declare_all_device_state();
void after_restore_all_devices();
void unload_optional_devices();
void unload_core_devices();
// Whether `compiled_plugins` has a row of this name, loaded or not.
bool compiled_plugin_known(const char* name);
// 1 when the name is in `compiled_plugins` (loaded now or before), 0 when unknown.
int load_compiled_plugin(const char* name);
// 1 when the name is known, 0 otherwise.
int unload_compiled_plugin(const char* name, int remove_record);

// The features that "--help features", the configuration report and the menus speak of,
// in the order the help lists them. Only those this build holds are offered to a user.
struct kv_feature_t {
  const char* name;
  bool built;
};
extern const kv_feature_t kv_features[];
extern const unsigned kv_feature_count;
// Whether the feature (a device or the PCI bus) of this name is part of this build;
// false for a name that is no feature.
bool kv_feature_built(const char* name);
// Whether a "vga: extension=" value names an adapter this build has ("", none, vbe, and
// cirrus once built; the 3D card is no VGA extension).
bool vga_extension_built(const char* name);
