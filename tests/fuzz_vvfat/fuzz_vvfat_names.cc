// Host folders with awkward names: very long, non-ASCII, bytes FAT cannot hold, names
// that collide after the 8.3 conversion, and more files than the FAT holds.
//
// The disk must show every file it placed with the host's content, and a write-back of
// a guest that changed nothing must leave the folder exactly as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "fuzz_support.h"

namespace {

// A name the host takes: 1 to 255 bytes, no '/' or NUL, not "." or "..".
std::string host_name(fuzz_input_c& in) {
  static const char* const kStems[] = {
      "long file name ", "Long File Name ", "a.b.c.d", ".hidden", "\xc3\xa9t\xc3\xa9", "x",
      "UPPER.TXT",       "lower.txt",       "sp ace",  "~1",      "a+b=c;d,e",         "[x]",
      "\xe5start",       "tab\tname"};
  std::string name;
  switch (in.pick(4)) {
    case 0: name = in.bytes(255); break;
    case 1: name = std::string(kStems[in.pick(sizeof(kStems) / sizeof(kStems[0]))]) + in.bytes(8); break;
    case 2: name = std::string(size_t(in.byte()) + 1, char('a' + in.pick(3))); break;  // long runs
    default: name = std::string(kStems[in.pick(sizeof(kStems) / sizeof(kStems[0]))]); break;
  }
  for (char& c : name)
    if (c == '/' || c == 0) c = '_';
  if (name.size() > 255) name.resize(255);
  if (name.empty() || name == "." || name == "..") name = "n";
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  fuzz_sandbox_c& sb = fuzz_sandbox_c::get();
  fuzz_input_c in(data, size);
  const fuzz_shape_t& shape = kFuzzShapes[in.pick(kFuzzShapeCount)];
  sb.reset_share();
  std::vector<std::string> folders = {""};
  u8 mode = in.byte();
  if (mode & 1) {
    // Many names that share their first eight characters, beyond the root's entries.
    u32 count = 100 + in.u16le() % 1500;
    std::string stem = host_name(in).substr(0, 240);  // room for the number
    std::string where = "";
    if (mode & 2) {
      sb.make_folder("many");
      where = "many/";
    }
    for (u32 i = 0; i < count; i++)
      sb.write_file(where + stem + " " + std::to_string(i), std::string(i % 3, 'x'));
  }
  for (int n = 0; n < 48 && !in.empty(); n++) {
    std::string parent = folders[in.pick(folders.size())];
    std::string rel = (parent.empty() ? "" : parent + "/") + host_name(in);
    if (rel.size() > 1000) continue;
    struct stat st;
    if (lstat((sb.share() + "/" + rel).c_str(), &st) == 0) continue;
    u8 kind = in.byte();
    if (kind % 4 == 0) {
      sb.make_folder(rel);
      folders.push_back(rel);
    } else {
      static const u32 kSizes[] = {0, 1, 512, 2048, 2049, 40000};
      u32 bytes = kSizes[in.pick(sizeof(kSizes) / 4)];
      sb.write_file(rel, std::string(bytes, char('A' + n % 26)));
      if (kind & 0x80) chmod((sb.share() + "/" + rel).c_str(), 0444);
    }
  }
  fuzz_prepare_shape(shape);
  std::string before = fuzz_sandbox_c::snapshot(sb.share());

  auto disk = fuzz_open_disk(shape);
  if (!disk) return 0;  // the host disk is full
  fuzz_read_metadata(disk.get());
  // Every placed file reads back as the host has it.
  std::vector<u8> buf(size_t(disk->sectors_per_cluster()) * 512);
  for (const vvfat_mapping_t& m : disk->mappings()) {
    if (m.mode != MODE_NORMAL) continue;
    std::string want = fuzz_read_file(m.path);
    std::string got;
    for (u32 c = m.begin; c < m.end; c++) {
      if (disk->lseek(s64(disk->data_offset() + (c - 2) * disk->sectors_per_cluster()) * 512, KV_SEEK_SET) !=
          0)
        abort();
      disk->read(buf.data(), buf.size());
      got.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    }
    got.resize(disk->directory()[size_t(m.dir_index)].size);
    if (got != want) {
      fprintf(stderr, "'%s' reads differently through the disk\n", m.path.c_str());
      abort();
    }
  }
  // A guest that rewrites a FAT sector unchanged: modified, but nothing to write back.
  u8 sector[512];
  disk->lseek(s64(disk->fat_offset()) * 512, KV_SEEK_SET);
  disk->read(sector, 512);
  disk->lseek(s64(disk->fat_offset()) * 512, KV_SEEK_SET);
  disk->write(sector, 512);
  sb.set_answer(true);
  disk->close();
  disk.reset();

  std::string after = fuzz_sandbox_c::snapshot(sb.share());
  // The write-back records the attributes: an empty attribute file is no change.
  auto without_attr = [](std::string s) {
    size_t at = s.find("/vvfat_attr.cfg ");
    if (at != std::string::npos) s.erase(at, s.find('\n', at) - at + 1);
    return s;
  };
  if (without_attr(after) != without_attr(before)) {
    fprintf(stderr, "an unchanged disk changed the folder:\nbefore:\n%s\nafter:\n%s\n", before.c_str(),
            after.c_str());
    abort();
  }
  sb.check_outside();
  return 0;
}
