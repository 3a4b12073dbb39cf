// The device list: every device model of the machine in its record, the life-cycle
// passes over them in their fixed order, and the optional models loaded by name from
// the rows of `compiled_plugins`.
#include <cstring>
#include <new>

#include "devices/bus/device_model.h"
#include "devices/bus/device_registry.h"
#include "framework/logio.h"
#include "framework/plugin.h"

// Records with the core type go here and all others into the second list, each in the order they
// were added.
static device_t* core_devices = nullptr;
static device_t* other_devices = nullptr;

// The table ends with a row whose name is the text "NULL", not a null pointer, so every row needs
// a real string.
static bool is_end_row(const compiled_plugin_t& row) { return !strcmp(row.name, "NULL"); }

static compiled_plugin_t* find_compiled_plugin(const char* name) {
  if (!name) return nullptr;
  for (compiled_plugin_t* row = compiled_plugins; !is_end_row(*row); row++)
    if (!strcmp(row->name, name)) return row;
  return nullptr;
}

// Appends at the tail, so devices of one type run their passes in the order they were added. The
// name pointer is stored, not copied, and must outlive the record.
void add_device_record(plugin_t* plugin, int type, kv_device_model_c* devmodel, const char* name) {
  KV_ASSERT(devmodel != NULL);
  // A record without a model would make every pass call through a null pointer.
  if (!devmodel) return;
  device_t* dev = new (std::nothrow) device_t;
  if (!dev) {
    kv_registry_log.log_panic("can't allocate device_t");
    return;
  }
  dev->name = name ? name : "";
  dev->plugin = plugin;
  dev->plugin_type = type;
  dev->devmodel = devmodel;
  dev->next = nullptr;
  device_t** tail = (type == KV_PLUGIN_CORE) ? &core_devices : &other_devices;
  while (*tail) tail = &(*tail)->next;
  *tail = dev;
}

// Searches the non-core list only: a core device gives 0 even when it is loaded.
int device_is_present(const char* name) {
  if (!name) return 0;
  for (device_t* d = other_devices; d; d = d->next)
    if (!strcmp(d->name, name)) return 1;
  return 0;
}

// Core devices first, then standard, then optional: every pass but the state
// declaration runs in this order.
template <typename F>
static void for_devices_in_pass_order(F&& each) {
  // The second list is walked twice, so a standard device runs before an optional one that was
  // added earlier.
  for (device_t* d = core_devices; d; d = d->next) each(d);
  for (device_t* d = other_devices; d; d = d->next)
    if (d->plugin_type == KV_PLUGIN_STANDARD) each(d);
  for (device_t* d = other_devices; d; d = d->next)
    if (d->plugin_type == KV_PLUGIN_OPTIONAL) each(d);
}

void init_all_devices() {
  for_devices_in_pass_order([](device_t* d) {
    KV_LOG_INFO(&kv_registry_log, "init_dev of '%s' plugin device by virtual method", d->name);
    // Names the device whose init is running; it is null again as soon as that init returns.
    device_registry.device_in_init = d->name;
    d->devmodel->init();
    device_registry.device_in_init = nullptr;
  });
}

void reset_all_devices(unsigned kind) {
  for_devices_in_pass_order([kind](device_t* d) {
    KV_LOG_INFO(&kv_registry_log, "reset of '%s' plugin device by virtual method", d->name);
    d->devmodel->reset(kind);
  });
}

void declare_all_device_state() {
  auto declare = [](device_t* d) {
    KV_LOG_INFO(&kv_registry_log, "register state of '%s' plugin device by virtual method", d->name);
    d->devmodel->declare_state();
  };
  // State is declared in plain list order, with standard and optional devices mixed as they were
  // added.
  for (device_t* d = core_devices; d; d = d->next) declare(d);
  for (device_t* d = other_devices; d; d = d->next) declare(d);
}

void after_restore_all_devices() {
  for_devices_in_pass_order([](device_t* d) { d->devmodel->on_state_restored(); });
}

void unload_optional_devices() {
  device_t* d = other_devices;
  // The list is emptied first, so code that runs during an unload no longer finds these devices.
  other_devices = nullptr;
  while (d) {
    device_t* next = d->next;
    if (!d->plugin) {
      compiled_plugin_t* row = find_compiled_plugin(d->name);
      if (row) {
        // The loaded flag keeps two records with the same name from unloading their row twice. The
        // model is deleted here only when the record has neither a plugin nor a row.
        if (row->loaded) {
          if (row->plugin_unload) row->plugin_unload();
          row->loaded = 0;
        }
      } else {
        delete d->devmodel;
      }
    }
    delete d;
    d = next;
  }
}

void unload_core_devices() {
  device_t* d = core_devices;
  core_devices = nullptr;
  while (d) {
    device_t* next = d->next;
    if (!d->plugin) delete d->devmodel;
    delete d;
    d = next;
  }
}

bool compiled_plugin_known(const char* name) { return find_compiled_plugin(name) != nullptr; }

// Loading twice is harmless to the caller: the load function runs once and both calls return 1.
// Zero means the name has no row.
int load_compiled_plugin(const char* name) {
  compiled_plugin_t* row = find_compiled_plugin(name);
  if (!row) return 0;
  if (!row->loaded) {
    if (row->plugin_load) row->plugin_load(nullptr, KV_PLUGIN_OPTIONAL, 0, nullptr);
    row->loaded = 1;
  }
  return 1;
}

// Returns 0 only for an unknown name; a model that is not loaded counts as success.
int unload_compiled_plugin(const char* name, int remove_record) {
  compiled_plugin_t* row = find_compiled_plugin(name);
  if (!row) return 0;
  if (!row->loaded) return 1;
  if (remove_record) {
    // The record leaves the list before the unload function runs, so no later pass can reach the
    // model through it. Walking the links themselves lets the first record be removed like any
    // other.
    for (device_t** link = &other_devices; *link; link = &(*link)->next) {
      if (!strcmp((*link)->name, row->name)) {
        device_t* dead = *link;
        *link = dead->next;
        delete dead;
        break;
      }
    }
  }
  if (row->plugin_unload) row->plugin_unload();
  row->loaded = 0;
  return 1;
}
