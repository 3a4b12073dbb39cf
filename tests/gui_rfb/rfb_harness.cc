// The remote-frame-buffer front end on its own, for a viewer in a test to talk to.
//
// The harness plays the rest of the machine: it starts the front end as the display
// adapter does (the arguments are the display library's options), draws what it is told
// on standard input, polls the front end as the board's timer does, and prints what the
// front end hands to the machine: "key 0x.." for every key code, "mouse dx dy dz
// buttons absolute" for every pointer movement, "mouse_enabled N" when the capture
// toggles. It prints "port N" once the server listens, "connected" once a viewer is in,
// and "ok" after every command.
//
// Commands: "mode X Y FONT_HEIGHT FONT_WIDTH BPP", "palette I R G B",
// "text COLUMN ROW CHAR ATTR" (into the next text screen), "cursor COLUMN ROW",
// "redraw" (hands the text screen over), "tile X Y VALUE" (a tile of one colour index),
// "inplace X Y W H VALUE" (drawn as an adapter draws in place), "status_add TEXT",
// "status ID ACTIVE WRITE", "speed IPS", "absolute 0|1", "quit". With RFB_HARNESS_SAMPLE_TEXT
// set it fills the text screen itself once the viewer is in; RFB_HARNESS_TOGGLE names the
// capture toggle's combination; RFB_HARNESS_KEYMAP names a keymap file to use.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "devices/bus/device_registry.h"
#include "devices/bus/iface.h"
#include "framework/logio.h"
#include "framework/param.h"
#include "framework/param_tree.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "gui/host_gui.h"
#include "gui/rfb_gui.h"
#include "machine/sim_control.h"

namespace {

constexpr unsigned kColumns = 80, kRows = 25;
u8 shown_text[kColumns * kRows * 2];
u8 next_text[kColumns * kRows * 2];
unsigned cursor_col = 0, cursor_row = 0;

void say(const char* fmt, ...) KV_PRINTF(1, 2);
void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  putchar('\n');
  fflush(stdout);
}

class PrintingKeyboard : public kv_keyboard_iface_c {
 public:
  void gen_scancode(u32 key) override { say("key 0x%x", key); }
  void paste_bytes(u8* bytes, s32 length) override { delete[] bytes; }
};

// The text screen as the snapshot button reads it from the adapter.
class TextVga : public kv_vga_iface_c {
 public:
  void get_text_snapshot(u8** text, unsigned* rows, unsigned* columns) override {
    *text = shown_text;
    *rows = kRows;
    *columns = kColumns;
  }
  void redraw_area(unsigned, unsigned, unsigned, unsigned) override {}
  void refresh_display(bool) override {}
};

PrintingKeyboard keyboard;
TextVga vga;

void mouse_motion(void*, int dx, int dy, int dz, unsigned buttons, bool absolute) {
  say("mouse %d %d %d %u %d", dx, dy, dz, buttons, int(absolute));
}

text_mode_info_t text_info() {
  text_mode_info_t info = {};
  info.cursor_start = 14;
  info.cursor_end = 15;
  info.line_offset = kColumns * 2;
  info.line_compare = 0x3FF;
  return info;
}

// The 16 attribute colours as the VGA's default palette holds them, at the palette
// indices the front end's colour table uses.
void load_text_palette() {
  static const u8 indices[16] = {0, 1, 2, 3, 4, 5, 6, 7, 56, 9, 18, 27, 36, 45, 54, 63};
  for (unsigned i = 0; i < 16; i++) {
    const u8 lo = (i & 8) ? 0x55 : 0, hi = (i & 8) ? 0xFF : 0xAA;
    u8 r = (i & 4) ? hi : lo, g = (i & 2) ? hi : lo, b = (i & 1) ? hi : lo;
    if (i == 6) g = 0x55;  // brown
    kv_gui->store_palette_entry(indices[i], r, g, b);
  }
}

bool mouse_enabled() {
  kv_bool_param_c* p = kv_siminterface->get_param_bool("keyboard_mouse.mouse.enabled", nullptr);
  return p && p->get_value();
}

bool run_command(const std::string& line) {
  char word[32] = "";
  unsigned a = 0, b = 0, c = 0, d = 0, e = 0;
  char text[64] = "";
  sscanf(line.c_str(), "%31s", word);
  const char* args = line.c_str() + strlen(word);
  const std::string cmd = word;
  if (cmd == "quit") return false;
  if (cmd == "mode" && sscanf(args, "%u %u %u %u %u", &a, &b, &c, &d, &e) == 5) {
    kv_gui->dimension_update(a, b, c, d, e);
  } else if (cmd == "palette" && sscanf(args, "%u %u %u %u", &a, &b, &c, &d) == 4) {
    kv_gui->store_palette_entry(u8(a), u8(b), u8(c), u8(d));
  } else if (cmd == "text" && sscanf(args, "%u %u %u %u", &a, &b, &c, &d) == 4 && a < kColumns && b < kRows) {
    next_text[(b * kColumns + a) * 2] = u8(c);
    next_text[(b * kColumns + a) * 2 + 1] = u8(d);
  } else if (cmd == "cursor" && sscanf(args, "%u %u", &a, &b) == 2) {
    cursor_col = a;
    cursor_row = b;
  } else if (cmd == "redraw") {
    const text_mode_info_t info = text_info();
    kv_gui->redraw_text_screen(shown_text, next_text, cursor_col, cursor_row, &info);
    memcpy(shown_text, next_text, sizeof(shown_text));
  } else if (cmd == "tile" && sscanf(args, "%u %u %u", &a, &b, &c) == 3) {
    std::vector<u8> tile(kv_gui->tile_width * kv_gui->tile_height, u8(c));
    kv_gui->put_tile(tile.data(), a, b);
  } else if (cmd == "inplace" && sscanf(args, "%u %u %u %u %u", &a, &b, &c, &d, &e) == 5) {
    framebuffer_format_t f;
    kv_gui->query_framebuffer(&f);
    for (unsigned ty = b; ty < b + d; ty += kv_gui->tile_height)
      for (unsigned tx = a; tx < a + c; tx += kv_gui->tile_width) {
        unsigned w, h;
        u8* at = kv_gui->locate_tile(tx, ty, &w, &h);
        for (unsigned r = 0; r < h; r++) memset(at + r * f.line_bytes, int(e), w);
        kv_gui->region_drawn_in_place(tx, ty, w, h);
      }
  } else if (cmd == "status_add" && sscanf(args, "%63s", text) == 1) {
    say("status_id %d", kv_gui->add_status_item(text, 0));
  } else if (cmd == "status" && sscanf(args, "%u %u %u", &a, &b, &c) == 3) {
    kv_gui->set_status_item(int(a), int(b), int(c));
  } else if (cmd == "speed" && sscanf(args, "%u", &a) == 1) {
    kv_gui->show_speed(a);
  } else if (cmd == "absolute" && sscanf(args, "%u", &a) == 1) {
    kv_gui->set_absolute_mouse(a != 0);
  } else {
    say("unknown command: %s", line.c_str());
  }
  kv_gui->present_screen();
  say("ok");
  return true;
}

void set_up_machine() {
  create_siminterface();
  const char* log_path = getenv("RFB_HARNESS_LOG");
  kv_log_sink()->open_log_path(log_path && *log_path ? log_path : "rfb_harness.log");
  if (!kv_general_log) kv_general_log = new logfunctions(kv_log_sink());
  for (int level = 0; level < N_LOGLEV; level++) {
    const int action = level == LOG_LEVEL_DEBUG ? ACT_IGNORE : ACT_REPORT;
    default_log_actions[level] = action;
    kv_log_sink()->set_action_for_all(level, action);
  }
  build_param_tree();
  kv_siminterface->create_state_root();
  kv_pc_services.start_pc_system(1000000);
  device_registry.active_keyboard = &keyboard;
  device_registry.active_vga = &vga;
  device_registry.attach_primary_mouse(&keyboard, mouse_motion, nullptr);
  device_registry.set_mouse_enabled(true);
  // The capture toggle's combination, as the configuration would choose it.
  const char* toggle = getenv("RFB_HARNESS_TOGGLE");
  kv_enum_param_c* method = kv_siminterface->get_param_enum("keyboard_mouse.mouse.toggle", nullptr);
  if (toggle && *toggle && method) method->select_by_name(toggle);
  // A keymap file instead of the built-in translation.
  const char* keymap = getenv("RFB_HARNESS_KEYMAP");
  if (keymap && *keymap) {
    kv_siminterface->get_param_bool("keyboard_mouse.keyboard.use_mapping", nullptr)->set_value(1);
    kv_siminterface->get_param_string("keyboard_mouse.keyboard.keymap", nullptr)->set_text(keymap);
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  set_up_machine();
  install_rfb_gui(nullptr, kv_optional_plugin_kind, 0, nullptr);

  // The port is known once the server listens, while the start-up still waits for a
  // viewer: a helper tells it.
  std::atomic<bool> started{false};
  std::thread announce([&] {
    while (!started.load()) {
      if (u16 port = rfb_listening_port()) {
        say("port %u", port);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::vector<char*> options(argv, argv + argc);
  options[0] = const_cast<char*>("kelvo");
  kv_gui->setup_display(argc, options.data(), 720, 480, 16, 24);
  started.store(true);
  announce.join();
  say("connected");

  load_text_palette();
  kv_gui->dimension_update(720, 400, 16, 9, 8);
  if (getenv("RFB_HARNESS_SAMPLE_TEXT")) {
    // A screen of text in every colour, for viewers that take one picture and leave.
    for (unsigned i = 0; i < kColumns * kRows; i++) {
      next_text[i * 2] = u8('A' + i % 26);
      next_text[i * 2 + 1] = u8(0x10 + i / kColumns % 0x70);
    }
    run_command("redraw");
  }
  bool captured = mouse_enabled();
  std::string pending;
  for (bool running = true; running;) {
    pollfd p = {0, POLLIN, 0};
    if (poll(&p, 1, 5) > 0) {
      char buf[512];
      ssize_t n = read(0, buf, sizeof(buf));
      if (n <= 0) break;
      pending.append(buf, size_t(n));
      for (size_t nl; running && (nl = pending.find('\n')) != std::string::npos;) {
        running = run_command(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
    kv_gui->poll_host_input();
    if (mouse_enabled() != captured) {
      captured = !captured;
      say("mouse_enabled %d", int(captured));
    }
  }
  kv_gui->exit();
  say("bye");
  return 0;
}
