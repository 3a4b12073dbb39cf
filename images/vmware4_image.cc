// VMware 4 images.
#include "images/vmware4_image.h"

#include "images/image_backup.h"

#include <cstring>

// Bounds that no real extent exceeds; they keep the arithmetic and the grain buffer
// finite for a damaged header.
static constexpr u64 kMaxGrainSectors = 1u << 16;
// A limit of 2^54 sectors is 2^63 bytes, so total_sectors * 512 cannot wrap in the u64 hd_size
// that open computes.
static constexpr u64 kMaxTotalSectors = 1ull << 54;

// Assembles the value byte by byte, so the source may be unaligned and the host may have any byte
// order. Each byte is widened before its shift, which keeps a high top byte out of the sign bit.
// The bytes 00 02 00 00 give 512.
static u32 le32(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
static u64 le64(const u8* p) { return (u64)le32(p) | (u64)le32(p + 4) << 32; }

vmware4_disk_image_t::~vmware4_disk_image_t() { close(); }

// Needs only a descriptor, so load_header and the probe in restore_backup can share it. The
// signature is tested before the version: the version field means nothing in a file of another
// format.
int vmware4_disk_image_t::detect_format(int fd) {
  u8 raw[80];
  if (read_image_at(fd, 0, raw, sizeof(raw)) != (s64)sizeof(raw)) return KV_IMAGE_CHECK_READ_FAILED;
  if (memcmp(raw, "KDMV", 4) != 0) return KV_IMAGE_CHECK_NO_SIGNATURE;
  if (le32(raw + 4) != 1) return KV_IMAGE_CHECK_WRONG_VERSION;
  return KV_IMAGE_CHECK_OK;
}

// Fills header_ from the file and rejects values that the later arithmetic cannot take. It closes
// nothing on failure; open does that.
bool vmware4_disk_image_t::load_header() {
  if (file_descriptor_ < 0) {
    KV_IMG_PANIC("attempt to read vmware4 header from a closed file");
    return false;
  }
  int check = detect_format(file_descriptor_);
  if (check == KV_IMAGE_CHECK_READ_FAILED) {
    KV_IMG_ERROR("vmware4 image read error");
    return false;
  }
  if (check == KV_IMAGE_CHECK_NO_SIGNATURE) {
    KV_IMG_ERROR("not a vmware4 image");
    return false;
  }
  if (check == KV_IMAGE_CHECK_WRONG_VERSION) {
    KV_IMG_ERROR("unsupported vmware4 image version");
    return false;
  }
  u8 raw[80];
  if (read_image_at(file_descriptor_, 0, raw, sizeof(raw)) != (s64)sizeof(raw)) return false;
  // Fields are picked out by their byte offsets in the file rather than copied as one struct:
  // total_sectors starts at byte 12, where a compiler may put padding in VM4_Header.
  memcpy(header_.id, raw, 4);
  header_.version = le32(raw + 4);
  header_.flags = le32(raw + 8);
  header_.total_sectors = le64(raw + 12);
  header_.tlb_size_sectors = le64(raw + 20);
  header_.description_offset_sectors = le64(raw + 28);
  header_.description_size_sectors = le64(raw + 36);
  header_.slb_count = le32(raw + 44);
  header_.flb_offset_sectors = le64(raw + 48);
  header_.flb_copy_offset_sectors = le64(raw + 56);
  header_.tlb_offset_sectors = le64(raw + 64);
  KV_IMG_DEBUG("VM4_Header (size=%u)", (unsigned)sizeof(VM4_Header));
  KV_IMG_DEBUG("   .version                    = %d", header_.version);
  KV_IMG_DEBUG("   .flags                      = %d", header_.flags);
  KV_IMG_DEBUG("   .total_sectors              = %" FMT_S64, (s64)header_.total_sectors);
  KV_IMG_DEBUG("   .tlb_size_sectors           = %" FMT_S64, (s64)header_.tlb_size_sectors);
  KV_IMG_DEBUG("   .description_offset_sectors = %" FMT_S64, (s64)header_.description_offset_sectors);
  KV_IMG_DEBUG("   .description_size_sectors   = %" FMT_S64, (s64)header_.description_size_sectors);
  KV_IMG_DEBUG("   .slb_count                  = %d", header_.slb_count);
  KV_IMG_DEBUG("   .flb_offset_sectors         = %" FMT_S64, (s64)header_.flb_offset_sectors);
  KV_IMG_DEBUG("   .flb_copy_offset_sectors    = %" FMT_S64, (s64)header_.flb_copy_offset_sectors);
  KV_IMG_DEBUG("   .tlb_offset_sectors         = %" FMT_S64, (s64)header_.tlb_offset_sectors);
  // A grain size or table length of 0 would divide by zero; without a directory no
  // grain can be found.
  if (header_.tlb_size_sectors == 0 || header_.tlb_size_sectors > kMaxGrainSectors ||
      header_.slb_count == 0 || header_.total_sectors > kMaxTotalSectors ||
      (header_.flb_offset_sectors == 0 && header_.flb_copy_offset_sectors == 0)) {
    KV_IMG_ERROR("invalid vmware4 image geometry");
    return false;
  }
  return true;
}

// Returns 1 on success and -1 on failure. A file that is already open is closed first, so the
// object can be opened again.
int vmware4_disk_image_t::open(const char* path, int flags) {
  pathname_ = path ? path : "";
  close();
  u64 size;
  file_descriptor_ = open_image_file(path, flags, &size, &file_time);
  if (file_descriptor_ < 0) return -1;
  if (!load_header()) {
    KV_IMG_PANIC("unable to read vmware4 virtual disk header from file '%s'", path);
    close();
    return -1;
  }
  // The length of this buffer is also the grain size in bytes that load_grain and allocate_grain
  // use. The bound checked in load_header keeps it to 32 MiB at most.
  tlb_.assign(header_.tlb_size_sectors * 512, 0);
  heads = 16;
  spt = 63;
  // The division drops a partial last cylinder, while hd_size keeps every sector. A disk of
  // 2097152 sectors gets 2080 cylinders, and its last 512 sectors are reachable by offset only.
  cylinders = (u32)(header_.total_sectors / (16 * 63));
  hd_size = header_.total_sectors * 512;
  // -1 marks the buffer as holding no grain, so the first transfer has to load one, even at offset
  // 0.
  tlb_offset_ = -1;
  current_offset_ = 0;
  KV_IMG_DEBUG("VMware 4 disk geometry:");
  KV_IMG_DEBUG("   .size      = %" FMT_S64, (s64)hd_size);
  KV_IMG_DEBUG("   .cylinders = %d", cylinders);
  KV_IMG_DEBUG("   .heads     = %d", heads);
  KV_IMG_DEBUG("   .sectors   = %d", spt);
  return 1;
}

// No grain has to be written back here, because write has already put its data in the file. Only
// the host is asked to sync.
bool vmware4_disk_image_t::flush() { return file_descriptor_ >= 0 && host_file_sync(file_descriptor_); }

// May be called repeatedly, as the destructor does after an explicit close. The emptied buffer
// makes the grain size 0, by which load_grain would divide; the descriptor check in transfer stops
// calls before that.
void vmware4_disk_image_t::close() {
  if (file_descriptor_ < 0) return;
  tlb_.clear();
  tlb_.shrink_to_fit();
  host_file_close(file_descriptor_);
  file_descriptor_ = -1;
}

// Only moves the position, without checking it against the disk. A negative position or one past
// the end is stored and returned, and the next transfer refuses it. An unknown whence leaves the
// position as it was.
s64 vmware4_disk_image_t::lseek(s64 offset, int whence) {
  if (whence == KV_SEEK_SET)
    current_offset_ = offset;
  else if (whence == KV_SEEK_CUR)
    current_offset_ += offset;
  else if (whence == KV_SEEK_END)
    current_offset_ = offset + (s64)(header_.total_sectors * 512);
  else {
    KV_IMG_DEBUG("unknown 'whence' value (%d) when trying to seek vmware4 image", whence);
    return -1;
  }
  return current_offset_;
}

// Reads one directory or table entry at a byte offset in the file. On a short read the value is
// left untouched.
bool vmware4_disk_image_t::read_u32(u64 offset, u32* value) {
  u8 raw[4];
  if (read_image_at(file_descriptor_, offset, raw, 4) != 4) return false;
  *value = le32(raw);
  return true;
}

// Makes the buffer hold the grain at current_offset_ and returns how many bytes remain from there
// to the end of the grain, or -1. With 65536-byte grains and 512 entries per table, offset
// 40000000 lies in grain 610, which is entry 98 of table 1, and 42496 bytes remain.
s64 vmware4_disk_image_t::load_grain() {
  if (current_offset_ < 0) {
    KV_IMG_DEBUG("invalid offset specified in vmware4 seek");
    return -1;
  }
  const u64 grain = tlb_.size();
  u64 pos = (u64)current_offset_;
  // The grain is already loaded, so the tables are not read again. Small sequential transfers
  // mostly end here.
  if (tlb_offset_ >= 0 && pos / grain == (u64)tlb_offset_ / grain)
    return (s64)((u64)tlb_offset_ + grain - pos);

  u64 index = pos / grain;
  u64 table = index / header_.slb_count;
  u32 entry = (u32)(index % header_.slb_count);
  // A directory that the header does not name is absent: its "entries" would be the
  // bytes at the start of the file.
  u32 a = 0, b = 0;
  if (header_.flb_offset_sectors && !read_u32(header_.flb_offset_sectors * 512 + 4 * table, &a)) return -1;
  if (header_.flb_copy_offset_sectors && !read_u32(header_.flb_copy_offset_sectors * 512 + 4 * table, &b))
    return -1;
  // Grain tables are not created here: if neither directory names one, both reads and writes in
  // that range fail.
  if (a == 0 && b == 0) {
    KV_IMG_DEBUG("loaded vmware4 disk image requires un-implemented feature");
    return -1;
  }
  // With only the copy present, both names now refer to the same table, which allocate_grain
  // detects so that it updates it once.
  if (a == 0) a = b;
  u32 s;
  // The entry is the file sector where the grain starts, or 0 for a grain not yet written. An
  // entry of 2048 puts the grain at byte 1048576.
  if (!read_u32((u64)a * 512 + 4ull * entry, &s)) return -1;
  // The buffer is about to be overwritten. Marking it empty first means that a failed read below
  // cannot leave a half-filled buffer passing for the old grain.
  tlb_offset_ = -1;
  tlb_table_a_ = a;
  tlb_table_b_ = b;
  tlb_entry_ = entry;
  if (s == 0) {
    // A grain never written reads as zeros; it gets its place in the file only when
    // it is first written, so reading never grows the file (or fails on a read-only one).
    memset(tlb_.data(), 0, grain);
    tlb_in_file_ = false;
  } else {
    if (read_image_at(file_descriptor_, (u64)s * 512, tlb_.data(), grain) != (s64)grain) return -1;
    tlb_file_offset_ = (u64)s * 512;
    tlb_in_file_ = true;
  }
  tlb_offset_ = (s64)(index * grain);
  return (s64)((u64)tlb_offset_ + grain - pos);
}

// Relies on load_grain having just set the table sectors and the entry, and on transfer having
// merged the new bytes into the buffer. The whole buffer is written, so the rest of a new grain is
// stored as zeros.
bool vmware4_disk_image_t::allocate_grain() {
  // The grain is appended with its data before any table names it: a failure (a full
  // host disk) or the end of the run between the steps leaves space that nothing names.
  const u64 grain = tlb_.size();
  u64 end;
  if (!host_file_size(file_descriptor_, &end)) return false;
  // Grains start on a sector boundary, so the end of the file is rounded up: a length of 1000
  // gives sector 2, byte 1024. Table entries have 32 bits, hence the limit that follows.
  u64 ns = (end + 511) / 512;
  if (ns > 0xFFFFFFFFu) return false;
  // The new grain is recorded in both grain tables. The slot in the first was just
  // read, so it lies in the file; a damaged second directory can name a table far
  // beyond the end, and writing there would grow the file by that much.
  u64 slot = 4ull * tlb_entry_;
  bool copy_used = tlb_table_b_ != 0 && tlb_table_b_ != tlb_table_a_;
  if (copy_used && (u64)tlb_table_b_ * 512 + slot + 4 > end) {
    KV_IMG_DEBUG("vmware4 grain table at sector %u lies beyond the end of the file", tlb_table_b_);
    return false;
  }
  if (write_image_at(file_descriptor_, ns * 512, tlb_.data(), grain) != (s64)grain) return false;
  u8 raw[4] = {(u8)ns, (u8)(ns >> 8), (u8)(ns >> 16), (u8)(ns >> 24)};
  if (write_image_at(file_descriptor_, (u64)tlb_table_a_ * 512 + slot, raw, 4) != 4) return false;
  if (copy_used && write_image_at(file_descriptor_, (u64)tlb_table_b_ * 512 + slot, raw, 4) != 4)
    return false;
  // Set only after the tables are written, so that later writes to this grain go straight to its
  // place in the file.
  tlb_file_offset_ = ns * 512;
  tlb_in_file_ = true;
  return true;
}

// Splits a request at grain borders. If a later grain fails, the result is -1, although the
// earlier ones have been moved and current_offset_ has advanced past them.
s64 vmware4_disk_image_t::transfer(u8* buffer, size_t count, bool writing) {
  const char* failed = writing ? "vmware4 disk image write failed on %u bytes at %" FMT_S64
                               : "vmware4 disk image read failed on %u bytes at %" FMT_S64;
  // The position is compared with hd_size before the subtraction, which therefore cannot wrap. A
  // request for 0 bytes exactly at the end succeeds.
  bool inside = file_descriptor_ >= 0 && current_offset_ >= 0 && (u64)current_offset_ <= hd_size &&
                count <= hd_size - (u64)current_offset_;
  if (!inside) {
    if (current_offset_ < 0) KV_IMG_DEBUG("invalid offset specified in vmware4 seek");
    KV_IMG_DEBUG(failed, (unsigned)count, current_offset_);
    return -1;
  }
  size_t done = 0;
  while (done < count) {
    s64 room = load_grain();
    if (room < 0) {
      KV_IMG_DEBUG(failed, (unsigned)count, current_offset_);
      return -1;
    }
    // With 65536-byte grains, 2000 bytes at offset 65000 are moved as 536 bytes and then 1464 from
    // the next grain.
    size_t amount = (size_t)((u64)room < count - done ? (u64)room : count - done);
    u64 in_grain = (u64)(current_offset_ - tlb_offset_);
    if (writing) {
      // The buffer is updated before the file because allocate_grain writes the buffer itself. A
      // grain already in the file gets only the changed bytes.
      memcpy(tlb_.data() + in_grain, buffer + done, amount);
      bool written = tlb_in_file_ ? write_image_at(file_descriptor_, tlb_file_offset_ + in_grain,
                                                   buffer + done, amount) == (s64)amount
                                  : allocate_grain();
      if (!written) {
        // The buffer holds what the file does not: it is read again when next needed.
        tlb_offset_ = -1;
        KV_IMG_DEBUG(failed, (unsigned)count, current_offset_);
        return -1;
      }
    } else {
      memcpy(buffer + done, tlb_.data() + in_grain, amount);
    }
    current_offset_ += (s64)amount;
    done += amount;
  }
  return (s64)count;
}

s64 vmware4_disk_image_t::read(void* buffer, size_t count) {
  return transfer(static_cast<u8*>(buffer), count, false);
}

// The cast is harmless because transfer only reads from the buffer when writing is true.
s64 vmware4_disk_image_t::write(const void* buffer, size_t count) {
  return transfer(const_cast<u8*>(static_cast<const u8*>(buffer)), count, true);
}

// The file can be copied as it stands, since the grain buffer holds no data that is still to be
// written.
bool vmware4_disk_image_t::save_backup(const char* path) {
  return file_descriptor_ >= 0 && copy_image_to_file(file_descriptor_, path);
}

bool vmware4_disk_image_t::check_backup(const char* backup) {
  return backup_opens_whole<vmware4_disk_image_t>(backup, pathname_.c_str(), hd_size);
}

void vmware4_disk_image_t::restore_backup(const char* backup) {
  // A local copy, because open assigns pathname_ anew when the image is reopened.
  std::string path = pathname_;
  image_backup_stage_t stage(path);
  if (!stage.add(backup, path)) {
    stage.refuse(backup, path.c_str());
    return;
  }
  stage.finish<vmware4_disk_image_t>(
      this, backup, path, hd_size,
      [](const std::string& staged) {
        // The staged file is opened read-only and is accepted only if its signature and version
        // both match.
        int fd = open_image_file(staged.c_str(), KV_OPEN_RDONLY, nullptr, nullptr);
        bool known = fd >= 0 && detect_format(fd) == KV_IMAGE_CHECK_OK;
        host_file_close(fd);
        return std::string(known ? "" : "Cannot detect vmware4 image header");
      },
      "Failed to restore vmware4 image '%s'");
}
