// Restoring a medium from a saved state's backup without putting the configured files
// at risk.
//
// A backup is checked before anything of the medium changes: every backup file must be
// a regular file of the state folder (a symbolic link could pour any host file into the
// medium), and its copy must open and read as a whole disk of the medium's kind and size.
// The copies are made in a private folder beside the image, under the image's own file
// names (so a chain of files finds its members there), and renamed over the configured
// files only when every one has passed. A damaged backup leaves the image as it was.
#pragma once

#include <string>
#include <vector>

#include "images/hdimage.h"

class image_backup_stage_t {
 public:
  // The private folder is made beside `target`, one of the image's files.
  explicit image_backup_stage_t(const std::string& target);
  ~image_backup_stage_t();  // removes every copy that was not renamed into place
  image_backup_stage_t(const image_backup_stage_t&) = delete;
  image_backup_stage_t& operator=(const image_backup_stage_t&) = delete;

  // The name of a target's copy: its own file name, inside the private folder.
  std::string staged_name(const std::string& target) const;
  // Copies `backup` to `staged` (a name inside the folder) as the future `target`.
  // False when the backup is no regular file or the copy fails.
  bool add(const std::string& backup, const std::string& target, const std::string& staged);
  bool add(const std::string& backup, const std::string& target) {
    return add(backup, target, staged_name(target));
  }
  // Whether `probe` opens read-only on the copy `staged` as a disk of `size` bytes and,
  // with `read_all`, every byte of it reads. The probe is closed again.
  bool check(disk_image_t* probe, const std::string& staged, u64 size, bool read_all);
  // Marks the copies as damaged for a check the caller made itself.
  bool fail(const char* problem);
  // Renames every copy over its target, in the order added; false at the first that fails.
  bool commit();
  // Closes `image`, renames the copies over its files and opens it again read-write on
  // `path`. A copy that cannot be put in place is reported with `failed`, a medium that
  // does not open again with `reopen_failed` (formats taking the image's path).
  void put_in_place(disk_image_t* image, const char* path, const char* failed,
                    const char* reopen_failed = "Failed to open restored image '%s'");
  // The end of a format's restore, once its copies are added: `header_problem(staged)`
  // answers what is wrong with the staged main file ("" when it is the format's), which
  // discards the copies and is reported as a panic; then the copies must read whole as a
  // disk of `size` bytes through a fresh `Probe` (else the backup is refused), and they
  // replace `image`'s files.
  template <typename Probe, typename HeaderProblem>
  void finish(disk_image_t* image, const char* backup, const std::string& path, u64 size,
              HeaderProblem header_problem, const char* failed,
              const char* reopen_failed = "Failed to open restored image '%s'") {
    const std::string staged = staged_name(path);
    const std::string problem = header_problem(staged);
    if (!problem.empty()) {
      discard();
      KV_IMG_PANIC("%s", problem.c_str());
      return;
    }
    Probe probe;
    if (!check(&probe, staged, size, true)) {
      refuse(backup, path.c_str());
      return;
    }
    put_in_place(image, path.c_str(), failed, reopen_failed);
  }
  // Removes the copies that were not renamed into place, and the folder.
  void discard();
  // Discards the copies, then refuses the backup with one message: the configured image
  // is kept as it is.
  void refuse(const char* backup, const char* image);

 private:
  struct entry_t {
    std::string staged;
    std::string target;
    bool placed;
  };
  std::string folder_;
  std::vector<entry_t> entries_;
  std::string problem_;
};

// The reasons of the refusals that the formats share.
extern const char* const kNoRegularFile;
extern const char* const kNotWhole;

// Whether `probe` opens read-only on `path` as a disk of `size` bytes and, with
// `read_all`, every byte of it reads, the image module's complaints held to reports. The
// probe is closed again.
bool probe_is_whole_disk(disk_image_t* probe, const std::string& path, u64 size, bool read_all);
// A backup file that is a regular file of the state folder, with its size; otherwise the
// backup is refused with the stage's message and false answered.
bool backup_file_usable(const std::string& backup, const char* image, u64* size = nullptr);
// The refusal of a backup that a check found wanting: `image` is kept as it is.
void refuse_backup(const char* backup, const char* image, const char* problem);

// The check of a one-file backup where it lies: a regular file that opens as a disk of
// the format and size and reads whole.
template <typename Format>
bool backup_opens_whole(const std::string& backup, const char* image, u64 size) {
  if (!backup_file_usable(backup, image)) return false;
  Format probe;
  if (probe_is_whole_disk(&probe, backup, size, true)) return true;
  refuse_backup(backup.c_str(), image, kNotWhole);
  return false;
}

// While it exists, the image module's errors and panics are reports only: a probe of a
// damaged backup may complain, and the restore alone decides what becomes of the run.
class image_log_hold_t {
 public:
  image_log_hold_t();
  ~image_log_hold_t();

 private:
  int error_;
  int panic_;
};
