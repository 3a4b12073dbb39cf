// Reads the input as a keymap file. The front end's converter knows host key names that
// begin with "XK_" and answers -1 for others, as the real converters do.
#include <cstring>

#include "fuzz_files.h"
#include "gui/keymap.h"

namespace {

u32 converter(const char* name) {
  if (strncmp(name, "XK_", 3) != 0) return u32(-1);
  u32 h = 0;
  for (const char* p = name; *p; p++) h = h * 31 + u8(*p);
  return h & 0xFFFF;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kv_fuzz::start_board();
  kv_fuzz::write_seed("keymap",
                      "# comment\nKV_KEY_A 'a' XK_a\nKV_KEY_A+KV_KEY_SHIFT_L 'A' XK_A\n"
                      "KV_KEY_SPACE space XK_space\nKV_KEY_ENTER return XK_Return\n"
                      "KV_KEY_1 none XK_1\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = kv_fuzz::write_file("keymap.txt", data, size);
  kv_host_keymap.read_keymap_file(size & 1 ? converter : nullptr, path.c_str());
  for (unsigned c = 0; c < 256; c++) kv_host_keymap.findAsciiChar(u8(c));
  kv_host_keymap.entry_for_host_key(0x41);
  kv_host_keymap.clear();
  return 0;
}
