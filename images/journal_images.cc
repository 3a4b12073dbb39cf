// Growing, undoable and volatile images.
#include "images/journal_images.h"

#include "images/image_backup.h"

// Serves reads and writes through a redolog_file_t, either as the whole disk or laid over a base
// opened by open_base(). Transfers start at the journal's position and go through it in 512-byte
// steps; sectors it lacks read as zeros or come from the base. open() must succeed first, since it
// sets hd_size, the bound of each transfer. Backups copy the journal alone.
static const char* const kNoWholeJournal = "it is no whole journal of this disk";

#include <cstring>

// ---------------------------------------------------------------------------------
// Growing image

growing_disk_image_t::~growing_disk_image_t() { close(); }

int growing_disk_image_t::open(const char* path, int flags) {
  pathname_ = path ? path : "";
  int result = redolog_.open(path, REDOLOG_SUBTYPE_GROWING, flags);
  if (result >= 0) {
    hd_size = redolog_.stored_disk_size();
    KV_IMG_INFO("'growing' disk opened, growing file is '%s'", path);
  }
  return result;
}

void growing_disk_image_t::close() { redolog_.close(); }

s64 growing_disk_image_t::lseek(s64 offset, int whence) { return redolog_.lseek(offset, whence); }

s64 growing_disk_image_t::read(void* buffer, size_t count) {
  s64 start = redolog_.position();
  // The space left is computed by subtraction once start is known to lie within the disk, so a
  // huge count cannot wrap. On a 1024-byte disk at position 512, a count of 1024 exceeds the 512
  // left and gives -1, with no partial transfer.
  if (!redolog_.is_open() || start < 0 || (u64)start > hd_size || count > hd_size - (u64)start) return -1;
  u8* p = static_cast<u8*>(buffer);
  // redolog_.read() returns 0 and leaves the buffer alone for a sector the journal lacks, so
  // sectors never written read as zeros.
  memset(p, 0, count);
  for (size_t k = 0; k < count / 512; k++) {
    redolog_.lseek(start + 512 * (s64)k, KV_SEEK_SET);
    s64 r = redolog_.read(p + 512 * k, 512);
    if (r < 0) return r;
  }
  // The journal moves on only for sectors it holds, so the position is set past the whole request
  // here. write() needs no such step because each stored sector advances it.
  redolog_.lseek(start + (s64)count, KV_SEEK_SET);
  return (s64)count;
}

s64 growing_disk_image_t::write(const void* buffer, size_t count) {
  s64 start = redolog_.position();
  if (!redolog_.is_open() || start < 0 || (u64)start > hd_size || count > hd_size - (u64)start) return -1;
  const u8* p = static_cast<const u8*>(buffer);
  for (size_t k = 0; k < count / 512; k++) {
    redolog_.lseek(start + 512 * (s64)k, KV_SEEK_SET);
    s64 r = redolog_.write(p + 512 * k, 512);
    if (r < 0) return r;
  }
  return (s64)count;
}

bool growing_disk_image_t::flush() { return redolog_.flush(); }

bool growing_disk_image_t::save_backup(const char* path) { return redolog_.copy_to_file(path); }

bool growing_disk_image_t::check_backup(const char* backup) {
  return backup_opens_whole<growing_disk_image_t>(backup, pathname_.c_str(), hd_size);
}

void growing_disk_image_t::restore_backup(const char* backup) {
  std::string path = pathname_;
  image_backup_stage_t stage(path);
  if (!stage.add(backup, path)) {
    stage.refuse(backup, path.c_str());
    return;
  }
  stage.finish<growing_disk_image_t>(
      this, backup, path, hd_size,
      [&](const std::string& staged) {
        redolog_file_t saved;
        image_log_hold_t hold;
        // Read-only matters: opening a growing journal writable stamps the file's time into its
        // header, which would alter the staged copy.
        const bool opened = saved.open(staged.c_str(), REDOLOG_SUBTYPE_GROWING, KV_OPEN_RDONLY) >= 0;
        const bool same_size = opened && saved.stored_disk_size() == redolog_.stored_disk_size();
        saved.close();
        if (!opened) return "Can't open growing image backup '" + std::string(backup) + "'";
        return std::string(same_size ? "" : "size reported by backup doesn't match growing disk size");
      },
      "Failed to restore growing image '%s'", "Failed to open restored growing image '%s'");
}

// ---------------------------------------------------------------------------------
// Base plus journal

journaled_disk_image_t::journaled_disk_image_t(const char* journal) {
  // An absent, empty or "none" name leaves redolog_name_ empty, and open() then derives a name
  // from the image path.
  if (journal && journal[0] && strcmp(journal, "none") != 0) redolog_name_ = journal;
}

journaled_disk_image_t::~journaled_disk_image_t() = default;

int journaled_disk_image_t::open_base(const char* path) {
  int mode = probe_image_format(path);
  if (mode < 0) {
    KV_IMG_PANIC("r/o disk image mode not detected");
    return -1;
  }
  ro_disk_.reset(make_disk_image((u8)mode, 0, nullptr));
  if (!ro_disk_ || ro_disk_->open(path, KV_OPEN_RDONLY) < 0) {
    // A null ro_disk_ is how the other methods recognise an image without a base, so one that
    // failed to open is dropped.
    ro_disk_.reset();
    return -1;
  }
  hd_size = ro_disk_->hd_size;
  file_time = ro_disk_->file_time;
  return 0;
}

void journaled_disk_image_t::close_base() {
  if (ro_disk_) ro_disk_->close();
  ro_disk_.reset();
}

bool journaled_disk_image_t::check_base_coherency(redolog_file_t* journal, bool adopt) {
  if (journal->stored_disk_size() != hd_size) {
    KV_IMG_PANIC("size reported by redolog doesn't match r/o disk size");
    return false;
  }
  u32 base_time = ro_disk_->fat_timestamp();
  // A new journal has timestamp 0 and takes the base's time when adopt is set; later opens must
  // match it. A base changed in between would no longer fit the sectors the journal leaves to it.
  if (journal->stored_timestamp() == 0) {
    if (base_time != 0 && adopt) journal->store_timestamp(base_time);
  } else if (journal->stored_timestamp() != base_time) {
    KV_IMG_PANIC("unexpected modification time of the r/o disk");
    return false;
  }
  return true;
}

s64 journaled_disk_image_t::lseek(s64 offset, int whence) {
  if (!ro_disk_) return -1;
  redolog_.lseek(offset, whence);
  return ro_disk_->lseek(offset, whence);
}

s64 journaled_disk_image_t::read(void* buffer, size_t count) {
  s64 start = redolog_.position();
  if (!ro_disk_ || start < 0 || (u64)start > hd_size || count > hd_size - (u64)start) return -1;
  u8* p = static_cast<u8*>(buffer);
  size_t sectors = count / 512;
  // Sectors the journal does not hold come from the base, one read per run of them.
  size_t run_start = 0, run_length = 0;
  auto read_run = [&]() -> bool {
    if (run_length == 0) return true;
    s64 offset = start + 512 * (s64)run_start;
    size_t bytes = 512 * run_length;
    run_length = 0;
    return ro_disk_->lseek(offset, KV_SEEK_SET) >= 0 &&
           ro_disk_->read(p + 512 * run_start, bytes) == (s64)bytes;
  };
  // With four sectors of which the journal holds only the third, sectors 0 and 1 form a run of
  // 1024 bytes, fetched when sector 2 comes back from the journal; sector 3 starts a new run,
  // fetched after the loop.
  for (size_t k = 0; k < sectors; k++) {
    redolog_.lseek(start + 512 * (s64)k, KV_SEEK_SET);
    s64 r = redolog_.read(p + 512 * k, 512);
    if (r < 0) return -1;
    if (r == 512) {
      if (!read_run()) return -1;
      continue;
    }
    if (run_length == 0) run_start = k;
    run_length++;
  }
  if (!read_run()) return -1;
  // Journal reads of missing sectors do not advance, and base reads end wherever their run ended,
  // so both positions are set to the end of the request.
  redolog_.lseek(start + (s64)count, KV_SEEK_SET);
  ro_disk_->lseek(start + (s64)count, KV_SEEK_SET);
  return (s64)count;
}

s64 journaled_disk_image_t::write(const void* buffer, size_t count) {
  s64 start = redolog_.position();
  if (!ro_disk_ || start < 0 || (u64)start > hd_size || count > hd_size - (u64)start) return -1;
  const u8* p = static_cast<const u8*>(buffer);
  for (size_t k = 0; k < count / 512; k++) {
    redolog_.lseek(start + 512 * (s64)k, KV_SEEK_SET);
    s64 r = redolog_.write(p + 512 * k, 512);
    if (r < 0) return r;
  }
  return (s64)count;
}

// The base is never written: only the journal holds what the guest wrote.
bool journaled_disk_image_t::flush() { return ro_disk_ != nullptr && redolog_.flush(); }

// The base is not part of the backup, so a restore only fits over the same base, which
// journal_is_whole() checks by size and timestamp.
bool journaled_disk_image_t::save_backup(const char* path) { return redolog_.copy_to_file(path); }

// 1 when `file` opens as a journal of this base and every sector it holds reads, 0 when
// it opens but is not, -1 when it does not open as a journal of the subtype.
int journaled_disk_image_t::journal_is_whole(const std::string& file, const char* subtype) {
  image_log_hold_t hold;
  redolog_file_t saved;
  if (saved.open(file.c_str(), subtype, KV_OPEN_RDONLY) < 0) return -1;
  // No adopting here: the file is open read-only, and an unset timestamp passes as it is.
  bool whole = check_base_coherency(&saved, false);
  u8 sector[512];
  // A read giving 0 (not held) passes just like 512 (held); only a negative result fails. The walk
  // covers the whole disk, so 1 MiB takes 2048 steps however little the journal holds.
  for (u64 at = 0; whole && at < hd_size; at += 512)
    whole = saved.lseek((s64)at, KV_SEEK_SET) >= 0 && saved.read(sector, 512) >= 0;
  saved.close();
  return whole ? 1 : 0;
}

bool journaled_disk_image_t::check_journal(const char* backup, const char* subtype, const std::string& name) {
  if (!ro_disk_) return true;
  if (!backup_file_usable(backup, name.c_str())) return false;
  if (journal_is_whole(backup, subtype) > 0) return true;
  refuse_backup(backup, name.c_str(), kNoWholeJournal);
  return false;
}

// Staging and checking come before the close, so a backup that fails them leaves the open journal
// untouched. The messages are printf formats with one %s each: open_message gets the backup path,
// the others the journal's name.
void journaled_disk_image_t::restore_journal(const char* backup, const char* subtype, const std::string& name,
                                             const char* open_message, const char* restore_message,
                                             const char* reopen_message) {
  if (!ro_disk_) return;
  image_backup_stage_t stage(name);
  const std::string staged = stage.staged_name(name);
  if (!stage.add(backup, name)) {
    stage.refuse(backup, name.c_str());
    return;
  }
  // The staged copy is checked, not the backup, so the bytes verified are the ones committed.
  int whole = journal_is_whole(staged, subtype);
  if (whole < 0) {
    stage.discard();
    KV_IMG_PANIC(open_message, backup);
    return;
  }
  if (whole == 0) {
    stage.fail(kNoWholeJournal);
    stage.refuse(backup, name.c_str());
    return;
  }
  redolog_.close();
  if (!stage.commit()) {
    stage.discard();
    KV_IMG_PANIC(restore_message, name.c_str());
  }
  if (redolog_.open(name.c_str(), subtype, KV_OPEN_RDWR) < 0) KV_IMG_PANIC(reopen_message, name.c_str());
}

// ---------------------------------------------------------------------------------
// Undoable image

undoable_disk_image_t::~undoable_disk_image_t() { close(); }

// The base comes first because the journal is created with its hd_size and checked against its
// timestamp. A derived name, such as disk.img.redolog for disk.img, is kept in redolog_name_ for
// check_backup() and restore_backup() to use.
int undoable_disk_image_t::open(const char* path, int flags) {
  if (open_base(path) < 0) return -1;
  if (redolog_name_.empty()) redolog_name_ = std::string(path) + ".redolog";
  const char* name = redolog_name_.c_str();
  // An existing journal holds the changes of earlier runs: it is opened or refused,
  // never replaced. Only a missing one is created.
  int result;
  if (host_file_exists(name))
    result = redolog_.open(name, REDOLOG_SUBTYPE_UNDOABLE, KV_OPEN_RDWR);
  else
    result = redolog_.create_journal(name, REDOLOG_SUBTYPE_UNDOABLE, hd_size);
  if (result < 0) {
    KV_IMG_PANIC("Can't open or create redolog '%s'", name);
    close();
    return -1;
  }
  if (!check_base_coherency(&redolog_, true)) {
    close();
    return -1;
  }
  KV_IMG_INFO("'undoable' disk opened: ro-file is '%s', redolog is '%s'", path, name);
  return 0;
}

void undoable_disk_image_t::close() {
  redolog_.close();
  close_base();
}

bool undoable_disk_image_t::check_backup(const char* backup) {
  return check_journal(backup, REDOLOG_SUBTYPE_UNDOABLE, redolog_name_);
}

void undoable_disk_image_t::restore_backup(const char* backup) {
  restore_journal(backup, REDOLOG_SUBTYPE_UNDOABLE, redolog_name_, "Can't open undoable redolog backup '%s'",
                  "Failed to restore undoable redolog '%s'", "Can't open restored undoable redolog '%s'");
}

// ---------------------------------------------------------------------------------
// Volatile image

volatile_disk_image_t::~volatile_disk_image_t() { close(); }

int volatile_disk_image_t::open(const char* path, int flags) {
  if (open_base(path) < 0) return -1;
  std::string name = redolog_name_.empty() ? std::string(path) : redolog_name_;
  redolog_temp_ = name + ".XXXXXX";
  // The journal is private to this run: created exclusively, readable by us only.
  int fd = host_file_create_temp(redolog_temp_.data());
  bool ok = fd >= 0;
  if (ok) ok = redolog_.create_journal(fd, REDOLOG_SUBTYPE_VOLATILE, hd_size) == 0;
  if (ok) ok = redolog_.store_timestamp(ro_disk_->fat_timestamp());
  if (!ok) {
    KV_IMG_PANIC("Can't create volatile redolog '%s'", redolog_temp_.c_str());
    // create_journal() stores fd in redolog_ before any of its steps can fail, so closing redolog_
    // releases the descriptor whichever step failed.
    if (fd >= 0) {
      redolog_.close();
      host_file_remove(redolog_temp_.c_str());
    }
    redolog_temp_.clear();
    close();
    return -1;
  }
  KV_IMG_INFO("'volatile' disk opened: ro-file is '%s', redolog is '%s'", path, redolog_temp_.c_str());
  // The journal lives on through its descriptor alone: however the run ends (a kill,
  // a crash), nothing is left beside the image.
  host_file_remove(redolog_temp_.c_str());
  return 0;
}

// open() already removed the file, so only the descriptor and the name are left to drop. The empty
// name keeps a later restore_backup() from removing anything.
void volatile_disk_image_t::close() {
  redolog_.close();
  close_base();
  redolog_temp_.clear();
}

bool volatile_disk_image_t::check_backup(const char* backup) {
  return check_journal(backup, REDOLOG_SUBTYPE_VOLATILE, redolog_temp_);
}

void volatile_disk_image_t::restore_backup(const char* backup) {
  // redolog_temp_ no longer names a file, but the staged copy still needs a name to be committed
  // to and reopened from.
  restore_journal(backup, REDOLOG_SUBTYPE_VOLATILE, redolog_temp_, "Can't open volatile redolog backup '%s'",
                  "Failed to restore volatile redolog '%s'", "Can't open restored volatile redolog '%s'");
  // The restored journal was put under the temporary name: unnamed again once open.
  if (!redolog_temp_.empty()) host_file_remove(redolog_temp_.c_str());
}
