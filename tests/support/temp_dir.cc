/*
 * Makes uniquely named scratch folders and deletes them again, with ScratchDir tying both steps to
 * an object's lifetime and to the process that built it.
 */
#include "temp_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace kv_test {

std::string temp_root() {
  const char* base = getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

std::string make_temp_dir(const std::string& tag) {
  std::string pattern = temp_root() + "/kv-" + tag + "-XXXXXX";
  // mkdtemp replaces the X's inside pattern itself, so pattern holds the real path afterwards.
  if (!mkdtemp(pattern.data())) return "";
  return pattern;
}

void remove_tree(const std::string& path) {
  if (path.empty()) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  // A test may leave folders read-only; their entries cannot go until they are writable.
  if (fs::is_directory(fs::symlink_status(path, ec))) {
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    // A folder gets its permissions when the iterator reaches it, before increment() opens it to
    // go down.
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path, ec);
}

ScratchDir::ScratchDir(const std::string& tag) : path_(make_temp_dir(tag)), owner_(long(getpid())) {}

ScratchDir::~ScratchDir() {
  if (long(getpid()) == owner_) remove_tree(path_);
}

}  // namespace kv_test
