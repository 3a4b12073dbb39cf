// The header bar: its pictures and twelve buttons, the media and mouse-capture state
// they show, the mouse-capture toggle combination and the actions behind the buttons
// (the snapshot and copy buttons are in snapshot.cc).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/bus/device_registry.h"
#include "devices/input/ps2_scancodes.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "gui/host_gui.h"
#include "gui/keymap.h"

namespace {

// ---- Pictures: 32 x 32, one bit per pixel, rows of 4 bytes, LSB leftmost.
struct picture_t {
  // Pixel (x, y) lives in byte y * 4 + x / 8 at bit x & 7. For (10, 4) that is byte 17, bit 2.
  u8 bits[128];
  // Points outside the 32 x 32 square are dropped, so the shapes below need no clipping of their
  // own. Bits are only ever set, so overlapping shapes merge and drawing order does not matter.
  void set(int x, int y) {
    if (x >= 0 && x < 32 && y >= 0 && y < 32) bits[y * 4 + x / 8] |= u8(1 << (x & 7));
  }
  void rect(int x0, int y0, int x1, int y1) {
    for (int x = x0; x <= x1; x++) set(x, y0), set(x, y1);
    for (int y = y0; y <= y1; y++) set(x0, y), set(x1, y);
  }
  void fill(int x0, int y0, int x1, int y1) {
    for (int y = y0; y <= y1; y++)
      for (int x = x0; x <= x1; x++) set(x, y);
  }
  // Draws a ring about two pixels thick by testing squared distances, which avoids roots and
  // floats. With r = 6 a pixel is set when its squared distance is above 16 and at most 36.
  void circle(int cx, int cy, int r) {
    for (int y = -r; y <= r; y++)
      for (int x = -r; x <= r; x++) {
        int d = x * x + y * y;
        if (d <= r * r && d > (r - 2) * (r - 2)) set(cx + x, cy + y);
      }
  }
  void line(int x0, int y0, int x1, int y1) {
    // The longer axis gives the number of steps, so the line has no gaps whatever its slope. From
    // (9, 14) to (22, 14) n is 13, which sets 14 pixels, both ends included.
    int n = abs(x1 - x0) > abs(y1 - y0) ? abs(x1 - x0) : abs(y1 - y0);
    // When both ends are the same point n is 0; dividing by 1 instead avoids a division by zero
    // and sets that single pixel.
    for (int i = 0; i <= n; i++) set(x0 + (x1 - x0) * i / (n ? n : 1), y0 + (y1 - y0) * i / (n ? n : 1));
  }
  // The ejected or released form of a picture: both diagonals crossed out.
  void cross_out() {
    for (int r = 0; r < 32; r++) set(r, r), set(31 - r, r);
  }
};

// Starts from an all-clear picture and adds shapes to it. An id without a case, such as an ejected
// one, comes back blank, which is why picture() maps those ids first.
picture_t draw_picture(int which) {
  picture_t p = {};
  switch (which) {
    case KV_BMAP_FLOPPY_A:
    case KV_BMAP_FLOPPY_B:
      p.rect(4, 4, 27, 27);
      p.fill(10, 4, 21, 11);
      p.rect(8, 17, 23, 27);
      // Drive B differs from drive A only by this filled block on the label.
      if (which == KV_BMAP_FLOPPY_B) p.fill(12, 20, 19, 24);
      break;
    case KV_BMAP_CDROM:
      p.circle(16, 16, 13);
      p.circle(16, 16, 4);
      break;
    case KV_BMAP_MOUSE:
      p.rect(9, 6, 22, 27);
      p.line(16, 6, 16, 14);
      p.line(9, 14, 22, 14);
      p.line(16, 0, 16, 6);
      break;
    case KV_BMAP_POWER:
      p.circle(16, 17, 12);
      p.fill(15, 2, 17, 16);
      break;
    case KV_BMAP_RESET:
      p.circle(16, 16, 12);
      p.fill(20, 2, 28, 8);
      break;
    case KV_BMAP_SNAPSHOT:
      p.rect(3, 9, 28, 26);
      p.circle(16, 17, 6);
      p.fill(9, 5, 15, 9);
      break;
    case KV_BMAP_COPY:
      p.rect(4, 4, 19, 21);
      p.rect(12, 11, 27, 28);
      break;
    case KV_BMAP_PASTE:
      p.rect(6, 6, 25, 28);
      p.fill(11, 3, 20, 8);
      for (int y = 13; y <= 24; y += 4) p.line(10, y, 21, y);
      break;
    case KV_BMAP_RUNTIME:
      p.circle(16, 16, 9);
      p.fill(14, 2, 18, 6);
      p.fill(14, 26, 18, 30);
      p.fill(2, 14, 6, 18);
      p.fill(26, 14, 30, 18);
      break;
    case KV_BMAP_USER:
      p.circle(16, 10, 6);
      p.rect(6, 18, 26, 29);
      break;
    case KV_BMAP_SAVE_STATE:
      p.rect(4, 4, 27, 27);
      p.rect(9, 4, 22, 12);
      p.fill(8, 18, 23, 27);
      break;
    default: break;
  }
  return p;
}

// The pictures in the order they are made; each ejected one is the picture before it
// crossed out.
picture_t picture(int id) {
  switch (id) {
    case KV_BMAP_FLOPPY_A_EJECTED:
    case KV_BMAP_FLOPPY_B_EJECTED:
    case KV_BMAP_CDROM_EJECTED:
    case KV_BMAP_MOUSE_RELEASED: {
      // Relies on the enum in host_gui.h placing each ejected or released id directly after its
      // plain picture. Inserting an id between such a pair would cross out the wrong picture.
      picture_t p = draw_picture(id - 1);
      p.cross_out();
      return p;
    }
    default: return draw_picture(id);
  }
}

// The action is a plain function pointer, so the handlers are static members and reach the display
// object through kv_gui.
struct button_def_t {
  unsigned align;
  void (*action)();
  const char* tooltip;
};

// A row's position is its KV_BUTTON_ number, so the rows must stay in that enum's order. The
// picture ids follow another order: reset comes before save state there, and copy before paste.
const button_def_t kButtons[KV_BUTTON_COUNT] = {
    {KV_HB_LEFT, kv_host_gui_c::floppyA_button, "Change floppy A: media"},
    {KV_HB_LEFT, kv_host_gui_c::floppyB_button, "Change floppy B: media"},
    {KV_HB_LEFT, kv_host_gui_c::cdrom_button, "Change first CDROM media"},
    {KV_HB_LEFT, kv_host_gui_c::mouse_button, "Enable mouse capture"},
    {KV_HB_RIGHT, kv_host_gui_c::power_button, "Turn power off"},
    {KV_HB_RIGHT, kv_host_gui_c::save_state_button, "Save simulation state"},
    {KV_HB_RIGHT, kv_host_gui_c::reset_button, "Reset the system"},
    {KV_HB_RIGHT, kv_host_gui_c::runtime_button, "Runtime config dialog"},
    {KV_HB_RIGHT, kv_host_gui_c::snapshot_button, "Save snapshot of the text mode screen"},
    {KV_HB_RIGHT, kv_host_gui_c::paste_button, "Paste clipboard text as emulated keystrokes"},
    {KV_HB_RIGHT, kv_host_gui_c::copy_button, "Copy text mode screen to the clipboard"},
    {KV_HB_RIGHT, kv_host_gui_c::user_shortcut_button, "Send keyboard shortcut"},
};

// One name as it may appear in the user shortcut parameter, with the key code handed to
// gen_scancode.
struct shortcut_key_t {
  const char* name;
  u32 key;
};

// Searched from the top with an exact, case-sensitive compare, so names must be lower case as
// written here. Two names may share a code, as bksl2 and ro do.
const shortcut_key_t shortcut_key_table[] = {
    {"f1", KV_KEY_F1},
    {"f2", KV_KEY_F2},
    {"f3", KV_KEY_F3},
    {"f4", KV_KEY_F4},
    {"f5", KV_KEY_F5},
    {"f6", KV_KEY_F6},
    {"f7", KV_KEY_F7},
    {"f8", KV_KEY_F8},
    {"f9", KV_KEY_F9},
    {"f10", KV_KEY_F10},
    {"f11", KV_KEY_F11},
    {"f12", KV_KEY_F12},
    {"alt", KV_KEY_ALT_L},
    {"bksl", KV_KEY_BACKSLASH},
    {"bksp", KV_KEY_BACKSPACE},
    {"ctrl", KV_KEY_CTRL_L},
    {"del", KV_KEY_DELETE},
    {"down", KV_KEY_DOWN},
    {"end", KV_KEY_END},
    {"enter", KV_KEY_ENTER},
    {"esc", KV_KEY_ESC},
    {"home", KV_KEY_HOME},
    {"ins", KV_KEY_INSERT},
    {"left", KV_KEY_LEFT},
    {"menu", KV_KEY_MENU},
    {"minus", KV_KEY_MINUS},
    {"pgdwn", KV_KEY_PAGE_DOWN},
    {"pgup", KV_KEY_PAGE_UP},
    {"plus", KV_KEY_KP_ADD},
    {"right", KV_KEY_RIGHT},
    {"shift", KV_KEY_SHIFT_L},
    {"space", KV_KEY_SPACE},
    {"tab", KV_KEY_TAB},
    {"up", KV_KEY_UP},
    {"win", KV_KEY_WIN_L},
    {"print", KV_KEY_PRINT},
    {"power", KV_KEY_POWER_POWER},
    {"henkan", 122},
    {"muhenkan", 121},
    {"kana", 123},
    {"bksl2", 120},
    {"ro", 120},
    {"yen", 119},
};
// Adding or removing a name in the table means changing this count as well, or the build stops
// here.
static_assert(sizeof(shortcut_key_table) / sizeof(shortcut_key_table[0]) == 43,
              "the user shortcut knows 43 key names");

// A shortcut holds at most this many keys; a longer one is refused whole.
constexpr int kMaxShortcutKeys = 4;

}  // namespace

// Makes all the pictures first, because the buttons are created with the ids that make_bitmap
// returned. setup_display calls it after open_display, so the front end has been opened by the
// time it receives pictures and buttons.
void kv_host_gui_c::make_headerbar() {
  for (int i = 0; i < KV_BMAP_COUNT; i++) {
    // The picture is a local that ends with each pass, so a make_bitmap override has to use or
    // copy the bits before it returns.
    picture_t p = picture(i);
    bitmap_ids[i] = make_bitmap(p.bits, 32, 32);
  }
  // Only a status of exactly 1 counts as inserted; a missing parameter falls back to 0 and shows
  // the crossed-out picture.
  floppyA_inserted = kv_param_num("floppy.0.status", 0) == 1;
  floppyB_inserted = kv_param_num("floppy.1.status", 0) == 1;
  // The drive is not asked at this point. The button starts as ejected and refresh_media_buttons
  // later puts in the real state.
  cdrom_inserted = 0;
  const bool mouse = kv_param_num(KV_PARAM_KEYBOARD_MOUSE_MOUSE_ENABLED, 0) != 0;
  // One starting picture per button, in KV_BUTTON_ order like kButtons, since the loop below reads
  // both arrays with the same index.
  const unsigned initial[KV_BUTTON_COUNT] = {
      bitmap_ids[floppyA_inserted ? KV_BMAP_FLOPPY_A : KV_BMAP_FLOPPY_A_EJECTED],
      bitmap_ids[floppyB_inserted ? KV_BMAP_FLOPPY_B : KV_BMAP_FLOPPY_B_EJECTED],
      bitmap_ids[KV_BMAP_CDROM_EJECTED],
      bitmap_ids[mouse ? KV_BMAP_MOUSE : KV_BMAP_MOUSE_RELEASED],
      bitmap_ids[KV_BMAP_POWER],
      bitmap_ids[KV_BMAP_SAVE_STATE],
      bitmap_ids[KV_BMAP_RESET],
      bitmap_ids[KV_BMAP_RUNTIME],
      bitmap_ids[KV_BMAP_SNAPSHOT],
      bitmap_ids[KV_BMAP_PASTE],
      bitmap_ids[KV_BMAP_COPY],
      bitmap_ids[KV_BMAP_USER],
  };
  for (int i = 0; i < KV_BUTTON_COUNT; i++) {
    // The returned id is kept under the button's number, which is how later picture swaps find the
    // right button.
    button_ids[i] = add_headerbar_button(initial[i], kButtons[i].align, kButtons[i].action);
    set_button_tooltip(button_ids[i], kButtons[i].tooltip);
  }
}

// Reads the media state again from the parameters and the drive rather than relying on the stored
// flags, then swaps all three pictures whether or not anything changed.
void kv_host_gui_c::refresh_media_buttons() {
  floppyA_inserted = kv_param_num("floppy.0.status", 0) == 1;
  floppyB_inserted = kv_param_num("floppy.1.status", 0) == 1;
  // Without a hard-drive controller there is no CD-ROM to ask about.
  if (device_registry.active_hd != &device_registry.stub_hd) {
    // Only the first CD-ROM drive is represented by the button; the state of further drives does
    // not show.
    unsigned handle = device_registry.active_hd->get_first_cd_handle();
    cdrom_inserted = device_registry.active_hd->get_cd_media_status(handle) != 0;
  } else {
    cdrom_inserted = 0;
  }
  swap_button_bitmap(button_ids[KV_BUTTON_FLOPPY_A],
                     bitmap_ids[floppyA_inserted ? KV_BMAP_FLOPPY_A : KV_BMAP_FLOPPY_A_EJECTED]);
  swap_button_bitmap(button_ids[KV_BUTTON_FLOPPY_B],
                     bitmap_ids[floppyB_inserted ? KV_BMAP_FLOPPY_B : KV_BMAP_FLOPPY_B_EJECTED]);
  swap_button_bitmap(button_ids[KV_BUTTON_CDROM],
                     bitmap_ids[cdrom_inserted ? KV_BMAP_CDROM : KV_BMAP_CDROM_EJECTED]);
}

// Changes the button picture and then tells the front end through on_mouse_capture, so the two
// stay in step when callers come through here.
void kv_host_gui_c::show_mouse_capture(bool on) {
  KV_LOG_DEBUG(&log_, "replacing the mouse bitmaps");
  swap_button_bitmap(button_ids[KV_BUTTON_MOUSE], bitmap_ids[on ? KV_BMAP_MOUSE : KV_BMAP_MOUSE_RELEASED]);
  on_mouse_capture(on);
}

// Keeps the set of held combination keys in toggle_keys and returns true when a press completes
// the combination chosen by toggle_method. A release only clears its bits and returns false, so
// letting go of a key does not toggle.
bool kv_host_gui_c::toggle_keys_changed(u32 bits, bool down) {
  if (!down) {
    toggle_keys &= ~bits;
    return false;
  }
  const u32 now = toggle_keys | bits;
  // A repeated press of a key already held adds no bit and is ignored; otherwise keyboard
  // auto-repeat would toggle the capture again and again.
  if (now == toggle_keys) return false;
  toggle_keys = now;
  switch (toggle_method) {
    // Needs CTRL with either the middle button or left and right together, so a two-button mouse
    // can do it too. CTRL + left gives false; adding right then gives true.
    case 0:
      return (now & KV_TOGGLE_CTRL) &&
             ((now & KV_TOGGLE_MIDDLE) ||
              ((now & (KV_TOGGLE_LEFT | KV_TOGGLE_RIGHT)) == (KV_TOGGLE_LEFT | KV_TOGGLE_RIGHT)));
    case 1: return (now & (KV_TOGGLE_CTRL | KV_TOGGLE_F10)) == (KV_TOGGLE_CTRL | KV_TOGGLE_F10);
    case 2: return (now & (KV_TOGGLE_CTRL | KV_TOGGLE_ALT)) == (KV_TOGGLE_CTRL | KV_TOGGLE_ALT);
    // Compared for equality, so F12 counts only while no other tracked key or button is held.
    case 3: return now == KV_TOGGLE_F12;
    default: return false;
  }
}

// ---- Button actions

void kv_host_gui_c::floppy_button(int drive) {
  char path[32];
  snprintf(path, sizeof(path), "floppy.%d.devtype", drive);
  // A device type of 0 ends the click here, before anything is asked or changed.
  if (kv_param_num(path, 0) == 0) return;
  if (ask_caps & KV_ASK_FLOPPY) {
    snprintf(path, sizeof(path), "floppy.%d.path", drive);
    // Only a positive answer applies the options; zero or a negative result leaves the running
    // machine as it was.
    if (kv_siminterface->query_user_param_by_name(path) > 0) kv_siminterface->apply_runtime_options();
    return;
  }
  // A reference, so the flip lands in the flag of the chosen drive. refresh_media_buttons then
  // overwrites it from the status parameter, and the picture follows what the drive reports, not
  // what was requested.
  u32& state = drive ? floppyB_inserted : floppyA_inserted;
  state = !state;
  device_registry.active_floppy->set_media_status(unsigned(drive), state);
  refresh_media_buttons();
}

void kv_host_gui_c::floppyA_button() { kv_gui->floppy_button(0); }
void kv_host_gui_c::floppyB_button() { kv_gui->floppy_button(1); }

void kv_host_gui_c::cdrom_button() {
  kv_host_gui_c* gui = kv_gui;
  // The stub stands for having no hard-drive controller, so this must come before any question
  // about a CD handle.
  if (device_registry.active_hd == &device_registry.stub_hd) return;
  unsigned handle = device_registry.active_hd->get_first_cd_handle();
  if (gui->ask_caps & KV_ASK_CDROM) {
    kv_list_c* cdrom = kv_siminterface->first_cdrom_drive();
    if (!cdrom) return;
    if (kv_siminterface->query_user_param(cdrom) > 0) kv_siminterface->apply_runtime_options();
    return;
  }
  // The drive's answer is stored rather than the requested state, because a request to insert may
  // not succeed.
  gui->cdrom_inserted = device_registry.active_hd->set_cd_media_status(handle, !gui->cdrom_inserted) != 0;
  gui->refresh_media_buttons();
}

// Flips only the parameter. This handler does not touch the button picture, which is changed by
// show_mouse_capture.
void kv_host_gui_c::mouse_button() {
  kv_bool_param_c* enabled = kv_siminterface->get_param_bool(KV_PARAM_KEYBOARD_MOUSE_MOUSE_ENABLED, nullptr);
  if (!enabled) return;
  const int now = !enabled->get_value();
  KV_LOG_DEBUG(&kv_gui->log_, "toggle mouse_enabled, now %d", now);
  enabled->set_value(now);
}

// Turning the machine off is the user's own end of the run, no failure: it stops at the
// next instruction boundary and shuts down the orderly way (images closed), with a
// successful exit, as a guest's own power-off does.
void kv_host_gui_c::power_button() {
  user_quit_requested = 1;
  kv_gui->log_.log_info("POWER button turned off.");
  fprintf(stderr, "Kelvo is exiting because you pressed the power button.\n");
  kv_pc_services.request_stop();
}

// Asks for a folder, saves, then asks whether to go on. Answering no ends the run through
// power_button.
void kv_host_gui_c::save_state_button() {
  if (!(kv_gui->ask_caps & KV_ASK_SAVE_STATE)) return;
  char folder[512] = "none";
  // A folder to save to: the chooser lets the user name a new one.
  if (kv_siminterface->query_user_file_name(folder, sizeof(folder), "Save Kelvo state to folder...", "none",
                                            KV_STR_FOLDER | KV_STR_SAVE_DIALOG) < 0)
    return;
  // The name starts as "none", so accepting it unchanged means no folder was chosen and nothing is
  // saved.
  if (!strcmp(folder, "none")) return;
  if (!kv_siminterface->save_state_folder(folder)) {
    fprintf(stderr, "The Kelvo state could not be saved to '%s': %s.\n", folder,
            kv_siminterface->state_save_error());
    // Leaving here skips the question below, so a failed save does not lead to the machine being
    // turned off.
    return;
  }
  if (!kv_siminterface->query_user_yes_no(
          "WARNING",
          "The state of cpu, memory, devices and hard drive images is saved now.\n"
          "It is possible to continue, but when using the restore function in a\n"
          "new Kelvo session, all changes after this checkpoint will be lost.\n\n"
          "Do you want to continue?",
          0))
    power_button();
}

void kv_host_gui_c::reset_button() {
  kv_gui->log_.log_info("system RESET callback");
  // The button is read while a timer fires, which may be inside an instruction: the
  // reset waits for the instruction's end.
  kv_pc_services.request_reset(KV_RESET_KIND_HARD);
}

void kv_host_gui_c::runtime_button() {
  if (!(kv_gui->ask_caps & KV_ASK_RUNTIME)) return;
  kv_siminterface->run_config_ui(nullptr, CONFIG_UI_RUNTIME);
}

void kv_host_gui_c::paste_button() {
  kv_host_gui_c* gui = kv_gui;
  // Pasting turns text into keystrokes through the keymap, so without entries there is nothing to
  // translate with. This is checked before the clipboard is read.
  if (!kv_host_keymap.has_keymap_entries()) {
    gui->log_.log_error("keyboard_mapping disabled, so paste cannot work");
    return;
  }
  u8* bytes = nullptr;
  int length = 0;
  // The base class's read_host_clipboard returns 0, so a front end without clipboard support ends
  // up here.
  if (!gui->read_host_clipboard(&bytes, &length)) {
    gui->log_.log_error("paste not implemented on this platform");
    return;
  }
  gui->log_.log_info("pasting %d bytes", length);
  device_registry.active_keyboard->paste_bytes(bytes, length);
}

// Turns a value such as "ctrl-alt-del" into key presses. The whole value is looked up before the
// first key is sent, so an unknown name cannot leave earlier keys held down in the guest.
void kv_host_gui_c::user_shortcut_button() {
  kv_host_gui_c* gui = kv_gui;
  char value[512] = "";
  if (gui->ask_caps & KV_ASK_USER_SHORTCUT) {
    if (kv_siminterface->query_user_param_by_name(KV_PARAM_KEYBOARD_MOUSE_KEYBOARD_USER_SHORTCUT) <= 0)
      return;
  }
  // Works on a local copy, because strtok_r writes terminators into the string it splits.
  snprintf(value, sizeof(value), "%s", kv_param_string(KV_PARAM_KEYBOARD_MOUSE_KEYBOARD_USER_SHORTCUT, ""));
  if (!value[0] || !strcmp(value, "none")) return;
  if (!strchr(value, '-') && strlen(value) > 5) {
    gui->log_.log_error("Unknown shortcut %s ignored", value);
    return;
  }
  u32 keys[kMaxShortcutKeys];
  int count = 0;
  char* save = nullptr;
  // strtok_r skips empty pieces, so "ctrl--del" gives two keys and a lone "-" gives none, in which
  // case nothing is sent.
  for (char* piece = strtok_r(value, "-", &save); piece; piece = strtok_r(nullptr, "-", &save)) {
    const shortcut_key_t* found = nullptr;
    for (const shortcut_key_t& k : shortcut_key_table)
      if (!strcmp(k.name, piece)) {
        found = &k;
        break;
      }
    if (!found) {
      gui->log_.log_error("Unknown shortcut %s ignored", piece);
      return;
    }
    // Tested before the store below, so a fifth key is refused instead of written past the end of
    // keys.
    if (count == kMaxShortcutKeys) {
      gui->log_.log_error("Unknown shortcut %s ignored", piece);
      return;
    }
    keys[count++] = found->key;
  }
  // Presses go in the written order and releases in reverse, as a hand would do it: ctrl, alt, del
  // down, then del, alt, ctrl up. Modifiers are therefore held while the last key is struck.
  for (int i = 0; i < count; i++) device_registry.active_keyboard->gen_scancode(keys[i]);
  for (int i = count - 1; i >= 0; i--)
    device_registry.active_keyboard->gen_scancode(keys[i] | KV_KEY_RELEASE_BIT);
}
