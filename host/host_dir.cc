// Folder access through the *at() calls of Linux.
#include "host/host_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// A name inside the folder; the folder itself is never named by "" here.
bool name_ok(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Cuts a path into names for open_folder. Null and "" give no names and mean the folder itself;
// "a/b" gives "a" and "b"; "a//b" and "a/" are refused for their empty name. On false, `names` may
// hold the names before the bad one.
bool split(const char* rel, std::vector<std::string>* names) {
  names->clear();
  std::string text = rel ? rel : "";
  if (text.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t slash = text.find('/', start);
    std::string name = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!name_ok(name)) return false;
    names->push_back(name);
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

host_dir_kind_t kind_of(mode_t mode) {
  if (S_ISREG(mode)) return HOST_DIR_FILE;
  if (S_ISDIR(mode)) return HOST_DIR_FOLDER;
  if (S_ISLNK(mode)) return HOST_DIR_SYMLINK;
  return HOST_DIR_OTHER;
}

bool stat_at(int dirfd, const char* name, host_dir_entry_t* out) {
  struct statx sx;
  if (statx(dirfd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
  out->name = name;
  out->kind = kind_of(sx.stx_mode);
  out->size = sx.stx_size;
  // The returned mask tells whether the file system supplied a birth time.
  out->created = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
  out->accessed = sx.stx_atime.tv_sec;
  out->modified = sx.stx_mtime.tv_sec;
  out->mode = sx.stx_mode & 07777;
  // Looks at the owner's write bit alone, whoever runs the program: 0444 is read-only, 0644 is
  // not.
  out->read_only = (sx.stx_mode & S_IWUSR) == 0;
  return true;
}

}  // namespace

bool host_dir_name_allowed(const char* name) {
  if (!name || !*name || !strcmp(name, ".") || !strcmp(name, "..")) return false;
  // Read as unsigned, so UTF-8 bytes from 0x80 up are not taken for values below 0x20.
  for (const unsigned char* p = (const unsigned char*)name; *p; p++) {
    if (*p < 0x20 || *p == 0x7F || strchr("/\\:\"*?<>|", *p)) return false;
  }
  return true;
}

bool host_dir_c::open(const char* path) {
  // Closing first means that a failed open leaves no folder open and an empty path().
  close();
  fd_ = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return false;
  path_ = path;
  return true;
}

void host_dir_c::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

// O_NOFOLLOW guards only the last name of an openat call, so each name gets its own call; a single
// call for the whole path would follow a link in its middle.
int host_dir_c::open_folder(const char* rel) const {
  std::vector<std::string> names;
  if (fd_ < 0 || !split(rel, &names)) return -1;
  // The walk starts from a duplicate, so the loop and the callers can close what they get while
  // fd_ stays open.
  int fd = ::dup(fd_);
  for (const auto& n : names) {
    if (fd < 0) return -1;
    int next = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

// "a/b/c.img" opens "a/b" and sets the leaf to "c.img"; a bare "c.img" opens the folder itself.
int host_dir_c::open_parent(const char* rel, std::string* leaf) const {
  std::string text = rel ? rel : "";
  size_t slash = text.rfind('/');
  std::string parent = slash == std::string::npos ? "" : text.substr(0, slash);
  *leaf = slash == std::string::npos ? text : text.substr(slash + 1);
  if (!name_ok(*leaf)) return -1;
  return open_folder(parent.c_str());
}

bool host_dir_c::list(const char* rel, std::vector<host_dir_entry_t>* out) const {
  out->clear();
  int fd = open_folder(rel);
  if (fd < 0) return false;
  // On success the stream owns fd and closedir closes it; on failure fd must still be closed here.
  DIR* dir = fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  while (struct dirent* d = readdir(dir)) {
    if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..")) continue;
    host_dir_entry_t e;
    // An entry that vanishes between readdir and this look-up is left out, and the listing goes
    // on.
    if (stat_at(dirfd(dir), d->d_name, &e)) out->push_back(e);
  }
  closedir(dir);
  std::sort(out->begin(), out->end(),
            [](const host_dir_entry_t& a, const host_dir_entry_t& b) { return a.name < b.name; });
  return true;
}

bool host_dir_c::stat(const char* rel, host_dir_entry_t* out) const {
  if (!rel || !*rel) {
    return fd_ >= 0 && stat_at(fd_, ".", out);
  }
  std::string leaf;
  int fd = open_parent(rel, &leaf);
  if (fd < 0) return false;
  bool ok = stat_at(fd, leaf.c_str(), out);
  ::close(fd);
  return ok;
}

int host_dir_c::open_read(const char* rel) const {
  std::string leaf;
  int dfd = open_parent(rel, &leaf);
  if (dfd < 0) return -1;
  // O_NONBLOCK: a FIFO put in place of a file must not stall the emulator.
  int fd = ::openat(dfd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  ::close(dfd);
  if (fd < 0) return -1;
  struct stat st;
  // Checks the opened descriptor rather than the name, which could point to something else by now.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int host_dir_c::create_temp(const char* rel_dir, const char* prefix, std::string* out_rel) const {
  int dfd = open_folder(rel_dir);
  if (dfd < 0) return -1;
  int fd = -1;
  static unsigned counter = 0;
  // O_EXCL fails with EEXIST on a taken name, and the next round tries another; any other error
  // would only repeat, so it ends the loop.
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    char name[64];
    // Process id 4660 gives "001234"; four more digits come from the counter and the clock. With
    // the terminator, that leaves room for a prefix of 53 characters.
    snprintf(name, sizeof(name), "%s%06x%04x", prefix, unsigned(getpid()) & 0xFFFFFF,
             (++counter + unsigned(time(nullptr))) & 0xFFFF);
    fd = ::openat(dfd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::string dir = rel_dir ? rel_dir : "";
      *out_rel = dir.empty() ? std::string(name) : dir + "/" + name;
    } else if (errno != EEXIST) {
      break;
    }
  }
  ::close(dfd);
  return fd;
}

bool host_dir_c::rename(const char* from, const char* to, bool replace) const {
  std::string from_leaf, to_leaf;
  int from_fd = open_parent(from, &from_leaf);
  if (from_fd < 0) return false;
  int to_fd = open_parent(to, &to_leaf);
  if (to_fd < 0) {
    ::close(from_fd);
    return false;
  }
  bool ok = false;
  host_dir_entry_t dest;
  // A missing destination fails stat_at and goes on to the rename. Without `replace` no look-up is
  // needed, as RENAME_NOREPLACE has the kernel refuse a taken name in the same step.
  if (replace && stat_at(to_fd, to_leaf.c_str(), &dest) && dest.kind != HOST_DIR_FILE) {
    ok = false;  // only a regular file is ever replaced
  } else {
    ok = ::renameat2(from_fd, from_leaf.c_str(), to_fd, to_leaf.c_str(), replace ? 0 : RENAME_NOREPLACE) == 0;
  }
  ::close(from_fd);
  ::close(to_fd);
  return ok;
}

bool host_dir_c::make_folder(const char* rel) const {
  std::string leaf;
  int dfd = open_parent(rel, &leaf);
  if (dfd < 0) return false;
  bool ok = ::mkdirat(dfd, leaf.c_str(), 0755) == 0;
  ::close(dfd);
  return ok;
}

bool host_dir_c::remove_file(const char* rel) const {
  std::string leaf;
  int dfd = open_parent(rel, &leaf);
  if (dfd < 0) return false;
  host_dir_entry_t e;
  // unlinkat would remove a link or a FIFO too, so the kind is checked first.
  bool ok =
      stat_at(dfd, leaf.c_str(), &e) && e.kind == HOST_DIR_FILE && ::unlinkat(dfd, leaf.c_str(), 0) == 0;
  ::close(dfd);
  return ok;
}

bool host_dir_c::remove_folder(const char* rel) const {
  std::string leaf;
  int dfd = open_parent(rel, &leaf);
  if (dfd < 0) return false;
  host_dir_entry_t e;
  bool ok = stat_at(dfd, leaf.c_str(), &e) && e.kind == HOST_DIR_FOLDER &&
            ::unlinkat(dfd, leaf.c_str(), AT_REMOVEDIR) == 0;
  ::close(dfd);
  return ok;
}

static time_t local_time_of(const host_calendar_t& c) {
  struct tm tm = {};
  // struct tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2.
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  // -1 lets mktime work out whether summer time applied on that date.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

bool host_dir_set_times(int fd, const host_calendar_t& accessed, const host_calendar_t& modified) {
  struct timespec times[2] = {};
  times[0].tv_sec = local_time_of(accessed);
  times[1].tv_sec = local_time_of(modified);
  // Both results are checked before futimens, so a failed conversion leaves both of the file's
  // times as they were.
  if (times[0].tv_sec == time_t(-1) || times[1].tv_sec == time_t(-1)) return false;
  return futimens(fd, times) == 0;
}
