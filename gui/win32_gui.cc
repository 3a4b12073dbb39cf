// The desktop window front end: the window's thread turns host keys, pointer events and
// header-bar clicks into a small ring of events; the simulation thread drains the ring
// when it polls, draws into the frame and tells the window what changed.
#include "gui/win32_gui.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "devices/bus/device_registry.h"
#include "devices/input/ps2_scancodes.h"
#include "framework/machine_links.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "gui/host_gui.h"
#include "gui/keymap.h"
#include "gui/rfb_font.h"
#include "gui/win32_gui_screen.h"
#include "host/host_window.h"

namespace {

constexpr unsigned kMaxBitmaps = 17, kMaxButtons = 12;
constexpr unsigned kRingSize = 20;  // at most 19 events wait
constexpr unsigned kTicksPerSecond = 20;
// A modest bound on what the window is made for when the host cannot say.
constexpr unsigned kDefaultLimitX = 1024, kDefaultLimitY = 768;

// Event words of the ring.
constexpr u32 EV_RELEASE = 0x80000000u;      // with a key's PC code
constexpr u32 EV_MOTION = 0x22000000u;       // mouse motion
constexpr u32 EV_BUTTONS = 0x20000000u;      // | buttons: a new button state
constexpr u32 EV_HEADER = 0x08000000u;       // | frame column: a click on the header bar
constexpr u32 EV_TOGGLE = 0x04000000u;       // the mouse-capture combination was completed
constexpr u32 EV_UNKNOWN_KEY = 0x02000000u;  // | host code: a key with no PC code
constexpr u32 EV_FULLSCREEN = 0x01000000u;   // ALT + Enter
constexpr u32 EV_KIND_MASK = 0x7F000000u;

struct host_event_t {
  u32 word;
  s32 dx, dy, dz;
  u32 buttons;
};

// Guest keys of the host's PC make codes (0x100 for the E0 keys); K is written as the
// key after J, since the key list's macro parameter takes the name K. Codes 119 to 128
// are the keyboard's unnamed keys (the Japanese and Korean ones).
constexpr u32 kNoKey = 0xFFFFFFFFu;
struct key_row_t {
  u16 scan;
  u32 key;
};
const key_row_t key_rows[] = {
    {0x01, KV_KEY_ESC},
    {0x02, KV_KEY_1},
    {0x03, KV_KEY_2},
    {0x04, KV_KEY_3},
    {0x05, KV_KEY_4},
    {0x06, KV_KEY_5},
    {0x07, KV_KEY_6},
    {0x08, KV_KEY_7},
    {0x09, KV_KEY_8},
    {0x0A, KV_KEY_9},
    {0x0B, KV_KEY_0},
    {0x0C, KV_KEY_MINUS},
    {0x0D, KV_KEY_EQUALS},
    {0x0E, KV_KEY_BACKSPACE},
    {0x0F, KV_KEY_TAB},
    {0x10, KV_KEY_Q},
    {0x11, KV_KEY_W},
    {0x12, KV_KEY_E},
    {0x13, KV_KEY_R},
    {0x14, KV_KEY_T},
    {0x15, KV_KEY_Y},
    {0x16, KV_KEY_U},
    {0x17, KV_KEY_I},
    {0x18, KV_KEY_O},
    {0x19, KV_KEY_P},
    {0x1A, KV_KEY_LEFT_BRACKET},
    {0x1B, KV_KEY_RIGHT_BRACKET},
    {0x1C, KV_KEY_ENTER},
    {0x1D, KV_KEY_CTRL_L},
    {0x1E, KV_KEY_A},
    {0x1F, KV_KEY_S},
    {0x20, KV_KEY_D},
    {0x21, KV_KEY_F},
    {0x22, KV_KEY_G},
    {0x23, KV_KEY_H},
    {0x24, KV_KEY_J},
    {0x25, KV_KEY_K},
    {0x26, KV_KEY_L},
    {0x27, KV_KEY_SEMICOLON},
    {0x28, KV_KEY_SINGLE_QUOTE},
    {0x29, KV_KEY_GRAVE},
    {0x2A, KV_KEY_SHIFT_L},
    {0x2B, KV_KEY_BACKSLASH},
    {0x2C, KV_KEY_Z},
    {0x2D, KV_KEY_X},
    {0x2E, KV_KEY_C},
    {0x2F, KV_KEY_V},
    {0x30, KV_KEY_B},
    {0x31, KV_KEY_N},
    {0x32, KV_KEY_M},
    {0x33, KV_KEY_COMMA},
    {0x34, KV_KEY_PERIOD},
    {0x35, KV_KEY_SLASH},
    {0x36, KV_KEY_SHIFT_R},
    {0x37, KV_KEY_KP_MULTIPLY},
    {0x38, KV_KEY_ALT_L},
    {0x39, KV_KEY_SPACE},
    {0x3A, KV_KEY_CAPS_LOCK},
    {0x3B, KV_KEY_F1},
    {0x3C, KV_KEY_F2},
    {0x3D, KV_KEY_F3},
    {0x3E, KV_KEY_F4},
    {0x3F, KV_KEY_F5},
    {0x40, KV_KEY_F6},
    {0x41, KV_KEY_F7},
    {0x42, KV_KEY_F8},
    {0x43, KV_KEY_F9},
    {0x44, KV_KEY_F10},
    {0x45, KV_KEY_PAUSE},
    {0x46, KV_KEY_SCRL_LOCK},
    {0x47, KV_KEY_KP_HOME},
    {0x48, KV_KEY_KP_UP},
    {0x49, KV_KEY_KP_PAGE_UP},
    {0x4A, KV_KEY_KP_SUBTRACT},
    {0x4B, KV_KEY_KP_LEFT},
    {0x4C, KV_KEY_KP_5},
    {0x4D, KV_KEY_KP_RIGHT},
    {0x4E, KV_KEY_KP_ADD},
    {0x4F, KV_KEY_KP_END},
    {0x50, KV_KEY_KP_DOWN},
    {0x51, KV_KEY_KP_PAGE_DOWN},
    {0x52, KV_KEY_KP_INSERT},
    {0x53, KV_KEY_KP_DELETE},
    {0x56, KV_KEY_LEFT_BACKSLASH},
    {0x57, KV_KEY_F11},
    {0x58, KV_KEY_F12},
    {0x5A, 125},
    {0x5B, 124},
    {0x5C, 126},
    {0x70, 123},
    {0x73, 120},
    {0x79, 122},
    {0x7B, 121},
    {0x7D, 119},
    {0xF1, 127},
    {0xF2, 128},
    {0x11C, KV_KEY_KP_ENTER},
    {0x11D, KV_KEY_CTRL_R},
    {0x121, KV_KEY_POWER_CALC},
    {0x132, KV_KEY_INT_HOME},
    {0x135, KV_KEY_KP_DIVIDE},
    {0x137, KV_KEY_PRINT},
    {0x138, KV_KEY_ALT_R},
    {0x145, KV_KEY_NUM_LOCK},
    {0x146, KV_KEY_CTRL_BREAK},
    {0x147, KV_KEY_HOME},
    {0x148, KV_KEY_UP},
    {0x149, KV_KEY_PAGE_UP},
    {0x14B, KV_KEY_LEFT},
    {0x14D, KV_KEY_RIGHT},
    {0x14F, KV_KEY_END},
    {0x150, KV_KEY_DOWN},
    {0x151, KV_KEY_PAGE_DOWN},
    {0x152, KV_KEY_INSERT},
    {0x153, KV_KEY_DELETE},
    {0x15B, KV_KEY_WIN_L},
    {0x15C, KV_KEY_WIN_R},
    {0x15D, KV_KEY_MENU},
    {0x15E, KV_KEY_POWER_POWER},
    {0x15F, KV_KEY_POWER_SLEEP},
    {0x163, KV_KEY_POWER_WAKE},
    {0x165, KV_KEY_INT_SEARCH},
    {0x166, KV_KEY_INT_FAV},
    {0x168, KV_KEY_INT_STOP},
    {0x169, KV_KEY_INT_FORWARD},
    {0x16A, KV_KEY_INT_BACK},
    {0x16B, KV_KEY_POWER_MYCOMP},
    {0x16C, KV_KEY_INT_MAIL},
    {0x170, 123},
    {0x1F1, 127},
    {0x1F2, 128},
};

u32 guest_key(unsigned scan) {
  static u32 table[512];
  static std::once_flag built;
  std::call_once(built, [] {
    for (u32& k : table) k = kNoKey;
    for (const key_row_t& row : key_rows) table[row.scan] = row.key;
  });
  return scan < 512 ? table[scan] : kNoKey;
}

// The modifiers whose presses are not passed on twice in a row.
const u16 tracked_modifiers[6] = {0x1D, 0x2A, 0x36, 0x38, 0x11D, 0x138};

u32 toggle_bit(unsigned scan) {
  switch (scan) {
    case 0x1D:
    case 0x11D: return KV_TOGGLE_CTRL;
    case 0x38:
    case 0x138: return KV_TOGGLE_ALT;
    case 0x44: return KV_TOGGLE_F10;
    case 0x58: return KV_TOGGLE_F12;
    default: return 0;
  }
}

struct win32_state_t {
  win32_screen_c screen;  // under the window's frame lock

  // The ring and the modifier flags, under `event_lock`.
  std::mutex event_lock;
  host_event_t ring[kRingSize] = {};
  unsigned head = 0, tail = 0;
  bool held[6] = {};
  unsigned dropped = 0;

  // The pointer, under `mouse_lock` (taken before `event_lock`).
  std::mutex mouse_lock;
  unsigned last_buttons = 0;
  int x = 0, y = 0;
  int pending_dx = 0, pending_dy = 0, pending_dz = 0;
  bool toggle_by_button = false;

  // Where the guest's screen is in the frame, for the window's thread.
  std::atomic<unsigned> header_h{KV_HEADERBAR_HEIGHT}, guest_x0{0}, guest_w{640}, guest_h{480}, factor{1};
  std::atomic<bool> absolute{false};
  std::atomic<bool> pointer_captured{false};  // every click is the guest's
  std::atomic<bool> close_requested{false}, report_due{false};
  std::atomic<int> hover_x{-1};  // the pointer's column over the header bar, -1 elsewhere

  // Window-thread only.
  unsigned ticks = 0;
  bool swallow_enter = false;

  // Simulation-thread only.
  bool open = false, closing = false;
  bool nokeyrepeat = false, hide_ips = false, use_keymap = false;
  bool captured = false;
  unsigned desktop_w = 0, desktop_h = 0;
  bool auto_fullscreen = false;
  int tooltip_button = -1;
  char hint_enable[64] = "", hint_disable[64] = "", capture_tooltip[96] = "";
  std::string tooltips[kMaxButtons];
};
win32_state_t w32;

// ---- The window's thread

bool ring_push(const host_event_t& e) {
  const unsigned next = (w32.head + 1) % kRingSize;
  if (next == w32.tail) {
    w32.dropped++;
    return false;
  }
  w32.ring[w32.head] = e;
  w32.head = next;
  return true;
}

void queue_word(u32 word) {
  std::lock_guard<std::mutex> hold(w32.event_lock);
  ring_push({word, 0, 0, 0, 0});
}

void queue_key(unsigned scan, bool down) {
  std::lock_guard<std::mutex> hold(w32.event_lock);
  for (unsigned i = 0; i < 6; i++) {
    if (tracked_modifiers[i] != scan) continue;
    if (down) {
      if (w32.held[i]) return;  // the host repeats a held modifier
      w32.held[i] = true;
    } else {
      if (!w32.held[i] && scan == 0x1D) return;
      w32.held[i] = false;
    }
  }
  ring_push({u32(scan) | (down ? 0 : EV_RELEASE), 0, 0, 0, 0});
}

// Under the mouse lock: the motion gathered so far goes into the ring.
void flush_motion() {
  if (!w32.pending_dx && !w32.pending_dy && !w32.pending_dz) return;
  host_event_t e = {EV_MOTION, w32.pending_dx, w32.pending_dy, w32.pending_dz, w32.last_buttons};
  if (w32.absolute.load()) {
    const unsigned f = w32.factor.load() ? w32.factor.load() : 1;
    const unsigned gw = w32.guest_w.load() / f, gh = w32.guest_h.load();
    int gx = (w32.x - int(w32.guest_x0.load())) / int(f), gy = w32.y - int(w32.header_h.load());
    gx = gx < 0 ? 0 : gx >= int(gw) ? int(gw) - 1 : gx;
    gy = gy < 0 ? 0 : gy >= int(gh) ? int(gh) - 1 : gy;
    e.dx = gw ? int(unsigned(gx) * 32767u / gw) : 0;
    e.dy = gh ? int(unsigned(gy) * 32767u / gh) : 0;
  }
  std::lock_guard<std::mutex> hold(w32.event_lock);
  if (!ring_push(e)) return;  // the motion stays pending
  w32.pending_dx = w32.pending_dy = w32.pending_dz = 0;
}

void queue_buttons(unsigned buttons) {
  std::lock_guard<std::mutex> hold(w32.event_lock);
  ring_push({EV_BUTTONS | buttons, 0, 0, 0, buttons});
}

// A pointer event for the guest: `changed` is the button this event is about.
void report_pointer(const host_window_event_t& e, unsigned changed, int dz) {
  std::lock_guard<std::mutex> hold(w32.mouse_lock);
  const unsigned buttons = e.buttons & 7;
  // A press that was held back (the middle button waits for its release, since it may be
  // part of the capture combination) reaches the guest before its release.
  if ((buttons ^ changed) != w32.last_buttons) {
    flush_motion();
    w32.last_buttons = buttons ^ changed;
    queue_buttons(w32.last_buttons);
  }
  w32.pending_dx += e.dx;
  w32.pending_dy -= e.dy;  // the guest's mouse counts upwards
  w32.pending_dz += dz;
  w32.x = e.x;
  w32.y = e.y;
  if (buttons != w32.last_buttons) {
    flush_motion();
    w32.last_buttons = buttons;
    queue_buttons(buttons);
  }
}

void on_key(const host_window_event_t& e) {
  // ALT + Enter switches full screen and is not typed.
  if (e.scancode == 0x1C && e.down && e.alt) {
    if (!e.repeat) queue_word(EV_FULLSCREEN);
    w32.swallow_enter = true;
    return;
  }
  if (e.scancode == 0x1C && !e.down && w32.swallow_enter) {
    w32.swallow_enter = false;
    return;
  }
  const u32 bit = toggle_bit(e.scancode);
  if (bit) {
    if (e.down && kv_gui->toggle_keys_changed(bit, true)) {
      queue_word(EV_TOGGLE);
      return;
    }
    if (!e.down) kv_gui->toggle_keys_changed(bit, false);
  }
  if (e.down && e.repeat && w32.nokeyrepeat) return;
  if (!e.scancode) {
    if (e.down) queue_word(EV_UNKNOWN_KEY | (e.host_key & 0xFFFF));
    return;
  }
  queue_key(e.scancode, e.down);
}

void on_pointer(const host_window_event_t& e) {
  const int header = int(w32.header_h.load());
  const int bottom = header + int(w32.guest_h.load());
  const bool outside = e.y < header || e.y >= bottom;
  if (e.kind == host_window_event_t::BUTTON) {
    if (e.button == 4) {
      if (e.down) {
        if (kv_gui->toggle_keys_changed(KV_TOGGLE_MIDDLE, true)) {
          w32.toggle_by_button = true;
          queue_word(EV_TOGGLE);
        }
        return;
      }
      kv_gui->toggle_keys_changed(KV_TOGGLE_MIDDLE, false);
      if (w32.toggle_by_button) {
        w32.toggle_by_button = false;
        return;
      }
    } else if (outside && !w32.last_buttons && !w32.pointer_captured.load()) {
      // The header bar acts on the left button's press; the strip does nothing.
      if (e.down && e.button == 1 && e.y < header) queue_word(EV_HEADER | (unsigned(e.x) & 0xFFFF));
      return;
    }
    report_pointer(e, e.button, 0);
    return;
  }
  if (e.kind == host_window_event_t::MOTION)
    w32.hover_x.store(e.y >= 0 && e.y < header && !w32.pointer_captured.load() ? e.x : -1);
  if (w32.toggle_by_button) return;
  report_pointer(e, 0, e.kind == host_window_event_t::WHEEL ? e.wheel : 0);
}

void on_window_event(const host_window_event_t& e, void*) {
  switch (e.kind) {
    case host_window_event_t::KEY: on_key(e); break;
    case host_window_event_t::MOTION:
    case host_window_event_t::BUTTON:
    case host_window_event_t::WHEEL: on_pointer(e); break;
    case host_window_event_t::CLOSE: w32.close_requested.store(true); break;
    case host_window_event_t::TICK:
      if (++w32.ticks >= kTicksPerSecond) {
        w32.ticks = 0;
        w32.report_due.store(true);
      }
      break;
  }
}

// ---- The simulation thread

struct frame_hold_t {
  frame_hold_t() { host_window_lock(); }
  ~frame_hold_t() { host_window_unlock(); }
};

void publish_geometry() {
  const win32_screen_c& s = w32.screen;
  w32.header_h.store(s.header_height());
  w32.guest_x0.store(s.guest_left());
  w32.guest_w.store(s.guest_width());
  w32.guest_h.store(s.guest_height());
  w32.factor.store(s.stretch());
}

void present_changes() {
  frame_rect_t d;
  {
    frame_hold_t hold;
    d = w32.screen.take_dirty();
  }
  if (!d.empty() && w32.open) host_window_present(d.x0, d.y0, d.x1 - d.x0, d.y1 - d.y0);
}

class kv_windows_gui_c : public kv_host_gui_c {
 public:
  kv_windows_gui_c() { log_.set_log_name_and_tag("win32", "WGUI"); }
  ~kv_windows_gui_c() override { host_window_close(); }

  void open_display(int argc, char* argv[], unsigned headerbar_y) override;
  void redraw_text_screen(const u8* old_text, const u8* new_text, unsigned cursor_x, unsigned cursor_y,
                          const text_mode_info_t* info) override {
    if (!info) return;
    frame_hold_t hold;
    w32.screen.draw_text(*this, old_text, new_text, cursor_x, cursor_y, *info);
  }
  void blit_tile(const u8* tile, unsigned x, unsigned y) override {
    frame_hold_t hold;
    const unsigned bpp = w32_bpp();
    w32.screen.draw_pixels(tile, tile_width * ((bpp + 1) / 8), x, y, tile_width, tile_height);
  }
  void region_drawn_in_place(unsigned x, unsigned y, unsigned w, unsigned h) override;
  void poll_host_input() override;
  void present_screen() override { present_changes(); }
  void blank_screen() override {
    frame_hold_t hold;
    w32.screen.blank();
  }
  bool set_palette_entry(u8 index, u8 red, u8 green, u8 blue) override {
    frame_hold_t hold;
    w32.screen.set_palette(index, red, green, blue);
    // Direct-colour modes do not use the palette.
    return guest_text_mode || w32_bpp() == 8;
  }
  void dimension_update(unsigned x, unsigned y, unsigned font_height, unsigned font_width,
                        unsigned bpp) override;
  unsigned make_bitmap(const u8* bits, unsigned width, unsigned height) override;
  unsigned add_headerbar_button(unsigned bitmap_id, unsigned alignment, void (*f)()) override;
  void swap_button_bitmap(unsigned button_id, unsigned bitmap_id) override {
    frame_hold_t hold;
    if (w32.screen.headerbar.swap_bitmap(button_id, bitmap_id)) w32.screen.draw_button(button_id);
  }
  void draw_headerbar() override;
  int read_host_clipboard(u8** bytes, int* length) override;
  int write_host_clipboard(const u8* text, int length) override;
  void on_mouse_capture(bool on) override;
  // An item is shown with its label as soon as a device makes it: a restored machine
  // starts without the all-off redraw of a fresh start, which left its strip blank.
  int add_status_item(const char* text, int auto_off) override {
    int id = kv_host_gui_c::add_status_item(text, auto_off);
    if (id >= 0) show_status_item(unsigned(id), false, false);
    return id;
  }
  void show_status_item(unsigned index, bool active, bool write) override {
    if (index >= KV_MAX_STATUS_ITEMS) return;
    frame_hold_t hold;
    w32.screen.set_item(index, index < status_item_count ? status_items[index].text : "", active, write);
  }
  void set_button_tooltip(unsigned button_id, const char* text) override {
    if (button_id < kMaxButtons) w32.tooltips[button_id] = text ? text : "";
  }
  void exit() override;
  void show_speed(u32 ips) override;
  void host_screen_limits(u16* x, u16* y, u16* bpp) override {
    unsigned w = w32.desktop_w, h = w32.desktop_h;
    if (!h) host_window_desktop_size(&w, &h);
    *x = u16(h ? w : kDefaultLimitX);
    *y = u16(h ? h : kDefaultLimitY);
    *bpp = 32;
  }
  void set_absolute_mouse(bool on) override { w32.absolute.store(on); }

 private:
  unsigned w32_bpp() const {
    const bool direct = fb_bpp == 15 || fb_bpp == 16 || fb_bpp == 24 || fb_bpp == 32;
    return guest_text_mode || !direct ? 8 : fb_bpp;
  }
  void parse_options(int argc, char* argv[]);
  void end_run(const char* why);
  void show_tooltip();
};

void kv_windows_gui_c::parse_options(int argc, char* argv[]) {
  for (int i = 1; i < argc; i++) {
    const char* opt = argv[i];
    log_.log_info("option %d: %s", i, opt);
    if (!strcmp(opt, "nokeyrepeat")) {
      log_.log_info("disabled host keyboard repeat");
      w32.nokeyrepeat = true;
    } else if (!strcmp(opt, "hideIPS")) {
      log_.log_info("hide IPS display in status bar");
      w32.hide_ips = true;
    } else if (!strcmp(opt, "legacyF12")) {
      log_.log_panic("The option 'legacyF12' is now deprecated - use 'mouse: toggle=f12' instead");
#if KV_FULL_BUILD
    } else if (!strcmp(opt, "gui_debug")) {
      if (strcmp(kv_param_choice(KV_PARAM_GENERAL_CONFIG_INTERFACE, ""), "win32config") != 0)
        log_.log_panic("Config interface 'win32config' is required for gui debugger");
      else
        kv_siminterface->enable_debugger_window(1);
#endif
    } else {
      log_.log_panic("Unknown win32 option '%s'", opt);
    }
  }
}

void kv_windows_gui_c::open_display(int argc, char* argv[], unsigned headerbar_y) {
  log_.set_log_name_and_tag("win32", "WGUI");
  const bool win32config = !strcmp(kv_param_choice(KV_PARAM_GENERAL_CONFIG_INTERFACE, ""), "win32config");
  w32.nokeyrepeat = w32.hide_ips = false;
  w32.captured = false;
  w32.pointer_captured.store(false);
  w32.closing = false;
  w32.close_requested.store(false);
  w32.report_due.store(false);
  parse_options(argc, argv);

  // The host's pointer is taken as a three-button mouse: the capture combination is
  // the toggle's own.
  log_.log_info("Number of Mouse Buttons = %d", 3);
  snprintf(w32.hint_enable, sizeof(w32.hint_enable), "%s enables mouse ", toggle_hint);
  snprintf(w32.hint_disable, sizeof(w32.hint_disable), "%s disables mouse", toggle_hint);
  snprintf(w32.capture_tooltip, sizeof(w32.capture_tooltip), "Enable mouse capture\nUse %s to release",
           toggle_hint);

  rfb_fill_text_font(text_font);
  {
    frame_hold_t hold;
    w32.screen.headerbar.clear();
    w32.screen.set_header_height(headerbar_y);
    w32.screen.set_hide_ips(w32.hide_ips);
    w32.screen.set_mode(640, 480, 8, 0, 0);
    w32.screen.set_hint(w32.hint_enable);
    publish_geometry();
  }

  char why[256] = "";
  if (!host_window_open("Kelvo for Windows - Display", w32.screen.frame_width(), w32.screen.frame_height(),
                        on_window_event, nullptr, why, sizeof(why))) {
    // Nothing can be shown or typed: the run cannot go on.
    log_.set_action(LOG_LEVEL_PANIC, ACT_FATAL);
    log_.log_panic("cannot open the display window: %s", why);
    return;
  }
  w32.open = true;
  host_window_desktop_size(&w32.desktop_w, &w32.desktop_h);
  log_.log_info("Desktop Window dimensions: %d x %d", int(w32.desktop_w), int(w32.desktop_h));
  {
    frame_hold_t hold;
    host_window_set_frame(w32.screen.pixels(), w32.screen.frame_width(), w32.screen.frame_height());
  }
  if (kv_param_bool(KV_PARAM_DISPLAY_PRIVATE_COLORMAP, false))
    log_.log_info("private_colormap option ignored.");
  w32.use_keymap = kv_param_bool(KV_PARAM_KEYBOARD_MOUSE_KEYBOARD_USE_MAPPING, false);
  // The table serves the paste pump only: host keys come as PC codes.
  if (w32.use_keymap) kv_host_keymap.keymap_from_options(nullptr);
  if (win32config) ask_caps = 0x3F;
}

void kv_windows_gui_c::region_drawn_in_place(unsigned x, unsigned y, unsigned w, unsigned h) {
  if (!framebuffer || x >= fb_width || y >= fb_height) return;
  if (x + w > fb_width) w = fb_width - x;
  if (y + h > fb_height) h = fb_height - y;
  const unsigned bytes = (w32_bpp() + 1) / 8;
  const unsigned pitch = bytes * fb_width;
  if (u64(y + h) * pitch > framebuffer_size) return;
  frame_hold_t hold;
  w32.screen.draw_pixels(framebuffer + size_t(y) * pitch + size_t(x) * bytes, pitch, x, y, w, h);
}

void kv_windows_gui_c::dimension_update(unsigned x, unsigned y, unsigned font_height, unsigned font_width,
                                        unsigned bpp) {
  kv_host_gui_c::dimension_update(x, y, font_height, font_width, bpp);
  // The window shows at most what the adapter's shared framebuffer and the host hold; a
  // larger mode is shown cut to that, never drawn past the frame.
  u16 lx, ly, lb;
  host_screen_limits(&lx, &ly, &lb);
  unsigned max_x = max_width && max_width < lx ? max_width : lx;
  unsigned max_y = max_height && max_height < ly ? max_height : ly;
  unsigned sx = x, sy = y;
  if (!sx || !sy) sx = 640, sy = 480;
  if (sx > max_x || sy > max_y) {
    log_.log_error("dimension_update(): guest mode %ux%u is larger than the window can show (%ux%u): clipped",
                   x, y, max_x, max_y);
    if (sx > max_x) sx = max_x;
    if (sy > max_y) sy = max_y;
  }
  bool changed;
  {
    frame_hold_t hold;
    changed = w32.screen.set_mode(sx, sy, w32_bpp(), font_width, font_height);
    if (changed) {
      if (w32.open)
        host_window_set_frame(w32.screen.pixels(), w32.screen.frame_width(), w32.screen.frame_height());
      publish_geometry();
    }
  }
  if (!changed) return;
  log_.log_info("dimension update x=%d y=%d fontheight=%d fontwidth=%d bpp=%d", int(x), int(y),
                int(font_height), int(font_width), int(bpp));
  // A mode as high as the desktop is shown full screen; leaving it for a smaller mode
  // gives the window back.
  if (w32.open && w32.desktop_h) {
    const bool tall = w32.screen.frame_height() >= w32.desktop_h;
    if (tall && !host_window_fullscreen()) {
      log_.log_info("entering fullscreen mode");
      log_.log_info("Going into fullscreen mode -- Alt-Enter to revert");
      host_window_set_fullscreen(true);
      w32.auto_fullscreen = true;
    } else if (!tall && w32.auto_fullscreen) {
      log_.log_info("leaving fullscreen mode");
      host_window_set_fullscreen(false);
      w32.auto_fullscreen = false;
    }
  }
}

unsigned kv_windows_gui_c::make_bitmap(const u8* bits, unsigned width, unsigned height) {
  int id;
  {
    frame_hold_t hold;
    id = w32.screen.headerbar.add_bitmap(bits, width, height, kMaxBitmaps);
  }
  if (id < 0) {
    log_.set_action(LOG_LEVEL_PANIC, ACT_FATAL);
    log_.log_panic("Header bitmap creation failure!");
    return 0;
  }
  return unsigned(id);
}

unsigned kv_windows_gui_c::add_headerbar_button(unsigned bitmap_id, unsigned alignment, void (*f)()) {
  int id;
  {
    frame_hold_t hold;
    id = w32.screen.headerbar.add_button(bitmap_id, alignment, f, kMaxButtons);
  }
  if (id < 0) {
    log_.set_action(LOG_LEVEL_PANIC, ACT_FATAL);
    log_.log_panic("Header bitmap creation failure!");
    return 0;
  }
  return unsigned(id);
}

void kv_windows_gui_c::draw_headerbar() {
  {
    frame_hold_t hold;
    w32.screen.draw_headerbar();
    w32.screen.draw_status();
  }
  set_button_tooltip(capture_button_id(), w32.capture_tooltip);
  present_changes();
}

int kv_windows_gui_c::write_host_clipboard(const u8* text, int length) {
  if (!text || length < 0) return 0;
  const std::string copy(reinterpret_cast<const char*>(text), size_t(length));
  if (!host_window_set_clipboard(copy.c_str())) {
    log_.log_error("copy: could not open clipboard");
    return 0;
  }
  return 1;
}

int kv_windows_gui_c::read_host_clipboard(u8** bytes, int* length) {
  char* text = nullptr;
  size_t n = 0;
  if (!host_window_get_clipboard(&text, &n)) return 0;
  if (n > 0x7FFFFFFF) n = 0x7FFFFFFF;
  *bytes = reinterpret_cast<u8*>(text);
  *length = int(n);
  log_.log_info("found %d bytes on the clipboard", int(n));
  log_.log_info("first byte is 0x%02x", unsigned(u8(text[0])));
  return 1;
}

void kv_windows_gui_c::on_mouse_capture(bool on) {
  if (on == w32.captured) return;
  w32.captured = on;
  w32.pointer_captured.store(on);
  if (w32.open) host_window_capture_mouse(on);
  {
    frame_hold_t hold;
    w32.screen.set_hint(on ? w32.hint_disable : w32.hint_enable);
  }
  present_changes();
}

void kv_windows_gui_c::show_speed(u32 ips) {
  if (w32.hide_ips) return;
  char text[24];
  snprintf(text, sizeof(text), "IPS: %3.3fM", ips / 1000000.0);
  frame_hold_t hold;
  w32.screen.set_speed(text);
}

// The window is gone or the user closed it: the run ends as a power-off does.
void kv_windows_gui_c::end_run(const char* why) {
  if (w32.closing) return;
  w32.closing = true;
  log_.log_info("%s", why);
  user_quit_requested = 1;
  kv_pc_services.request_stop();
}

// The tooltip of the header-bar button under the pointer, in the status strip.
void kv_windows_gui_c::show_tooltip() {
  const int x = w32.hover_x.load();
  frame_hold_t hold;
  const int button = x >= 0 ? w32.screen.headerbar.button_at(unsigned(x), w32.screen.frame_width()) : -1;
  if (button == w32.tooltip_button) return;
  w32.tooltip_button = button;
  w32.screen.set_tooltip(button >= 0 && unsigned(button) < kMaxButtons ? w32.tooltips[button].c_str() : "");
}

void kv_windows_gui_c::poll_host_input() {
  if (w32.close_requested.exchange(false) || (w32.open && host_window_ended()))
    end_run("Window closed, exiting!");
  {
    std::lock_guard<std::mutex> hold(w32.mouse_lock);
    flush_motion();
  }
  host_event_t events[kRingSize];
  unsigned count = 0, dropped;
  {
    std::lock_guard<std::mutex> hold(w32.event_lock);
    while (w32.tail != w32.head) {
      events[count++] = w32.ring[w32.tail];
      w32.tail = (w32.tail + 1) % kRingSize;
    }
    dropped = w32.dropped;
    w32.dropped = 0;
  }
  if (dropped) log_.log_error("enq_scancode: buffer full");
  for (unsigned i = 0; i < count; i++) {
    const host_event_t& e = events[i];
    const u32 kind = e.word & EV_KIND_MASK;
    if (kind == EV_MOTION) {
      device_registry.deliver_mouse_motion(e.dx, e.dy, e.dz, e.buttons, w32.absolute.load());
    } else if (kind == EV_BUTTONS) {
      device_registry.deliver_mouse_motion(0, 0, 0, e.buttons, false);
    } else if (kind == EV_HEADER) {
      int button;
      {
        frame_hold_t hold;
        button = w32.screen.headerbar.button_at(e.word & 0xFFFF, w32.screen.frame_width());
      }
      void (*callback)() = button >= 0 ? w32.screen.headerbar.callback(unsigned(button)) : nullptr;
      if (callback) callback();
    } else if (kind == EV_TOGGLE) {
      mouse_button();
    } else if (kind == EV_FULLSCREEN) {
      const bool on = !host_window_fullscreen();
      log_.log_info(on ? "entering fullscreen mode" : "leaving fullscreen mode");
      host_window_set_fullscreen(on);
      w32.auto_fullscreen = false;
    } else if (kind == EV_UNKNOWN_KEY) {
      KV_LOG_DEBUG(&log_, "host key %u has no PC key: dropped", unsigned(e.word & 0xFFFF));
    } else {
      const unsigned scan = e.word & 0x1FF;
      const u32 key = guest_key(scan);
      if (key == kNoKey) {
        KV_LOG_DEBUG(&log_, "host key 0x%03x has no guest key: dropped", scan);
        continue;
      }
      kv_keyboard_iface_c* keyboard = device_registry.active_keyboard;
      if (keyboard) keyboard->gen_scancode(key | (e.word & EV_RELEASE ? KV_KEY_RELEASE_BIT : 0));
    }
  }
  show_tooltip();
  if (w32.report_due.exchange(false) && !w32.hide_ips && kv_machine_links.show_ips_report)
    kv_machine_links.show_ips_report();
  present_changes();
}

void kv_windows_gui_c::exit() {
  host_window_close();
  w32.open = false;
  KV_LOG_DEBUG(&log_, "kv_windows_gui_c::exit()");
}

}  // namespace

void win32_take_host_event(const host_window_event_t& event) { on_window_event(event, nullptr); }

bool win32_display_available(char* why, size_t why_size) {
  return host_window_display_available(why, why_size);
}

int install_windows_gui(plugin_t* plugin, int kind, int argc, char* argv[]) {
  kv_general_log->log_info("installing %s module as the Kelvo GUI", "win32");
  kv_gui = new kv_windows_gui_c();
  return 0;
}
