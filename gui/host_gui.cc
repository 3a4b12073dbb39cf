#include "gui/host_gui.h"

kv_host_gui_c::kv_host_gui_c() { log_.set_log_name_and_tag("gui", "GUI"); }

void kv_host_gui_c::gui_beep_on(float frequency) {
  KV_LOG_DEBUG(&log_, "GUI Beep ON (frequency=%.2f)", double(frequency));
}

void kv_host_gui_c::gui_beep_off() { KV_LOG_DEBUG(&log_, "GUI Beep OFF"); }
