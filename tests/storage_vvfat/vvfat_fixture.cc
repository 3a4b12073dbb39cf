#include "vvfat_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "framework/siminterface.h"
#include "temp_dir.h"

namespace {

// Answers the write-back question as the test chose and counts the questions.
class AnsweringSim : public kv_siminterface_c {
 public:
  // Returns the preset answer whatever is asked, without waiting for anyone.
  int query_user_yes_no(const char* title, const char* text, int dflt) override {
    asked++;
    last_title = title;
    return answer;
  }
  int answer = 0;
  int asked = 0;
  std::string last_title;
};

AnsweringSim g_sim;

}  // namespace

// The parentheses make 2>&1 cover every command of a list, so `out` gets the errors of all of
// them. Gives the exit status, or -1 if the shell could not be started or ended by a signal; `out`
// is replaced, not appended to.
int sh(const std::string& command, std::string* out) {
  std::string full = "(" + command + ") 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
  // The output has been read to its end by now; closing earlier could cut off a command that is
  // still writing.
  int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_tool(const char* name) { return sh(std::string("command -v ") + name) == 0; }

// A file that cannot be opened reads as "", the same as an empty one.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Both lists are sorted because find reports entries in whatever order the host holds them. Links
// show up by kind and size but are not followed, and only regular files get a checksum.
std::string tree_snapshot(const std::string& folder) {
  std::string out;
  sh("cd '" + folder +
         "' && find . -printf '%y %p %s\\n' | sort && "
         "find . -type f -exec md5sum {} + | sort",
     &out);
  return out;
}

void VvfatTest::SetUp() {
  scratch_ = kv_test::make_temp_dir("vvfat");
  ASSERT_FALSE(scratch_.empty());
  folder_ = scratch_ + "/share";
  sentinel_ = scratch_ + "/sentinel.txt";
  ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
  write_text(sentinel_, "outside the folder: must never change\n");
  // The sum is kept as md5sum's whole output line, path included, so sentinel_intact() must name
  // the same path.
  sh("md5sum '" + sentinel_ + "'", &sentinel_sum_);
  kv_siminterface = &g_sim;
  g_sim.asked = 0;
  g_sim.answer = 0;
  // The tools inherit these through popen(). Without the first, mtools may reject a volume over
  // its own sanity checks.
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  setenv("MTOOLS_NO_VFAT", "0", 1);
}

void VvfatTest::TearDown() {
  kv_test::remove_tree(scratch_);
  kv_siminterface = nullptr;
}

bool VvfatTest::sentinel_intact() const {
  std::string now;
  sh("md5sum '" + sentinel_ + "'", &now);
  return now == sentinel_sum_;
}

std::unique_ptr<vvfat_disk_image_t> VvfatTest::open_disk(const DiskShape& shape) {
  auto disk = std::make_unique<vvfat_disk_image_t>(shape.disk_size, "");
  // The geometry must be in place before open(), which lays out the volume.
  disk->cylinders = shape.cylinders;
  disk->heads = shape.heads;
  disk->spt = shape.spt;
  // An ASSERT needs a void function, so failure is passed on as null for the test to check.
  if (disk->open(folder_.c_str()) != 0) return nullptr;
  return disk;
}

void VvfatTest::dump(vvfat_disk_image_t* disk, const std::string& path, u32 first) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  u32 count = disk->sector_count();
  ASSERT_EQ(disk->lseek(s64(first) * 512, KV_SEEK_SET), 0);
  std::vector<u8> chunk(512 * 256);
  static const u8 zero[512] = {};
  for (u32 s = first; s < count;) {
    u32 n = std::min<u32>(256, count - s);
    ASSERT_EQ(disk->read(chunk.data(), size_t(n) * 512), s64(n) * 512);
    for (u32 i = 0; i < n; i++) {
      const u8* sec = chunk.data() + size_t(i) * 512;
      u64 at = u64(s + i - first) * 512;
      // Zero sectors are skipped and stay holes in the file.
      if (memcmp(sec, zero, 512) == 0) continue;
      fseeko(f, off_t(at), SEEK_SET);
      fwrite(sec, 1, 512, f);
    }
    s += n;
  }
  // Sets the full length, since skipped zero sectors at the end would otherwise leave the image
  // short.
  ASSERT_EQ(ftruncate(fileno(f), off_t(u64(count - first) * 512)), 0);
  fclose(f);
}

void VvfatTest::feed_changes(vvfat_disk_image_t* disk, const std::string& original,
                             const std::string& changed, u32 first) {
  std::string a = read_text(original), b = read_text(changed);
  ASSERT_EQ(a.size(), b.size());
  for (size_t off = 0; off < b.size(); off += 512) {
    if (memcmp(a.data() + off, b.data() + off, 512) == 0) continue;
    // `off` counts from the dump's start; with first = 63, offset 0 is written to disk sector 63.
    ASSERT_EQ(disk->lseek(s64(off) + s64(first) * 512, KV_SEEK_SET), 0);
    disk->write(b.data() + off, 512);
  }
}

bool VvfatTest::close_answering(std::unique_ptr<vvfat_disk_image_t>& disk, bool yes) {
  // The count runs on over all disks of a test, so only its growth during this close tells whether
  // the question came.
  int before = g_sim.asked;
  g_sim.answer = yes ? 1 : 0;
  disk->close();
  // The caller's pointer is null from here on.
  disk.reset();
  return g_sim.asked > before;
}

void VvfatTest::fill_folder() {
  write_text(folder_ + "/readme.txt", "read me\n");
  write_text(folder_ + "/long file name 1.txt", std::string(3000, 'a'));
  write_text(folder_ + "/long file name 2.txt", std::string(1024, 'b'));
  write_text(folder_ + "/empty.bin", "");
  mkdir((folder_ + "/sub").c_str(), 0755);
  mkdir((folder_ + "/sub/deeper").c_str(), 0755);
  mkdir((folder_ + "/gone").c_str(), 0755);
  std::string big;
  // 26 does not divide 512, so each of the file's eight sectors starts with a different letter,
  // and swapped or repeated sectors show up in a comparison.
  for (int i = 0; i < 4096; i++) big += char('A' + i % 26);
  write_text(folder_ + "/sub/inner.dat", big);
  write_text(folder_ + "/sub/deeper/Mixed Case.C", "int main() { return 0; }\n");
}
