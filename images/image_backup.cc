// Restoring a medium from a saved state's backup: the checked, staged copy.
#include "images/image_backup.h"

#include <memory>

namespace {

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string file_name_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

const char* const kNoRegularFile = "it is no regular file of the state folder";
const char* const kNotWhole = "it does not hold the whole disk";

image_backup_stage_t::image_backup_stage_t(const std::string& target) {
  // No dot in the folder's name: the chain names of an image are made from its last dot.
  std::string pattern = folder_of(target) + "/kelvo-restore-XXXXXX";
  if (host_folder_create_temp(pattern.data()))
    folder_ = pattern;
  else
    problem_ = std::string("no folder for the copy beside the image: ") + host_last_error_text();
}

image_backup_stage_t::~image_backup_stage_t() { discard(); }

void image_backup_stage_t::discard() {
  for (const entry_t& e : entries_)
    if (!e.placed) host_file_remove(e.staged.c_str());
  entries_.clear();
  if (!folder_.empty()) host_folder_remove(folder_.c_str());
  folder_.clear();
}

std::string image_backup_stage_t::staged_name(const std::string& target) const {
  return folder_ + "/" + file_name_of(target);
}

bool image_backup_stage_t::fail(const char* problem) {
  if (problem_.empty()) problem_ = problem;
  return false;
}

bool image_backup_stage_t::add(const std::string& backup, const std::string& target,
                               const std::string& staged) {
  if (folder_.empty()) return false;
  // A copy outside the folder would be a file this restore has no business making.
  if (staged.compare(0, folder_.size() + 1, folder_ + "/") != 0 ||
      staged.find('/', folder_.size() + 1) != std::string::npos)
    return fail("its file names do not fit the image's");
  if (!host_path_is_regular_file(backup.c_str())) return fail(kNoRegularFile);
  // A rename would put a file in the place of the device node the configuration names.
  int device = host_file_open(target.c_str(), KV_OPEN_RDONLY);
  bool is_device = device >= 0 && host_file_is_block_device(device);
  host_file_close(device);
  if (is_device) return fail("the image is a device, which a backup does not replace");
  entries_.push_back({staged, target, false});
  bool ok = copy_file(backup.c_str(), staged.c_str());
  if (ok) {
    // On the disk before its name replaces the configured file's.
    int fd = host_file_open(staged.c_str(), KV_OPEN_RDWR);
    ok = fd >= 0 && host_file_sync(fd);
    host_file_close(fd);
  }
  if (!ok) problem_ = std::string("cannot copy it: ") + host_last_error_text();
  return ok;
}

bool probe_is_whole_disk(disk_image_t* probe, const std::string& path, u64 size, bool read_all) {
  // The probe may complain about a damaged file; only the refusal counts.
  image_log_hold_t hold;
  bool ok = probe->open(path.c_str(), KV_OPEN_RDONLY) >= 0 && probe->hd_size == size;
  constexpr u64 kChunk = 65536;
  std::unique_ptr<u8[]> buffer(read_all ? new (std::nothrow) u8[kChunk] : nullptr);
  if (read_all && !buffer) ok = false;
  for (u64 at = 0; ok && read_all && at < size;) {
    size_t n = (size_t)(size - at < kChunk ? size - at : kChunk);
    // Formats answer a seek differently; only a negative answer is a failure.
    ok = probe->lseek((s64)at, KV_SEEK_SET) >= 0 && probe->read(buffer.get(), n) == (s64)n;
    at += n;
  }
  probe->close();
  return ok;
}

bool image_backup_stage_t::check(disk_image_t* probe, const std::string& staged, u64 size, bool read_all) {
  return probe_is_whole_disk(probe, staged, size, read_all) || fail(kNotWhole);
}

bool backup_file_usable(const std::string& backup, const char* image, u64* size) {
  if (host_path_is_regular_file(backup.c_str(), size)) return true;
  refuse_backup(backup.c_str(), image, kNoRegularFile);
  return false;
}

void refuse_backup(const char* backup, const char* image, const char* problem) {
  KV_IMG_PANIC("image backup '%s' refused (%s): '%s' is kept as it is", backup, problem, image);
}

bool image_backup_stage_t::commit() {
  for (entry_t& e : entries_) {
    // The configured file keeps its permissions.
    unsigned mode;
    if (host_file_mode(e.target.c_str(), &mode)) {
      int fd = host_file_open(e.staged.c_str(), KV_OPEN_RDWR);
      if (fd >= 0) host_file_set_mode(fd, mode);
      host_file_close(fd);
    }
    if (!host_file_rename(e.staged.c_str(), e.target.c_str())) {
      problem_ = std::string("cannot put it in place: ") + host_last_error_text();
      return false;
    }
    e.placed = true;
  }
  return true;
}

void image_backup_stage_t::put_in_place(disk_image_t* image, const char* path, const char* failed,
                                        const char* reopen_failed) {
  image->close();
  bool placed = commit();
  discard();
  if (image->open(path, KV_OPEN_RDWR) < 0)
    KV_IMG_PANIC(reopen_failed, path);
  else if (!placed)
    KV_IMG_PANIC(failed, path);
}

void image_backup_stage_t::refuse(const char* backup, const char* image) {
  discard();
  refuse_backup(backup, image, problem_.empty() ? "damaged" : problem_.c_str());
}

image_log_hold_t::image_log_hold_t()
    : error_(hdimage_log()->action(LOG_LEVEL_ERROR)), panic_(hdimage_log()->action(LOG_LEVEL_PANIC)) {
  hdimage_log()->set_action(LOG_LEVEL_ERROR, ACT_REPORT);
  hdimage_log()->set_action(LOG_LEVEL_PANIC, ACT_REPORT);
}

image_log_hold_t::~image_log_hold_t() {
  hdimage_log()->set_action(LOG_LEVEL_ERROR, error_);
  hdimage_log()->set_action(LOG_LEVEL_PANIC, panic_);
}
