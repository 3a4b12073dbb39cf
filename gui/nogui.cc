// The headless front end: the guest's screen is shown nowhere.
#include "framework/sim_control.h"
#include "gui/host_gui.h"

namespace {
class kv_nogui_c : public kv_host_gui_c {
 public:
  kv_nogui_c() { log_.set_log_name_and_tag("nogui", "NOGUI"); }
};
}  // namespace

int install_nogui_gui(plugin_t* plugin, int kind, int argc, char* argv[]) {
  kv_gui = new kv_nogui_c();
  kv_gui->log()->log_info("installing %s module as the Kelvo GUI", "nogui");
  return 0;
}
