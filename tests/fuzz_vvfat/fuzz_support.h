// Shared pieces of the folder-disk fuzzers: a sandbox whose exported folder has a
// sibling canary folder and file that must never change, the simulator interface
// that answers the write-back question, and a reader over the fuzz input.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "images/vvfat.h"

// Consumes the fuzz input front to back; past the end every read answers 0.
class fuzz_input_c {
 public:
  fuzz_input_c(const u8* data, size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ >= end_; }
  size_t left() const { return size_t(end_ - p_); }
  u8 byte() { return p_ < end_ ? *p_++ : 0; }
  u16 u16le() { return u16(byte() | (byte() << 8)); }
  u32 u32le() { return u32(u16le()) | (u32(u16le()) << 16); }
  // Up to `max` bytes, the count taken from the input first.
  std::string bytes(size_t max);
  // One of `count` choices.
  size_t pick(size_t count) { return count ? byte() % count : 0; }

 private:
  const u8* p_;
  const u8* end_;
};

struct fuzz_shape_t {
  const char* label;
  u64 disk_size;
  u32 cylinders, heads, spt;
  bool fat32_mbr;  // a "vvfat_mbr.bin" in the folder asks for FAT32 on a small disk
};
extern const fuzz_shape_t kFuzzShapes[];
extern const size_t kFuzzShapeCount;

class fuzz_sandbox_c {
 public:
  // Makes the sandbox once per process: <root>/share (the exported folder),
  // <root>/canary/ and <root>/canary.txt (must stay as they are), <root>/tmp (TMPDIR,
  // where the journal goes). Silences the logs and installs the answering interface.
  static fuzz_sandbox_c& get();
  // The sandbox goes when the fuzzer ends.
  ~fuzz_sandbox_c();

  const std::string& share() const { return share_; }
  const std::string& root() const { return root_; }
  // An empty exported folder again.
  void reset_share();
  // The usual content: short and long names, an empty file, nested folders, non-ASCII
  // names, and links that lead out to the canaries.
  void fill_share();
  void write_file(const std::string& rel, const std::string& text) const;
  void make_folder(const std::string& rel) const;
  // Aborts (a finding) when anything outside the exported folder changed or a journal
  // was left behind.
  void check_outside() const;
  // Every path below `folder` with its kind, size, mode and content.
  static std::string snapshot(const std::string& folder);

  void set_answer(bool yes);

 private:
  fuzz_sandbox_c();
  std::string root_, share_, outside_before_;
  std::string outside_snapshot() const;
};

// The content of a host file ("" when it cannot be read).
std::string fuzz_read_file(const std::string& path);

// Puts the files a shape needs into the folder ("vvfat_mbr.bin" for FAT32).
void fuzz_prepare_shape(const fuzz_shape_t& shape);
// The folder disk over the sandbox's folder in the given shape; null when open failed.
std::unique_ptr<vvfat_disk_image_t> fuzz_open_disk(const fuzz_shape_t& shape);

// Reads every sector of the metadata (boot area, both FATs, root) and every cluster
// that a mapping covers: the read paths a guest's directory listing takes.
void fuzz_read_metadata(vvfat_disk_image_t* disk);
