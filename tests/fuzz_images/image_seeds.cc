// Layouts of the fuzzed image modes and tiny well-formed images of each format, made
// with the image tests' own builders where they have one.
#include "image_seeds.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "image_fixture.h"
#include "images/hdimage.h"
#include "images/redolog.h"
#include "temp_dir.h"

namespace {

using bytes_t = std::vector<uint8_t>;

const fuzz_image_layout_t layouts[] = {
    {"flat", KV_IMAGE_MODE_FLAT, 1, {"disk.img"}},
    // Parts are named by incrementing the last character.
    {"concat", KV_IMAGE_MODE_CONCAT, 3, {"disk0", "disk1", "disk2"}},
    // A sparse image whose name ends in a digit reads through its parent one lower.
    {"sparse", KV_IMAGE_MODE_SPARSE, 2, {"sparse1", "sparse0"}},
    {"vmware3", KV_IMAGE_MODE_VMWARE3, 3, {"disk.vmdk", "disk-02.vmdk", "disk-03.vmdk"}},
    {"vmware4", KV_IMAGE_MODE_VMWARE4, 1, {"disk.vmdk"}},
    {"vpc", KV_IMAGE_MODE_VPC, 1, {"disk.vhd"}},
    {"growing", KV_IMAGE_MODE_GROWING, 1, {"disk.img"}},
    {"undoable", KV_IMAGE_MODE_UNDOABLE, 2, {"base.img", "base.img.redolog"}},
    {"volatile", KV_IMAGE_MODE_VOLATILE, 1, {"base.img"}},
    {"probe", -1, 1, {"disk.img"}},
};

void put_le(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; i++, v >>= 8) p[i] = (uint8_t)v;
}
void put_be(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--, v >>= 8) p[i] = (uint8_t)v;
}

bytes_t raw_disk(unsigned sectors) {
  bytes_t b(sectors * 512);
  for (size_t i = 0; i < b.size(); i++) b[i] = (uint8_t)(i / 512 + i % 7);
  return b;
}

bytes_t sparse_file(unsigned pages_allocated) {
  SparseFile f;
  f.numpages = 8;
  f.disk = 8 * 4096 - 512;
  for (unsigned i = 0; i < pages_allocated; i++) {
    f.table.push_back(i);
    f.pages.push_back(stamped_page(8 * i, 4096));
  }
  return f.bytes();
}

bytes_t kdmv_file(bool with_grain) {
  // Header, grain directory at sector 1 (copy at 2), one grain table at sector 3.
  bytes_t b = vmdk4_header(2048, 8, 512, 1, 2);
  b.resize(7 * 512, 0);
  put_le(&b[512], 3, 4);
  put_le(&b[1024], 3, 4);
  if (with_grain) {
    put_le(&b[3 * 512 + 4], 7, 4);  // grain 1 at sector 7
    bytes_t grain = stamped_page(8, 4096);
    b.insert(b.end(), grain.begin(), grain.end());
  }
  return b;
}

bytes_t vhd_fixed() {
  bytes_t b = raw_disk(16);
  bytes_t f = vhd_footer(2, 2, 4, 2, ~0ull);
  b.insert(b.end(), f.begin(), f.end());
  return b;
}

// 252 blocks of 8 KiB, the first allocated just before the closing footer.
bytes_t vhd_dynamic() {
  bytes_t b = vhd_dynamic_file(4, 252, 8192);
  bytes_t footer(b.end() - 512, b.end());
  b.resize(b.size() - 512);
  put_be(&b[1536], b.size() / 512, 4);
  bytes_t bitmap(512, 0xFF), data = stamped_page(0, 8192);
  b.insert(b.end(), bitmap.begin(), bitmap.end());
  b.insert(b.end(), data.begin(), data.end());
  b.insert(b.end(), footer.begin(), footer.end());
  return b;
}

bytes_t read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes_t(std::istreambuf_iterator<char>(in), {});
}

// A journal made by the journal code itself, with a few sectors written.
bytes_t journal_file(const char* subtype, uint64_t disk_size) {
  kv_test::ScratchDir scratch("fuzz-seed");
  if (scratch.path().empty()) abort();
  const std::string file = scratch.file("journal");
  const char* path = file.c_str();
  redolog_file_t log;
  if (log.create_journal(path, subtype, disk_size) < 0) abort();
  bytes_t sector = raw_disk(1);
  for (s64 at : {0, 512 * 9, 512 * 40}) {
    log.lseek(at, KV_SEEK_SET);
    log.write(sector.data(), 512);
  }
  log.close();
  return read_all(path);
}

// Seek, read, write, read near the end, reopen, a 128 KiB read, backup and restore.
const bytes_t default_ops = {0, 0,    0, 2, 3, 0, 1, 0, 3 | (0x15 << 3), 1, 7, 2, 2, 1, 5, 0, 0, 0,
                             2, 0x80, 6, 0, 0, 0, 2, 7};

void write_seed(const char* dir, const std::string& name, const bytes_t& input) {
  std::ofstream out(std::string(dir) + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(input.data()), (std::streamsize)input.size());
}

std::vector<std::vector<bytes_t>> seed_files(const std::string& name) {
  if (name == "flat") return {{raw_disk(8)}};
  if (name == "concat") return {{raw_disk(2), raw_disk(3)}, {raw_disk(2), raw_disk(1), raw_disk(4)}};
  if (name == "sparse") return {{sparse_file(2)}, {sparse_file(1), sparse_file(3)}};
  if (name == "vmware3")
    return {{cowd_file(2048, 16, 0, 1, 0)},
            {cowd_file(1024, 16, 0, 2, 2048), cowd_file(1024, 16, 1, 2, 2048)},
            {cowd_file(1u << 24, 16, 0, 1, 0)}};  // 8 GiB: offsets past 4 GiB
  if (name == "vmware4") return {{kdmv_file(false)}, {kdmv_file(true)}};
  if (name == "vpc") return {{vhd_fixed()}, {vhd_dynamic()}};
  if (name == "growing") return {{journal_file(REDOLOG_SUBTYPE_GROWING, 1 << 20)}};
  if (name == "undoable")
    return {{raw_disk(64)}, {raw_disk(64), journal_file(REDOLOG_SUBTYPE_UNDOABLE, 64 * 512)}};
  if (name == "volatile") return {{raw_disk(64)}};
  // The probe sees every single-file format.
  return {{raw_disk(8)},
          {sparse_file(2)},
          {cowd_file(2048, 16, 0, 1, 0)},
          {kdmv_file(true)},
          {vhd_fixed()},
          {vhd_dynamic()},
          {journal_file(REDOLOG_SUBTYPE_GROWING, 1 << 20)}};
}

}  // namespace

const fuzz_image_layout_t* fuzz_image_layout(const char* name) {
  for (const auto& l : layouts)
    if (strcmp(l.name, name) == 0) return &l;
  return nullptr;
}

bytes_t fuzz_image_input(const std::vector<bytes_t>& files, const bytes_t& ops) {
  bytes_t in;
  in.push_back((uint8_t)(files.size() - 1));
  for (const auto& f : files) {
    in.push_back((uint8_t)f.size());
    in.push_back((uint8_t)(f.size() >> 8));
  }
  for (const auto& f : files) in.insert(in.end(), f.begin(), f.end());
  in.insert(in.end(), ops.begin(), ops.end());
  return in;
}

void fuzz_write_seeds(const fuzz_image_layout_t* layout, const char* dir) {
  std::filesystem::create_directories(dir);
  int n = 0;
  for (const auto& files : seed_files(layout->name)) {
    for (const auto& f : files)
      if (f.size() > 0xFFFF) abort();  // a length field holds 16 bits
    write_seed(dir, "seed" + std::to_string(n++), fuzz_image_input(files, default_ops));
  }
}
