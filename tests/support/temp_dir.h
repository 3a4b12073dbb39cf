// Scratch folders for tests and fuzz targets. They go below $TMPDIR when it is set (CI
// and a developer may point it at a roomier or private disk), else below /tmp, and each
// has a name of its own, so the two programs' test runs can go on side by side.
#pragma once

#include <string>

namespace kv_test {

// The folder that scratch folders go in: $TMPDIR when set and not empty, else /tmp.
std::string temp_root();
// Makes a new private folder (mode 0700) temp_root()/kv-<tag>-XXXXXX and answers its
// path, or "" when it cannot be made.
std::string make_temp_dir(const std::string& tag);
// Removes a folder with everything below it, read-only folders too; a path that is not
// there is no error.
void remove_tree(const std::string& path);

// A scratch folder that lives as long as the object. Only the process that made it
// removes it: a death test's child, which runs the static destructors when the code
// under test exits, leaves the folder to its parent.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // "" when the folder could not be made.
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  long owner_;
};

}  // namespace kv_test
