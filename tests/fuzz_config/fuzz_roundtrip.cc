// Fuzz target: a configuration text that the reader accepts whole is written back by the
// writer, and reading that file from the defaults must accept it whole and give the same
// configuration. Texts with "#include" are skipped: a refused line inside an included
// file does not refuse the including file, so acceptance could not be told.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/config_reader.h"
#include "framework/config_writer.h"
#include "fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv_fuzz::start();
  if (memmem(data, size, "#include", 8)) return 0;
  kv_fuzz::reset();
  kv_fuzz::write_file("in.rc", data, size);
  if (read_config_file("in.rc") != 0) return 0;
  kv_fuzz::note_unsaid_images();
  std::string first = kv_fuzz::dump_configuration();
  if (write_config_file("out.rc", 1) != 0) {
    fprintf(stderr, "the writer failed\n");
    abort();
  }
  kv_fuzz::reset();
  if (read_config_file("out.rc") != 0) {
    fprintf(stderr, "the reader refused what the writer wrote (see out.rc)\n");
    abort();
  }
  std::string second = kv_fuzz::dump_configuration();
  if (first != second) {
    // Both dumps stay in the target's folder for a diff.
    kv_fuzz::write_file("first.txt", reinterpret_cast<const uint8_t*>(first.data()), first.size());
    kv_fuzz::write_file("second.txt", reinterpret_cast<const uint8_t*>(second.data()), second.size());
    size_t at = 0;
    while (at < first.size() && at < second.size() && first[at] == second[at]) at++;
    size_t line = first.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    char folder[512];
    fprintf(stderr,
            "read back differs (see out.rc, first.txt, second.txt in %s):\n"
            "  first:  %.200s\n  second: %.200s\n",
            getcwd(folder, sizeof(folder)) ? folder : "?", first.c_str() + line,
            second.c_str() + std::min(line, second.size()));
    abort();
  }
  return 0;
}
