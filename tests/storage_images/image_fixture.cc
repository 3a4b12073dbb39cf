/*
 * Builds disk image files byte by byte for the tests and moves sectors in and out of opened
 * images. The stamping helpers give each sector contents derived from its number, so a misplaced
 * read or write shows up as a mismatch. The format builders return whole byte vectors, laid out
 * through put_be and put_le, which a test then stores with write_file. ImageTest gives each test
 * its own folder and starts it with an emptied log.
 */
#include "image_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "log_capture.h"
#include "temp_dir.h"

// Sector 5 holds 0x0200000000000005 in its word 2. The tag takes the top byte, so n has to stay
// below 2^56 to remain readable.
std::vector<u8> stamped_sector(u64 n) {
  std::vector<u8> s(512);
  for (int w = 0; w < 64; w++) {
    u64 v = n | ((u64)w << 56);
    memcpy(&s[8 * w], &v, 8);
  }
  return s;
}

// A failed ASSERT returns from this helper only; the calling test runs on.
void write_stamped_raw(const std::string& path, u64 sectors) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  for (u64 n = 0; n < sectors; n++) {
    std::vector<u8> s = stamped_sector(n);
    ASSERT_EQ(fwrite(s.data(), 1, 512, f), 512u);
  }
  fclose(f);
}

bool holds_stamps(const u8* buffer, u64 first, u64 count) {
  for (u64 k = 0; k < count; k++)
    if (memcmp(buffer + 512 * k, stamped_sector(first + k).data(), 512) != 0) return false;
  return true;
}

std::vector<u8> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::vector<u8>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

// Answers 0 for a missing file as well as an empty one; file_exists tells them apart.
u64 file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (u64)st.st_size : 0;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

int run_command(const std::string& command, std::string* out) {
  std::string full = command + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
  // The pipe was read to its end first, so the command cannot stall on a full pipe while pclose
  // waits for it. A command ended by a signal has no exit status and gives -1.
  int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_qemu_img() {
  // -1 means not asked yet; the answer is then kept for the whole process, so the command runs
  // once.
  static int found = -1;
  if (found < 0) found = run_command("qemu-img --version") == 0 ? 1 : 0;
  return found == 1;
}

void ImageTest::SetUpTestSuite() {
  kv_test::capture_log();
  // Panics become log lines to look at rather than questions nobody can answer.
  for (int level = 0; level < N_LOGLEV; level++) hdimage_log()->set_action(level, ACT_REPORT);
}

std::string ImageTest::take_log() { return kv_test::take_log(); }

void ImageTest::SetUp() {
  dir_ = kv_test::make_temp_dir("images");
  ASSERT_FALSE(dir_.empty());
  // Drops lines logged before this test, so its searches see only its own.
  take_log();
}

void ImageTest::TearDown() { kv_test::remove_tree(dir_); }

// A failed seek or a short read gives an empty vector, never partial data, so callers check the
// size before using the bytes.
std::vector<u8> ImageTest::read_sectors(disk_image_t* image, u64 first, u64 count) {
  std::vector<u8> data(512 * count);
  if (image->lseek((s64)(first * 512), KV_SEEK_SET) < 0) return {};
  if (image->read(data.data(), data.size()) != (s64)data.size()) return {};
  return data;
}

bool ImageTest::write_sectors(disk_image_t* image, u64 first, const std::vector<u8>& data) {
  if (image->lseek((s64)(first * 512), KV_SEEK_SET) < 0) return false;
  return image->write(data.data(), data.size()) == (s64)data.size();
}

// Fills from the last byte back: 0x00010000 in 4 bytes becomes 00 01 00 00. Bits above the given
// width are dropped.
static void put_be(u8* p, u64 v, int bytes) {
  for (int i = bytes - 1; i >= 0; i--, v >>= 8) p[i] = (u8)v;
}
static void put_le(u8* p, u64 v, int bytes) {
  for (int i = 0; i < bytes; i++, v >>= 8) p[i] = (u8)v;
}

std::vector<u8> vhd_footer(u16 cylinders, u8 heads, u8 spt, u32 type, u64 data_offset) {
  std::vector<u8> f(512, 0);
  memcpy(&f[0], "conectix", 8);
  put_be(&f[8], 2, 4);            // features
  put_be(&f[12], 0x00010000, 4);  // format version
  put_be(&f[16], data_offset, 8);
  // Widening the first factor keeps the product in 64 bits: 20 cylinders, 16 heads and 63 sectors
  // give 10,321,920 bytes.
  u64 size = (u64)cylinders * heads * spt * 512;
  put_be(&f[40], size, 8);
  put_be(&f[48], size, 8);
  put_be(&f[56], cylinders, 2);
  f[58] = heads;
  f[59] = spt;
  put_be(&f[60], type, 4);
  // The checksum is the complement of the byte sum, taken while its own four bytes are still zero.
  // Every other field must be set before this.
  u32 sum = 0;
  for (u8 b : f) sum += b;
  put_be(&f[64], ~sum, 4);
  return f;
}

std::vector<u8> vmdk4_header(u64 total_sectors, u64 grain_sectors, u32 gtes, u64 rgd, u64 gd) {
  std::vector<u8> h(512, 0);
  memcpy(&h[0], "KDMV", 4);
  put_le(&h[4], 1, 4);
  put_le(&h[8], 3, 4);
  put_le(&h[12], total_sectors, 8);
  put_le(&h[20], grain_sectors, 8);
  put_le(&h[44], gtes, 4);
  put_le(&h[48], rgd, 8);
  put_le(&h[56], gd, 8);
  return h;
}

// The disk size comes from the cylinders and the table from the blocks, so the caller matches
// them: 20 cylinders need 5 blocks of 2 MiB.
std::vector<u8> vhd_dynamic_file(u16 cylinders, u32 blocks, u32 block_size) {
  std::vector<u8> footer = vhd_footer(cylinders, 16, 63, 3, 512);
  std::vector<u8> file = footer;
  std::vector<u8> dyn(1024, 0);
  memcpy(dyn.data(), "cxsparse", 8);
  for (int i = 8; i < 16; i++) dyn[i] = 0xFF;
  put_be(&dyn[16], 1536, 8);
  put_be(&dyn[28], blocks, 4);
  put_be(&dyn[32], block_size, 4);
  file.insert(file.end(), dyn.begin(), dyn.end());
  // Four bytes per block, rounded up to whole sectors: 5 blocks take 512 bytes, 129 take 1024. All
  // ones marks a block as unallocated.
  std::vector<u8> table(((blocks * 4 + 511) / 512) * 512, 0xFF);
  file.insert(file.end(), table.begin(), table.end());
  file.insert(file.end(), footer.begin(), footer.end());
  return file;
}

std::vector<u8> cowd_file(u32 sectors, u32 grain_sectors, u32 chain_index, u32 files, u32 total_sectors) {
  // One entry per 32 MiB, rounded up: 65536 sectors need 1, 65537 need 2. The sum is 64-bit
  // because sectors * 512 can exceed 32 bits.
  u32 flb_count = (u32)(((u64)sectors * 512 + (1u << 25) - 1) >> 25);
  u32 flb_sectors = (flb_count * 4 + 511) / 512;
  std::vector<u8> b(2048 + flb_sectors * 512, 0);
  memcpy(&b[0], "COWD", 4);
  put_le(&b[4], 3, 4);
  put_le(&b[12], sectors, 4);
  put_le(&b[16], grain_sectors, 4);
  put_le(&b[20], 4, 4);
  put_le(&b[24], flb_count, 4);
  // The sector just past the table, which is also where the file ends.
  put_le(&b[28], 4 + flb_sectors, 4);
  put_le(&b[32], sectors / (16 * 63), 4);
  put_le(&b[36], 16, 4);
  put_le(&b[40], 63, 4);
  put_le(&b[1648], chain_index, 4);
  put_le(&b[1652], files, 4);
  put_le(&b[1656], total_sectors / (16 * 63), 4);
  put_le(&b[1660], 16, 4);
  put_le(&b[1664], 63, 4);
  put_le(&b[1668], total_sectors, 4);
  put_le(&b[1680], 2, 4);
  return b;
}

std::vector<u8> SparseFile::bytes() const {
  std::vector<u8> out(256, 0);
  put_le(&out[0], 0x02468ACE, 4);
  put_le(&out[4], version, 4);
  put_le(&out[8], pagesize, 4);
  put_le(&out[12], numpages, 4);
  put_le(&out[16], disk, 8);
  // Entries the table lacks are written as unallocated, and those past numpages are left out.
  for (u32 i = 0; emit_table && i < numpages; i++) {
    u8 v[4];
    put_le(v, i < table.size() ? table[i] : 0xFFFFFFFFu, 4);
    out.insert(out.end(), v, v + 4);
  }
  // Pages start on a page boundary: 256 header bytes and 16 entries make 320, padded to 4096. A
  // zero pagesize skips the rounding, which would divide by it.
  size_t data_start = pagesize ? ((out.size() + pagesize - 1) / pagesize) * pagesize : out.size();
  out.resize(data_start, 0);
  for (const auto& p : pages) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<u8> stamped_page(u64 first_sector, u32 pagesize) {
  std::vector<u8> page;
  for (u32 k = 0; k < pagesize / 512; k++) {
    std::vector<u8> s = stamped_sector(first_sector + k);
    page.insert(page.end(), s.begin(), s.end());
  }
  return page;
}
