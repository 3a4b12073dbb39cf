// A guest that writes anything into the folder disk, then the write-back.
//
// The input picks a disk shape and a run of edits, each a whole-sector write through
// the image after a read-modify-write of the sector: raw bytes anywhere in the boot
// area, the FATs, the root or the data; directory entries with odd names, sizes,
// clusters and attributes; long-name runs with hostile characters, wrong ordinals or
// checksums; FAT entries that free, loop, cross or reserve. The disk is closed with
// "yes" (or "no"), the folder opened again and read, and nothing outside the folder may
// have changed.
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "fuzz_support.h"
#include "vvfat_raw.h"

namespace {

class volume_c {
 public:
  explicit volume_c(vvfat_disk_image_t* disk) : d_(disk) {}

  // Read-modify-write of bytes at an absolute disk offset, sector by sector.
  void patch(u64 at, const void* bytes, size_t n) {
    const u8* src = static_cast<const u8*>(bytes);
    while (n > 0) {
      u32 sector = u32(at / 512);
      size_t in = size_t(at % 512), piece = std::min<size_t>(n, 512 - in);
      if (sector >= d_->sector_count()) return;
      u8 buf[512];
      if (d_->lseek(s64(sector) * 512, KV_SEEK_SET) != 0) return;
      d_->read(buf, 512);
      memcpy(buf + in, src, piece);
      if (d_->lseek(s64(sector) * 512, KV_SEEK_SET) != 0) return;
      d_->write(buf, 512);
      at += piece;
      src += piece;
      n -= piece;
    }
  }
  void read(u64 at, void* out, size_t n) {
    if (d_->lseek(s64(at / 512) * 512, KV_SEEK_SET) != 0) return;
    std::vector<u8> buf((n + 512 + 511) / 512 * 512);
    d_->read(buf.data(), buf.size());
    memcpy(out, buf.data() + at % 512, n);
  }

  u64 cluster_at(u32 c) const {
    return (u64(d_->data_offset()) + u64(c - 2) * d_->sectors_per_cluster()) * 512;
  }
  u32 cluster_bytes() const { return u32(d_->sectors_per_cluster()) * 512; }
  u32 fat_end() const { return d_->fat_type() == 12 ? 0xFFF : d_->fat_type() == 16 ? 0xFFFF : 0x0FFFFFFF; }

  void set_fat(u32 c, u32 value, bool both) {
    for (u32 copy = 0; copy < (both ? 2u : 1u); copy++) {
      u64 base = (u64(d_->fat_offset()) + copy * u64(d_->sectors_per_fat())) * 512;
      if (d_->fat_type() == 32) {
        u8 v[4] = {u8(value), u8(value >> 8), u8(value >> 16), u8(value >> 24)};
        patch(base + u64(c) * 4, v, 4);
      } else if (d_->fat_type() == 16) {
        u8 v[2] = {u8(value), u8(value >> 8)};
        patch(base + u64(c) * 2, v, 2);
      } else {
        // The two bytes of the entry, placed as in a table of entries 0 and 1.
        u64 at = base + u64(c) * 3 / 2;
        u8 t[3] = {}, *v = t + (c & 1);
        read(at, v, 2);
        vvfat_put_fat12(t, c & 1, value);
        patch(at, v, 2);
      }
    }
  }

  // A directory slot: the root's, or one in the cluster of a folder (or any cluster).
  u64 slot(fuzz_input_c& in) {
    const auto& maps = d_->mappings();
    u32 per_cluster = cluster_bytes() / 32;
    if (in.byte() & 1 && d_->fat_type() != 32) {
      u32 root_entries = (d_->data_offset() - d_->root_dir_offset()) * 16;
      return u64(d_->root_dir_offset()) * 512 + u64(in.u16le() % root_entries) * 32;
    }
    std::vector<u32> folders;
    for (const auto& m : maps)
      if ((m.mode & MODE_DIRECTORY) && m.begin >= 2) folders.push_back(m.begin);
    u32 c = folders.empty() || (in.byte() & 7) == 0 ? 2 + in.u16le() % d_->cluster_count()
                                                    : folders[in.pick(folders.size())];
    return cluster_at(c) + u64(in.byte() % per_cluster) * 32;
  }

  // Where directory entry `index` of the array lies on the disk: in the root area or in
  // the clusters of the folder holding it.
  u64 entry_offset(const vvfat_mapping_t& folder, int index) const {
    if (folder.begin < 2) return u64(d_->root_dir_offset()) * 512 + u64(index) * 32;
    return cluster_at(folder.begin) + u64(index - folder.first_dir_index) * 32;
  }
  // The first of `count` free slots after the last entry of a folder's first cluster
  // (or of the root area); 0 when there is no room.
  u64 free_slots(const vvfat_mapping_t& folder, u32 count) {
    u64 first = folder.begin < 2 ? u64(d_->root_dir_offset()) * 512 : cluster_at(folder.begin);
    u32 slots = folder.begin < 2 ? (d_->data_offset() - d_->root_dir_offset()) * 16 : cluster_bytes() / 32;
    std::vector<fat_direntry_t> entries(slots);
    read(first, entries.data(), size_t(slots) * 32);
    for (u32 i = 0; i + count <= slots; i++)
      if (entries[i].name[0] == 0) return first + u64(i) * 32;
    return 0;
  }
  // `count` clusters past everything the folder uses, chained in both FATs.
  u32 new_chain(u32 count, u32 skip) {
    const auto& maps = d_->mappings();
    u32 first = (maps.empty() ? 2 : maps.back().end) + skip;
    if (first + count >= d_->cluster_count() + 2) return 0;
    for (u32 i = 0; i < count; i++) set_fat(first + i, i + 1 < count ? first + i + 1 : fat_end(), true);
    return first;
  }

  // A cluster number a damaged or hostile entry might hold.
  u32 interesting_cluster(fuzz_input_c& in) {
    const auto& maps = d_->mappings();
    switch (in.pick(8)) {
      case 0: return 0;
      case 1: return 1;
      case 2: return maps.empty() ? 2 : maps[in.pick(maps.size())].begin;
      case 3: return maps.empty() ? 2 : maps[in.pick(maps.size())].end - 1;
      case 4: return d_->cluster_count() + 1 + in.pick(3);
      case 5: return fat_end() - in.pick(16);
      case 6: return maps.empty() ? 2 : maps.back().end + in.pick(40);
      default: return in.u32le();
    }
  }

 private:
  vvfat_disk_image_t* d_;
};

const char* const kNames[] = {
    "..",
    ".",
    "a/b",
    "../../canary.txt",
    "..\\x",
    "x:y",
    "con",
    "nul",
    "link",
    "linkdir",
    "linkdir/inner.txt",
    "sub",
    "readme.txt",
    "README.TXT",
    "vvfat_attr.cfg",
    "vvfat_mbr.bin",
    "vvfat.dir",
    "\x01\x7f",
    " ",
    "x ",
    "trailing.",
    "sub/deeper",
    "gone",
    "empty.bin",
    "*?<>|",
    "long file name 1.txt",
    "new folder",
    "caf\xc3\xa9 \xe2\x82\xac.txt",
};
constexpr size_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);

fat_direntry_t short_entry(fuzz_input_c& in, volume_c& v) {
  fat_direntry_t e = {};
  static const char* const kShort[] = {"README  TXT",
                                       "SUB        ",
                                       "NEW     TXT",
                                       "..         ",
                                       ".          ",
                                       "\x05"
                                       "BC     TXT",
                                       "LINK       ",
                                       "LINKDIR    ",
                                       "GONE       ",
                                       "A/B     TXT",
                                       "VVFAT_~1CFG"};
  if (in.byte() & 1)
    memcpy(e.name, kShort[in.pick(sizeof(kShort) / sizeof(kShort[0]))], 11);
  else
    for (u8& c : e.name) c = in.byte();
  static const u8 kAttr[] = {0x20, 0x10, 0x00, 0x01, 0x02, 0x04, 0x08, 0x0F, 0x16, 0x27, 0x30, 0xFF};
  e.attributes = kAttr[in.pick(sizeof(kAttr))];
  if (in.byte() & 1) e.attributes = in.byte();
  u32 c = v.interesting_cluster(in);
  e.begin = u16(c);
  e.begin_hi = u16(c >> 16);
  static const u32 kSize[] = {0, 1, 511, 512, 513, 4096, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
  e.size = in.byte() & 1 ? kSize[in.pick(sizeof(kSize) / 4)] : in.u32le();
  e.ctime = in.u16le();
  e.cdate = in.u16le();
  e.mtime = in.u16le();
  e.mdate = in.u16le();
  e.adate = in.u16le();
  return e;
}

// A long-name run for `name` (as bytes or, with wide set, with characters above 0xFF)
// followed by its short entry, written into consecutive slots.
void write_long_name(fuzz_input_c& in, volume_c& v) {
  std::string name = in.byte() & 1 ? std::string(kNames[in.pick(kNameCount)]) : in.bytes(40);
  u8 mode = in.byte();
  if (mode & 0x10) name = std::string(size_t(in.byte()) + 1, 'n') + name;  // long runs
  std::vector<u16> chars;
  for (char ch : name) chars.push_back(mode & 0x20 ? u16(0x100 | u8(ch)) : u8(ch));
  chars.push_back(0);
  while (chars.size() % 13) chars.push_back(0xFFFF);
  int count = int(chars.size() / 13);
  if (count > 25) count = 25;
  fat_direntry_t e = short_entry(in, v);
  u8 sum = vvfat_short_checksum(e.name);
  if (mode & 0x01) sum ^= in.byte() | 1;  // wrong checksum
  u64 at = v.slot(in);
  for (int n = count; n >= 1; n--) {
    u8 ordinal = u8(n);
    if (mode & 0x04 && n == 1) ordinal = in.byte() & 0x3F;  // bad ordinal
    fat_direntry_t l =
        vvfat_long_name_entry(ordinal, n == count && !(mode & 0x02), sum, &chars[size_t(n - 1) * 13]);
    v.patch(at, &l, 32);
    at += 32;
  }
  if (!(mode & 0x08)) v.patch(at, &e, 32);
}

// What a well-behaved guest does: a new file with its data, a new folder, an entry
// moved to another folder. They reach the deeper paths of the write-back.
void guest_operation(fuzz_input_c& in, vvfat_disk_image_t* disk, volume_c& v) {
  const auto& maps = disk->mappings();
  std::vector<const vvfat_mapping_t*> folders;
  for (const auto& m : maps)
    if (m.mode & MODE_DIRECTORY) folders.push_back(&m);
  if (folders.empty()) return;
  const vvfat_mapping_t& into = *folders[in.pick(folders.size())];
  std::string name = in.byte() & 1 ? std::string(kNames[in.pick(kNameCount)]) : in.bytes(20);
  std::vector<u16> chars(name.begin(), name.end());
  for (u16& c : chars) c &= 0xFF;
  chars.push_back(0);
  while (chars.size() % 13) chars.push_back(0xFFFF);
  u32 runs = u32(chars.size() / 13);
  fat_direntry_t e = {};
  memset(e.name, ' ', 11);
  for (size_t i = 0; i < 8 && i < name.size(); i++)
    e.name[i] = u8(name[i]) >= 'a' && u8(name[i]) <= 'z' ? u8(name[i] - 32) : u8(name[i]);
  e.cdate = in.u16le();
  e.ctime = in.u16le();
  e.mdate = e.cdate;
  u8 kind = u8(in.pick(3));
  if (kind == 2) {  // an existing entry moved here, its old entries deleted
    if (maps.size() < 2) return;
    const vvfat_mapping_t& m = maps[1 + in.pick(maps.size() - 1)];
    const vvfat_mapping_t& from = maps[m.parent_mapping_index < 0 ? 0 : m.parent_mapping_index];
    e = disk->directory()[size_t(m.dir_index)];
    u64 old_at = v.entry_offset(from, m.dir_index);
    u64 at = v.free_slots(into, 1);
    if (!at) return;
    v.patch(at, &e, 32);
    u8 gone = 0xE5;
    for (int k = m.dir_index; k >= 0 && (k == m.dir_index || disk->directory()[size_t(k)].attributes == 0x0F);
         k--)
      v.patch(old_at - u64(m.dir_index - k) * 32, &gone, 1);
    if (e.attributes & 0x10) {  // its ".." names the new parent
      u32 parent = into.begin < 2 || &into == &maps[0] ? 0 : into.begin;
      fat_direntry_t dots[2];
      v.read(v.cluster_at(m.begin), dots, sizeof(dots));
      dots[1].begin = u16(parent);
      dots[1].begin_hi = u16(parent >> 16);
      v.patch(v.cluster_at(m.begin), dots, sizeof(dots));
    }
    return;
  }
  u32 clusters = kind == 1 ? 1 : 1 + in.pick(4);
  u32 first = v.new_chain(clusters, in.pick(8));
  if (!first) return;
  e.begin = u16(first);
  e.begin_hi = u16(first >> 16);
  if (kind == 1) {  // a folder with its "." and ".."
    e.attributes = 0x10;
    fat_direntry_t dots[2] = {};
    memset(dots[0].name, ' ', 11);
    memset(dots[1].name, ' ', 11);
    dots[0].name[0] = dots[1].name[0] = dots[1].name[1] = '.';
    dots[0].attributes = dots[1].attributes = 0x10;
    dots[0].begin = e.begin;
    dots[0].begin_hi = e.begin_hi;
    u32 parent = &into == &maps[0] ? 0 : into.begin;
    dots[1].begin = u16(parent);
    dots[1].begin_hi = u16(parent >> 16);
    std::vector<u8> zero(v.cluster_bytes(), 0);
    v.patch(v.cluster_at(first), zero.data(), zero.size());
    v.patch(v.cluster_at(first), dots, sizeof(dots));
  } else {
    e.attributes = 0x20;
    e.size = clusters * v.cluster_bytes() - in.pick(v.cluster_bytes());
    std::string data = in.bytes(64);
    for (u32 c = 0; c < clusters && !data.empty(); c++)
      v.patch(v.cluster_at(first + c), data.data(), data.size());
  }
  u64 at = v.free_slots(into, runs + 1);
  if (!at) return;
  u8 sum = vvfat_short_checksum(e.name);
  for (u32 n = runs; n >= 1; n--) {
    fat_direntry_t l = vvfat_long_name_entry(int(n), n == runs, sum, &chars[size_t(n - 1) * 13]);
    v.patch(at, &l, 32);
    at += 32;
  }
  v.patch(at, &e, 32);
}

// Answers false for an edit that only changed attribute bits of existing entries: after
// such a run every host file must still be there with its content.
bool apply(fuzz_input_c& in, vvfat_disk_image_t* disk, volume_c& v) {
  switch (in.pick(9)) {
    case 8: {  // attribute bits of an existing entry, the folder bit included
      const auto& maps = disk->mappings();
      if (maps.size() < 2) return false;
      const vvfat_mapping_t& m = maps[1 + in.pick(maps.size() - 1)];
      u64 at =
          v.entry_offset(maps[m.parent_mapping_index < 0 ? 0 : m.parent_mapping_index], m.dir_index) + 11;
      u8 attr = disk->directory()[size_t(m.dir_index)].attributes ^ (in.byte() & 0x37);
      v.patch(at, &attr, 1);
      return false;
    }
    case 7: guest_operation(in, disk, v); break;
    case 0: {  // raw bytes in one region
      u64 at;
      switch (in.pick(5)) {
        case 0: at = u64(disk->boot_sector_offset()) * 512 + in.u16le() % 512; break;
        case 1:
          at = u64(disk->fat_offset()) * 512 + in.u32le() % (u64(disk->sectors_per_fat()) * 1024);
          break;
        case 2: at = u64(disk->root_dir_offset()) * 512 + in.u16le() % 8192; break;
        case 3:
          at = v.cluster_at(2 + in.u16le() % disk->cluster_count()) + in.u16le() % v.cluster_bytes();
          break;
        default: at = u64(in.u32le() % disk->sector_count()) * 512 + in.u16le() % 512; break;
      }
      std::string bytes = in.bytes(64);
      v.patch(at, bytes.data(), bytes.size());
      break;
    }
    case 1: {  // a short entry
      fat_direntry_t e = short_entry(in, v);
      v.patch(v.slot(in), &e, 32);
      break;
    }
    case 2: write_long_name(in, v); break;
    case 3: {  // one FAT entry
      u32 c = v.interesting_cluster(in);
      u32 value;
      switch (in.pick(6)) {
        case 0: value = 0; break;
        case 1: value = c; break;  // a loop onto itself
        case 2: value = v.interesting_cluster(in); break;
        case 3: value = v.fat_end() - in.pick(16); break;
        case 4: value = c + 1; break;
        default: value = in.u32le(); break;
      }
      v.set_fat(c, value, in.byte() & 1);
      break;
    }
    case 4: {  // a field of an existing entry: rename, resize, move, retime
      const auto& dir = disk->directory();
      const auto& maps = disk->mappings();
      if (maps.size() < 2) break;
      const vvfat_mapping_t& m = maps[1 + in.pick(maps.size() - 1)];
      // Where the entry is on the disk: in the root area or in its parent's clusters.
      u64 at = v.entry_offset(maps[m.parent_mapping_index < 0 ? 0 : m.parent_mapping_index], m.dir_index);
      fat_direntry_t e = dir[size_t(m.dir_index)];
      u8 field = in.byte();
      if (field & 1) {
        for (int i = 0; i < 11; i++) e.name[i] = in.byte() & 1 ? e.name[i] : in.byte();
      }
      if (field & 2) e.size = in.u32le();
      if (field & 4) {
        u32 c = v.interesting_cluster(in);
        e.begin = u16(c);
        e.begin_hi = u16(c >> 16);
      }
      if (field & 8) e.mdate = in.u16le();
      if (field & 16) e.attributes = in.byte();
      if (field & 32) e.cdate = in.u16le();
      v.patch(at, &e, 32);
      break;
    }
    case 5: {  // one sector copied over another: duplicated folders, crossed chains
      u32 from = in.u32le() % disk->sector_count(), to = in.u32le() % disk->sector_count();
      if (in.byte() & 1) {
        const auto& maps = disk->mappings();
        if (!maps.empty()) {
          from = u32(v.cluster_at(std::max<u32>(2, maps[in.pick(maps.size())].begin)) / 512);
          to = u32(v.cluster_at(std::max<u32>(2, maps[in.pick(maps.size())].begin)) / 512);
        }
      }
      u8 buf[512];
      v.read(u64(from) * 512, buf, 512);
      v.patch(u64(to) * 512, buf, 512);
      break;
    }
    default: {  // file data
      u32 c = 2 + in.u32le() % disk->cluster_count();
      std::string bytes = in.bytes(200);
      v.patch(v.cluster_at(c) + in.u16le() % v.cluster_bytes(), bytes.data(), bytes.size());
      break;
    }
  }
  return true;
}

// Path -> size and content sum of every regular file below `folder`.
std::map<std::string, std::string> host_files(const std::string& folder) {
  std::map<std::string, std::string> out;
  std::istringstream lines(fuzz_sandbox_c::snapshot(folder));
  for (std::string line; std::getline(lines, line);) {
    // "path kind mode size sum": the path may hold blanks, the rest does not.
    size_t sum = line.rfind(' '), size = line.rfind(' ', sum - 1), mode = line.rfind(' ', size - 1),
           kind = line.rfind(' ', mode - 1);
    if (kind == std::string::npos || line.compare(kind, 3, " f ") != 0) continue;
    std::string path = line.substr(0, kind);
    if (path == "/vvfat_attr.cfg") continue;
    out[path] = line.substr(size + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  fuzz_sandbox_c& sb = fuzz_sandbox_c::get();
  fuzz_input_c in(data, size);
  const fuzz_shape_t& shape = kFuzzShapes[in.pick(kFuzzShapeCount)];
  bool yes = (in.byte() & 7) != 0;
  sb.reset_share();
  sb.fill_share();
  fuzz_prepare_shape(shape);
  const std::map<std::string, std::string> files_before = host_files(sb.share());
  bool structural = false;
  {
    auto disk = fuzz_open_disk(shape);
    if (!disk) return 0;  // the host disk is full
    volume_c v(disk.get());
    for (int ops = 0; ops < 64 && !in.empty(); ops++) structural |= apply(in, disk.get(), v);
    sb.set_answer(yes);
    disk->close();
  }
  sb.check_outside();
  if (yes && !structural) {
    // Attribute bits alone never cost a host file or its content.
    std::map<std::string, std::string> now = host_files(sb.share());
    for (const auto& [path, sum] : files_before)
      if (now.count(path) == 0 || now[path] != sum) {
        fprintf(stderr, "'%s' was lost or changed by attribute edits alone\n", path.c_str());
        abort();
      }
  }
  // Whatever the write-back left must open and read again.
  {
    auto disk = fuzz_open_disk(shape);
    if (!disk) return 0;  // the host disk is full
    fuzz_read_metadata(disk.get());
    disk->close();
  }
  sb.check_outside();
  return 0;
}
