/*
 * Gives the fuzz targets a board, a scratch folder and file helpers. Each target starts the board
 * in its initializer; its runs then write input parts under the folder, which the first work_dir
 * call creates. A folder or input file that cannot be created aborts the process, while a seed
 * that cannot be opened is skipped.
 */
#include "fuzz_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bare_board.h"
#include "framework/logio.h"
#include "temp_dir.h"

namespace kv_fuzz {

void start_board() {
  if (!kv_test::start_bare_board()) return;
  kv_test::set_log_actions(ACT_IGNORE);
  if (!getenv("KV_FUZZ_LOG"))
    kv_log_sink()->attach_log_stream(fopen("/dev/null", "w"));
  else
    kv_log_sink()->attach_log_stream(stderr);
}

const std::string& work_dir() {
  static kv_test::ScratchDir dir("fuzz-files");
  if (dir.path().empty()) abort();
  return dir.path();
}

std::string write_file(const std::string& name, const uint8_t* data, size_t size) {
  std::string path = work_dir() + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  // Empty input still truncates what an earlier run left under this name.
  if (size) fwrite(data, 1, size, f);
  fclose(f);
  return path;
}

void split_at(const uint8_t* data, size_t size, const char* mark, std::string* head, std::string* tail) {
  std::string all(reinterpret_cast<const char*>(data), size);
  // The newline before the marker stays in the head: "a\n%%image\nb" gives "a\n" and "b".
  std::string line = std::string("\n") + mark + "\n";
  size_t at = all.find(line);
  if (at == std::string::npos) {
    *head = all;
    tail->clear();
  } else {
    *head = all.substr(0, at + 1);
    *tail = all.substr(at + line.size());
  }
}

void write_seed(const char* name, const std::string& text) {
  const char* dir = getenv("KV_FUZZ_SEEDS");
  if (!dir) return;
  std::string path = std::string(dir) + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

}  // namespace kv_fuzz
