// Starts a 32-bit OS image made from the input. Header: the kind ("which": none, linux,
// nullkernel or an unknown value), a flag byte (bit 0: an initrd, bit 1: an I/O replay
// file), the image size and the initrd size (3 bytes each: the files are extended or cut
// to these sizes, so limits are reached without large inputs). The rest is the replay
// file's text and, after a line "%%image", the bytes the image starts with. An image
// that does not fit ends the run with quit_sim, which jumps back here.
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cpu/cpu.h"
#include "framework/logio.h"
#include "framework/param.h"
#include "framework/siminterface.h"
#include "fuzz_files.h"
#include "machine/os_loader.h"
#include "memory/guest_memory.h"

namespace {

const u64 kRam = 9 * KV_MEM_BLOCK_LEN;

std::string sized_file(const char* name, const std::string& start, u64 size) {
  std::string path = kv_fuzz::write_file(name, reinterpret_cast<const uint8_t*>(start.data()), start.size());
  if (truncate(path.c_str(), off_t(size)) != 0) abort();
  return path;
}

void set_text(const char* param, const std::string& text) {
  kv_siminterface->get_param_string(param)->set_text(text.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kv_fuzz::start_board();
  guest_memory.configureRam(kRam, kRam);
  kv_cpu_count = 1;
  kv_cpu_table[0] = new kv_processor_c(0);
  kv_cpu_table[0]->init_FetchDecodeTables();
  kv_fuzz::write_seed("linux", std::string("\x01\x03\x00\x10\x00\x00\x20\x00", 8) +
                                   "1 1 21 ff\n1 0 60 0\n2 1 70 8f\n%%image\n\xEB\xFE");
  kv_fuzz::write_seed("null", std::string("\x02\x00\x00\x00\x80\x00\x00\x00", 8));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  unsigned which = data[0] % 4;
  unsigned flags = data[1];
  u64 image_size = data[2] | u64(data[3]) << 8 | u64(data[4]) << 16;
  u64 initrd_size = data[5] | u64(data[6]) << 8 | u64(data[7]) << 16;
  std::string iolog, image;
  kv_fuzz::split_at(data + 8, size - 8, "%%image", &iolog, &image);

  kv_enum_param_c* kind = kv_siminterface->get_param_enum("boot_params.load32bitos.which");
  kind->set_value(kind->get_min() + (which < 3 ? which : 7));
  set_text("boot_params.load32bitos.path", sized_file("image.bin", image, image_size));
  set_text("boot_params.load32bitos.initrd", flags & 1 ? sized_file("initrd.bin", image, initrd_size) : "");
  set_text("boot_params.load32bitos.iolog",
           flags & 2
               ? kv_fuzz::write_file("io.txt", reinterpret_cast<const uint8_t*>(iolog.data()), iolog.size())
               : "");
  jmp_buf quit;
  if (setjmp(quit) == 0) {
    kv_siminterface->set_quit_jump_buffer(&quit);
    load_32bit_os_image();
  } else if (!getenv("KV_FUZZ_LOG")) {
    // quit_sim closed the log and went back to standard error.
    kv_log_sink()->attach_log_stream(fopen("/dev/null", "w"));
  }
  kv_siminterface->set_quit_jump_buffer(nullptr);
  return 0;
}
