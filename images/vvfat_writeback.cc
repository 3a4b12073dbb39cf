// The folder disk's write-back: the guest's FAT and directories, read through the
// image, are made the content of the host folder.
//
// The folder is the user's own, so the write-back is built to never lose a file:
// - it refuses to run at all when the guest's boot sector no longer describes the
//   disk that was built (a reformatted or repartitioned disk), or when a first walk
//   over the guest's tree finds it damaged (a cluster chain running in a circle or
//   into another chain, a folder at a cluster below 2 or inside itself, a tree too
//   deep, a file whose chain is shorter than its size);
// - every host operation is relative to the folder, through host/host_dir.h;
// - a file is written to a temporary file beside it that is renamed into place only
//   when complete, and only a file the guest was shown is ever replaced;
// - a rename never replaces anything; a name the host cannot take safely is skipped,
//   and what the skipped entry stood for is kept;
// - a folder is removed only when empty, a file only when it is a regular file.
#include <strings.h>
#include <cstdio>
#include <cstring>
#include <map>

#include "images/vvfat.h"

namespace {

constexpr int MAX_DEPTH = 64;
constexpr int MAX_LONG_NAME_ENTRIES = 20;
constexpr size_t MAX_ENTRIES = 1u << 20;  // a bound on the work of one walk

const char* const kOwnFiles[] = {"vvfat_attr.cfg", "vvfat_mbr.bin", "vvfat_boot.bin"};

bool same_text_nocase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

host_calendar_t calendar_of(u16 date, u16 time) {
  host_calendar_t c;
  c.year = 1980 + (date >> 9);
  c.month = (date >> 5) & 15;
  c.day = date & 31;
  c.hour = time >> 11;
  c.minute = (time >> 5) & 63;
  c.second = (time & 31) * 2;
  if (c.month < 1) c.month = 1;
  if (c.day < 1) c.day = 1;
  return c;
}

// A guest-chosen name as log text: bytes below 0x20 and 0x7F as \xNN.
std::string printable(const std::string& name) {
  std::string out;
  for (char ch : name) {
    u8 c = u8(ch);
    if (c < 0x20 || c == 0x7F) {
      char hex[8];
      snprintf(hex, sizeof(hex), "\\x%02X", c);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out;
}

u8 short_name_checksum(const u8* name) {
  u8 c = 0;
  for (int i = 0; i < 11; i++) c = u8((((c & 1) << 7) | (c >> 1)) + name[i]);
  return c;
}

}  // namespace

class vvfat_writeback_c {
 public:
  explicit vvfat_writeback_c(vvfat_disk_image_t* image) : img_(image) {}
  void run();

 private:
  struct guest_entry_t {
    std::string name;
    fat_direntry_t entry;
    u32 cluster;
    bool refused;  // the name cannot be used on the host
  };

  bool layout_unchanged(const char** why);
  u32 next(u32 cluster) const { return img_->fat_entry(guest_fat_, cluster); }
  bool valid_cluster(u32 c) const { return c >= 2 && c < img_->cluster_count_ + 2; }
  bool chain_of(u32 first, std::vector<u32>* chain) const;
  bool read_sectors(u32 sector, u32 count, u8* out);
  bool read_directory(u32 first, std::vector<fat_direntry_t>* out);
  void parse_directory(const std::vector<fat_direntry_t>& raw, std::vector<guest_entry_t>* out);
  u32 cluster_of(const fat_direntry_t& e) const {
    return img_->fat_type_ == 32 ? (u32(e.begin_hi) << 16) | e.begin : e.begin;
  }
  bool validate(u32 first, const std::string& rel, int depth, const char** why);
  bool damaged(const char** why, const char* reason, const std::string& where) {
    *why = reason;
    damaged_at_ = where;
    return false;
  }
  void write_folder(const std::string& rel, u32 first, int depth);
  void write_new(const std::string& rel, const guest_entry_t& ge, int depth);
  bool write_file(const std::string& rel, const fat_direntry_t& e, bool create);
  bool ensure_free(const std::string& rel, int depth);
  bool move_mapping(int index, const std::string& to);
  int mapping_at(const std::string& rel) const;
  void keep_subtree(int index);
  std::string rel_of(int index) const { return img_->relative_path(img_->mappings_[index].path); }
  std::string full_of(const std::string& rel) const { return img_->folder_ + "/" + rel; }
  static std::string join(const std::string& rel, const std::string& name) {
    return rel.empty() ? name : rel + "/" + name;
  }
  bool changed(const fat_direntry_t& now, const fat_direntry_t& built) const {
    return now.mdate != built.mdate || now.mtime != built.mtime || now.size != built.size;
  }

  vvfat_disk_image_t* img_;
  std::vector<u8> guest_fat_;
  std::set<u32> used_;  // first walk: every cluster of every chain
  size_t walked_ = 0;
  std::map<int, std::string> planned_;  // mapping -> the guest's path of it, when moved
  std::string attributes_;
  std::string damaged_at_;  // the folder or entry where the first walk found damage
};

void vvfat_disk_image_t::write_back() { vvfat_writeback_c(this).run(); }

bool vvfat_writeback_c::read_sectors(u32 sector, u32 count, u8* out) {
  if (img_->lseek(s64(sector) * 512, KV_SEEK_SET) < 0) return false;
  return img_->read(out, size_t(count) * 512) == s64(count) * 512;
}

bool vvfat_writeback_c::layout_unchanged(const char** why) {
  const u8* now = img_->first_sectors_ + size_t(img_->offset_to_bootsector_) * 512;
  const u8* built = img_->built_boot_sector_;
  // The BPB fields that place the FATs, the root and the clusters, and the volume
  // serial that every formatting tool writes anew.
  static const struct {
    u8 offset, size;
  } fields[] = {{0x0B, 2}, {0x0D, 1}, {0x0E, 2}, {0x10, 1}, {0x11, 2},
                {0x13, 2}, {0x15, 1}, {0x16, 2}, {0x1C, 4}, {0x20, 4}};
  for (const auto& f : fields)
    if (memcmp(now + f.offset, built + f.offset, f.size) != 0) {
      *why = "the boot sector describes another layout";
      return false;
    }
  bool fat32 = img_->fat_type_ == 32;
  if (fat32 && (memcmp(now + 0x24, built + 0x24, 4) || memcmp(now + 0x2C, built + 0x2C, 4))) {
    *why = "the boot sector describes another layout";
    return false;
  }
  if (memcmp(now + (fat32 ? 0x43 : 0x27), built + (fat32 ? 0x43 : 0x27), 4) != 0) {
    *why = "the volume was formatted again";
    return false;
  }
  u32 media = (img_->fat_end_ & ~0xFFu) | built[0x15];
  if (next(0) != media) {
    *why = "the FAT does not begin with the media byte";
    return false;
  }
  return true;
}

// The clusters of a chain, bounded: false when it runs into a free or out-of-range
// cluster or into itself.
bool vvfat_writeback_c::chain_of(u32 first, std::vector<u32>* chain) const {
  chain->clear();
  std::set<u32> seen;
  u32 c = first;
  u32 end = img_->fat_end_;
  while (true) {
    if (!valid_cluster(c) || !seen.insert(c).second) return false;
    chain->push_back(c);
    u32 n = next(c);
    if (n >= end - 15) {
      if (n < end - 8) KV_IMG_ERROR("reserved clusters not supported");
      return true;
    }
    c = n;
  }
}

bool vvfat_writeback_c::read_directory(u32 first, std::vector<fat_direntry_t>* out) {
  out->clear();
  if (first == 0 && img_->fat_type_ != 32) {
    out->resize(img_->root_entries_);
    return read_sectors(img_->offset_to_root_dir_, img_->root_entries_ / 16,
                        reinterpret_cast<u8*>(out->data()));
  }
  std::vector<u32> chain;
  if (!chain_of(first, &chain)) return false;
  u32 per_cluster = img_->cluster_size_ / 32;
  out->resize(size_t(chain.size()) * per_cluster);
  for (size_t i = 0; i < chain.size(); i++) {
    u32 sector = img_->offset_to_data_ + (chain[i] - 2) * img_->sectors_per_cluster_;
    if (!read_sectors(sector, img_->sectors_per_cluster_, reinterpret_cast<u8*>(&(*out)[i * per_cluster])))
      return false;
  }
  return true;
}

// The files and folders of a directory with their names. A run of long-name entries
// counts only when it is complete: at most 20 entries, numbered down to 1 from the
// one marked first, each with the checksum of the short entry that follows.
void vvfat_writeback_c::parse_directory(const std::vector<fat_direntry_t>& raw,
                                        std::vector<guest_entry_t>* out) {
  out->clear();
  std::vector<const fat_direntry_t*> run;
  for (const fat_direntry_t& e : raw) {
    if (e.name[0] == 0) break;
    if (e.name[0] == 0xE5) {
      run.clear();
      continue;
    }
    if (e.attributes == 0x0F) {
      if (e.name[0] & 0x40) run.clear();
      run.push_back(&e);
      continue;
    }
    if ((e.attributes & 0x0F) == 0x08 || e.name[0] == '.') {
      run.clear();
      continue;
    }
    guest_entry_t ge;
    ge.entry = e;
    ge.cluster = cluster_of(e);
    ge.refused = false;
    bool long_ok = !run.empty() && run.size() <= MAX_LONG_NAME_ENTRIES && (run[0]->name[0] & 0x40) &&
                   (run[0]->name[0] & 0x3F) == run.size();
    u8 checksum = short_name_checksum(e.name);
    for (size_t i = 0; long_ok && i < run.size(); i++) {
      if ((run[i]->name[0] & 0x3F) != run.size() - i || run[i]->reserved[1] != checksum) long_ok = false;
    }
    std::string name;
    if (long_ok) {
      static const int offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
      // The last entry of the run holds the first characters.
      for (size_t i = run.size(); i-- > 0 && long_ok;) {
        const u8* p = reinterpret_cast<const u8*>(run[i]);
        bool ended = false;
        for (int k = 0; k < 13; k++) {
          u16 ch = u16(p[offsets[k]] | (p[offsets[k] + 1] << 8));
          if (ended) continue;
          if (ch == 0) {
            ended = true;
            continue;
          }
          if (ch == 0xFFFF) {
            ended = true;
            continue;
          }
          if (ch > 0xFF) ge.refused = true;  // a character this host name cannot carry
          name += char(ch & 0xFF);
        }
      }
    } else {
      u8 first = e.name[0] == 0x05 ? 0xE5 : e.name[0];
      std::string base, ext;
      base += char(first);
      for (int i = 1; i < 8; i++) base += char(e.name[i]);
      for (int i = 8; i < 11; i++) ext += char(e.name[i]);
      while (!base.empty() && base.back() == ' ') base.pop_back();
      while (!ext.empty() && ext.back() == ' ') ext.pop_back();
      name = ext.empty() ? base : base + "." + ext;
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    run.clear();
    if (!host_dir_name_allowed(name.c_str())) ge.refused = true;
    ge.name = name;
    out->push_back(ge);
  }
}

// The first walk: nothing is changed on the host. It proves the tree finite and free of
// shared clusters, and notes where the guest moved the files and folders it kept.
bool vvfat_writeback_c::validate(u32 first, const std::string& rel, int depth, const char** why) {
  if (depth > MAX_DEPTH) {
    return damaged(why, "folders nested too deep", rel);
  }
  std::vector<u32> chain;
  if (!(first == 0 && img_->fat_type_ != 32)) {
    if (!chain_of(first, &chain)) {
      return damaged(why, "a folder's cluster chain is broken or circular", rel);
    }
    for (u32 c : chain)
      if (!used_.insert(c).second) {
        return damaged(why, "a folder shares clusters with another chain or encloses itself", rel);
      }
  }
  std::vector<fat_direntry_t> raw;
  std::vector<guest_entry_t> entries;
  if (!read_directory(first, &raw)) {
    return damaged(why, "a folder cannot be read", rel);
  }
  parse_directory(raw, &entries);
  for (const guest_entry_t& ge : entries) {
    if (++walked_ > MAX_ENTRIES) {
      return damaged(why, "too many entries", rel);
    }
    bool is_dir = (ge.entry.attributes & 0x10) != 0;
    std::string path = join(rel, ge.name);
    if (is_dir) {
      if (ge.cluster < 2) {
        return damaged(why, "a folder at a cluster below 2", path);
      }
      if (!validate(ge.cluster, path, depth + 1, why)) return false;
    } else if (ge.cluster < 2) {
      if (ge.entry.size != 0) {
        return damaged(why, "a file with data but no cluster", path);
      }
    } else {
      if (!chain_of(ge.cluster, &chain)) {
        return damaged(why, "a file's cluster chain is broken or circular", path);
      }
      for (u32 c : chain)
        if (!used_.insert(c).second) {
          return damaged(why, "a file shares clusters with another chain", path);
        }
      if (u64(chain.size()) * img_->cluster_size_ < ge.entry.size) {
        return damaged(why, "a file's cluster chain is shorter than its size", path);
      }
    }
    int mi = ge.cluster >= 2 ? img_->find_mapping(ge.cluster) : -1;
    if (mi > 0 && !ge.refused) {
      const vvfat_mapping_t& m = img_->mappings_[mi];
      const fat_direntry_t& built = img_->directory_[m.dir_index];
      bool same_kind = is_dir == ((m.mode & MODE_DIRECTORY) != 0);
      if (same_kind && ge.entry.cdate == built.cdate && ge.entry.ctime == built.ctime &&
          img_->relative_path(m.path) != path)
        planned_[mi] = path;
    }
  }
  return true;
}

void vvfat_writeback_c::run() {
  vvfat_disk_image_t* img = img_;
  guest_fat_.assign(size_t(img->sectors_per_fat_) * 512, 0);
  if (!read_sectors(img->offset_to_fat_, img->sectors_per_fat_, guest_fat_.data())) {
    KV_IMG_ERROR("VVFAT write-back not done: the FAT cannot be read; '%s' is left unchanged",
                 img->folder_.c_str());
    return;
  }
  const char* why = "";
  u32 root = img->fat_type_ == 32 ? img->root_cluster_ : 0;
  if (!layout_unchanged(&why)) {
    KV_IMG_ERROR("VVFAT write-back not done: %s; '%s' is left unchanged", why, img->folder_.c_str());
    return;
  }
  if (!validate(root, "", 0, &why)) {
    KV_IMG_ERROR("VVFAT write-back not done: %s (at '/%s'); '%s' is left unchanged", why,
                 printable(damaged_at_).c_str(), img->folder_.c_str());
    return;
  }
  for (size_t i = 1; i < img->mappings_.size(); i++) img->mappings_[i].mode |= MODE_DELETED;
  attributes_.clear();
  write_folder("", root, 0);

  std::string temp;
  int fd = img->dir_.create_temp("", ".vvfat_attr.", &temp);
  if (fd >= 0) {
    bool ok = host_file_write_at(fd, 0, attributes_.data(), attributes_.size()) == s64(attributes_.size());
    host_file_set_mode(fd, 0644);
    host_file_close(fd);
    if (!ok || !img->dir_.rename(temp.c_str(), "vvfat_attr.cfg", true)) img->dir_.remove_file(temp.c_str());
  }

  for (size_t i = img->mappings_.size(); i-- > 1;) {
    vvfat_mapping_t& m = img->mappings_[i];
    if (!(m.mode & MODE_DELETED)) continue;
    std::string rel = img->relative_path(m.path);
    // The folder test is the attribute bit: a hidden or read-only folder is a folder.
    if (img->directory_[m.dir_index].attributes & 0x10) {
      if (!img->dir_.remove_folder(rel.c_str()))
        KV_IMG_INFO("VVFAT: folder '%s' kept (not empty or not a folder)", m.path.c_str());
    } else if (!img->dir_.remove_file(rel.c_str())) {
      KV_IMG_INFO("VVFAT: '%s' could not be removed", m.path.c_str());
    }
  }
}

int vvfat_writeback_c::mapping_at(const std::string& rel) const {
  std::string full = full_of(rel);
  for (size_t i = 1; i < img_->mappings_.size(); i++)
    if (img_->mappings_[i].path == full) return int(i);
  return -1;
}

void vvfat_writeback_c::keep_subtree(int index) {
  vvfat_mapping_t& kept = img_->mappings_[index];
  kept.mode &= ~MODE_DELETED;
  // Only a folder has anything below it; a folder of many entries the host cannot name
  // would otherwise cost a walk over every mapping for each of them.
  if (!(kept.mode & MODE_DIRECTORY)) return;
  const std::string below = kept.path + "/";
  for (size_t i = 1; i < img_->mappings_.size(); i++) {
    vvfat_mapping_t& m = img_->mappings_[i];
    if (m.path.compare(0, below.size(), below) == 0) m.mode &= ~MODE_DELETED;
  }
}

// Renames the host object of a mapping, never over an existing one, and moves the
// paths of everything below it along.
bool vvfat_writeback_c::move_mapping(int index, const std::string& to) {
  std::string from = rel_of(index);
  if (!img_->dir_.rename(from.c_str(), to.c_str(), false)) {
    KV_IMG_ERROR("VVFAT: could not rename '%s' to '%s'; it keeps its name", from.c_str(), to.c_str());
    return false;
  }
  std::string old_full = img_->mappings_[index].path, new_full = full_of(to);
  for (size_t i = 1; i < img_->mappings_.size(); i++) {
    std::string& p = img_->mappings_[i].path;
    if (p == old_full)
      p = new_full;
    else if (p.compare(0, old_full.size() + 1, old_full + "/") == 0)
      p = new_full + p.substr(old_full.size());
  }
  return true;
}

// Before something new takes a host path, a host object there that the guest moved
// elsewhere goes to its new place first. False when the path stays taken by it.
bool vvfat_writeback_c::ensure_free(const std::string& rel, int depth) {
  int occupant = mapping_at(rel);
  if (occupant < 0) return true;
  auto plan = planned_.find(occupant);
  if (plan == planned_.end() || plan->second == rel || depth > 8) return false;
  std::string dest = plan->second;
  if (!ensure_free(dest, depth + 1)) return false;
  if (!move_mapping(occupant, dest)) return false;
  img_->mappings_[occupant].mode &= ~MODE_DELETED;
  planned_.erase(occupant);
  return true;
}

void vvfat_writeback_c::write_folder(const std::string& rel, u32 first, int depth) {
  if (depth > MAX_DEPTH) return;
  std::vector<fat_direntry_t> raw;
  std::vector<guest_entry_t> entries;
  if (!read_directory(first, &raw)) return;
  parse_directory(raw, &entries);
  for (const guest_entry_t& ge : entries) {
    int mi = ge.cluster >= 2 ? img_->find_mapping(ge.cluster) : -1;
    bool own_file = false;
    if (rel.empty())
      for (const char* own : kOwnFiles) own_file = own_file || same_text_nocase(ge.name, own);
    if (ge.refused || own_file || mi == 0) {
      // Skipped: whatever the entry stood for stays as it is on the host.
      if (ge.refused)
        KV_IMG_ERROR("VVFAT: entry '%s' skipped: its name cannot be used on the host",
                     printable(join(rel, ge.name)).c_str());
      if (mi > 0) keep_subtree(mi);
      continue;
    }
    std::string path = join(rel, ge.name);
    u8 attr = ge.entry.attributes;
    if (attr != 0x20 && attr != 0x10) {
      std::string flags;
      if (!(attr & 0x30)) flags += 'a';
      if (attr & 0x04) flags += 'S';
      if (attr & 0x02) flags += 'H';
      if (attr & 0x01) flags += 'R';
      attributes_ += "\"" + full_of(path) + "\":" + flags + "\n";
    }
    bool is_dir = (attr & 0x10) != 0;
    if (mi < 0) {
      write_new(path, ge, depth);
      continue;
    }
    vvfat_mapping_t& m = img_->mappings_[mi];
    const fat_direntry_t built = img_->directory_[m.dir_index];
    bool same_kind = is_dir == ((m.mode & MODE_DIRECTORY) != 0);
    bool same_object = ge.entry.cdate == built.cdate && ge.entry.ctime == built.ctime;
    if (!same_kind && same_object && img_->relative_path(m.path) == path) {
      // The host's file or folder under its own name with only its folder bit flipped:
      // taken as the other kind it would cost the host object, and a folder everything
      // in it. (A new object in freed clusters has a name of its own, even when made in
      // the same two seconds as the old one.)
      KV_IMG_ERROR("VVFAT: entry '%s' skipped: it stands for a host %s and now claims to be a %s",
                   printable(path).c_str(), is_dir ? "file" : "folder", is_dir ? "folder" : "file");
      keep_subtree(mi);
      continue;
    }
    if (!same_kind) {
      write_new(path, ge, depth);  // another object in the old one's clusters
      continue;
    }
    std::string actual = path;
    if (img_->relative_path(m.path) != path) {
      if (!same_object) {
        write_new(path, ge, depth);  // another file in the old one's clusters
        continue;
      }
      if (!ensure_free(path, 0) || !move_mapping(mi, path)) actual = rel_of(mi);
      planned_.erase(mi);
    }
    img_->mappings_[mi].mode &= ~MODE_DELETED;
    if (is_dir)
      write_folder(actual, ge.cluster, depth + 1);
    else if (changed(ge.entry, built))
      write_file(actual, ge.entry, false);
  }
}

void vvfat_writeback_c::write_new(const std::string& path, const guest_entry_t& ge, int depth) {
  bool is_dir = (ge.entry.attributes & 0x10) != 0;
  if (!ensure_free(path, 0)) {
    KV_IMG_ERROR("VVFAT: '%s' is taken on the host; the guest's '%s' is not written", path.c_str(),
                 path.c_str());
    return;
  }
  host_dir_entry_t there;
  bool exists = img_->dir_.stat(path.c_str(), &there);
  if (is_dir) {
    if (!exists && !img_->dir_.make_folder(path.c_str())) {
      KV_IMG_ERROR("VVFAT: could not create folder '%s'", path.c_str());
      return;
    }
    if (exists && there.kind != HOST_DIR_FOLDER) {
      KV_IMG_ERROR("VVFAT: '%s' is not a folder on the host", path.c_str());
      return;
    }
    write_folder(path, ge.cluster, depth + 1);
    return;
  }
  if (exists) {
    // Only a file the guest was shown is replaced; anything else on the host stays.
    int shown = mapping_at(path);
    bool shown_empty = img_->empty_files_.count(full_of(path)) != 0;
    if (there.kind != HOST_DIR_FILE || (shown < 0 && !shown_empty) ||
        (shown >= 0 && (img_->mappings_[shown].mode & MODE_DIRECTORY))) {
      KV_IMG_ERROR("VVFAT: '%s' exists on the host and was not on the disk; not replaced", path.c_str());
      return;
    }
    if (shown >= 0) img_->mappings_[shown].mode &= ~MODE_DELETED;
  }
  write_file(path, ge.entry, !exists);
}

bool vvfat_writeback_c::write_file(const std::string& rel, const fat_direntry_t& e, bool create) {
  size_t slash = rel.rfind('/');
  std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
  std::string temp;
  int fd = img_->dir_.create_temp(parent.c_str(), ".vvfat-", &temp);
  if (fd < 0) {
    KV_IMG_ERROR("VVFAT: could not write '%s'", rel.c_str());
    return false;
  }
  bool ok = true;
  u32 remaining = e.size;
  u64 offset = 0;
  std::vector<u8> data(img_->cluster_size_);
  u32 c = cluster_of(e);
  std::set<u32> seen;
  while (ok && remaining > 0 && valid_cluster(c) && seen.insert(c).second) {
    u32 sector = img_->offset_to_data_ + (c - 2) * img_->sectors_per_cluster_;
    ok = read_sectors(sector, img_->sectors_per_cluster_, data.data());
    u32 piece = remaining < img_->cluster_size_ ? remaining : img_->cluster_size_;
    if (ok) ok = host_file_write_at(fd, offset, data.data(), piece) == s64(piece);
    offset += piece;
    remaining -= piece;
    u32 n = next(c);
    if (n >= img_->fat_end_ - 15) {
      if (n < img_->fat_end_ - 8) KV_IMG_ERROR("reserved clusters not supported");
      break;
    }
    c = n;
  }
  unsigned mode = 0644;
  host_dir_entry_t old;
  if (!create && img_->dir_.stat(rel.c_str(), &old)) mode = old.mode & 0777;
  host_file_set_mode(fd, mode);
  host_calendar_t modified = calendar_of(e.mdate, e.mtime);
  host_calendar_t accessed = e.adate ? calendar_of(e.adate, 0) : modified;
  host_dir_set_times(fd, accessed, modified);
  host_file_close(fd);
  if (ok) ok = img_->dir_.rename(temp.c_str(), rel.c_str(), !create);
  if (!ok) {
    img_->dir_.remove_file(temp.c_str());
    KV_IMG_ERROR("VVFAT: could not write '%s'", rel.c_str());
  }
  return ok;
}
