// Virtual PC images.
#include "images/vpc_image.h"

#include "images/image_backup.h"

#include <cstring>

// Serves Virtual PC disks of two kinds: fixed ones, whose sectors lie in the file in order, and
// dynamic ones, whose blocks are found through an allocation table. Opening reads the footer for
// type and geometry and, for a dynamic disk, loads the table and finds the end of the last block.
// Seeking sets a sector position that reads and writes share and advance. A write to an absent
// block appends one at free_data_offset_ and moves the footer behind it. The table in memory and
// the one in the file must stay in step.
static constexpr u32 kNotAllocated = 0xFFFFFFFFu;
// The largest block a real image uses is a few MiB; larger ones are damaged headers.
static constexpr u32 kMaxBlockSize = 1u << 28;

static u16 be16(const u8* p) { return (u16)(p[0] << 8 | p[1]); }
static u32 be32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
static u64 be64(const u8* p) { return (u64)be32(p) << 32 | be32(p + 4); }
// The inverse of be32, used for the table entry that allocate_block stores.
static void put_be32(u8* p, u32 v) {
  p[0] = (u8)(v >> 24);
  p[1] = (u8)(v >> 16);
  p[2] = (u8)(v >> 8);
  p[3] = (u8)v;
}

vpc_disk_image_t::~vpc_disk_image_t() { close(); }

// The complement of the byte sum: bytes that add up to 0x1000 give 0xFFFFEFFF. The stored checksum
// must not be part of the sum, so open zeroes its four bytes in a copy first.
u32 vpc_disk_image_t::checksum(const u8* bytes, size_t count) {
  u32 sum = 0;
  for (size_t i = 0; i < count; i++) sum += bytes[i];
  return ~sum;
}

// A signature in the first sector means a dynamic disk, which keeps a copy of its footer there; a
// fixed disk has it only in the last sector. The start is therefore tested first, since a dynamic
// file ends with a footer too.
int vpc_disk_image_t::detect_format(int fd, u64 size) {
  u8 buf[512];
  if (read_image_at(fd, 0, buf, 512) != 512) return KV_IMAGE_CHECK_READ_FAILED;
  if (memcmp(buf, "conectix", 8) == 0) return VHD_DYNAMIC;
  if (size < 512) return KV_IMAGE_CHECK_NO_SIGNATURE;
  if (read_image_at(fd, size - 512, buf, 512) != 512) return KV_IMAGE_CHECK_READ_FAILED;
  if (memcmp(buf, "conectix", 8) == 0) return VHD_FIXED;
  return KV_IMAGE_CHECK_NO_SIGNATURE;
}

// An entry is the file sector of a block, which starts with its bitmap, followed by the data. With
// 2 MiB blocks and a 512-byte bitmap, sector 4100 is 2048 bytes into its block, so entry 4 gives
// 2048 + 512 + 2048 = 4608.
u64 vpc_disk_image_t::sector_file_offset(u32 entry, u64 sector) const {
  u64 in_block = (sector * 512) % block_size_;
  return (u64)entry * 512 + bitmap_size_ + (in_block & ~511ull);
}

// Returns 0 on success, -27 when the geometry is too large and -1 for other failures. Failures
// after the file is opened go through close, so no descriptor is left behind.
int vpc_disk_image_t::open(const char* path, int flags) {
  path_ = path;
  u64 size;
  fd_ = open_image_file(path, flags, &size, &file_time);
  if (fd_ < 0) {
    KV_IMG_ERROR("VPC: cannot open hdimage file '%s'", path);
    return -1;
  }
  int type = detect_format(fd_, size);
  if (type == KV_IMAGE_CHECK_READ_FAILED) {
    KV_IMG_ERROR("VPC: cannot read image file header of '%s'", path);
    close();
    return -1;
  }
  if (type < 0) {
    KV_IMG_ERROR("VPC: signature missed in file '%s'", path);
    close();
    return -1;
  }
  // footer_buf_ is kept after opening, because allocate_block writes it back at each new end of
  // the file.
  u64 footer_at = type == VHD_DYNAMIC ? 0 : size - 512;
  if (read_image_at(fd_, footer_at, footer_buf_, 512) != 512) {
    close();
    return -1;
  }
  u32 stored = be32(footer_buf_ + 64);
  u8 copy[512];
  memcpy(copy, footer_buf_, 512);
  memset(copy + 64, 0, 4);
  // A wrong checksum is only reported; opening goes on with the checks below.
  if (checksum(copy, 512) != stored) KV_IMG_ERROR("The header checksum of '%s' is incorrect", path);
  // Only fixed and dynamic disks are served; a differencing disk needs its parent and
  // would otherwise read as zeros. The type must also match where the footer was found.
  disk_type_ = be32(footer_buf_ + 60);
  if (disk_type_ != (u32)type) {
    KV_IMG_ERROR("VPC: disk type %u of '%s' is not supported", disk_type_, path);
    close();
    return -1;
  }
  cylinders = be16(footer_buf_ + 56);
  heads = footer_buf_[58];
  spt = footer_buf_[59];
  // The disk size comes from the geometry, not from the file length: 1000 cylinders, 16 heads and
  // 63 sectors make 1008000 sectors.
  total_sectors_ = (u64)cylinders * heads * spt;
  hd_size = total_sectors_ * 512;
  if (total_sectors_ >= 65535ull * 16 * 255) {
    close();
    return -27;
  }
  // The last 512 bytes of a fixed image are the footer, so the disk must fit in front of them.
  // Otherwise a write near its end would overwrite the footer.
  if (fixed() && hd_size > size - 512) {
    KV_IMG_ERROR("VPC: image file '%s' is shorter than its disk", path);
    close();
    return -1;
  }
  if (type == VHD_DYNAMIC) {
    u8 dyn[512];
    u64 dyn_offset = be64(footer_buf_ + 16);
    if (read_image_at(fd_, dyn_offset, dyn, 512) != 512 || memcmp(dyn, "cxsparse", 8) != 0) {
      close();
      return -1;
    }
    // These values come straight from the file. The check below compares bat_offset_ with the size
    // before subtracting, so the room left for the table cannot wrap.
    bat_offset_ = be64(dyn + 16);
    max_table_entries_ = be32(dyn + 28);
    block_size_ = be32(dyn + 32);
    // Sectors are addressed within a block by shift and mask: the block size must be
    // a power of two of at least one sector.
    if (block_size_ < 512 || block_size_ > kMaxBlockSize || (block_size_ & (block_size_ - 1)) ||
        bat_offset_ > size || 4ull * max_table_entries_ > size - bat_offset_) {
      KV_IMG_ERROR("VPC: invalid dynamic disk header in '%s'", path);
      close();
      return -1;
    }
    // One bit per sector, in whole sectors (a block of under 8 sectors still has one).
    bitmap_size_ = (((block_size_ / 512 + 7) / 8) + 511) & ~511u;
    pagetable_.assign(max_table_entries_, kNotAllocated);
    size_t bytes = 4ull * max_table_entries_;
    std::vector<u8> raw(bytes);
    if (read_image_at(fd_, bat_offset_, raw.data(), bytes) != (s64)bytes) {
      close();
      return -1;
    }
    // The lowest place for a new block is the first sector boundary after the table. A table at
    // 1536 with 1000 entries ends at 5536, which gives 5632.
    free_data_offset_ = ((bat_offset_ + bytes + 511) / 512) * 512;
    for (u32 i = 0; i < max_table_entries_; i++) {
      u32 entry = be32(&raw[4ull * i]);
      pagetable_[i] = entry;
      if (entry == kNotAllocated) continue;
      u64 end = (u64)entry * 512 + bitmap_size_ + block_size_;
      // New blocks go after the last one; a block beyond the file is damage.
      if (end > size) {
        KV_IMG_ERROR("VPC: block allocation table of '%s' points beyond the end of the file", path);
        close();
        return -1;
      }
      // Blocks may lie in any order in the file, so the highest end counts, not that of the last
      // entry. Bitmap and block sizes are multiples of 512, so the result stays sector-aligned.
      if (end > free_data_offset_) free_data_offset_ = end;
    }
    // No bitmap can lie at this offset, so the first write to an existing block always marks its
    // bitmap.
    last_bitmap_offset_ = ~0ull;
  }
  cur_sector_ = 0;
  KV_IMG_INFO("'vpc' disk image opened: path is '%s'", path);
  return 0;
}

// Safe to repeat. With fd_ at -1, read, write and flush refuse to work.
void vpc_disk_image_t::close() {
  if (fd_ >= 0) host_file_close(fd_);
  fd_ = -1;
  pagetable_.clear();
  pagetable_.shrink_to_fit();
}

// Returns 0 or -1, not the new position. The offset is cut to whole sectors, and the position is
// stored even when the result is -1. A negative one becomes a huge unsigned number, which read and
// write reject.
s64 vpc_disk_image_t::lseek(s64 offset, int whence) {
  s64 sectors = offset / 512;
  if (whence == KV_SEEK_SET)
    cur_sector_ = (u64)sectors;
  else if (whence == KV_SEEK_CUR)
    cur_sector_ += (u64)sectors;
  else {
    KV_IMG_ERROR("lseek: mode not supported yet");
    return -1;
  }
  return cur_sector_ >= total_sectors_ ? -1 : 0;
}

// Works in whole sectors from cur_sector_. The bitmaps are not consulted: an allocated block is
// read as it is, and a missing one as zeros.
s64 vpc_disk_image_t::read(void* buffer, size_t count) {
  u64 sectors = count / 512;
  if (fd_ < 0 || cur_sector_ > total_sectors_ || sectors > total_sectors_ - cur_sector_) return -1;
  u8* p = static_cast<u8*>(buffer);
  if (fixed()) {
    s64 n = read_image_at(fd_, cur_sector_ * 512, p, count);
    if (n == (s64)count) cur_sector_ += sectors;
    return n;
  }
  const u64 per_block = block_size_ / 512;
  while (sectors > 0) {
    u64 index = cur_sector_ / per_block;
    // A run stops at the block border, since the next block may lie anywhere in the file. With
    // 4096 sectors per block, 20 sectors from 4090 are read as 6 and then 14.
    u64 run = per_block - cur_sector_ % per_block;
    if (run > sectors) run = sectors;
    size_t bytes = (size_t)(run * 512);
    if (index < pagetable_.size() && pagetable_[index] != kNotAllocated) {
      if (read_image_at(fd_, sector_file_offset(pagetable_[index], cur_sector_), p, bytes) != (s64)bytes)
        return -1;
    } else {
      memset(p, 0, bytes);
    }
    cur_sector_ += run;
    p += bytes;
    sectors -= run;
  }
  return (s64)count;
}

s64 vpc_disk_image_t::write(const void* buffer, size_t count) {
  u64 sectors = count / 512;
  if (fd_ < 0 || cur_sector_ > total_sectors_ || sectors > total_sectors_ - cur_sector_) return -1;
  const u8* p = static_cast<const u8*>(buffer);
  if (fixed()) {
    // Bounded above: the footer lies right after the last sector.
    s64 n = write_image_at(fd_, cur_sector_ * 512, p, count);
    if (n == (s64)count) cur_sector_ += sectors;
    return n;
  }
  const u64 per_block = block_size_ / 512;
  std::vector<u8> bitmap;
  while (sectors > 0) {
    u64 index = cur_sector_ / per_block;
    u64 run = per_block - cur_sector_ % per_block;
    if (run > sectors) run = sectors;
    size_t bytes = (size_t)(run * 512);
    s64 offset;
    if (index < pagetable_.size() && pagetable_[index] != kNotAllocated) {
      offset = (s64)sector_file_offset(pagetable_[index], cur_sector_);
      u64 bitmap_offset = (u64)pagetable_[index] * 512;
      // The whole bitmap is set to ones, marking every sector of the block as in use. Remembering
      // the last offset spares repeating this for successive writes to one block.
      if (bitmap_offset != last_bitmap_offset_) {
        last_bitmap_offset_ = bitmap_offset;
        bitmap.assign(bitmap_size_, 0xFF);
        if (write_image_at(fd_, bitmap_offset, bitmap.data(), bitmap_size_) != (s64)bitmap_size_) return -1;
      }
    } else {
      // The result is already the place of cur_sector_ within the new block, not the start of the
      // block.
      offset = allocate_block((s64)cur_sector_);
      if (offset < 0) return -1;
    }
    if (write_image_at(fd_, (u64)offset, p, bytes) != (s64)bytes) return -1;
    cur_sector_ += run;
    p += bytes;
    sectors -= run;
  }
  return (s64)count;
}

// Appends a block in a fixed order: bitmap, footer, table entry in the file, table entry in
// memory. With free space at 5632, a 512-byte bitmap and 2 MiB blocks, the entry is 11, the data
// starts at 6144 and the footer moves to 2103296.
s64 vpc_disk_image_t::allocate_block(s64 sector) {
  if (sector < 0 || (u64)sector > total_sectors_) return -1;
  u64 index = (u64)sector * 512 / block_size_;
  if (index >= max_table_entries_ || pagetable_[index] != kNotAllocated) return -1;
  // The entry must stay below the marker for a missing block, or the new block would read as not
  // allocated.
  if (free_data_offset_ / 512 >= kNotAllocated) return -1;
  u32 entry = (u32)(free_data_offset_ / 512);
  u64 old_free = free_data_offset_;
  std::vector<u8> bitmap(bitmap_size_, 0xFF);
  bool ok = write_image_at(fd_, free_data_offset_, bitmap.data(), bitmap_size_) == (s64)bitmap_size_;
  bool moved = false;
  if (ok) {
    free_data_offset_ += bitmap_size_ + block_size_;
    // The footer stays the last sector of the file.
    ok = moved = write_image_at(fd_, free_data_offset_, footer_buf_, 512) == 512;
  }
  if (ok) {
    // Only the changed entry is written, in the big-endian form that open reads.
    u8 raw[4];
    put_be32(raw, entry);
    ok = write_image_at(fd_, bat_offset_ + 4 * index, raw, 4) == 4;
  }
  if (!ok) {
    // Nothing names the space yet, so the next allocation may take it again. The
    // bitmap went over the old footer: when the footer could not follow (a full host
    // disk), it goes back where it was, inside the file, so the image keeps its end.
    free_data_offset_ = old_free;
    if (!moved) write_image_at(fd_, old_free, footer_buf_, 512);
    return -1;
  }
  // Updated last, so that after a failure the block still counts as missing and a later write
  // tries to allocate it again.
  pagetable_[index] = entry;
  return (s64)sector_file_offset(entry, (u64)sector);
}

bool vpc_disk_image_t::flush() { return fd_ >= 0 && host_file_sync(fd_); }

bool vpc_disk_image_t::save_backup(const char* path) { return fd_ >= 0 && copy_image_to_file(fd_, path); }

bool vpc_disk_image_t::check_backup(const char* backup) {
  return backup_opens_whole<vpc_disk_image_t>(backup, path_.c_str(), hd_size);
}

void vpc_disk_image_t::restore_backup(const char* backup) {
  // Copied because reopening the image assigns path_.
  std::string path = path_;
  image_backup_stage_t stage(path);
  if (!stage.add(backup, path)) {
    stage.refuse(backup, path.c_str());
    return;
  }
  stage.finish<vpc_disk_image_t>(
      this, backup, path, hd_size,
      [](const std::string& staged) {
        // The size is needed here because the footer of a fixed disk is found from the end of the
        // file. Either disk type is accepted, hence the test for a result that is not negative.
        u64 size;
        int fd = open_image_file(staged.c_str(), KV_OPEN_RDONLY, &size, nullptr);
        bool known = fd >= 0 && detect_format(fd, size) >= 0;
        host_file_close(fd);
        return std::string(known ? "" : "Could not detect vpc image header");
      },
      "Failed to restore vpc image '%s'");
}
