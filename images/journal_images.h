// Images built on the block journal: growing (the journal is the whole disk),
// undoable (a read-only base plus a journal that survives the run) and volatile (a
// read-only base plus a private temporary journal removed at close).
#pragma once

#include <memory>
#include <string>

#include "images/hdimage.h"
#include "images/redolog.h"

class growing_disk_image_t : public disk_image_t {
 public:
  ~growing_disk_image_t() override;
  KV_DISK_IMAGE_SLOTS;
  KV_DISK_IMAGE_BACKUP_SLOTS;

 private:
  redolog_file_t redolog_;
  // A copy: a restore reopens the image under a name of its own making.
  std::string pathname_;
};

// What undoable and volatile share: a base image and a journal over it.
class journaled_disk_image_t : public disk_image_t {
 public:
  explicit journaled_disk_image_t(const char* journal);
  ~journaled_disk_image_t() override;
  s64 lseek(s64 offset, int whence) override;
  s64 read(void* buffer, size_t count) override;
  s64 write(const void* buffer, size_t count) override;
  bool flush() override;
  bool keeps_backup() const override { return true; }
  bool save_backup(const char* path) override;

  const std::string& journal_name() const { return redolog_name_; }

 protected:
  // Probes and opens the base read-only; -1 on failure.
  int open_base(const char* path);
  // The journal must describe this base: same size, and a timestamp that is unset
  // (it is then taken from the base, when `adopt`) or equal to the base's.
  bool check_base_coherency(redolog_file_t* journal, bool adopt);
  void close_base();
  int journal_is_whole(const std::string& file, const char* subtype);
  bool check_journal(const char* backup, const char* subtype, const std::string& name);
  void restore_journal(const char* backup, const char* subtype, const std::string& name,
                       const char* open_message, const char* restore_message, const char* reopen_message);

  redolog_file_t redolog_;
  std::unique_ptr<disk_image_t> ro_disk_;
  std::string redolog_name_;
};

class undoable_disk_image_t : public journaled_disk_image_t {
 public:
  explicit undoable_disk_image_t(const char* journal) : journaled_disk_image_t(journal) {}
  ~undoable_disk_image_t() override;
  using disk_image_t::open;
  int open(const char* path, int flags) override;
  void close() override;
  bool check_backup(const char* backup) override;
  void restore_backup(const char* backup) override;
};

class volatile_disk_image_t : public journaled_disk_image_t {
 public:
  explicit volatile_disk_image_t(const char* journal) : journaled_disk_image_t(journal) {}
  ~volatile_disk_image_t() override;
  using disk_image_t::open;
  int open(const char* path, int flags) override;
  void close() override;
  bool check_backup(const char* backup) override;
  void restore_backup(const char* backup) override;

  const std::string& temp_name() const { return redolog_temp_; }

 private:
  std::string redolog_temp_;
};
