// The bodies of the interface stubs that are too large to sit in the header.
#include "devices/bus/iface.h"

#include "devices/bus/device_registry.h"
#include "gui/host_gui.h"

void kv_stub_called(const char* operation, const char* kind) {
  kv_registry_log.log_panic("%s called in %s stub. you must not have loaded the %s plugin", operation, kind,
                            kind);
}

void kv_speaker_iface_c::start_beep(float frequency) {
  if (kv_gui) kv_gui->gui_beep_on(frequency);
}

void kv_speaker_iface_c::stop_beep() {
  if (kv_gui) kv_gui->gui_beep_off();
}
