// The folder disk's layout, the building of its metadata and the read path.
#include "images/vvfat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "framework/siminterface.h"
#include "framework/utility.h"

namespace {

constexpr u32 FAT_MAX_BYTES = 64u << 20;  // the in-memory FAT of a file-given layout
// A volume with this many clusters still counts as FAT12, and one more makes it FAT16; the same
// holds for the next limit and FAT32. The checks below therefore compare with <= and >, and an
// off-by-one would make a guest read the table with the wrong entry width.
constexpr u32 FAT12_MAX_CLUSTERS = 4084;
constexpr u32 FAT16_MAX_CLUSTERS = 65524;

u16 get16(const u8* p) { return u16(p[0] | (p[1] << 8)); }
u32 get32(const u8* p) { return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24); }
void put16(u8* p, u16 v) {
  p[0] = u8(v);
  p[1] = u8(v >> 8);
}
void put32(u8* p, u32 v) {
  put16(p, u16(v));
  put16(p + 2, u16(v >> 16));
}

// FAT dates start in 1980; an older host time is shown as the first day of 1980.
u16 fat_date(s64 time) {
  host_calendar_t c;
  // 0x21 is year 0, month 1, day 1, that is (1 << 5) | 1. A plain 0 would give month 0 and day 0,
  // which is no date.
  if (!host_local_calendar(time, &c) || c.year < 1980) return 0x21;
  // The year field has seven bits counted from 1980, so 1980 + 127 = 2107 is the last year it can
  // hold; later times are pinned to 31 December 2107 instead of wrapping.
  if (c.year > 2107) return u16((127 << 9) | (12 << 5) | 31);
  return pack_fat_datetime(time, false);
}
u16 fat_time(s64 time) {
  host_calendar_t c;
  // Midnight goes with the substitute date that fat_date gives for the same input, so the two
  // fields stay consistent.
  if (!host_local_calendar(time, &c) || c.year < 1980) return 0;
  return pack_fat_datetime(time, true);
}

// Data clusters of a volume laid out as `build_tree` lays it out.
u32 clusters_for(u32 volume, u32 reserved, u32 root_entries, u32 spc, u32 fat_type) {
  s64 sectors = s64(volume) - reserved - root_entries / 16;
  if (sectors <= 0) return 0;
  // Each cluster costs its own bytes plus one entry in each of the two FATs: 2 * fat_type / 8 =
  // fat_type / 4 bytes. With FAT16 and 4 sectors per cluster that is 2048 + 4 bytes. The product
  // is taken in 64 bits because sectors * 512 can exceed 32 bits.
  return u32((u64(sectors) * 512) / (u64(spc) * 512 + fat_type / 4));
}

// Clearing the lowest set bit leaves zero only for a power of two. Zero itself is refused, which
// matters because the checked value later becomes a divisor.
bool power_of_two(u32 v) { return v && !(v & (v - 1)); }

}  // namespace

disk_image_t* make_vvfat_image(u64 disk_size, const char* journal) {
  return new vvfat_disk_image_t(disk_size, journal);
}

vvfat_disk_image_t::vvfat_disk_image_t(u64 disk_size, const char* journal) {
  hd_size = disk_size;
  // An empty name and "none" both leave journal_name_ empty, and open then derives the journal
  // name from the folder.
  if (journal && *journal && strcmp(journal, "none") != 0) journal_name_ = journal;
}

// Only releases the open host file and the journal. The question about writing changes back is
// asked in close, so destroying an open disk without calling it drops what the guest wrote.
vvfat_disk_image_t::~vvfat_disk_image_t() {
  close_current_file();
  if (redolog_.is_open()) redolog_.close();
}

std::string vvfat_disk_image_t::relative_path(const std::string& path) const {
  // Paths in the mappings are folder_ + "/" + name, and dir_ wants them relative to the folder.
  // With folder_ "/srv/d", "/srv/d/a/b.txt" becomes "a/b.txt", and the folder itself becomes the
  // empty string.
  if (path.size() <= folder_.size()) return "";
  return path.substr(folder_.size() + 1);
}

// ---- The MBR and boot sector files of the folder.
//
// Both files lie in a folder the guest can write, so every number taken from them is
// checked before it decides an offset or a divisor; a file that fails is ignored.

bool vvfat_disk_image_t::read_mbr_file() {
  u8 sector[512];
  int fd = dir_.open_read("vvfat_mbr.bin");
  if (fd < 0) return false;
  s64 got = host_file_read_at(fd, 0, sector, 512);
  host_file_close(fd);
  if (got != 512 || sector[510] != 0x55 || sector[511] != 0xAA) return false;
  // Only the first of the four partition entries is used; the type, start and size are all taken
  // from it.
  const u8* part = sector + 0x1BE;
  u8 type = part[4];
  u32 start = get32(part + 8);
  u32 size = get32(part + 12);
  if (type == 0 || size == 0) return false;
  u8 fat_type;
  if (type == 0x06 || type == 0x0E) {
    fat_type = 16;
  } else if (type == 0x0B || type == 0x0C) {
    fat_type = 32;
  } else {
    KV_IMG_ERROR("MBR file: unsupported FS type = 0x%02x", type);
    return false;
  }
  // The end head is zero-based, hence the + 1. Widening first keeps 255 from wrapping to 0, which
  // would later be a zero divisor; 256 is then cut to 16.
  u32 heads = u32(part[5]) + 1;
  if (heads > 16) heads = 16;
  u32 reserved = fat_type == 32 ? 32 : 1;
  // The partition start doubles as sectors per track: it must be a CHS sector number,
  // and the boot sector with its reserved sectors must fit in the in-memory sectors.
  if (start == 0 || start > 63 || start + reserved > VVFAT_FIRST_SECTORS) return false;
  // The end of the partition becomes the 32-bit sector count of the disk, so the sum is checked in
  // 64 bits before it is narrowed below.
  if (u64(start) + size > 0xFFFFFFFFull || size < 2 * VVFAT_FIRST_SECTORS) return false;
  // No member is changed before this point, so a refused file leaves the state that open has just
  // reset. The type is also kept apart in mbr_fat_type_, because choose_fat_layout sets fat_type_
  // anew but must still honour a FAT32 partition.
  mbr_fat_type_ = fat_type;
  fat_type_ = fat_type;
  sector_count_ = start + size;
  spt = start;
  this->heads = heads;
  offset_to_bootsector_ = start;
  cylinders = sector_count_ / (heads * spt);
  memcpy(first_sectors_, sector, 512);
  use_mbr_file_ = true;
  KV_IMG_INFO("VVFAT: using MBR from file");
  return true;
}

// 0 when the file was used or ignored, -1 never (a bad file is only ignored).
int vvfat_disk_image_t::read_boot_file() {
  u8 bs[512];
  int fd = dir_.open_read("vvfat_boot.bin");
  if (fd < 0) return 0;
  s64 got = host_file_read_at(fd, 0, bs, 512);
  host_file_close(fd);
  if (got != 512 || bs[510] != 0x55 || bs[511] != 0xAA) return 0;
  u8 type = 0;
  if (!memcmp(bs + 0x36, "FAT12   ", 8))
    type = 12;
  else if (!memcmp(bs + 0x36, "FAT16   ", 8))
    type = 16;
  else if (!memcmp(bs + 0x52, "FAT32   ", 8))
    type = 32;
  if (use_mbr_file_) {
    // The MBR file has already fixed the type as 16 or 32, so a boot sector of another type, or
    // with no known type text, is ignored.
    if (type != fat_type_) return 0;
  } else if (type == 0) {
    char text[9];
    memcpy(text, bs + 0x36, 8);
    text[8] = 0;
    for (char& c : text)
      if (c && (c < 0x20 || c > 0x7E)) c = '?';
    KV_IMG_ERROR("boot sector file: unsupported FS type = '%s'", text);
    return 0;
  }
  // The rest of the class computes with 512-byte sectors and exactly two FAT copies, so other
  // values cannot be represented.
  if (bs[0x10] != 2 || get16(bs + 0x0B) != 512) return 0;
  u32 hidden = get32(bs + 0x1C);
  // A volume gives its size in the 16-bit or the 32-bit field and leaves the other zero, so adding
  // both picks the used one. The hidden sectors before the volume are added to get the size of the
  // whole disk, the unit of sector_count_.
  u64 count = u64(get16(bs + 0x13)) + get32(bs + 0x20) + hidden;
  u32 file_spt = get16(bs + 0x18);
  u32 file_heads = get16(bs + 0x1A);
  u8 spc = bs[0x0D];
  u16 reserved = get16(bs + 0x0E);
  u16 root_entries = get16(bs + 0x11);
  u32 spf = type == 32 ? get32(bs + 0x24) : get16(bs + 0x16);
  u32 root_cluster = type == 32 ? get32(bs + 0x2C) : 0;
  if (use_mbr_file_ && count != sector_count_) return 0;
  // The geometry of this file is used only when no MBR file supplied one, so only then must it be
  // valid; both numbers become divisors.
  if (!use_mbr_file_ && (file_spt == 0 || file_spt > 63 || file_heads == 0 || file_heads > 255)) return 0;
  // A root directory sector holds 16 entries of 32 bytes, so a count that is no multiple of 16
  // would make the data area start inside a sector.
  if (count > 0xFFFFFFFFull || !power_of_two(spc) || reserved == 0 || root_entries % 16 != 0) return 0;
  if (u64(hidden) + reserved > VVFAT_FIRST_SECTORS || (type == 32 && reserved < 7)) return 0;
  // FAT32 keeps its root in ordinary clusters and has no fixed root area, while FAT12 and FAT16
  // must have one. Cluster numbers start at 2, so a lower root cluster names no data.
  if ((type == 32) != (root_entries == 0) || (type == 32 && root_cluster < 2)) return 0;
  // The size of one FAT decides how much build_fat allocates, so it is bounded here. It is also a
  // divisor in read_sector, so zero is refused.
  if (spf == 0 || u64(spf) * 512 > FAT_MAX_BYTES) return 0;
  u64 data = u64(hidden) + reserved + 2ull * spf + root_entries / 16;
  if (data >= count) return 0;
  u64 clusters = (count - data) / spc;
  // The FAT type a guest sees comes from the cluster count: it must agree with the
  // file's type, and the FAT must cover every cluster.
  u32 type_by_count = clusters <= FAT12_MAX_CLUSTERS ? 12 : clusters <= FAT16_MAX_CLUSTERS ? 16 : 32;
  // The table needs two reserved entries besides one per cluster. With 65,524 FAT16 clusters that
  // is 65,526 * 2 = 131,052 bytes, which takes 256 sectors.
  if (type_by_count != type || (clusters + 2) * type / 8 > u64(spf) * 512) return 0;
  if (type == 32 && root_cluster >= clusters + 2) return 0;

  // All checks are done before the first member is changed, so a file refused above has no effect
  // on the layout.
  fat_type_ = type;
  if (!use_mbr_file_) {
    offset_to_bootsector_ = hidden;
    sector_count_ = u32(count);
    heads = file_heads > 16 ? 16 : file_heads;
    spt = file_spt;
    cylinders = sector_count_ / (heads * spt);
  }
  // A non-zero value here is what makes open skip choose_fat_layout, so the fields set below must
  // describe a complete layout.
  sectors_per_cluster_ = spc;
  reserved_sectors_ = reserved;
  root_entries_ = root_entries;
  root_cluster_ = root_cluster;
  sectors_per_fat_ = spf;
  memcpy(first_sectors_ + offset_to_bootsector_ * 512, bs, 512);
  use_boot_file_ = true;
  KV_IMG_INFO("VVFAT: using boot sector from file");
  return 0;
}

// ---- Layout choice.

void vvfat_disk_image_t::choose_fat_layout() {
  // The size comes from hd_size, which open has just recomputed from the sector count. The default
  // geometry of 1024 * 16 * 63 sectors is 504 MB, which gives FAT16 with 16 sectors per cluster.
  u32 size_mb = u32(hd_size / 1048576);
  if (size_mb >= 2047 || mbr_fat_type_ == 32) {
    fat_type_ = 32;
    sectors_per_cluster_ = size_mb >= 32767 ? 64 : size_mb >= 16383 ? 32 : size_mb >= 8191 ? 16 : 8;
    root_cluster_ = 2;
    root_entries_ = 0;
    reserved_sectors_ = 32;
  } else {
    fat_type_ = 16;
    sectors_per_cluster_ = size_mb < 127    ? 4
                           : size_mb < 255  ? 8
                           : size_mb < 511  ? 16
                           : size_mb < 1023 ? 32
                                            : 64;
    root_cluster_ = 0;
    root_entries_ = 512;
    reserved_sectors_ = 1;
  }
  u32 volume = sector_count_ - offset_to_bootsector_;
  // A guest tells the FAT type by the cluster count alone: FAT32 needs more than
  // 65,524 clusters and FAT16 more than 4,084. Small disks get smaller clusters, and
  // disks too small for that the next smaller FAT type.
  if (fat_type_ == 32) {
    // Halving the cluster size roughly doubles the count. A volume of 204,800 sectors starts at 8
    // sectors per cluster with 25,546 clusters, then has 50,992 at 4 and 101,590 at 2, where the
    // loop stops.
    while (sectors_per_cluster_ > 1 &&
           clusters_for(volume, 32, 0, sectors_per_cluster_, 32) <= FAT16_MAX_CLUSTERS)
      sectors_per_cluster_ /= 2;
    // If even one-sector clusters give too few for FAT32, the volume is set up as FAT16 with large
    // clusters, and the loops below shrink them to fit.
    if (clusters_for(volume, 32, 0, sectors_per_cluster_, 32) > FAT16_MAX_CLUSTERS) return;
    fat_type_ = 16;
    root_cluster_ = 0;
    root_entries_ = 512;
    reserved_sectors_ = 1;
    sectors_per_cluster_ = 64;
  }
  auto fat16 = [&](u32 spc) { return clusters_for(volume, 1, 512, spc, 16); };
  while (sectors_per_cluster_ < 128 && fat16(sectors_per_cluster_) > FAT16_MAX_CLUSTERS)
    sectors_per_cluster_ *= 2;
  // This cannot undo the loop above: a halving starts from at most 4,084 clusters and about
  // doubles them, which stays far below the FAT16 limit.
  while (sectors_per_cluster_ > 1 && fat16(sectors_per_cluster_) <= FAT12_MAX_CLUSTERS)
    sectors_per_cluster_ /= 2;
  if (fat16(sectors_per_cluster_) > FAT12_MAX_CLUSTERS) return;
  fat_type_ = 12;
  sectors_per_cluster_ = 1;
  // FAT12 entries are smaller, so slightly more clusters fit than in the FAT16 calculation: 4,116
  // sectors give 4,084 clusters there but 4,092 here. That is past the limit, so the cluster size
  // may still have to double.
  while (sectors_per_cluster_ < 128 &&
         clusters_for(volume, 1, 512, sectors_per_cluster_, 12) > FAT12_MAX_CLUSTERS)
    sectors_per_cluster_ *= 2;
}

// ---- open.

int vvfat_disk_image_t::open(const char* path, int flags) {
  // A disk object can be opened again, so everything that the two folder files may set is reset
  // first. A zero sectors_per_cluster_ means that no layout has been decided yet.
  use_mbr_file_ = use_boot_file_ = false;
  fat_type_ = 0;
  mbr_fat_type_ = 0;
  sectors_per_cluster_ = 0;
  memset(first_sectors_, 0, sizeof(first_sectors_));
  folder_ = path ? path : "";
  while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
  if (!dir_.open(folder_.c_str())) {
    KV_IMG_ERROR("Could not read directory '%s'", folder_.c_str());
    return -1;
  }
  // The MBR file goes first because the boot sector file is checked against the type and sector
  // count it sets. Both results can be ignored, since a bad file leaves the defaults in force.
  read_mbr_file();
  read_boot_file();
  if (!use_mbr_file_ && !use_boot_file_) {
    // 1,474,560 bytes are 80 * 2 * 18 = 2,880 sectors, a 1.44 MB floppy. It has no partition
    // table, so its boot sector is sector 0 and no MBR is built.
    if (hd_size == 1474560) {
      cylinders = 80;
      heads = 2;
      spt = 18;
      offset_to_bootsector_ = 0;
      fat_type_ = 12;
      sectors_per_cluster_ = 1;
      root_cluster_ = 0;
      root_entries_ = 224;
      reserved_sectors_ = 1;
      sector_count_ = 2880;
    } else {
      if (cylinders == 0 || heads == 0 || spt == 0) {
        cylinders = 1024;
        heads = 16;
        spt = 63;
      }
      u64 count = u64(cylinders) * heads * spt;
      if (count > 0xFFFFFFFFull) count = 0xFFFFFFFFull;
      sector_count_ = u32(count);
      // The partition starts on the second track, but the start is capped so that the 32 reserved
      // sectors of a FAT32 volume still fit into first_sectors_ behind it.
      offset_to_bootsector_ = std::min<u32>(spt, VVFAT_FIRST_SECTORS - 32);
    }
  }
  // The size given to the constructor is replaced by the one the geometry yields. This must
  // precede choose_fat_layout, which reads hd_size.
  hd_size = u64(sector_count_) * 512;
  if (sectors_per_cluster_ == 0) choose_fat_layout();
  current_cluster_ = 0xFFFFFFFFu;
  current_mapping_ = -1;
  // The partition type depends on the FAT type, so this follows the layout choice. With offset 0
  // it is skipped, since the MBR and the boot sector would share sector 0.
  if (!use_mbr_file_ && offset_to_bootsector_ > 0) build_mbr();
  build_tree(folder_.c_str());
  // The attributes are applied to directory entries found through the mappings, so the tree must
  // exist already.
  read_attribute_file();

  std::string name = journal_name_.empty() ? folder_ + "/vvfat.dir" : journal_name_;
  std::vector<char> temp(name.size() + 4096);
  snprintf(temp.data(), temp.size(), "%s.XXXXXX", name.c_str());
  // Created exclusively and private to this run, in the host's temporary folder.
  int fd = make_temp_file(temp.data(), temp.size());
  if (fd < 0 || redolog_.create_journal(fd, REDOLOG_SUBTYPE_VOLATILE, hd_size) != 0) {
    KV_IMG_PANIC("Can't create volatile redolog '%s'", temp.data());
    if (fd >= 0) {
      redolog_.close();
      host_file_remove(temp.data());
    }
    return -1;
  }
  temp_name_ = temp.data();
  // Unnamed at once: the journal is reached through its descriptor only, and however
  // the run ends nothing of it is left on the host.
  host_file_remove(temp_name_.c_str());
  modified_ = false;
  sector_num_ = 0;
  KV_IMG_INFO("'vvfat' disk opened: directory is '%s', redolog is '%s'", folder_.c_str(), temp_name_.c_str());
  return 0;
}

void vvfat_disk_image_t::build_mbr() {
  u8* mbr = first_sectors_;
  put32(mbr + 0x1B8, 0xBE1AFDFA);
  u8* part = mbr + 0x1BE;
  part[0] = 0x80;
  bool expressible = true;
  // Packs a sector number into the three CHS bytes: head, then sector with the two high cylinder
  // bits, then the low cylinder bits. With 63 sectors and 16 heads, sector 63 becomes head 1,
  // cylinder 0, sector 1, and sector 1,032,191 becomes 0F FF FF.
  auto chs = [&](u32 s, u8* out) {
    u32 track = s / spt;
    u32 head = track % heads;
    u32 cyl = track / heads;
    u32 sec = s % spt + 1;
    // The cylinder field has ten bits. Beyond it the bytes are filled with FF and the partition
    // gets an LBA type, so both calls below must run before the type is chosen.
    if (cyl >= 1024) {
      out[0] = out[1] = out[2] = 0xFF;
      expressible = false;
      return;
    }
    out[0] = u8(head);
    out[1] = u8(((cyl >> 8) << 6) | sec);
    out[2] = u8(cyl);
  };
  chs(offset_to_bootsector_, part + 1);
  chs(sector_count_ - 1, part + 5);
  if (fat_type_ == 12)
    part[4] = 0x01;
  else if (fat_type_ == 16)
    part[4] = expressible ? 0x06 : 0x0E;
  else
    part[4] = expressible ? 0x0B : 0x0C;
  put32(part + 8, offset_to_bootsector_);
  put32(part + 12, sector_count_ - offset_to_bootsector_);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
}

void vvfat_disk_image_t::build_boot_sector() {
  // Needs sectors_per_fat_, so build_tree calls this only after it has computed the FAT size.
  u8* bs = first_sectors_ + offset_to_bootsector_ * 512;
  memset(bs, 0, 512);
  u32 volume = sector_count_ - offset_to_bootsector_;
  bs[0] = 0xEB;
  bs[1] = fat_type_ == 32 ? 0x58 : 0x3E;
  bs[2] = 0x90;
  memcpy(bs + 3, "MSWIN4.1", 8);
  put16(bs + 0x0B, 512);
  bs[0x0D] = sectors_per_cluster_;
  put16(bs + 0x0E, reserved_sectors_);
  bs[0x10] = 2;
  put16(bs + 0x11, root_entries_);
  // The count goes into the 16-bit field if it fits and otherwise into the 32-bit one at 0x20; the
  // unused field must be zero, as it tells the guest to look at the other.
  put16(bs + 0x13, volume < 65536 ? u16(volume) : 0);
  bs[0x15] = fat_type_ == 12 ? 0xF0 : 0xF8;
  put16(bs + 0x16, fat_type_ == 32 ? 0 : u16(sectors_per_fat_));
  put16(bs + 0x18, u16(spt));
  put16(bs + 0x1A, u16(heads));
  put32(bs + 0x1C, offset_to_bootsector_);
  put32(bs + 0x20, volume >= 65536 ? volume : 0);
  if (fat_type_ != 32) {
    bs[0x24] = fat_type_ == 12 ? 0x00 : 0x80;
    bs[0x26] = 0x29;
    put32(bs + 0x27, 0xFABE1AFD);
    memcpy(bs + 0x2B, "KELVO VVFAT", 11);
    memcpy(bs + 0x36, fat_type_ == 12 ? "FAT12   " : "FAT16   ", 8);
  } else {
    put32(bs + 0x24, sectors_per_fat_);
    put32(bs + 0x2C, root_cluster_);
    // These two fields point the guest to the info sector, 1, and to the backup boot sector, 6,
    // both relative to the volume. build_tree fills those sectors, so the numbers must change
    // together.
    put16(bs + 0x30, 1);
    put16(bs + 0x32, 6);
    bs[0x40] = 0x80;
    bs[0x42] = 0x29;
    put32(bs + 0x43, 0xFABE1AFD);
    memcpy(bs + 0x47, "KELVO VVFAT", 11);
    memcpy(bs + 0x52, "FAT32   ", 8);
  }
  bs[510] = 0x55;
  bs[511] = 0xAA;
}

// ---- The FAT.

void vvfat_disk_image_t::build_fat() {
  // One table is kept in memory, and read_sector serves both on-disk copies from it. Zero marks a
  // free cluster.
  fat_.assign(size_t(sectors_per_fat_) * 512, 0);
  fat_end_ = fat_type_ == 12 ? 0xFFF : fat_type_ == 16 ? 0xFFFF : 0x0FFFFFFF;
}

void vvfat_disk_image_t::set_fat_entry(u32 cluster, u32 value) {
  if (fat_type_ == 32) {
    if (size_t(cluster) * 4 + 4 > fat_.size()) return;
    put32(&fat_[size_t(cluster) * 4], value);
  } else if (fat_type_ == 16) {
    if (size_t(cluster) * 2 + 2 > fat_.size()) return;
    put16(&fat_[size_t(cluster) * 2], u16(value));
  } else {
    // A 12-bit entry starts at byte cluster * 3 / 2 and touches two bytes: cluster 5 uses bytes 7
    // and 8. Entries outside the table are dropped here, as for the other types.
    if (size_t(cluster) * 3 / 2 + 2 > fat_.size()) return;
    vvfat_put_fat12(fat_.data(), cluster, value);
  }
}

u32 vvfat_disk_image_t::fat_entry(const std::vector<u8>& fat, u32 cluster) const {
  if (fat_type_ == 32) {
    // An entry outside the table reads as an end mark, so a walk along a chain stops there.
    if (size_t(cluster) * 4 + 4 > fat.size()) return fat_end_;
    // A FAT32 entry has 28 significant bits; the top four are reserved and must not take part in
    // comparisons.
    return get32(&fat[size_t(cluster) * 4]) & 0x0FFFFFFF;
  }
  if (fat_type_ == 16) {
    if (size_t(cluster) * 2 + 2 > fat.size()) return fat_end_;
    return get16(&fat[size_t(cluster) * 2]);
  }
  size_t offset = size_t(cluster) * 3 / 2;
  if (offset + 2 > fat.size()) return fat_end_;
  u16 v = get16(&fat[offset]);
  // Two entries share three bytes: the even cluster has the low 12 bits of its 16-bit word and the
  // odd one the high 12 bits.
  return (cluster & 1) ? u32(v >> 4) : u32(v & 0x0FFF);
}

// ---- The directory tree.

int vvfat_disk_image_t::build_tree(const char* folder) {
  // Lays out the whole volume. The mappings serve as a work queue: scanning a folder appends its
  // children, and the loop hands out consecutive clusters in index order. The mappings thus end up
  // sorted by first cluster, which find_mapping depends on.
  cluster_size_ = u32(sectors_per_cluster_) * 512;
  cluster_buffer_.assign(cluster_size_, 0);
  if (!use_boot_file_) {
    u32 volume = sector_count_ - offset_to_bootsector_;
    cluster_count_ = clusters_for(volume, reserved_sectors_, root_entries_, sectors_per_cluster_, fat_type_);
    u64 fat_bytes = (u64(cluster_count_) + 2) * fat_type_ / 8;
    sectors_per_fat_ = u32((fat_bytes + 511) / 512);
  }
  offset_to_fat_ = offset_to_bootsector_ + reserved_sectors_;
  offset_to_root_dir_ = offset_to_fat_ + 2 * sectors_per_fat_;
  offset_to_data_ = offset_to_root_dir_ + root_entries_ / 16;
  if (use_boot_file_) cluster_count_ = (sector_count_ - offset_to_data_) / sectors_per_cluster_;

  mappings_.clear();
  empty_files_.clear();
  directory_.clear();
  short_names_first_ = -1;
  // The volume label takes entry 0 of the root, so no file or folder has index 0; drop_unplaced
  // uses that to pass over the root.
  fat_direntry_t label = {};
  memcpy(label.name, "KELVO VVFAT", 11);
  label.attributes = 0x28;
  label.mtime = 0x6000;
  label.mdate = 0x3D81;
  directory_.push_back(label);
  build_fat();

  vvfat_mapping_t root;
  root.begin = 0;
  root.dir_index = 0;
  root.parent_mapping_index = -1;
  root.path = folder_;
  root.mode = MODE_DIRECTORY;
  mappings_.push_back(root);

  // On FAT32 the root starts at cluster 2. On FAT12 and FAT16 it starts at 0 and scan_folder gives
  // it the end 2, so the first file or folder still gets cluster 2.
  u32 cluster = root_cluster_;
  int result = 0;
  for (size_t i = 0; i < mappings_.size(); i++) {
    vvfat_mapping_t* m = &mappings_[i];
    if (m->mode & MODE_DIRECTORY) {
      m->begin = cluster;
      if (scan_folder(int(i)) != 0) {
        // A folder that cannot be listed is shown empty; the rest of the tree is built.
        KV_IMG_ERROR("Could not read directory '%s'", mappings_[i].path.c_str());
      }
      // scan_folder appends to mappings_, which may move the vector, so the pointer taken before
      // the call is no longer usable.
      m = &mappings_[i];
    } else {
      KV_ASSERT(m->mode == MODE_UNDEFINED);
      m->mode = MODE_NORMAL;
      m->begin = cluster;
      u32 size = directory_[m->dir_index].size;
      // Rounds up to whole clusters: 5,000 bytes in 2,048-byte clusters take 1 + 4999 / 2048 = 3.
      // The size is at least 1, since empty files get no mapping, so the subtraction cannot wrap.
      m->end = m->begin + 1 + (size - 1) / cluster_size_;
      directory_[m->dir_index].begin = u16(m->begin);
      directory_[m->dir_index].begin_hi = u16(m->begin >> 16);
    }
    KV_ASSERT(m->begin < m->end);
    if (m->end <= m->begin) m->end = m->begin + 1;
    cluster = m->end;
    // Valid clusters run from 2 to cluster_count_ + 1. The variable is one past the last used
    // cluster, so it may equal cluster_count_ + 2 on an exactly full disk.
    if (cluster > cluster_count_ + 2) {
      char capacity[16];
      if (fat_type_ == 12)
        snprintf(capacity, sizeof(capacity), "%s", sector_count_ == 2880 ? "1.44" : "2.88");
      else
        snprintf(capacity, sizeof(capacity), "%d", int(sector_count_ / 2048));
      KV_IMG_PANIC("Directory does not fit in FAT%d (capacity %s MB)", fat_type_, capacity);
      drop_unplaced(i);
      result = -22;
      break;
    }
    // The fixed root of FAT12 and FAT16 has no chain; its numbers 0 and 1 are the reserved entries
    // set after the loop.
    if (fat_type_ == 32 || i != 0) {
      for (u32 c = m->begin; c + 1 < m->end; c++) set_fat_entry(c, c + 1);
      set_fat_entry(m->end - 1, fat_end_);
    }
  }
  KV_ASSERT(fat_type_ == 32 || mappings_.empty() || mappings_[0].end == 2);
  set_fat_entry(0, fat_end_);
  set_fat_entry(1, fat_end_);
  current_mapping_ = -1;
  if (!use_boot_file_) build_boot_sector();
  // Keeps the boot sector as built, since the guest may later overwrite the one in first_sectors_.
  memcpy(built_boot_sector_, first_sectors_ + offset_to_bootsector_ * 512, 512);
  // The low byte of entry 0 must repeat the media byte of the boot sector. It is patched after
  // set_fat_entry has filled the entry, which would otherwise overwrite it.
  if (!fat_.empty()) fat_[0] = built_boot_sector_[0x15];
  if (fat_type_ == 32 && !use_boot_file_) {
    u8* bs = first_sectors_ + offset_to_bootsector_ * 512;
    memcpy(bs + 6 * 512, bs, 512);
    u8* info = bs + 512;
    memset(info, 0, 512);
    put32(info, 0x41615252);
    put32(info + 484, 0x61417272);
    // Clusters are handed out without gaps, so the end of the last mapping is the first free
    // cluster and everything from there on counts as free.
    u32 next_free = mappings_.empty() ? 2 : mappings_.back().end;
    put32(info + 488, cluster_count_ + 2 > next_free ? cluster_count_ + 2 - next_free : 0);
    put32(info + 492, 2);
    info[510] = 0x55;
    info[511] = 0xAA;
  }
  return result;
}

// The tree did not fit: mappings from `first` on get no clusters. Their entries are
// marked deleted, so the guest never sees a file without data (and the write-back
// never takes such an entry for an emptied file).
void vvfat_disk_image_t::drop_unplaced(size_t first) {
  for (size_t j = first; j < mappings_.size(); j++) {
    int index = mappings_[j].dir_index;
    if (index <= 0 || size_t(index) >= directory_.size()) continue;
    directory_[index].name[0] = 0xE5;
    // The long-name entries, marked by attribute 0x0F, stand directly before their short entry.
    // They are deleted too, or they would be left without an owner.
    for (int k = index - 1; k > 0 && directory_[k].attributes == 0x0F; k--) directory_[k].name[0] = 0xE5;
  }
  mappings_.resize(first);
}

int vvfat_disk_image_t::scan_folder(int mapping_index) {
  KV_ASSERT(mappings_[mapping_index].mode & MODE_DIRECTORY);
  u32 first = mappings_[mapping_index].begin;
  int parent_index = mappings_[mapping_index].parent_mapping_index;
  bool is_root = mapping_index == 0;
  // ".." of a folder in the root names cluster 0, whatever cluster the root is in.
  u32 parent = (parent_index <= 0) ? 0 : mappings_[parent_index].begin;
  // A copy, not a reference: the loop below appends to mappings_, which may move the strings.
  std::string path = mappings_[mapping_index].path;
  // A folder's entries form one contiguous run in directory_, and load_cluster computes offsets
  // from its first index. The root's run starts at 0 so that it includes the label.
  int first_entry = is_root ? 0 : int(directory_.size());
  mappings_[mapping_index].first_dir_index = first_entry;
  int result = 0;

  std::vector<host_dir_entry_t> entries;
  bool listed = dir_.list(relative_path(path).c_str(), &entries);
  if (!listed) result = -1;
  if (!is_root) {
    for (int dot = 0; dot < 2; dot++) {
      fat_direntry_t e = {};
      memset(e.name, ' ', 11);
      e.name[0] = '.';
      if (dot) e.name[1] = '.';
      e.attributes = 0x10;
      u32 c = dot ? parent : first;
      e.begin = u16(c);
      e.begin_hi = u16(c >> 16);
      host_dir_entry_t self;
      if (dir_.stat(relative_path(path).c_str(), &self)) {
        e.ctime = fat_time(self.created);
        e.cdate = fat_date(self.created);
        e.adate = fat_date(self.accessed);
        e.mtime = fat_time(self.modified);
        e.mdate = fat_date(self.modified);
      }
      directory_.push_back(e);
    }
  }
  for (const host_dir_entry_t& h : entries) {
    // Only files and folders are shown: a symbolic link could lead out of the folder
    // and would then become a write-back target; FIFOs and devices are no disk files.
    if (h.kind != HOST_DIR_FILE && h.kind != HOST_DIR_FOLDER) continue;
    if (is_root) {
      if (h.name == "vvfat_attr.cfg") continue;
      // With any other size the file cannot be used as a sector, so it is shown to the guest like
      // a normal file.
      if ((h.name == "vvfat_mbr.bin" || h.name == "vvfat_boot.bin") && h.size == 512) continue;
    }
    // A name the long-name entries cannot carry whole would come back shortened and be
    // taken for a rename at write-back.
    if (h.name.size() > 129) continue;
    // Only the fixed root has a limit on its entries; other folders grow by whole clusters. A
    // long-name entry holds 13 characters of two bytes, and one short entry is added: a
    // 10-character name needs 1 + (22 + 25) / 26 = 2 entries.
    if (fat_type_ != 32 && is_root) {
      size_t needed = 1 + (2 * std::min<size_t>(h.name.size() + 1, 130) + 25) / 26;
      if (directory_.size() + needed > size_t(root_entries_)) {
        KV_IMG_ERROR("Too many entries in root directory, using only %d", int(&h - entries.data()));
        result = -2;
        break;
      }
    }
    std::string full = path + "/" + h.name;
    if (h.kind == HOST_DIR_FILE && h.size >= 0x80000000ull) {
      KV_IMG_ERROR("File '%s' is larger than 2GB", full.c_str());
      result = -3;
      break;
    }
    int index = add_name_entries(first_entry, h.name, false);
    fat_direntry_t& e = directory_[index];
    e.attributes = h.kind == HOST_DIR_FOLDER ? 0x10 : 0x20;
    e.reserved[0] = e.reserved[1] = 0;
    e.ctime = fat_time(h.created);
    e.cdate = fat_date(h.created);
    e.adate = fat_date(h.accessed);
    e.mtime = fat_time(h.modified);
    e.mdate = fat_date(h.modified);
    // build_tree fills in the start cluster when it reaches the mapping. An empty file has none
    // and keeps 0, the FAT form for no data.
    e.begin = e.begin_hi = 0;
    e.size = h.kind == HOST_DIR_FOLDER ? 0 : u32(h.size);
    if (h.kind == HOST_DIR_FILE && h.size == 0) empty_files_.insert(full);
    if (h.kind == HOST_DIR_FOLDER || h.size > 0) {
      vvfat_mapping_t m;
      m.begin = 0;
      // Only a placeholder; the real end, a cluster number, is set when the mapping is placed.
      m.end = e.size;
      m.dir_index = index;
      m.first_mapping_index = -1;
      m.mode = h.kind == HOST_DIR_FOLDER ? MODE_DIRECTORY : MODE_UNDEFINED;
      m.parent_mapping_index = mapping_index;
      m.offset = 0;
      m.path = full;
      m.read_only = h.read_only;
      mappings_.push_back(m);
    }
  }
  // Entries are padded with zeros to whole clusters, so the next folder's run begins on a cluster
  // boundary of its own. With 2,048-byte clusters that is a multiple of 64 entries.
  size_t per_cluster = cluster_size_ / 32;
  while ((directory_.size() - first_entry) % per_cluster) directory_.push_back(fat_direntry_t{});
  if (is_root && fat_type_ != 32)
    while (directory_.size() < root_entries_) directory_.push_back(fat_direntry_t{});
  vvfat_mapping_t& m = mappings_[mapping_index];
  if (is_root && fat_type_ != 32) {
    m.end = 2;
  } else {
    m.end = m.begin + u32((directory_.size() - first_entry) * 32 / cluster_size_);
  }
  // The root has no entry describing it, and its dir_index of 0 names the label, which must not
  // get a start cluster.
  if (!is_root) {
    directory_[m.dir_index].begin = u16(m.begin);
    directory_[m.dir_index].begin_hi = u16(m.begin >> 16);
  }
  return listed ? 0 : result;
}

// ---- Reading.

int vvfat_disk_image_t::find_mapping(u32 cluster) const {
  // Finds the last mapping that begins at or before the cluster, then checks that it reaches that
  // far. With begins 0, 2 and 5, cluster 4 ends at index 1. A cluster beyond the last mapping
  // gives -1.
  size_t lo = 0, hi = mappings_.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (mappings_[mid].begin <= cluster)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == 0) return -1;
  const vvfat_mapping_t& m = mappings_[lo - 1];
  if (cluster >= m.begin && cluster < m.end) return int(lo - 1);
  return -1;
}

void vvfat_disk_image_t::close_current_file() {
  if (current_fd_ >= 0) host_file_close(current_fd_);
  current_fd_ = -1;
  current_mapping_ = -1;
  // Forgetting the cached cluster along with the file forces the next load_cluster to fill the
  // buffer again.
  current_cluster_ = 0xFFFFFFFFu;
}

int vvfat_disk_image_t::load_cluster(u32 cluster) {
  if (cluster == current_cluster_) return 0;
  // The FAT12/16 root lies outside the data area: no cluster of it is loaded here.
  int index = cluster >= 2 ? find_mapping(cluster) : -1;
  if (index < 0) return -2;
  const vvfat_mapping_t& m = mappings_[index];
  if (m.mode & MODE_DIRECTORY) {
    if (current_fd_ >= 0) close_current_file();
    size_t offset = size_t(m.first_dir_index) * 32 + size_t(cluster - m.begin) * cluster_size_;
    size_t bytes = directory_.size() * sizeof(fat_direntry_t);
    std::fill(cluster_buffer_.begin(), cluster_buffer_.end(), 0);
    if (offset < bytes)
      memcpy(cluster_buffer_.data(), reinterpret_cast<const u8*>(directory_.data()) + offset,
             std::min<size_t>(cluster_size_, bytes - offset));
  } else {
    if (index != current_mapping_ || current_fd_ < 0) {
      close_current_file();
      current_fd_ = dir_.open_read(relative_path(m.path).c_str());
      if (current_fd_ < 0) return -2;
      current_mapping_ = index;
    }
    u64 offset = u64(cluster - m.begin) * cluster_size_ + m.offset;
    s64 got = host_file_read_at(current_fd_, offset, cluster_buffer_.data(), cluster_size_);
    if (got < 0) {
      // The failed read may have changed part of the buffer, so it must no longer pass for the
      // cluster it held before.
      current_cluster_ = 0xFFFFFFFFu;
      return -1;
    }
    // The bytes past the end of the file are zeros, never another file's data.
    memset(cluster_buffer_.data() + got, 0, cluster_size_ - size_t(got));
  }
  current_cluster_ = cluster;
  return 0;
}

bool vvfat_disk_image_t::read_sector(u32 sector, u8* out) {
  // Sectors the guest has written come from the journal; if it does not deliver a full sector, the
  // contents are made up from the metadata and host files. Whatever cannot be supplied stays zero,
  // and the result is still true.
  if (redolog_.lseek(s64(sector) * 512, KV_SEEK_SET) >= 0 && redolog_.read(out, 512) == 512) return true;
  memset(out, 0, 512);
  if (sector < offset_to_data_) {
    if (sector < offset_to_fat_) {
      if (sector < VVFAT_FIRST_SECTORS) memcpy(out, first_sectors_ + size_t(sector) * 512, 512);
    } else if (sector < offset_to_root_dir_) {
      // The remainder folds the second FAT copy onto the first. With 9 sectors per FAT, relative
      // sector 11 is sector 2 of the second copy.
      size_t offset = size_t((sector - offset_to_fat_) % sectors_per_fat_) * 512;
      if (offset + 512 <= fat_.size()) memcpy(out, &fat_[offset], 512);
    } else {
      size_t offset = size_t(sector - offset_to_root_dir_) * 512;
      size_t bytes = directory_.size() * sizeof(fat_direntry_t);
      if (offset < bytes)
        memcpy(out, reinterpret_cast<const u8*>(directory_.data()) + offset,
               std::min<size_t>(512, bytes - offset));
    }
  } else {
    // The data area begins with cluster 2. With 4 sectors per cluster, relative data sector 9 lies
    // in cluster 4, at sector 1 within it.
    u32 cluster = (sector - offset_to_data_) / sectors_per_cluster_ + 2;
    if (load_cluster(cluster) == 0)
      memcpy(out, cluster_buffer_.data() + size_t((sector - offset_to_data_) % sectors_per_cluster_) * 512,
             512);
  }
  return true;
}

s64 vvfat_disk_image_t::read(void* buffer, size_t count) {
  u8* out = static_cast<u8*>(buffer);
  for (size_t done = 0; done + 512 <= count; done += 512) {
    // Running past the end gives -1 even if earlier sectors were copied; the position then stays
    // after the last one transferred.
    if (sector_num_ >= sector_count_) return -1;
    read_sector(sector_num_, out + done);
    sector_num_++;
  }
  return s64(count);
}

s64 vvfat_disk_image_t::lseek(s64 offset, int whence) {
  s64 target;
  if (whence == KV_SEEK_SET) {
    // Positions are kept in whole sectors, so the offset is rounded down to one. Success returns
    // 0, not the new position, and the end of the disk itself is not a valid target.
    target = offset / 512;
  } else if (whence == KV_SEEK_CUR) {
    target = s64(sector_num_) + offset / 512;
  } else {
    KV_IMG_ERROR("lseek: mode not supported yet");
    return -1;
  }
  if (target < 0 || target >= s64(sector_count_)) return -1;
  sector_num_ = u32(target);
  return 0;
}

s64 vvfat_disk_image_t::write(const void* buffer, size_t count) {
  const u8* in = static_cast<const u8*>(buffer);
  for (size_t done = 0; done + 512 <= count; done += 512) {
    if (sector_num_ >= sector_count_) return -1;
    const u8* sector = in + done;
    if (sector_num_ == 0) {
      // The boot code may change; the disk signature, partition table and end mark stay.
      memcpy(first_sectors_, sector, 440);
    } else if (sector_num_ == offset_to_bootsector_ ||
               (fat_type_ == 32 && sector_num_ == offset_to_bootsector_ + 1)) {
      // The boot sector and the FAT32 info sector are kept in memory and bypass the journal, so
      // read_sector later returns them from first_sectors_. Changing them alone does not set
      // modified_.
      memcpy(first_sectors_ + size_t(sector_num_) * 512, sector, 512);
    } else if (sector_num_ < offset_to_bootsector_ + reserved_sectors_) {
      KV_IMG_ERROR("VVFAT write ignored: sector=%d, count=%d", int(sector_num_), int(count / 512));
      return -1;
    } else {
      modified_ = true;
      if (redolog_.lseek(s64(sector_num_) * 512, KV_SEEK_SET) < 0) return -1;
      s64 r = redolog_.write(sector, 512);
      if (r < 0) return r;
    }
    sector_num_++;
  }
  return s64(count);
}

void vvfat_disk_image_t::close() {
  // The question comes before anything is released, since the write-back needs the journal, the
  // mappings and the open folder. Without an interface to ask, or with any answer but yes, the
  // changes are dropped with the journal.
  if (modified_ && kv_siminterface) {
    char text[1200];
    snprintf(text, sizeof(text),
             "Write back changes to directory '%s'?\n\nWARNING: This feature is still experimental!",
             folder_.c_str());
    if (kv_siminterface->query_user_yes_no("Kelvo VVFAT modified", text, 0) > 0) write_back();
  }
  modified_ = false;
  close_current_file();
  fat_.clear();
  directory_.clear();
  mappings_.clear();
  cluster_buffer_.clear();
  if (redolog_.is_open()) redolog_.close();
  temp_name_.clear();
  dir_.close();
}

// The guest's writes live in the private journal until the write-back at close; no
// later run reads that journal, so there is nothing to make durable before then.
bool vvfat_disk_image_t::flush() { return redolog_.is_open(); }

// ---- The attribute file.

void vvfat_disk_image_t::read_attribute_file() {
  int fd = dir_.open_read("vvfat_attr.cfg");
  if (fd < 0) return;
  // The first mapping of each path: a folder of many files with their archive bits
  // cleared has a line for each of them.
  std::unordered_map<std::string, size_t> by_path;
  // Counting down lets the lowest index overwrite later ones, so the first mapping of a path wins.
  // The loop stops before index 0, the root.
  for (size_t i = mappings_.size(); i-- > 1;) by_path[mappings_[i].path] = i;
  auto apply = [&](std::string& line) {
    if (!line.empty() && u8(line.back()) < 0x20) line.pop_back();
    // A quoted name may contain colons, so its end is the quote followed by a colon. The line
    // "/d/a:b":RH, with its quotes, yields the name /d/a:b and the flags RH.
    size_t colon = line[0] == '"' ? line.find("\":") : line.find(':');
    if (colon == std::string::npos) return;
    if (line[0] == '"') colon++;
    std::string file = line.substr(0, colon);
    if (!file.empty() && file.front() == '"') file.erase(0, 1);
    if (!file.empty() && file.back() == '"') file.pop_back();
    auto found = by_path.find(file);
    if (found == by_path.end()) return;
    fat_direntry_t& e = directory_[mappings_[found->second].dir_index];
    for (char f : line.substr(colon + 1)) {
      if (f == 'R') e.attributes |= 0x01;
      if (f == 'H') e.attributes |= 0x02;
      if (f == 'S') e.attributes |= 0x04;
      if (f == 'a') e.attributes &= ~0x20;
    }
  };
  // The write-back writes at most a line per directory entry, each read with at most 511
  // characters; the bound keeps a huge file planted in the folder from stalling `open`.
  const u64 limit = (1u << 20) + u64(directory_.size()) * 512;
  std::string line;
  std::vector<char> chunk(65536);
  u64 offset = 0;
  s64 got;
  // A line may span two chunks, so its text is carried over in `line` instead of being restarted
  // for each read.
  while (offset < limit && (got = host_file_read_at(fd, offset, chunk.data(), chunk.size())) > 0) {
    offset += u64(got);
    for (s64 i = 0; i < got; i++) {
      if (chunk[size_t(i)] == '\n') {
        apply(line);
        line.clear();
      } else if (line.size() < 511) {
        line += chunk[size_t(i)];
      }
    }
  }
  host_file_close(fd);
  // The last line may lack a line break and would otherwise be lost.
  if (!line.empty()) apply(line);
}
