// A test-only harness for the 3D card in a Linux guest: runs a whole machine from its
// command line, as kelvo does, and acts on the marker lines the guest prints on its
// serial line (the file "com1.out" in the current folder), as a user at the header bar
// would:
//   "KELVO-SNAP name"          presses the snapshot button; the picture becomes name.bmp
//                              (or name.txt for a text screen);
//   "KELVO-SAVE folder"        saves the machine's state into the folder;
//   "KELVO-SAVE-PENDING folder" asks the card for a mode change and saves at once, while
//                              that change is still pending.
//
//   voodoo_guest_run run [kelvo options]            the machine, acting on the markers
//   voodoo_guest_run restored name [kelvo options]  (with -r folder) snapshot, then quit
//   voodoo_guest_run image file                     writes the guest's test picture
//   voodoo_guest_run image-wide file                the same, 1024 pixels wide
//   voodoo_guest_run expect raw.rgb565 w h out.bmp  the BMP a snapshot of that picture is
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devices/display/voodoo.h"
#include "framework/cmdline.h"
#include "framework/logio.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "gui/host_gui.h"
#include "gui/snapshot.h"
#include "host/host_thread.h"
#include "machine/board.h"
#include "machine/main_driver.h"
#include "machine/sim_control.h"

namespace {

bool restored_mode = false;
std::string restored_name;
size_t handled_up_to = 0;
jmp_buf quit_point;

void take_snapshot(const std::string& name) {
  remove("snapshot.bmp");
  remove("snapshot.txt");
  kv_host_gui_c::snapshot_button();
  if (rename("snapshot.bmp", (name + ".bmp").c_str()) != 0) rename("snapshot.txt", (name + ".txt").c_str());
  fprintf(stderr, "snapshot %s taken\n", name.c_str());
}

std::string read_serial() {
  std::string text;
  FILE* f = fopen("com1.out", "rb");
  if (!f) return text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

// The word after a marker, up to the end of its line.
std::string marker_argument(const std::string& text, size_t at) {
  size_t end = text.find_first_of("\r\n", at);
  std::string word = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  while (!word.empty() && word[0] == ' ') word.erase(0, 1);
  return word;
}

void poll(void*) {
  if (restored_mode) {
    take_snapshot(restored_name);
    user_quit_requested = 1;
    kv_siminterface->quit_sim(0);
    return;
  }
  const std::string text = read_serial();
  for (;;) {
    const size_t at = text.find("KELVO-", handled_up_to);
    if (at == std::string::npos) return;
    const size_t eol = text.find('\n', at);
    if (eol == std::string::npos) return;  // the line is not complete yet
    handled_up_to = eol + 1;
    if (!text.compare(at, 11, "KELVO-SNAP ")) {
      take_snapshot(marker_argument(text, at + 11));
    } else if (!text.compare(at, 19, "KELVO-SAVE-PENDING ")) {
      voodoo_model()->request_mode_change();
      const std::string folder = marker_argument(text, at + 19);
      fprintf(stderr, "state saved to %s: %d\n", folder.c_str(),
              kv_siminterface->save_state_folder(folder.c_str()));
    } else if (!text.compare(at, 11, "KELVO-SAVE ")) {
      const std::string folder = marker_argument(text, at + 11);
      fprintf(stderr, "state saved to %s: %d\n", folder.c_str(),
              kv_siminterface->save_state_folder(folder.c_str()));
    }
  }
}

// Stands in for a configuration interface's event loop: the run's heartbeats go on, and a
// log question (a panic set to "ask") ends the run rather than waiting for an answer.
kv_sim_event_t* harness_events(void*, kv_sim_event_t* ev) {
  ev->retcode = ev->code == KV_EVENT_LOG_QUESTION ? LOG_ANSWER_DIE : 0;
  return ev;
}

class harness_gui_c : public kv_host_gui_c {
 public:
  harness_gui_c() { log_.set_log_name_and_tag("harness", "HRNS"); }
  void on_hardware_ready() override {
    kv_pc_services.timer_register_usec(this, poll, 20000, true, true, "markers");
  }
};

// The guest's test picture: every pixel different from its neighbours, no run of zeros;
// `width` 1024 gives the same picture with columns 640-1023 in magenta beside it.
int write_image(const char* path, unsigned width) {
  FILE* f = fopen(path, "wb");
  if (!f) return 1;
  for (unsigned y = 0; y < 480; y++) {
    for (unsigned x = 0; x < width; x++) {
      const unsigned v = x >= 640 ? 0xF81F : ((x * 37) ^ (y * 101) ^ ((x * y) >> 3)) + 1;
      fputc(int(v & 0xFF), f);
      fputc(int((v >> 8) & 0xFF), f);
    }
  }
  return fclose(f) == 0 ? 0 : 1;
}

int write_expected(const char* raw, unsigned w, unsigned h, const char* out) {
  std::vector<u8> pixels(size_t(w) * h * 2);
  FILE* f = fopen(raw, "rb");
  if (!f) return 1;
  const size_t got = fread(pixels.data(), 1, pixels.size(), f);
  fclose(f);
  if (got != pixels.size()) return 1;
  std::vector<u8> bmp;
  u8 palette[1024] = {};
  if (!kv_build_bmp(pixels.data(), w, h, 16, palette, &bmp)) return 1;
  return kv_write_file_replacing(out, bmp.data(), bmp.size()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && !strcmp(argv[1], "image")) return write_image(argv[2], 640);
  if (argc >= 3 && !strcmp(argv[1], "image-wide")) return write_image(argv[2], 1024);
  if (argc >= 6 && !strcmp(argv[1], "expect"))
    return write_expected(argv[2], unsigned(atoi(argv[3])), unsigned(atoi(argv[4])), argv[5]);
  int first = 2;
  if (argc >= 3 && !strcmp(argv[1], "restored")) {
    restored_mode = true;
    restored_name = argv[2];
    first = 3;
  } else if (argc < 2 || strcmp(argv[1], "run") != 0) {
    fprintf(stderr, "usage: %s run|restored NAME|image FILE|expect RAW W H BMP [options]\n", argv[0]);
    return 2;
  }
  std::vector<char*> args;
  args.push_back(argv[0]);
  for (int i = first; i < argc; i++) args.push_back(argv[i]);
  args.push_back(nullptr);
  kv_argc = int(args.size()) - 1;
  kv_argv = args.data();
  host_mark_simulation_thread();
  kv_install_machine_links();
  create_siminterface();
  if (setjmp(quit_point) == 0) {
    kv_siminterface->set_quit_jump_buffer(&quit_point);
    if (load_command_line(kv_argc, kv_argv) < 0) return 1;
    kv_gui = new harness_gui_c();
    kv_siminterface->install_event_handler(harness_events, nullptr);
    enter_simulation(kv_argc, kv_argv);
  }
  return 0;
}
