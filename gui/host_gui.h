// The display front end: the one object behind `kv_gui`. Each front end (headless,
// remote frame buffer, window) derives from this class; the base bodies are what a
// front end without that facility does.
//
// The display adapters draw through it: they start it with `setup_display`, announce
// modes with `dimension_update`, hand text screens to `redraw_text_screen`, tiles to
// `put_tile` and draw in place after `query_framebuffer`. The header bar's buttons,
// the snapshots and the mouse-capture toggle live here too (headerbar.cc,
// snapshot.cc), so every front end has them.
#pragma once

#include "devices/display/text_mode_info.h"
#include "framework/logio.h"
#include "framework/types.h"

struct plugin_t;

// Header-bar button alignment.
#define KV_HB_LEFT 10
#define KV_HB_RIGHT 11
#define KV_HEADERBAR_HEIGHT 32

#define KV_MAX_STATUS_ITEMS 10
#define KV_NO_STATUS_TIMER 10000

// Which header-bar buttons may ask the user through the configuration interface.
#define KV_ASK_FLOPPY 0x01
#define KV_ASK_CDROM 0x02
#define KV_ASK_SNAPSHOT 0x04
#define KV_ASK_RUNTIME 0x08
#define KV_ASK_USER_SHORTCUT 0x10
#define KV_ASK_SAVE_STATE 0x20

// Keys and buttons of the mouse-capture toggle combination.
#define KV_TOGGLE_CTRL 0x01
#define KV_TOGGLE_ALT 0x02
#define KV_TOGGLE_F10 0x04
#define KV_TOGGLE_F12 0x08
#define KV_TOGGLE_MIDDLE 0x10
#define KV_TOGGLE_LEFT 0x20
#define KV_TOGGLE_RIGHT 0x40

// The header-bar pictures, in the order `setup_display` makes them.
enum {
  KV_BMAP_FLOPPY_A,
  KV_BMAP_FLOPPY_A_EJECTED,
  KV_BMAP_FLOPPY_B,
  KV_BMAP_FLOPPY_B_EJECTED,
  KV_BMAP_CDROM,
  KV_BMAP_CDROM_EJECTED,
  KV_BMAP_MOUSE,
  KV_BMAP_MOUSE_RELEASED,
  KV_BMAP_POWER,
  KV_BMAP_RESET,
  KV_BMAP_SNAPSHOT,
  KV_BMAP_COPY,
  KV_BMAP_PASTE,
  KV_BMAP_RUNTIME,
  KV_BMAP_USER,
  KV_BMAP_SAVE_STATE,
  KV_BMAP_COUNT
};

// The header-bar buttons, in creation order.
enum {
  KV_BUTTON_FLOPPY_A,
  KV_BUTTON_FLOPPY_B,
  KV_BUTTON_CDROM,
  KV_BUTTON_MOUSE,
  KV_BUTTON_POWER,
  KV_BUTTON_SAVE_STATE,
  KV_BUTTON_RESET,
  KV_BUTTON_RUNTIME,
  KV_BUTTON_SNAPSHOT,
  KV_BUTTON_PASTE,
  KV_BUTTON_COPY,
  KV_BUTTON_USER,
  KV_BUTTON_COUNT
};

struct status_led_t {
  char text[8];  // at most 7 characters, always terminated
  u32 active;
  u32 write;  // the last activity was a write
  u32 auto_off;
  u8 remaining;  // timer periods left before an auto-off item goes dark
};

// A framebuffer as the adapters see it when they draw in place.
struct framebuffer_format_t {
  u16 bits_per_pixel;
  u16 line_bytes;
  u8 red_top, green_top, blue_top;  // bit position just above each colour field
  u8 palette_indexed;
  u8 little_endian;
  u32 red_mask, green_mask, blue_mask;
  u32 snapshot_active;  // a capture is under way: only `line_bytes` is filled
};

class kv_host_gui_c {
 public:
  kv_host_gui_c();
  virtual ~kv_host_gui_c();
  kv_host_gui_c(const kv_host_gui_c&) = delete;
  kv_host_gui_c& operator=(const kv_host_gui_c&) = delete;

  // ---- What every front end supplies. The base bodies do nothing, so a front end
  // (or a test's recording front end) overrides only what it shows.
  virtual void open_display(int argc, char* argv[], unsigned headerbar_y) {}
  // Cells are character/attribute byte pairs, `info->line_offset` bytes per row.
  virtual void redraw_text_screen(const u8* old_text, const u8* new_text, unsigned cursor_x,
                                  unsigned cursor_y, const text_mode_info_t* info) {}
  // One tile of `tile_width` x `tile_height` pixels at (x, y).
  virtual void blit_tile(const u8* tile, unsigned x, unsigned y) {}
  virtual framebuffer_format_t* describe_framebuffer(framebuffer_format_t* info);
  virtual u8* locate_tile(unsigned x, unsigned y, unsigned* w, unsigned* h);
  virtual void region_drawn_in_place(unsigned x, unsigned y, unsigned w, unsigned h);
  // Drains host key, mouse and header-bar events into the machine.
  virtual void poll_host_input() {}
  virtual void present_screen() {}
  virtual void blank_screen() {}
  // True when the guest screen must be redrawn for the change to show.
  virtual bool set_palette_entry(u8 index, u8 red, u8 green, u8 blue) { return false; }
  // font_height 0 means a graphics mode. The base body records the guest mode.
  virtual void dimension_update(unsigned x, unsigned y, unsigned font_height, unsigned font_width,
                                unsigned bpp);
  virtual unsigned make_bitmap(const u8* bits, unsigned width, unsigned height) { return 0; }
  virtual unsigned add_headerbar_button(unsigned bitmap_id, unsigned alignment, void (*f)()) { return 0; }
  virtual void swap_button_bitmap(unsigned button_id, unsigned bitmap_id) {}
  virtual void draw_headerbar() {}
  // The caller receives a new[] array.
  virtual int read_host_clipboard(u8** bytes, int* length) { return 0; }
  virtual int write_host_clipboard(const u8* text, int length) { return 0; }
  virtual void on_mouse_capture(bool on) {}
  virtual void show_status_item(unsigned index, bool active, bool write) {}
  virtual void set_button_tooltip(unsigned button_id, const char* text) {}
  virtual void exit() {}
  virtual void switch_display_mode(int mode) {}
  virtual u32 host_signal_mask() { return 0; }
  virtual void host_signal(int signal) {}
  virtual void show_speed(u32 ips);
  virtual void gui_beep_on(float frequency);
  virtual void gui_beep_off();
  virtual void host_screen_limits(u16* x, u16* y, u16* bpp);
  virtual void set_absolute_mouse(bool on) {}

  // ---- The base class's own operations. Those the framework and the devices call
  // stay virtual so that a test front end can record them.
  virtual void refresh_media_buttons();
  virtual int add_status_item(const char* text, int auto_off);
  virtual void set_status_item(int id, int active, int write);
  virtual void reset_status_items() { status_item_count = 0; }
  virtual void show_mouse_capture(bool on);
  virtual void on_hardware_ready() {}

  void setup_display(int argc, char* argv[], unsigned max_x, unsigned max_y, unsigned tile_w,
                     unsigned tile_h);
  void load_text_font(const u8* font);
  void set_font_byte(unsigned offset, u8 value);
  bool store_palette_entry(u8 index, u8 red, u8 green, u8 blue);
  void put_tile(const u8* tile, unsigned x, unsigned y);
  // Allocates the record when none is given (the caller then deletes it).
  framebuffer_format_t* query_framebuffer(framebuffer_format_t* info);

  bool toggle_keys_changed(u32 bits, bool down);
  const char* toggle_hint_text() const { return toggle_hint; }
  unsigned capture_button_id() const { return button_ids[KV_BUTTON_MOUSE]; }
  // The text screen as CR LF lines; a new[] array with a terminating zero not counted.
  void render_text_screen(char** text, unsigned* length);
  u32 set_framebuffer_capture(bool on);

  // The header-bar actions (headerbar.cc). Front ends call them for a click.
  static void floppyA_button();
  static void floppyB_button();
  static void cdrom_button();
  static void mouse_button();
  static void power_button();
  static void save_state_button();
  static void reset_button();
  static void runtime_button();
  static void snapshot_button();
  static void paste_button();
  static void copy_button();
  static void user_shortcut_button();

  static void status_led_tick(void* owner);

  logfunctions* log() { return &log_; }

 protected:
  void make_headerbar();
  void floppy_button(int drive);

 public:
  logfunctions log_;
  u32 floppyA_inserted = 0;
  u32 floppyB_inserted = 0;
  u32 cdrom_inserted = 0;
  u32 bitmap_ids[KV_BMAP_COUNT] = {};
  u32 button_ids[KV_BUTTON_COUNT] = {};

  u8 text_font[8192] = {};
  u32 font_changed = 0;
  u32 char_changed[256] = {};

  u32 status_item_count = 0;
  u32 status_timer_id = KV_NO_STATUS_TIMER;
  status_led_t status_items[KV_MAX_STATUS_ITEMS] = {};

  u32 frontend_keeps_framebuffer = 0;
  u16 fb_width = 640, fb_height = 480, fb_pitch = 640;
  u8 fb_bpp = 8;
  u8* framebuffer = nullptr;
  u32 framebuffer_size = 0;  // bytes allocated for `framebuffer`

  u32 max_width = 0, max_height = 0;
  u32 tile_width = 16, tile_height = 24;

  u32 guest_text_mode = 1;
  u32 guest_xres = 640, guest_yres = 480, guest_bpp = 8;

  u32 capture_active = 0;
  u8* snapshot_framebuffer = nullptr;
  u32 snapshot_size = 0;
  u8 snapshot_palette[256 * 4] = {};

  u8 toggle_method = 0;
  u32 toggle_keys = 0;
  char toggle_hint[20] = {};
  u32 ask_caps = 0;
};

// The one display front end; null until a front end is installed.
extern kv_host_gui_c* kv_gui;

// Installers of the front ends: create the object, store it in `kv_gui`.
int install_nogui_gui(plugin_t* plugin, int kind, int argc, char* argv[]);

// Configuration interfaces.
void register_textconfig();
void register_win32config();
// What both configuration interfaces do to start the simulation (and then end the
// program), and to end it when the user quits from the run-time menu.
void config_ui_begin_and_quit();
void config_ui_end_simulation();
