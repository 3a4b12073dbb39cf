/*
 * Builds a throwaway folder tree on the host, opens a folder disk over its share part and detects
 * changes by comparing text listings. The sandbox is one static object: its constructor makes the
 * tree, records a listing of everything outside the share and routes simulator questions and log
 * messages to g_sim. A run empties and fills the share, prepares the shape, opens and reads the
 * disk, closes it, then calls check_outside. Listings come from walk, which collects lines through
 * file-level globals, so only one walk may run at a time.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "framework/logio.h"
#include "framework/siminterface.h"
#include "temp_dir.h"

namespace {

// Says yes or no to the write-back; a failed module assertion is a finding.
class answering_sim_c : public kv_siminterface_c {
 public:
  int query_user_yes_no(const char*, const char*, int) override { return answer; }
  // A message containing "failed assertion" aborts the process, which the fuzzer sees as a crash;
  // any other message is answered with continue so that the run goes on.
  int log_msg(const char* tag, int level, const char* message) override {
    if (strstr(message, "failed assertion")) {
      fprintf(stderr, "%s %s\n", tag ? tag : "", message);
      abort();
    }
    return LOG_ANSWER_CONTINUE;
  }
  int answer = 1;
};

answering_sim_c g_sim;

// nftw hands its callback no user pointer, so walk passes the output text, the prefix length to
// cut off and the times switch through these globals.
std::string g_walk;
size_t g_walk_base = 0;
bool g_walk_times = false;

int walk_one(const char* path, const struct stat* st, int type, struct FTW*) {
  std::string rel;
  // Names may hold any byte but '/': escape the ones that would break the lines.
  for (const char* p = strlen(path) > g_walk_base ? path + g_walk_base : "."; *p; p++) {
    // A newline in a name would split its entry in two, as walk cuts at newlines. The backslash is
    // escaped too, so a real one can't be mistaken for an escape: a tab becomes \x09 and a
    // backslash \x5C.
    if (u8(*p) < 0x20 || *p == '\\') {
      char esc[8];
      snprintf(esc, sizeof(esc), "\\x%02X", u8(*p));
      rel += esc;
    } else {
      rel += *p;
    }
  }
  char line[256];
  snprintf(line, sizeof(line), " %c %o %lld",
           type == FTW_D || type == FTW_DP     ? 'd'
           : type == FTW_SL || type == FTW_SLN ? 'l'
           : type == FTW_F                     ? 'f'
                                               : '?',
           unsigned(st->st_mode & 07777),
           // A folder's own size grows with every name it ever held.
           type == FTW_D ? 0ll : (long long)st->st_size);
  g_walk += rel + line;
  if (g_walk_times)
    g_walk += " " + std::to_string(st->st_mtim.tv_sec) + "." + std::to_string(st->st_mtim.tv_nsec);
  if (type == FTW_F) {
    // The hash reveals a change that keeps the size. It is only compared with hashes from the same
    // process, as std::hash need not give equal values across runs.
    g_walk += " " + std::to_string(std::hash<std::string>()(fuzz_read_file(path)));
  } else if (type == FTW_SL || type == FTW_SLN) {
    char target[4096];
    // readlink adds no terminator, so its count sets the length; a failure gives an empty target.
    ssize_t n = readlink(path, target, sizeof(target) - 1);
    g_walk += " -> " + std::string(target, n > 0 ? size_t(n) : 0);
  }
  g_walk += "\n";
  return 0;
}

std::string walk(const std::string& folder, bool times) {
  g_walk.clear();
  g_walk_base = folder.size();
  g_walk_times = times;
  // FTW_PHYS reports links as links instead of following them, so the share's links to the
  // canaries don't pull outside content into its listing.
  nftw(folder.c_str(), walk_one, 16, FTW_PHYS);
  // nftw's order is the host's listing order: sort for a stable comparison.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < g_walk.size()) {
    size_t nl = g_walk.find('\n', start);
    lines.push_back(g_walk.substr(start, nl - start));
    start = nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

bool low_on_space(const std::string& path) {
  struct statvfs vfs;
  // Free blocks times their size, against 256 MiB. A failed statvfs counts as enough space.
  return statvfs(path.c_str(), &vfs) == 0 && u64(vfs.f_bavail) * vfs.f_frsize < (256ull << 20);
}

// The harness's own files; a full host disk ends the run with a message of its own.
void put_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || fwrite(text.data(), 1, text.size(), f) != text.size()) {
    perror(path.c_str());
    // The sandbox's own root can't be asked for here: its constructor calls put_file, and get()
    // would re-enter the static's initialization.
    if (low_on_space(kv_test::temp_root())) {  // where the sandbox is
      fprintf(stderr, "the host disk is full: stopping\n");
      _exit(0);
    }
    abort();
  }
  fclose(f);
}

}  // namespace

std::string fuzz_read_file(const std::string& path) {
  // With O_NOFOLLOW a path that is itself a link fails to open and gives an empty string.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  std::string content;
  char buf[4096];
  ssize_t n;
  while (fd >= 0 && (n = read(fd, buf, sizeof(buf))) > 0) content.append(buf, size_t(n));
  if (fd >= 0) close(fd);
  return content;
}

std::string fuzz_input_c::bytes(size_t max) {
  // The count comes from one input byte: with max 8, a byte of 20 gives 20 % 9 = 2.
  size_t n = std::min<size_t>(byte() % (max + 1), left());
  std::string s(reinterpret_cast<const char*>(p_), n);
  p_ += n;
  return s;
}

const fuzz_shape_t kFuzzShapes[] = {
    {"floppy-fat12", 1474560, 0, 0, 0, false},
    {"hd-1M-fat12", 3 * 16 * 63 * 512ull, 3, 16, 63, false},
    {"hd-10M-fat16", 20 * 16 * 63 * 512ull, 20, 16, 63, false},
    {"hd-34M-fat32", 0, 0, 0, 0, true},
};
const size_t kFuzzShapeCount = sizeof(kFuzzShapes) / sizeof(kFuzzShapes[0]);

fuzz_sandbox_c& fuzz_sandbox_c::get() {
  static fuzz_sandbox_c sandbox;
  return sandbox;
}

fuzz_sandbox_c::fuzz_sandbox_c() {
  root_ = kv_test::make_temp_dir("fuzz-vvfat");
  if (root_.empty()) abort();
  share_ = root_ + "/share";
  mkdir(share_.c_str(), 0755);
  mkdir((root_ + "/tmp").c_str(), 0755);
  mkdir((root_ + "/canary").c_str(), 0755);
  put_file(root_ + "/canary.txt", "outside the folder: must never change\n");
  put_file(root_ + "/canary/inner.txt", "outside too\n");
  // Set after the sandbox itself is made, so only later temporary files land in its tmp folder.
  setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
  // Taken once the canaries exist; this baseline is never refreshed.
  outside_before_ = outside_snapshot();
  kv_siminterface = &g_sim;
  logstream* sink = kv_log_sink();
  sink->set_action_for_all(LOG_LEVEL_DEBUG, ACT_IGNORE);
  sink->set_action_for_all(LOG_LEVEL_INFO, ACT_IGNORE);
  sink->set_action_for_all(LOG_LEVEL_ERROR, ACT_IGNORE);
  sink->set_action_for_all(LOG_LEVEL_PANIC, ACT_ASK);
  default_log_actions[LOG_LEVEL_INFO] = ACT_IGNORE;
  default_log_actions[LOG_LEVEL_ERROR] = ACT_IGNORE;
  default_log_actions[LOG_LEVEL_PANIC] = ACT_ASK;
}

fuzz_sandbox_c::~fuzz_sandbox_c() { kv_test::remove_tree(root_); }

void fuzz_sandbox_c::set_answer(bool yes) { g_sim.answer = yes ? 1 : 0; }

void fuzz_sandbox_c::reset_share() {
  // This also removes "vvfat_mbr.bin", so a FAT32 shape must be prepared again afterwards.
  kv_test::remove_tree(share_);
  mkdir(share_.c_str(), 0755);
}

void fuzz_sandbox_c::write_file(const std::string& rel, const std::string& text) const {
  put_file(share_ + "/" + rel, text);
}

void fuzz_sandbox_c::make_folder(const std::string& rel) const { mkdir((share_ + "/" + rel).c_str(), 0755); }

// Expects a freshly reset share: symlink fails on an existing name, and that aborts.
void fuzz_sandbox_c::fill_share() {
  write_file("readme.txt", "read me\n");
  write_file("long file name 1.txt", std::string(3000, 'a'));
  write_file("Long File Name 2.TXT", std::string(1024, 'b'));
  write_file("empty.bin", "");
  write_file("caf\xc3\xa9 \xe2\x82\xac.txt", "non-ASCII name\n");
  make_folder("sub");
  make_folder("sub/deeper");
  make_folder("gone");
  std::string big;
  for (int i = 0; i < 5000; i++) big += char('A' + i % 26);
  write_file("sub/inner.dat", big);
  write_file("sub/deeper/Mixed Case.C", "int main() { return 0; }\n");
  if (symlink("../canary.txt", (share_ + "/link").c_str()) != 0 ||
      symlink("../canary", (share_ + "/linkdir").c_str()) != 0)
    abort();
}

// Times are left out, so a file rewritten with the same content, size and mode compares equal.
std::string fuzz_sandbox_c::snapshot(const std::string& folder) { return walk(folder, false); }

std::string fuzz_sandbox_c::outside_snapshot() const {
  // Everything of the sandbox but the exported folder, with times.
  std::string all = walk(root_, true), out;
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    std::string line = all.substr(start, nl - start + 1);
    start = nl + 1;
    // The space matches the folder's own line and the slash what lies below it; a sibling such as
    // "/shared" would still be compared.
    if (line.compare(0, 7, "/share ") == 0 || line.compare(0, 7, "/share/") == 0) continue;
    // The sandbox and its temporary folder change times with each run; what is in
    // them is compared line by line.
    if (line.compare(0, 2, ". ") == 0 || line.compare(0, 5, "/tmp ") == 0) continue;
    // Lines such as "/tmp/x" get this far, so a journal left behind makes the listing differ from
    // the baseline.
    out += line;
  }
  return out;
}

void fuzz_sandbox_c::check_outside() const {
  std::string now = outside_snapshot();
  if (now != outside_before_) {
    fprintf(stderr, "outside the folder changed:\nbefore:\n%s\nnow:\n%s\n", outside_before_.c_str(),
            now.c_str());
    abort();
  }
}

void fuzz_prepare_shape(const fuzz_shape_t& shape) {
  fuzz_sandbox_c& sb = fuzz_sandbox_c::get();
  struct stat st;
  // An existing file is kept. Fuzzers prepare the shape before their first snapshot, so the second
  // call from fuzz_open_disk adds nothing to the folder.
  if (shape.fat32_mbr && stat((sb.share() + "/vvfat_mbr.bin").c_str(), &st) != 0) {
    // Partition at 63 of 70,000 sectors, type FAT32: too small for the size rule, so
    // the file's type decides.
    std::string mbr(512, '\0');
    mbr[0x1BE] = char(0x80);
    mbr[0x1C2] = 0x0B;
    mbr[0x1C3] = 15;
    u32 start = 63, size = 70000;
    for (int i = 0; i < 4; i++) {
      // Start and size are stored little-endian: 70000 is 0x11170, written as 70 11 01 00.
      mbr[0x1C6 + i] = char(start >> (8 * i));
      mbr[0x1CA + i] = char(size >> (8 * i));
    }
    mbr[510] = 0x55;
    mbr[511] = char(0xAA);
    sb.write_file("vvfat_mbr.bin", mbr);
  }
}

std::unique_ptr<vvfat_disk_image_t> fuzz_open_disk(const fuzz_shape_t& shape) {
  fuzz_sandbox_c& sb = fuzz_sandbox_c::get();
  fuzz_prepare_shape(shape);
  auto disk = std::make_unique<vvfat_disk_image_t>(shape.disk_size, "");
  disk->cylinders = shape.cylinders;
  disk->heads = shape.heads;
  disk->spt = shape.spt;
  // On failure, null is returned only when the host is short of space, and callers then end the
  // run quietly; any other failure aborts.
  if (disk->open(sb.share().c_str(), 0) != 0) {
    // A full host disk is no finding: the journal cannot be made then.
    if (low_on_space(sb.root())) return nullptr;
    fprintf(stderr, "the folder disk did not open\n");
    abort();
  }
  return disk;
}

void fuzz_read_metadata(vvfat_disk_image_t* disk) {
  std::vector<u8> buf(512 * 64);
  // Reads in chunks of up to 64 sectors, the size of buf: a range of 100 takes 64, then 36. The
  // data isn't checked here, and a failed seek ends just this range.
  auto read_range = [&](u32 first, u32 count) {
    for (u32 s = first; s < first + count && s < disk->sector_count();) {
      u32 n = std::min<u32>(64, first + count - s);
      if (disk->lseek(s64(s) * 512, KV_SEEK_SET) != 0) return;
      disk->read(buf.data(), size_t(n) * 512);
      s += n;
    }
  };
  read_range(0, disk->data_offset());
  // Data clusters are numbered from 2 and end is exclusive. With 4 sectors per cluster, a mapping
  // that begins at cluster 5 starts 12 sectors past data_offset. At most the first 64 clusters of
  // each mapping are read, which bounds the time spent on big files.
  for (const vvfat_mapping_t& m : disk->mappings())
    if (m.begin >= 2 && m.end > m.begin)
      read_range(disk->data_offset() + (m.begin - 2) * disk->sectors_per_cluster(),
                 (std::min<u32>(m.end - m.begin, 64)) * disk->sectors_per_cluster());
}
