// The remote-frame-buffer front end on the simulation thread: drawing into the server
// framebuffer, the header bar and status line, the viewer's input, and the updates sent
// to the viewer. The network side is in rfb_server.cc.
#include "gui/rfb_gui.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "devices/bus/device_registry.h"
#include "devices/input/ps2_scancodes.h"
#include "framework/machine_links.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/siminterface.h"
#include "gui/frame_draw.h"
#include "gui/host_gui.h"
#include "gui/keymap.h"
#include "gui/rfb_font.h"
#include "gui/rfb_keys.h"
#include "gui/rfb_pixels.h"
#include "gui/rfb_server.h"
#include "gui/rfb_wire.h"
#include "host/host_tcp.h"

namespace {

// Serves the guest's screen to a remote viewer as an 8-bit framebuffer with a header bar above and
// a status line below. Drawing calls write BGR233 pixels into rfb.fb and widen one dirty
// rectangle; poll_host_input takes the viewer's events, draws a waiting speed text and ends with
// send_update, which converts the dirty area to the viewer's pixel format. The timer thread does
// no more than raise report_due, so drawing stays on the simulation thread. open_display must size
// the framebuffer before anything draws, and exit() stops the threads before it empties it.
constexpr unsigned kStartWidth = 720, kStartHeight = 480;
constexpr unsigned kStatusHeight = 18;
// Header bar and status line around the guest screen.
constexpr unsigned kFrameRows = KV_HEADERBAR_HEIGHT + kStatusHeight;
constexpr unsigned kMaxWidth = 1024, kMaxHeight = 768;
constexpr unsigned kMaxBitmaps = 17, kMaxButtons = 12;
// No "timeout=": the machine does not wait for a viewer.
constexpr int kDefaultTimeout = -1;

// The header bar and the status line keep their colours whatever the guest does to
// its palette (BGR233: black, white, grey, green, red).
constexpr u8 UI_BLACK = 0x00, UI_WHITE = 0xFF, UI_GREY = 0xAD, UI_GREEN = 0x38, UI_RED = 0x07;

// Attribute colour → guest palette index.
const u8 text_colours[16] = {0, 1, 2, 3, 4, 5, 6, 7, 56, 9, 18, 27, 36, 45, 54, 63};

// Status line: cell 0 the speed, cell i + 1 status item i.
const unsigned status_bounds[12] = {0, 170, 210, 250, 290, 330, 370, 410, 450, 490, 530, 570};
// Has to equal the length of status_bounds; the last cell has no next bound and runs to the
// framebuffer's right edge.
constexpr unsigned kStatusCells = 12;

using rect_t = frame_rect_t;

// One front end per process: its state lives here.
struct rfb_state_t {
  // One byte a pixel and fb_w bytes a row, with the colour already resolved: a later palette
  // change does not alter what is drawn.
  std::vector<u8> fb;
  unsigned fb_w = 0, fb_h = 0, header_h = KV_HEADERBAR_HEIGHT;
  unsigned guest_w = kStartWidth, guest_h = kStartHeight;
  unsigned font_w = 8, font_h = 16, cols = 80, rows = 25;
  unsigned cursor_x = 0, cursor_y = 0;  // where the last text update put the cursor
  u8 palette[256] = {};
  rect_t dirty = {0, 0, 0, 0};
  bool desktop_size_pending = false;

  int timeout = kDefaultTimeout;
  bool hide_ips = false, jp106 = false, use_keymap = false;
  bool absolute_mouse = false;
  bool pointer_seen = false;
  int last_x = 1, last_y = -1;
  unsigned last_buttons = 0;

  frame_headerbar_c headerbar;

  char speed_text[40] = "";
  // Set from show_speed until poll_host_input has drawn the text; meanwhile speed_text must not
  // change.
  std::atomic<bool> speed_waiting{false};

  rfb_server_c server;
  std::thread timer;
  std::atomic<bool> timer_running{false};
  std::atomic<bool> report_due{false};

  std::vector<rfb_event_t> events;
  std::vector<rfb_log_line_t> lines;
  std::vector<u8> message;

  // The process may end without the front end's exit (a fatal message): the threads
  // are stopped before their objects go.
  ~rfb_state_t() {
    timer_running.store(false);
    if (timer.joinable()) timer.join();
    server.stop();
  }
};
rfb_state_t rfb;

// Shown part of the guest screen: its mode, within the framebuffer.
unsigned shown_width() { return rfb.guest_w < rfb.fb_w ? rfb.guest_w : rfb.fb_w; }
// The rows left between header bar and status line. With a framebuffer too low for both, the room
// is 0 and the unsigned subtraction does not wrap.
unsigned shown_height() {
  const unsigned room = rfb.fb_h > kFrameRows ? rfb.fb_h - kFrameRows : 0;
  return rfb.guest_h < room ? rfb.guest_h : room;
}

// Grows one bounding rectangle instead of keeping a list: an 8 x 16 cell at 0,0 and another at
// 100,50 give 0,0 to 108,66, and what lies between is sent too. The area is cut at the right and
// bottom edges, and one that lies outside is dropped.
void mark_dirty(unsigned x, unsigned y, unsigned w, unsigned h) {
  unsigned x1 = x + w > rfb.fb_w ? rfb.fb_w : x + w;
  unsigned y1 = y + h > rfb.fb_h ? rfb.fb_h : y + h;
  if (x >= x1 || y >= y1) return;
  rect_t& d = rfb.dirty;
  if (d.empty()) {
    d = {x, y, x1, y1};
    return;
  }
  if (x < d.x0) d.x0 = x;
  if (y < d.y0) d.y0 = y;
  if (x1 > d.x1) d.x1 = x1;
  if (y1 > d.y1) d.y1 = y1;
}

frame_surface_t<u8> surface() { return {rfb.fb.data(), rfb.fb_w, rfb.fb_h}; }

void fill(unsigned x, unsigned y, unsigned w, unsigned h, u8 colour) {
  frame_surface_t<u8> s = surface();
  frame_fill<u8>(s, x, y, w, h, colour);
  mark_dirty(x, y, w, h);
}

// Clears the pixels and the dirty area, so the caller has to draw and mark what the viewer should
// get. The assign may move the buffer: pointers from locate_tile do not outlive it.
void allocate_framebuffer(unsigned width, unsigned height) {
  rfb.fb_w = width;
  rfb.fb_h = height;
  rfb.fb.assign(size_t(width) * height, 0);
  rfb.dirty = {0, 0, 0, 0};
  rfb.server.set_screen_size(u16(width), u16(height));
  kv_host_gui_c* gui = kv_gui;
  if (gui) {
    gui->fb_width = u16(width);
    gui->fb_height = u16(height);
    gui->fb_pitch = u16(width);
    gui->fb_bpp = 8;
  }
}

// ---- Header bar and status line

void draw_button(unsigned i) {
  if (i >= rfb.headerbar.count()) return;
  frame_surface_t<u8> s = surface();
  rfb.headerbar.draw_button<u8>(s, i, UI_BLACK, UI_WHITE);
  mark_dirty(rfb.headerbar.button_x(i, rfb.fb_w), 0, 32, rfb.header_h);
}

unsigned status_top() { return rfb.fb_h > kStatusHeight ? rfb.fb_h - kStatusHeight : 0; }

void draw_status_cell(unsigned cell, const char* text, unsigned max_chars, u8 fg, u8 bg) {
  if (cell >= kStatusCells || rfb.fb.empty()) return;
  // Leaves the divider's column and one more free: cell 1 starts at 172 and ends before 210, 38
  // pixels wide.
  const unsigned left = status_bounds[cell] + 2;
  const unsigned right = cell + 1 < kStatusCells ? status_bounds[cell + 1] : rfb.fb_w;
  if (left >= right || left >= rfb.fb_w) return;
  const unsigned top = status_top() + 1;
  frame_surface_t<u8> s = surface();
  frame_status_cell<u8>(s, left, right, top, text, max_chars, fg, bg);
  mark_dirty(left, top, right - left, 16);
}

void draw_speed_cell() { draw_status_cell(0, rfb.speed_text, 20, UI_BLACK, UI_WHITE); }

void draw_item_cell(unsigned item, bool active, bool write) {
  // A write shows red whether or not the item is active; an idle item is grey on white.
  const u8 bg = write ? UI_RED : active ? UI_GREEN : UI_WHITE;
  const u8 fg = active || write ? UI_BLACK : UI_GREY;
  const char* text = item < kv_gui->status_item_count ? kv_gui->status_items[item].text : "";
  draw_status_cell(item + 1, text, 4, fg, bg);
}

// ---- Input

void deliver_key(u32 keysym, bool down) {
  kv_keyboard_iface_c* keyboard = device_registry.active_keyboard;
  // With a keymap file only its entries count: a key it does not list is logged and not passed on
  // to rfb_translate_keysym.
  if (rfb.use_keymap) {
    const keymap_entry_t* entry = kv_host_keymap.entry_for_host_key(keysym);
    if (!entry) {
      kv_gui->log()->log_error("rfbKeyPressed(): key %x unhandled!", keysym);
      return;
    }
    // modKey is left out: it serves pasting, while a viewer reports a modifier as a key of its
    // own.
    keyboard->gen_scancode(u32(entry->baseKey) | (down ? 0 : KV_KEY_RELEASE_BIT));
    return;
  }
  const rfb_key_action_t action = rfb_translate_keysym(keysym, rfb.jp106);
  switch (action.kind) {
    case rfb_key_action_t::UNHANDLED:
      kv_gui->log()->log_error("rfbKeyPress(): key %04x unhandled!", keysym);
      return;
    // A press and a release go out together on the viewer's key-down; its key-up then has nothing
    // left to do.
    case rfb_key_action_t::TAP:
      if (!down) return;
      keyboard->gen_scancode(action.key);
      keyboard->gen_scancode(action.key | KV_KEY_RELEASE_BIT);
      return;
    case rfb_key_action_t::KEY: keyboard->gen_scancode(action.key | (down ? 0 : KV_KEY_RELEASE_BIT)); return;
  }
}

// The cases are X11 keysyms. Both Control keys share one bit; a key without a bit gives 0 and goes
// straight to deliver_key.
u32 toggle_bit(u32 keysym) {
  switch (keysym) {
    case 0xFFE3:
    case 0xFFE4: return KV_TOGGLE_CTRL;
    case 0xFFE9: return KV_TOGGLE_ALT;
    case 0xFFC7: return KV_TOGGLE_F10;
    case 0xFFC9: return KV_TOGGLE_F12;
    default: return 0;
  }
}

void handle_key(const rfb_event_t& e) {
  const u32 bit = toggle_bit(e.keysym);
  // When toggle_keys_changed answers true this event is used up: mouse_button() runs and the guest
  // does not see the key.
  if (bit && kv_gui->toggle_keys_changed(bit, e.value != 0)) {
    kv_host_gui_c::mouse_button();
    return;
  }
  deliver_key(e.keysym, e.value != 0);
}

void click_header(unsigned x) {
  const int button = rfb.headerbar.button_at(x, rfb.fb_w);
  void (*callback)() = button >= 0 ? rfb.headerbar.callback(unsigned(button)) : nullptr;
  if (callback) callback();
}

void handle_pointer(const rfb_event_t& e) {
  const bool middle = e.value & 4;
  if (kv_gui->toggle_keys_changed(KV_TOGGLE_MIDDLE, middle)) {
    kv_host_gui_c::mouse_button();
    return;
  }
  const int x = e.x, y = e.y;
  const unsigned buttons = e.value;
  const unsigned pressed = buttons & ~rfb.last_buttons;
  rfb.last_buttons = buttons;
  // The first event gives just a starting point: without it the relative motion would be counted
  // from the initial 1,-1 and the guest's pointer would jump.
  if (!rfb.pointer_seen) {
    rfb.pointer_seen = true;
    rfb.last_x = x;
    rfb.last_y = y;
    return;
  }
  // Events over the header do not reach the guest's mouse, and last_x and last_y keep the position
  // from before, so the next motion is counted from there.
  if (unsigned(y) < rfb.header_h) {
    // A button acts once, when the left button goes down over it: a viewer repeats the
    // held mask with every movement.
    if (buttons == 1 && (pressed & 1)) click_header(unsigned(x));
    return;
  }
  if (!rfb.absolute_mouse) {
    // The vertical difference is turned round: moving from y 200 up to 190 reports +10.
    device_registry.deliver_mouse_motion(x - rfb.last_x, rfb.last_y - y, 0, buttons, false);
  } else {
    // Positions are scaled to the range 0 to 32767: x 360 of 720 gives 360 * 32767 / 720 = 16383.
    // If w is 0, w - 1 wraps, but the test below then delivers nothing.
    const unsigned gy = unsigned(y) - rfb.header_h;
    const unsigned w = shown_width(), h = shown_height();
    // A viewer may point past the guest screen's right edge: the position stays on it.
    const unsigned gx = unsigned(x) < w ? unsigned(x) : w - 1;
    if (gy < h && w && h)
      device_registry.deliver_mouse_motion(int(gx * 32767 / w), int(gy * 32767 / h), 0, buttons, true);
  }
  rfb.last_x = x;
  rfb.last_y = y;
}

void emit_log_lines() {
  for (const rfb_log_line_t& line : rfb.lines) {
    logfunctions* log = kv_gui->log();
    switch (line.level) {
      case LOG_LEVEL_DEBUG: KV_LOG_DEBUG(log, "%s", line.text.c_str()); break;
      case LOG_LEVEL_INFO: log->log_info("%s", line.text.c_str()); break;
      default: log->log_error("%s", line.text.c_str()); break;
    }
  }
  rfb.lines.clear();
}

void take_server_events() {
  rfb.server.take_events(&rfb.events, &rfb.lines);
  emit_log_lines();
}

// ---- Updates

void put_rect_header(u8* p, unsigned x, unsigned y, unsigned w, unsigned h, s32 encoding) {
  // Twelve bytes: four 16-bit fields and the 32-bit encoding. send_update counts on this size when
  // it steps past a header.
  rfb_put16(p, x);
  rfb_put16(p + 2, y);
  rfb_put16(p + 4, w);
  rfb_put16(p + 6, h);
  rfb_put32(p + 8, u32(encoding));
}

void send_update() {
  // Without a viewer there is nobody to gather changes for; a new one gets the screen through
  // take_full_request.
  if (!rfb.server.connected()) {
    rfb.dirty = {0, 0, 0, 0};
    rfb.desktop_size_pending = false;
    return;
  }
  // A viewer still taking earlier updates gets none now: the changes gather in the
  // dirty area and its request stays open.
  if (!rfb.server.ready_to_send()) return;
  if (rfb.server.take_full_request()) mark_dirty(0, 0, rfb.fb_w, rfb.fb_h);
  const bool resize = rfb.desktop_size_pending && rfb.server.desktop_resize();
  const rect_t d = rfb.dirty;
  const unsigned count = (resize ? 1 : 0) + (d.empty() ? 0 : 1);
  // Nothing to send: the viewer's request is left untaken and stays for the next change.
  if (!count) {
    rfb.desktop_size_pending = false;
    return;
  }
  // Asked last, because it uses up the viewer's request: by now there is something to answer with.
  // Without a request the dirty area and the pending resize are kept for a later poll.
  if (!rfb.server.take_update_request()) return;
  const rfb_pixel_converter_t& conv = rfb.server.converter();
  const unsigned w = d.x1 - d.x0, h = d.y1 - d.y0;
  const size_t pixels = d.empty() ? 0 : size_t(w) * h;
  // Four bytes of message header, 12 for each rectangle, then the pixels: one 8 x 16 cell at 4
  // bytes a pixel makes 4 + 12 + 512 = 528.
  rfb.message.resize(4 + 12 * count + pixels * conv.bytes_per_pixel);
  u8* p = rfb.message.data();
  p[0] = 0;  // FramebufferUpdate
  p[1] = 0;
  rfb_put16(p + 2, count);
  p += 4;
  if (resize) {
    put_rect_header(p, 0, 0, rfb.fb_w, rfb.fb_h, RFB_ENCODING_DESKTOP_SIZE);
    p += 12;
  }
  if (!d.empty()) {
    put_rect_header(p, d.x0, d.y0, w, h, 0);
    p += 12;
    // Rows are fb_w apart in the framebuffer but packed without gaps in the message.
    for (unsigned r = d.y0; r < d.y1; r++, p += size_t(w) * conv.bytes_per_pixel)
      conv.convert(&rfb.fb[size_t(r) * rfb.fb_w + d.x0], w, p);
  }
  rfb.server.send(rfb.message.data(), rfb.message.size());
  rfb.dirty = {0, 0, 0, 0};
  rfb.desktop_size_pending = false;
}

// ---- Text

// Draws one character cell; `cursor` draws the cursor's scan lines with the colours
// swapped.
void draw_cell(const kv_host_gui_c* gui, unsigned col, unsigned row, u8 ch, u8 attr,
               const text_mode_info_t* info, bool cursor) {
  const unsigned x0 = col * rfb.font_w, gy0 = row * rfb.font_h;
  const unsigned w = shown_width(), h = shown_height();
  if (x0 >= w || gy0 >= h) return;
  unsigned fg, bg;
  frame_cell_colours(attr, info->blink_bits, &fg, &bg);
  // Two steps: the attribute colour picks a guest palette index, and the palette gives the pixel
  // byte. Colour 15 reads entry 63.
  const u8 fgc = rfb.palette[text_colours[fg]], bgc = rfb.palette[text_colours[bg]];
  frame_cell_t cell;
  cell.glyph = &gui->text_font[ch * 32];
  cell.first_col = 0;
  cell.end_col = rfb.font_w;
  cell.first_line = 0;
  cell.end_line = rfb.font_h;
  cell.x_scale = 1;
  // Characters 0xC0 to 0xDF repeat their eighth column in a ninth, so that line drawing joins
  // across cells.
  cell.ninth_repeats = info->line_graphics && ch >= 0xC0 && ch <= 0xDF;
  cell.doubled = rfb.font_w >= 16;
  cell.cursor = cursor;
  cell.cursor_start = info->cursor_start;
  cell.cursor_end = info->cursor_end;
  const frame_rect_t clip = {0, rfb.header_h, w, rfb.header_h + h};
  frame_surface_t<u8> s = surface();
  frame_text_cell<u8>(s, clip, x0, rfb.header_h + gy0, cell, fgc, bgc);
  mark_dirty(x0, rfb.header_h + gy0, rfb.font_w, rfb.font_h);
}

void timer_loop() {
  // The one-second speed report: the simulation thread runs it at its next poll.
  auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (rfb.timer_running.load()) {
    // The short sleep bounds how long stop_threads waits in join, to about 50 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (std::chrono::steady_clock::now() >= next) {
      rfb.report_due.store(true);
      // Steps from the planned time and not from now, so late wake-ups do not add up.
      next += std::chrono::seconds(1);
    }
  }
}

// Runs from exit() and again from the destructor; after the first join the timer is no longer
// joinable and is passed over.
void stop_threads() {
  rfb.timer_running.store(false);
  if (rfb.timer.joinable()) rfb.timer.join();
  rfb.server.stop();
}

// Makes the keymap's hostKey a keysym, the value deliver_key looks up.
u32 keysym_converter(const char* name) { return rfb_keysym_by_name(name); }

class kv_rfb_gui_c : public kv_host_gui_c {
 public:
  kv_rfb_gui_c() { log_.set_log_name_and_tag("rfb", "RFB"); }
  ~kv_rfb_gui_c() override { stop_threads(); }

  void open_display(int argc, char* argv[], unsigned headerbar_y) override;
  void redraw_text_screen(const u8* old_text, const u8* new_text, unsigned cursor_x, unsigned cursor_y,
                          const text_mode_info_t* info) override;
  void blit_tile(const u8* tile, unsigned x, unsigned y) override;
  framebuffer_format_t* describe_framebuffer(framebuffer_format_t* info) override;
  u8* locate_tile(unsigned x, unsigned y, unsigned* w, unsigned* h) override;
  void region_drawn_in_place(unsigned x, unsigned y, unsigned w, unsigned h) override {
    mark_dirty(x, y + rfb.header_h, w, h);
  }
  void poll_host_input() override;
  void blank_screen() override;
  bool set_palette_entry(u8 index, u8 red, u8 green, u8 blue) override {
    rfb.palette[index] = rfb_bgr233(red, green, blue);
    return true;
  }
  void dimension_update(unsigned x, unsigned y, unsigned font_height, unsigned font_width,
                        unsigned bpp) override;
  unsigned make_bitmap(const u8* bits, unsigned width, unsigned height) override;
  unsigned add_headerbar_button(unsigned bitmap_id, unsigned alignment, void (*f)()) override;
  void swap_button_bitmap(unsigned button_id, unsigned bitmap_id) override;
  void draw_headerbar() override;
  void show_status_item(unsigned index, bool active, bool write) override {
    if (index < KV_MAX_STATUS_ITEMS) draw_item_cell(index, active, write);
  }
  void exit() override;
  void show_speed(u32 ips) override;
  void host_screen_limits(u16* x, u16* y, u16* bpp) override {
    // The larger limits hold only with a viewer that can follow a size change; otherwise the
    // framebuffer keeps its size and a larger mode would be clipped.
    const bool resize = rfb.server.desktop_resize();
    *x = u16(resize ? kMaxWidth : kStartWidth);
    *y = u16(resize ? kMaxHeight : kStartHeight);
    *bpp = 8;
  }
  void set_absolute_mouse(bool on) override { rfb.absolute_mouse = on; }

 private:
  void parse_options(int argc, char* argv[], u32* address);
  void wait_for_client(u32 address);
};

void kv_rfb_gui_c::parse_options(int argc, char* argv[], u32* address) {
  for (int i = 1; i < argc; i++) {
    const char* opt = argv[i];
    if (!strncmp(opt, "timeout=", 8)) {
      rfb.timeout = int(strtol(opt + 8, nullptr, 10));
      // Negative values become 0 because below 0 means that no time-out was given. With 0 there is
      // no waiting, and a viewer must already be connected.
      if (rfb.timeout < 0) rfb.timeout = 0;
    } else if (!strcmp(opt, "hideIPS")) {
      log_.log_info("hide IPS display in status bar");
      rfb.hide_ips = true;
    } else if (!strncmp(opt, "keyboard=", 9)) {
      rfb.jp106 = !strncmp(opt + 9, "jp106", 5);
    } else if (!strncmp(opt, "address=", 8)) {
      if (!host_tcp_parse_ipv4(opt + 8, address))
        log_.log_panic("rfb option '%s' is not an IPv4 address", opt);
    } else {
      log_.log_panic("Unknown rfb option '%s'", opt);
    }
  }
}

void kv_rfb_gui_c::wait_for_client(u32 address) {
  // The port is on the console whatever the log does: a viewer needs it, and a port
  // other than 5900 is taken when that one is busy.
  const u8* a = reinterpret_cast<const u8*>(&address);
  char where[64];
  snprintf(where, sizeof(where), "%u.%u.%u.%u port %u", a[0], a[1], a[2], a[3], unsigned(rfb.server.port()));
  // Without a time-out the machine starts at once: a viewer may come at any time, and
  // gets the whole screen when it does.
  if (rfb.timeout < 0) {
    fprintf(stderr, "RFB: the screen is served on %s\n", where);
    fflush(stderr);
    return;
  }
  if (rfb.server.connected()) return;
  fprintf(stderr, "RFB: waiting up to %d s for a viewer on %s\n", rfb.timeout, where);
  fflush(stderr);
  // Ten steps of 100 ms a second: 30 s gives 300 rounds, and each passes on the server's log lines
  // meanwhile.
  for (int left = rfb.timeout * 10; left > 0 && !rfb.server.connected(); left--) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    take_server_events();
  }
  take_server_events();
  if (!rfb.server.connected()) {
    log_.log_panic("timeout! no client present");
    return;
  }
  fprintf(stderr, "RFB client connected\n");
  fflush(stderr);
}

void kv_rfb_gui_c::open_display(int argc, char* argv[], unsigned headerbar_y) {
  log_.set_log_name_and_tag("rfb", "RFB");
  rfb.header_h = headerbar_y;
  rfb.guest_w = kStartWidth;
  rfb.guest_h = kStartHeight;
  allocate_framebuffer(kStartWidth, headerbar_y + kStartHeight + kStatusHeight);
  rfb_fill_text_font(text_font);
  memset(rfb.palette, 0, sizeof(rfb.palette));
  // Attribute colours 7 and 15 lead to entries 7 and 63, so text in them is visible before the
  // guest loads a palette.
  rfb.palette[7] = 0xAD;
  rfb.palette[63] = 0xFF;
  rfb.headerbar.clear();
  rfb.desktop_size_pending = false;
  rfb.pointer_seen = false;
  rfb.last_x = 1;
  rfb.last_y = -1;
  rfb.last_buttons = 0;
  rfb.speed_waiting.store(false);
  rfb.speed_text[0] = 0;
  rfb.timeout = kDefaultTimeout;
  rfb.hide_ips = rfb.jp106 = false;

  u32 address = host_tcp_loopback();
  // Has to follow the defaults set above, which would otherwise overwrite the options.
  parse_options(argc, argv, &address);
  if (kv_param_bool(KV_PARAM_DISPLAY_PRIVATE_COLORMAP, false))
    log_.log_error("private_colormap option ignored.");
  rfb.use_keymap = kv_param_bool(KV_PARAM_KEYBOARD_MOUSE_KEYBOARD_USE_MAPPING, false);
  if (rfb.use_keymap) kv_host_keymap.keymap_from_options(keysym_converter);

  const bool listening = rfb.server.start(address);
  take_server_events();
  if (!listening)
    log_.log_panic("RFB could not bind any port between %d and %d", RFB_FIRST_PORT, RFB_LAST_PORT);

  // Nobody can be asked through this front end: every panic ends the run.
  kv_log_sink()->set_action_for_all(LOG_LEVEL_PANIC, ACT_FATAL);
  // Comes after the panic action is set to fatal, so a time-out in here ends the run.
  wait_for_client(address);

  if (!rfb.hide_ips) {
    rfb.timer_running.store(true);
    // No earlier timer may still be joinable here, as std::thread ends the process when one is
    // assigned over; exit() joins it.
    rfb.timer = std::thread(timer_loop);
  }
  frontend_keeps_framebuffer = 1;
  ask_caps = 0;
}

void kv_rfb_gui_c::redraw_text_screen(const u8* old_text, const u8* new_text, unsigned cursor_x,
                                      unsigned cursor_y, const text_mode_info_t* info) {
  if (!new_text || !info || rfb.fb.empty() || !rfb.font_w || !rfb.font_h) return;
  // With force set the old text is not read, which is why a null old_text is allowed.
  bool force =
      !old_text || font_changed ||
      (info->blink_bits & (KV_BLINK_ENABLED | KV_BLINK_CHANGED)) == (KV_BLINK_ENABLED | KV_BLINK_CHANGED);
  if (font_changed) {
    font_changed = 0;
    memset(char_changed, 0, sizeof(char_changed));
  }
  // A start line after the end line hides the cursor, as does a start line below the font's last.
  const bool cursor_shown = info->cursor_start <= info->cursor_end && info->cursor_start < rfb.font_h &&
                            cursor_y < rfb.rows && cursor_x < rfb.cols;
  for (unsigned r = 0; r < rfb.rows; r++) {
    for (unsigned c = 0; c < rfb.cols; c++) {
      // line_offset counts bytes and a cell takes two: 160 a row puts column 5 of row 2 at 330,
      // its attribute at 331.
      const size_t at = size_t(r) * info->line_offset + c * 2;
      const bool is_cursor = cursor_shown && c == cursor_x && r == cursor_y;
      // The cell the cursor left is redrawn though its text is the same, or a second cursor would
      // stay on the screen.
      const bool was_cursor = c == rfb.cursor_x && r == rfb.cursor_y;
      if (!force && !is_cursor && !was_cursor && old_text[at] == new_text[at] &&
          old_text[at + 1] == new_text[at + 1])
        continue;
      draw_cell(this, c, r, new_text[at], new_text[at + 1], info, is_cursor);
    }
  }
  rfb.cursor_x = cursor_x;
  rfb.cursor_y = cursor_y;
}

void kv_rfb_gui_c::blit_tile(const u8* tile, unsigned x, unsigned y) {
  const unsigned w = shown_width(), h = shown_height();
  if (x >= w || y >= h) return;
  // Cuts the tile at the guest screen's edge: x 712 of 720 with a tile width of 16 leaves 8
  // columns. The source still steps by the full tile_width.
  const unsigned cols = x + tile_width > w ? w - x : tile_width;
  const unsigned lines = y + tile_height > h ? h - y : tile_height;
  for (unsigned n = 0; n < lines; n++) {
    u8* out = &rfb.fb[(rfb.header_h + y + n) * rfb.fb_w + x];
    const u8* in = tile + n * tile_width;
    for (unsigned c = 0; c < cols; c++) out[c] = rfb.palette[in[c]];
  }
  mark_dirty(x, rfb.header_h + y, cols, lines);
}

framebuffer_format_t* kv_rfb_gui_c::describe_framebuffer(framebuffer_format_t* info) {
  info->bits_per_pixel = 8;
  info->line_bytes = u16(rfb.fb_w);
  // Each top is the bit just above its field: red is bits 0-2, green 3-5 and blue 6-7, as the
  // masks below say.
  info->red_top = 3;
  info->green_top = 6;
  info->blue_top = 8;
  info->red_mask = 0x07;
  info->green_mask = 0x38;
  info->blue_mask = 0xC0;
  info->palette_indexed = 0;
  info->little_endian = 1;
  return info;
}

u8* kv_rfb_gui_c::locate_tile(unsigned x, unsigned y, unsigned* w, unsigned* h) {
  // The pointer handed out leads straight into the framebuffer, and nothing is marked dirty here;
  // region_drawn_in_place does that for the drawn area.
  const unsigned sw = shown_width(), sh = shown_height();
  *w = x < sw ? (x + tile_width > sw ? sw - x : tile_width) : 0;
  *h = y < sh ? (y + tile_height > sh ? sh - y : tile_height) : 0;
  // Off screen the size is 0 x 0, and the pointer is merely the buffer's start.
  if (!*w || !*h) {
    *w = *h = 0;
    return rfb.fb.data();
  }
  return &rfb.fb[(rfb.header_h + y) * rfb.fb_w + x];
}

void kv_rfb_gui_c::blank_screen() {
  // Only the pixels: the viewer sees it with the next drawing that marks the area.
  const unsigned h = shown_height();
  if (rfb.fb.empty()) return;
  memset(&rfb.fb[size_t(rfb.header_h) * rfb.fb_w], 0, size_t(h) * rfb.fb_w);
}

void kv_rfb_gui_c::dimension_update(unsigned x, unsigned y, unsigned font_height, unsigned font_width,
                                    unsigned bpp) {
  if (bpp > 8) log_.log_error("%d bpp graphics mode not supported yet", bpp);
  guest_text_mode = font_height != 0;
  guest_xres = x;
  guest_yres = y;
  guest_bpp = bpp;
  // A font height of 0 means graphics and leaves font and grid as they were; 720 x 400 with a font
  // 9 wide and 16 high gives 80 columns and 25 rows.
  if (font_height && font_width) {
    rfb.font_h = font_height;
    rfb.font_w = font_width;
    rfb.cols = x / font_width;
    rfb.rows = y / font_height;
  }
  if (x > kMaxWidth || y > kMaxHeight) {
    log_.log_panic("dimension_update(): RFB doesn't support graphics mode %dx%d", x, y);
    return;
  }
  if (x == rfb.guest_w && y == rfb.guest_h) return;
  if (rfb.server.desktop_resize()) {
    rfb.guest_w = x;
    rfb.guest_h = y;
    // Starts from a cleared buffer, so header and status line are drawn again and the whole screen
    // is marked.
    allocate_framebuffer(x, y + kFrameRows);
    rfb.desktop_size_pending = true;
    draw_headerbar();
    mark_dirty(0, 0, rfb.fb_w, rfb.fb_h);
    return;
  }
  // The viewer keeps its size: the new mode is shown within the framebuffer, clipped.
  fill(0, rfb.header_h, shown_width(), shown_height(), 0);
  // Set after the fill, which had to cover the old mode's area: a smaller new mode leaves nothing
  // of it behind.
  rfb.guest_w = x;
  rfb.guest_h = y;
  if (x > rfb.fb_w || y + kFrameRows > rfb.fb_h)
    log_.log_error("Dimensions out of bounds.  x=%i y=%i w=%i h=%i", 0, int(rfb.header_h), int(x), int(y));
}

unsigned kv_rfb_gui_c::make_bitmap(const u8* bits, unsigned width, unsigned height) {
  const int id = rfb.headerbar.add_bitmap(bits, width, height, kMaxBitmaps);
  if (id < 0) {
    log_.log_error("too many pixmaps.");
    return 0;
  }
  return unsigned(id);
}

unsigned kv_rfb_gui_c::add_headerbar_button(unsigned bitmap_id, unsigned alignment, void (*f)()) {
  const int id = rfb.headerbar.add_button(bitmap_id, alignment, f, kMaxButtons);
  return id < 0 ? 0 : unsigned(id);
}

void kv_rfb_gui_c::swap_button_bitmap(unsigned button_id, unsigned bitmap_id) {
  if (rfb.headerbar.swap_bitmap(button_id, bitmap_id)) draw_button(button_id);
}

void kv_rfb_gui_c::draw_headerbar() {
  if (rfb.fb.empty()) return;
  frame_surface_t<u8> s = surface();
  rfb.headerbar.draw<u8>(s, rfb.header_h, UI_BLACK, UI_WHITE);
  mark_dirty(0, 0, rfb.fb_w, rfb.header_h);
  const unsigned top = status_top();
  // The order matters: black ground first, then the dividers, then the cells on top.
  fill(0, top, rfb.fb_w, kStatusHeight, UI_BLACK);
  for (unsigned i = 1; i < kStatusCells; i++)
    if (status_bounds[i] < rfb.fb_w) fill(status_bounds[i], top, 1, kStatusHeight, UI_GREY);
  draw_speed_cell();
  for (unsigned i = 0; i < status_item_count; i++) draw_item_cell(i, status_items[i].active, false);
}

void kv_rfb_gui_c::show_speed(u32 ips) {
  if (rfb.speed_waiting.load() || rfb.hide_ips) return;
  // 12345678 gives "IPS: 12.345M"; the part after the point is padded to three digits, so 12003000
  // reads 12.003.
  snprintf(rfb.speed_text, sizeof(rfb.speed_text), "IPS: %u.%3.3uM", ips / 1000000, (ips / 1000) % 1000);
  rfb.speed_waiting.store(true);
}

void kv_rfb_gui_c::poll_host_input() {
  take_server_events();
  for (const rfb_event_t& e : rfb.events) {
    if (e.kind == rfb_event_t::KEY)
      handle_key(e);
    else
      handle_pointer(e);
  }
  rfb.events.clear();
  // Several seconds that pass between polls give one report. It runs before the speed is drawn, so
  // a new figure can go out in the same update.
  if (rfb.report_due.exchange(false) && kv_machine_links.show_ips_report) kv_machine_links.show_ips_report();
  if (rfb.speed_waiting.load()) {
    draw_speed_cell();
    rfb.speed_waiting.store(false);
  }
  send_update();
}

void kv_rfb_gui_c::exit() {
  // The threads go first; after that the zero size makes shown_width() and shown_height() answer 0
  // and mark_dirty() drop what it is given.
  stop_threads();
  take_server_events();
  rfb.fb.clear();
  rfb.fb_w = rfb.fb_h = 0;
  rfb.headerbar.clear();
  KV_LOG_DEBUG(&log_, "kv_rfb_gui_c::exit()");
}

}  // namespace

// Opens nothing yet: server and timer start in open_display.
int install_rfb_gui(plugin_t* plugin, int kind, int argc, char* argv[]) {
  kv_general_log->log_info("installing %s module as the Kelvo GUI", "rfb");
  kv_gui = new kv_rfb_gui_c();
  return 0;
}

u16 rfb_listening_port() { return rfb.server.port(); }
bool rfb_client_connected() { return rfb.server.connected(); }
