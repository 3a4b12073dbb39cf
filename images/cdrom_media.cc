#include "images/cdrom_media.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host_cdrom.h"
#include "images/hdimage.h"

int cdrom_instance_count = 0;

#define CD_DEBUG(...) KV_LOG_DEBUG(&log, __VA_ARGS__)
#define CD_INFO(...) KV_LOG_INFO(&log, __VA_ARGS__)
#define CD_ERROR(...) KV_LOG_ERROR(&log, __VA_ARGS__)

kv_cdrom_c* make_host_cdrom(const char* device_path) { return new kv_cdrom_c(device_path); }

namespace {

char* copy_path(const char* path) {
  if (!path) return nullptr;
  size_t n = strlen(path) + 1;
  char* copy = static_cast<char*>(malloc(n));
  if (copy) memcpy(copy, path, n);
  return copy;
}

// An address as MSF of lba + 150 (the two-second lead-in), binary: 0, M, S, F.
void put_msf(u8* out, u32 lba) {
  u32 frames = lba + 150;
  out[0] = 0;
  out[1] = u8(frames / 4500);
  out[2] = u8((frames / 75) % 60);
  out[3] = u8(frames % 75);
}

void put_be32(u8* out, u32 value) {
  out[0] = u8(value >> 24);
  out[1] = u8(value >> 16);
  out[2] = u8(value >> 8);
  out[3] = u8(value);
}

}  // namespace

kv_cdrom_c::kv_cdrom_c(const char* path) {
  cdrom_instance_count++;
  char name[16];
  snprintf(name, sizeof(name), "CD%d", cdrom_instance_count);
  log.set_log_name(name);
  device_path = copy_path(path);
}

kv_cdrom_c::~kv_cdrom_c() {
  host_cdrom_close(file_handle);
  file_handle = -1;
  free(device_path);
  CD_DEBUG("Exit");
}

bool kv_cdrom_c::load_cdrom(const char* path) {
  if (path) {
    char* copy = copy_path(path);
    if (copy) {
      free(device_path);
      device_path = copy;
    }
  }
  CD_INFO("load cdrom with path=%s", device_path ? device_path : "");
  // A handle left from an earlier medium is released before the next one is opened.
  host_cdrom_close(file_handle);
  file_handle = -1;
  open_state = -1;

  bool device = host_cdrom_is_device(device_path);
  if (device) {
    CD_INFO("Using direct access for cdrom.");
    is_image_file = false;
  } else {
    is_image_file = true;
    CD_INFO("Opening image file as a cd");
  }
  file_handle = host_cdrom_open(device_path, device);
  if (file_handle >= 0) open_state = 1;
  if (open_state > 0 && device) host_cdrom_close_tray(file_handle);
  if (open_state < 0) {
    CD_ERROR("open cd failed for %s: %s", device_path ? device_path : "", strerror(errno));
    return false;
  }
  // An image is read by any number of drives, never while something writes it.
  if (is_image_file && !lock_image_medium(file_handle, device_path, false)) {
    host_cdrom_close(file_handle);
    file_handle = -1;
    open_state = -1;
    return false;
  }
  if (device && !host_cdrom_medium_present(file_handle)) return false;
  u8 scratch[2048];
  return read_block(scratch, 0, 2048);
}

void kv_cdrom_c::unload_cdrom() {
  if (open_state < 0) return;
  if (!is_image_file) host_cdrom_eject(file_handle);
  host_cdrom_close(file_handle);
  file_handle = -1;
  open_state = -1;
}

bool kv_cdrom_c::read_toc(u8* buffer, int* length, bool msf, int start_track, int format) {
  if (open_state < 0) {
    log.log_panic("cdrom: read_toc: file not open.");
    return false;
  }
  if (!is_image_file) {
    int n = host_cdrom_read_toc(file_handle, buffer, KV_CDROM_TOC_BUFFER, msf, u8(start_track), u8(format));
    if (n >= 4) {
      *length = n;
      return true;
    }
    // Drives that refuse the request get the table built from their capacity.
  }
  return create_toc(buffer, length, msf, start_track, format);
}

bool kv_cdrom_c::create_toc(u8* buffer, int* length, bool msf, int start_track, int format) {
  u32 capacity = get_capacity();
  switch (format) {
    case 0: {
      if (start_track != 0 && start_track != 1 && start_track != 0xAA) return false;
      buffer[2] = 1;
      buffer[3] = 1;
      int len = 4;
      if (start_track <= 1) {
        u8* d = buffer + len;
        d[0] = 0x00;
        d[1] = 0x14;
        d[2] = 0x01;
        d[3] = 0x00;
        if (msf)
          put_msf(d + 4, 0);
        else
          put_be32(d + 4, 0);
        len += 8;
      }
      u8* d = buffer + len;
      d[0] = 0x00;
      d[1] = 0x16;
      d[2] = 0xAA;
      d[3] = 0x00;
      if (msf)
        put_msf(d + 4, capacity);
      else
        put_be32(d + 4, capacity);
      len += 8;
      buffer[0] = u8((len - 2) >> 8);
      buffer[1] = u8(len - 2);
      *length = len;
      return true;
    }
    case 1:
      memset(buffer, 0, 12);
      buffer[1] = 0x0A;
      buffer[2] = 1;
      buffer[3] = 1;
      *length = 12;
      return true;
    case 2: {
      buffer[2] = 1;
      buffer[3] = 1;
      static const u8 points[4] = {0xA0, 0xA1, 0xA2, 0x01};
      for (int i = 0; i < 4; i++) {
        u8* d = buffer + 4 + i * 11;
        d[0] = 0x01;
        d[1] = 0x14;
        d[2] = 0x00;
        d[3] = points[i];
        d[4] = d[5] = d[6] = 0;
        u8* addr = d + 7;
        if (points[i] == 0xA0 || points[i] == 0xA1) {
          addr[0] = 0;
          addr[1] = 1;
          addr[2] = 0;
          addr[3] = 0;
        } else if (points[i] == 0xA2) {
          if (msf)
            put_msf(addr, capacity);
          else
            put_be32(addr, capacity);
        } else {
          put_be32(addr, 0);
        }
      }
      buffer[0] = 0;
      buffer[1] = 46;
      *length = 48;
      return true;
    }
    default:
      // A guest asks for any format it likes (ATIP, CD-TEXT...): the drive refuses the
      // command, and the machine goes on.
      log.log_error("cdrom: create_toc(): unknown format");
      return false;
  }
}

u32 kv_cdrom_c::get_capacity() {
  u64 bytes = 0;
  if (file_handle < 0 || !host_cdrom_size(file_handle, &bytes)) return 0;
  return u32(bytes / 2048);
}

bool kv_cdrom_c::read_block(u8* buffer, u32 lba, int block_size) {
  u8* data = buffer;
  if (block_size == 2352) {
    memset(buffer, 0, 2352);
    memset(buffer + 1, 0xFF, 10);
    u32 frames = lba + 150;
    buffer[12] = u8(frames / 4500);
    buffer[13] = u8((frames / 75) % 60);
    buffer[14] = u8(frames % 75);
    buffer[15] = 1;
    data = buffer + 16;
  }
  if (file_handle < 0) return false;
  for (int attempt = 0; attempt < 3; attempt++) {
    if (host_cdrom_read_at(file_handle, u64(lba) * 2048, data, 2048) == 2048) return true;
  }
  return false;
}

int kv_cdrom_c::start_cdrom() {
  if (open_state > 0) CD_INFO("start_cdrom: your OS is not supported yet");
  return 0;
}

void kv_cdrom_c::seek_block(u32 lba) {
  u8 scratch[2048];
  read_block(scratch, lba, 2048);
}
