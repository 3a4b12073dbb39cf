// The headless front end: the guest's screen is shown nowhere and no host input
// arrives. The adapters draw through it as through any front end; it accepts
// everything and drops it. The base class's shared framebuffer receives what the
// adapters draw in place.
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/siminterface.h"
#include "gui/host_gui.h"

namespace {
class kv_nogui_gui_c : public kv_host_gui_c {
 public:
  kv_nogui_gui_c() { log_.set_log_name_and_tag("nogui", "NGUI"); }

  void open_display(int argc, char* argv[], unsigned headerbar_y) override {
    log_.set_log_name_and_tag("nogui", "NGUI");
    if (kv_param_bool(KV_PARAM_DISPLAY_PRIVATE_COLORMAP, false))
      log_.log_info("private_colormap option ignored.");
  }
  // Nothing was opened, so there is nothing to close.
  void exit() override {}
};
}  // namespace

int install_nogui_gui(plugin_t* plugin, int kind, int argc, char* argv[]) {
  if (kv_general_log) kv_general_log->log_info("installing %s module as the Kelvo GUI", "nogui");
  kv_gui = new kv_nogui_gui_c();
  return 0;
}
