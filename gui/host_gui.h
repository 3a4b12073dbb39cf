// The display front end: the one object behind `kv_gui`. Each front end (headless,
// remote frame buffer, window) derives from this class; the base bodies are what a
// front end without that facility does.
#pragma once

#include "framework/logio.h"
#include "framework/types.h"

struct plugin_t;

class kv_host_gui_c {
 public:
  kv_host_gui_c();
  virtual ~kv_host_gui_c() {}

  // Drains host key, mouse and header-bar events into the machine.
  virtual void poll_host_input() {}
  virtual void switch_display_mode(int mode) {}
  virtual void show_speed(u32 ips) {}
  virtual void refresh_media_buttons() {}
  virtual int add_status_item(const char* text, int auto_off) { return -1; }
  virtual void set_status_item(int id, int active, int write) {}
  virtual void reset_status_items() {}
  virtual void show_mouse_capture(bool enabled) {}
  virtual void gui_beep_on(float frequency);
  virtual void gui_beep_off();
  virtual void on_hardware_ready() {}
  virtual void exit() {}

  logfunctions* log() { return &log_; }

 protected:
  logfunctions log_;
};

// Installers of the front ends: create the object, store it in `kv_gui`.
int install_nogui_gui(plugin_t* plugin, int kind, int argc, char* argv[]);

// Configuration interfaces.
void register_textconfig();
void register_win32config();
