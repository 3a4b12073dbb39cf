// Fuzz target over one disk-image mode (KV_FUZZ_IMAGE_MODE, a mode name or "probe"):
// the input is a few image files and a list of operations. Each run writes the files
// into a private folder, opens the image read-write, runs the operations (seeks, reads
// and writes of whole sectors, close and reopen, backup and restore), closes it and
// removes the files. Faults show as sanitizer reports, hangs or oversized allocations.
//
// Input layout: byte 0 picks the file count (1 + b % files the mode names), then a u16
// length per file, the file bytes one after the other, then the operations (see run_ops).
// With KV_FUZZ_WRITE_SEEDS=<dir> the target writes small valid inputs there and exits.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fuzz_scratch.h"
#include "image_seeds.h"
#include "images/hdimage.h"

#ifndef KV_FUZZ_IMAGE_MODE
#error "KV_FUZZ_IMAGE_MODE names the image mode under test"
#endif

namespace {

std::string g_dir;
bool g_verbose = false;
const fuzz_image_layout_t* g_layout = nullptr;

struct reader_t {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool empty() const { return pos >= size; }
  uint64_t take(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes && pos < size; i++) v |= (uint64_t)data[pos++] << (8 * i);
    return v;
  }
};

void write_file(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
}

void clear_dir() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(g_dir, ec))
    std::filesystem::remove_all(entry.path(), ec);
}

// Largest apparent size of the files in the folder. No input grows a well-behaved
// image by more than a few grains or blocks per operation; a file far larger than that
// was written somewhere its header made up, and is reported as a fault.
u64 largest_file() {
  u64 largest = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(g_dir, ec)) {
    u64 size = entry.is_regular_file(ec) ? (u64)entry.file_size(ec) : 0;
    if (size > largest) largest = size;
  }
  return largest;
}
constexpr u64 kFileSizeFault = 768ull << 20;
// Writes past this fail (EFBIG) rather than fill the host's disk before the check runs.
constexpr u64 kFileSizeLimit = 1ull << 30;
// Backups copy whole files: only small ones, so that runs never fill the host's disk.
constexpr u64 kBackupLimit = 64ull << 20;

// The size of the image as the operations see it: positions beyond it are tried too,
// but only a little beyond, so that the run stays about the image's own data.
u64 disk_sectors(disk_image_t* image) { return image->hd_size / 512; }

int open_image(disk_image_t** image, int* mode, const std::string& path) {
  if (*mode < 0) *mode = probe_image_format(path.c_str());
  if (*mode < 0) return -1;
  if (!*image) *image = make_disk_image((u8)*mode, 0, nullptr);
  if (!*image) return -1;
  return (*image)->open(path.c_str(), KV_OPEN_RDWR);
}

// What an image without tables of its own must read back: the raw bytes it was made
// of (a flat file, concatenated parts, or the flat base of a volatile image), except
// the sectors written since it was opened. No damaged table can alias two sectors
// there (a volatile image's journal is made fresh at open), so any other answer to a
// read that reports success is a fault. Positions are known after a SET seek and
// advance with each transfer.
struct raw_oracle_t {
  const u8* base = nullptr;  // null: not checking
  u64 base_size = 0;
  std::map<u64, u8> written;  // sector -> the byte it was filled with
  s64 position = -1;          // -1: unknown

  void seek_set(s64 offset, s64 result) { position = result >= 0 ? offset : -1; }
  void transferred(bool writing, const u8* data, size_t count, s64 result) {
    if (!base) return;
    if (writing && (position < 0 || result != (s64)count)) {
      // Stored somewhere unknown, or perhaps in part: nothing is certain from here on.
      base = nullptr;
      return;
    }
    if (result != (s64)count) position = -1;  // it moved by some part of the request
    if (position < 0) return;
    for (size_t k = 0; k < count / 512; k++) {
      u64 sector = (u64)position / 512 + k;
      if (writing) {
        written[sector] = data[512 * k];
        continue;
      }
      auto it = written.find(sector);
      for (size_t b = 0; b < 512; b++) {
        u64 at = sector * 512 + b;
        u8 expected = it != written.end() ? it->second : at < base_size ? base[at] : 0;
        if (data[512 * k + b] != expected) {
          fprintf(stderr, "sector %llu byte %zu reads %02x, expected %02x\n", (unsigned long long)sector, b,
                  data[512 * k + b], expected);
          abort();
        }
      }
    }
    position += (s64)count;
  }
};

void run_ops(reader_t* in, disk_image_t* image, int mode, const std::string& path, raw_oracle_t* oracle) {
  std::vector<u8> buffer;
  std::string backup = g_dir + "/backup";
  for (int step = 0; step < 64 && !in->empty(); step++) {
    u8 op = (u8)in->take(1);
    switch (op & 7) {
      case 0:
      case 1: {
        s64 offset = (s64)in->take((op & 7) == 0 ? 2 : 4) * 512;
        oracle->seek_set(offset, image->lseek(offset, KV_SEEK_SET));
        break;
      }
      case 2:
      case 3: {
        u8 arg = (u8)in->take(1);
        size_t sectors = (arg & 0x80) ? 256 : 1 + (arg & 15);
        // Exactly the bytes asked for, so that a transfer past them is caught.
        buffer.assign(sectors * 512, (u8)(op >> 3));
        bool writing = (op & 7) == 3;
        s64 result =
            writing ? image->write(buffer.data(), buffer.size()) : image->read(buffer.data(), buffer.size());
        oracle->transferred(writing, buffer.data(), buffer.size(), result);
        break;
      }
      case 4: {
        int whence = (int)(in->take(1) & 3);
        image->lseek((s64)(int16_t)in->take(2) * 512, whence);
        oracle->position = -1;
        break;
      }
      case 5:
        image->close();
        open_image(&image, &mode, path);
        // A volatile image starts over from its base; the others keep what was written.
        if (mode == KV_IMAGE_MODE_VOLATILE) oracle->written.clear();
        oracle->position = -1;
        break;
      case 6:
        if (largest_file() < kBackupLimit && image->save_backup(backup.c_str())) {
          image->restore_backup(backup.c_str());
          oracle->position = -1;  // a restore reopens the medium
        }
        break;
      case 7: {
        u64 back = in->take(1);
        u64 end = disk_sectors(image);
        s64 offset = (s64)((end > back ? end - back : 0) * 512);
        oracle->seek_set(offset, image->lseek(offset, KV_SEEK_SET));
        break;
      }
    }
    // A flat image passes positions straight to the file, as the C library does: its
    // callers keep to the disk, so its growth here is the operations', not a fault.
    if (u64 size = largest_file(); size > kFileSizeFault && mode != KV_IMAGE_MODE_FLAT) {
      fprintf(stderr, "image file grew to %llu bytes\n", (unsigned long long)size);
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_layout = fuzz_image_layout(KV_FUZZ_IMAGE_MODE);
  if (!g_layout) abort();
  fuzz_quiet_logs();
  g_verbose = getenv("KV_FUZZ_VERBOSE") != nullptr;
  if (const char* seeds = getenv("KV_FUZZ_WRITE_SEEDS")) {
    fuzz_write_seeds(g_layout, seeds);
    exit(0);
  }
  g_dir = fuzz_private_dir("images");
  struct rlimit limit = {kFileSizeLimit, kFileSizeLimit};
  setrlimit(RLIMIT_FSIZE, &limit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // libFuzzer installs its own handler after start-up; a write past the limit must fail
  // with EFBIG, as on a full disk, and not end the run.
  signal(SIGXFSZ, SIG_IGN);
  reader_t in{data, size};
  int files = 1 + (int)(in.take(1) % g_layout->file_count);
  size_t lengths[kFuzzMaxImageFiles];
  for (int i = 0; i < files; i++) lengths[i] = (size_t)in.take(2);
  size_t base_at = in.pos, ends[kFuzzMaxImageFiles];
  auto base_sizes_end = [&](int parts) { return ends[parts - 1]; };
  for (int i = 0; i < files; i++) {
    size_t n = lengths[i] < size - in.pos ? lengths[i] : size - in.pos;
    ends[i] = in.pos + n;
    write_file(g_dir + "/" + g_layout->file_names[i], data + in.pos, n);
    in.pos += n;
  }
  std::string path = g_dir + "/" + g_layout->file_names[0];
  int mode = g_layout->mode;
  disk_image_t* image = nullptr;
  int opened = open_image(&image, &mode, path);
  raw_oracle_t oracle;
  std::vector<u8> raw;  // the parts one after the other
  if (opened >= 0 &&
      (mode == KV_IMAGE_MODE_FLAT || mode == KV_IMAGE_MODE_CONCAT ||
       (mode == KV_IMAGE_MODE_VOLATILE && probe_image_format(path.c_str()) == KV_IMAGE_MODE_FLAT))) {
    int parts = mode == KV_IMAGE_MODE_CONCAT ? files : 1;
    raw.assign(data + base_at, data + base_at + (base_sizes_end(parts) - base_at));
    oracle.base = raw.data();
    oracle.base_size = raw.size();
  }
  // For checking that seeds reach past the open.
  if (g_verbose)
    fprintf(stderr, "mode %d open %d hd_size %llu\n", mode, opened,
            image ? (unsigned long long)image->hd_size : 0ull);
  if (image) {
    run_ops(&in, image, mode, path, &oracle);
    image->close();
    delete image;
  }
  clear_dir();
  return 0;
}
