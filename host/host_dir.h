// A host folder opened once, and every operation inside it done relative to it.
//
// The folder disk writes guest-chosen names into a user's folder, so nothing here ever
// leaves the folder: a relative path is split into its names, each looked up with the
// *at() calls without following symbolic links, and names that could climb out ("",
// ".", "..") are refused. Symbolic links are reported, never followed, never replaced.
#pragma once

#include <string>
#include <vector>

#include "framework/types.h"
#include "host/host_file.h"

enum host_dir_kind_t { HOST_DIR_FILE, HOST_DIR_FOLDER, HOST_DIR_SYMLINK, HOST_DIR_OTHER };

struct host_dir_entry_t {
  std::string name;
  host_dir_kind_t kind = HOST_DIR_OTHER;
  u64 size = 0;
  s64 created = 0;  // birth time when the host keeps one, else the last change
  s64 accessed = 0;
  s64 modified = 0;
  unsigned mode = 0;  // permission bits
  bool read_only = false;
};

class host_dir_c {
 public:
  host_dir_c() = default;
  ~host_dir_c() { close(); }
  host_dir_c(const host_dir_c&) = delete;
  host_dir_c& operator=(const host_dir_c&) = delete;

  // The folder itself is the user's choice and may be reached through a link.
  bool open(const char* path);
  void close();
  bool is_open() const { return fd_ >= 0; }

  // Paths below are relative to the folder ("" is the folder itself), names joined
  // by '/'. Every call answers false (or -1) for a path that would leave the folder.
  // The folder's entries without "." and "..", sorted by name.
  bool list(const char* rel, std::vector<host_dir_entry_t>* out) const;
  bool stat(const char* rel, host_dir_entry_t* out) const;
  // Regular files only.
  int open_read(const char* rel) const;
  // A new file in folder `rel_dir` named by `prefix` and a unique suffix, created
  // exclusively with mode 0600; `out_rel` receives its relative path.
  int create_temp(const char* rel_dir, const char* prefix, std::string* out_rel) const;
  // With `replace` false an existing destination is never replaced.
  bool rename(const char* from, const char* to, bool replace) const;
  bool make_folder(const char* rel) const;
  bool remove_file(const char* rel) const;    // regular files only
  bool remove_folder(const char* rel) const;  // empty folders only
  const std::string& path() const { return path_; }

 private:
  // Opens the folder holding the last name of `rel`; answers its descriptor (the
  // caller closes it unless it is fd_) and the last name.
  int open_parent(const char* rel, std::string* leaf) const;
  int open_folder(const char* rel) const;

  int fd_ = -1;
  std::string path_;
};

// True for a single name that may be created in a folder: not empty, not "." or "..",
// no byte below 0x20, no 0x7F and none of / \ : " * ? < > |.
bool host_dir_name_allowed(const char* name);

// Sets the access and last-write times of an open file from local-time calendars.
bool host_dir_set_times(int fd, const host_calendar_t& accessed, const host_calendar_t& modified);
