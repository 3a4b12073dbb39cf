// The medium behind an emulated CD-ROM drive: a CD image file of 2048-byte blocks or a
// host CD-ROM drive (a block device). The ATA controller's CD-ROM drives and USB mass
// storage read it through the same operations; every block handed out carries 2048
// bytes of user data, and a raw 2352-byte block is built around them.
#pragma once

#include "framework/logio.h"
#include "framework/types.h"

// The smallest buffer `read_toc` may be given.
#define KV_CDROM_TOC_BUFFER 804

// The root of the medium classes: the log object and a virtual destructor.
class kv_cdrom_base_c {
 public:
  kv_cdrom_base_c() = default;
  virtual ~kv_cdrom_base_c() = default;
  kv_cdrom_base_c(const kv_cdrom_base_c&) = delete;
  kv_cdrom_base_c& operator=(const kv_cdrom_base_c&) = delete;

  logfunctions log;
};

class kv_cdrom_c : public kv_cdrom_base_c {
 public:
  explicit kv_cdrom_c(const char* path);
  ~kv_cdrom_c() override;

  // Opens the medium (a new path replaces the remembered one) and reads block 0.
  virtual bool load_cdrom(const char* path);
  virtual void unload_cdrom();
  // `buffer` holds at least KV_CDROM_TOC_BUFFER bytes.
  virtual bool read_toc(u8* buffer, int* length, bool msf, int start_track, int format);
  virtual u32 get_capacity();
  // block_size 2048 (user data) or 2352 (a raw mode-1 sector).
  virtual bool read_block(u8* buffer, u32 lba, int block_size);
  virtual int start_cdrom();
  virtual void seek_block(u32 lba);
  virtual bool create_toc(u8* buffer, int* length, bool msf, int start_track, int format);

  bool is_open() const { return open_state > 0; }

  s32 open_state = -1;
  char* device_path = nullptr;
  bool is_image_file = false;
  int file_handle = -1;
};

// The number of media objects made so far (their log names count up from "CD1").
extern int cdrom_instance_count;
