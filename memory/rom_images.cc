// Guest memory: loading the system BIOS, the VGA BIOS, optional ROMs and RAM images.
#include <cstring>

#include "host/host_file.h"
#include "memory/guest_memory.h"

namespace {

const char* const kUndefined[] = {"ROM: System BIOS image undefined", "ROM: VGA BIOS image undefined",
                                  "ROM: Optional ROM image undefined"};

// Reads `size` bytes of `fd` into `dst`; false when the file ran short or failed.
bool read_whole(int fd, u8* dst, u64 size) {
  while (size) {
    s64 got = host_file_read(fd, dst, size_t(size));
    if (got <= 0) return false;
    dst += got;
    size -= u64(got);
  }
  return true;
}

}  // namespace

// A missing optional ROM is a plain error; the BIOS images are needed to run at all.
#define KV_ROM_FILE_FAILURE(kind, ...) \
  do {                                 \
    if ((kind) == KV_ROM_OPTIONAL)     \
      KV_LOG_ERROR(&log, __VA_ARGS__); \
    else                               \
      KV_LOG_PANIC(&log, __VA_ARGS__); \
  } while (0)

void kv_guest_memory_c::loadRomImage(const char* path, u64 addr, int kind) {
  if (kind < KV_ROM_SYSTEM_BIOS || kind > KV_ROM_OPTIONAL) kind = KV_ROM_OPTIONAL;
  // "none" is how a configuration says that no image is wanted.
  if (!path || !*path || !strcmp(path, "none")) {
    KV_LOG_PANIC(&log, "%s", kUndefined[kind]);
    return;
  }
  if (!rom) {
    KV_LOG_PANIC(&log, "ROM: guest memory is not configured, '%s' not loaded", path);
    return;
  }
  if (host_path_is_no_file(path)) {
    KV_ROM_FILE_FAILURE(kind, "ROM: ROM image file '%s' is not a regular file.", path);
    return;
  }
  int fd = host_file_open(path, KV_OPEN_RDONLY);
  if (fd < 0) {
    KV_ROM_FILE_FAILURE(kind, "ROM: couldn't open ROM image file '%s'.", path);
    return;
  }
  u64 size = 0;
  if (!host_file_size(fd, &size)) {
    host_file_close(fd);
    KV_ROM_FILE_FAILURE(kind, "ROM: couldn't stat ROM image file '%s'.", path);
    return;
  }
  // An empty file would "load" as a ROM of 0xFF bytes with no trace of the mistake.
  if (size == 0) {
    host_file_close(fd);
    KV_ROM_FILE_FAILURE(kind, "ROM: ROM image file '%s' is empty.", path);
    return;
  }

  bool checksum_messages = false;
  u64 offset;
  if (kind == KV_ROM_SYSTEM_BIOS) {
    if (size > KV_MEM_BIOS_AREA_LEN) {
      host_file_close(fd);
      KV_LOG_PANIC(&log, "ROM: ROM image too large");
      return;
    }
    if (addr == 0) {
      addr = 0x100000000ull - size;
    } else if (addr >= 0x100000 || addr + size != 0x100000) {
      host_file_close(fd);
      KV_LOG_PANIC(&log, "ROM: System BIOS must end at 0xfffff");
      return;
    }
    checksum_messages = strstr(path, "BIOS-kelvo-latest") != nullptr;
    offset = addr < 0x100000 ? ((addr & 0xFFFFF) | 0x100000) : (addr & (KV_MEM_BIOS_AREA_LEN - 1));
  } else {
    if (size > 0x20000 || size % 512) {
      host_file_close(fd);
      if (size > 0x20000)
        KV_LOG_PANIC(&log, "ROM: ROM image too large");
      else
        KV_LOG_PANIC(&log, "ROM: ROM image size must be multiple of 512 (size = %ld)", long(size));
      return;
    }
    const char* refusal = nullptr;
    if (addr % 2048)
      refusal = "ROM: ROM image must start at a 2k boundary";
    else if (addr < 0xC0000)
      refusal = "ROM: ROM address space out of range";
    else if (addr < 0xE0000 && addr + size > 0xE0000)
      refusal = "ROM: ROM address space out of range";
    else if (addr < 0x100000 && addr + size > 0x100000)
      // Past 0xFFFFF the image would run out of the BIOS area's window.
      refusal = "ROM: ROM address space out of range";
    else if (addr >= 0x100000 && (addr < 0xFFE00000 || addr > 0x100000000ull - size))
      // Above 1 MB only the BIOS area below 4 GB holds ROM. The end is not summed: an
      // address near 2^64 would wrap and pass.
      refusal = "ROM: ROM address space out of range";
    if (refusal) {
      host_file_close(fd);
      KV_LOG_PANIC(&log, "%s", refusal);
      return;
    }
    if (addr < 0xE0000) {
      // Claim the 2 KB pieces only when all are free, so a refused image takes none.
      unsigned first = unsigned((addr - 0xC0000) >> 11);
      unsigned count = unsigned((size + 2047) >> 11);
      for (unsigned i = first; i < first + count; i++) {
        if (rom_piece_used[i]) {
          host_file_close(fd);
          KV_LOG_PANIC(&log, "ROM: address space 0x%x already in use", unsigned(0xC0000 + i * 2048));
          return;
        }
      }
      for (unsigned i = first; i < first + count; i++) rom_piece_used[i] = true;
      offset = KV_MEM_EXPANSION_OFFSET + (addr & 0x1FFFF);
    } else if (addr < 0x100000) {
      offset = (addr & 0xFFFFF) | 0x100000;
    } else {
      offset = addr & (KV_MEM_BIOS_AREA_LEN - 1);
    }
  }

  u8* dst = rom + offset;
  // What a failed read leaves unread reads as erased ROM.
  memset(dst, 0xFF, size_t(size));
  if (!read_whole(fd, dst, size)) KV_LOG_PANIC(&log, "ROM: read failed on BIOS image: '%s'", path);
  host_file_close(fd);

  bool take_sum = (addr & 0xFFFFF) != 0xE0000 || (dst[0] == 0x55 && size > 1 && dst[1] == 0xAA);
  if (take_sum) {
    u8 sum = 0;
    for (u64 i = 0; i < size; i++) sum = u8(sum + dst[i]);
    if (sum != 0) {
      if (kind == KV_ROM_VGA_BIOS)
        KV_LOG_PANIC(&log, "ROM: checksum error in VGABIOS image: '%s'", path);
      else if (kind == KV_ROM_SYSTEM_BIOS && checksum_messages)
        KV_LOG_ERROR(&log, "ROM: checksum error in BIOS image: '%s'", path);
    }
  }
  KV_LOG_INFO(&log, "rom at 0x%05" FMT_X64 "/%u ('%s')", addr, unsigned(size), path);
}

void kv_guest_memory_c::loadRamImage(const char* path, u64 addr) {
  if (!path || !*path) {
    KV_LOG_PANIC(&log, "RAM: Optional RAM image undefined");
    return;
  }
  if (host_path_is_no_file(path)) {
    KV_LOG_PANIC(&log, "RAM: RAM image file '%s' is not a regular file.", path);
    return;
  }
  int fd = host_file_open(path, KV_OPEN_RDONLY);
  if (fd < 0) {
    KV_LOG_PANIC(&log, "RAM: couldn't open RAM image file '%s'.", path);
    return;
  }
  u64 size = 0;
  if (!host_file_size(fd, &size)) {
    host_file_close(fd);
    KV_LOG_PANIC(&log, "RAM: couldn't stat RAM image file '%s'.", path);
    return;
  }
  if (addr > len || size > len - addr) {
    host_file_close(fd);
    KV_LOG_PANIC(&log,
                 "RAM: RAM image '%s' at 0x%05" FMT_X64 " (%" FMT_U64
                 " bytes) does not fit in guest RAM of %" FMT_U64 " bytes",
                 path, addr, size, len);
    return;
  }
  u64 a = addr;
  u64 left = size;
  while (left) {
    u8* block = allocate_block(u32(a >> KV_MEM_BLOCK_SHIFT));
    u64 in_block = a & (KV_MEM_BLOCK_LEN - 1);
    u64 part = KV_MEM_BLOCK_LEN - in_block;
    if (part > left) part = left;
    if (!block || !read_whole(fd, block + in_block, part)) {
      KV_LOG_PANIC(&log, "RAM: read failed on RAM image: '%s'", path);
      break;
    }
    a += part;
    left -= part;
  }
  host_file_close(fd);
  KV_LOG_INFO(&log, "ram at 0x%05" FMT_X64 "/%u ('%s')", addr, unsigned(size), path);
}
