// A SCSI target, a direct-access disk or a CD-ROM, behind USB mass storage: it
// interprets command blocks and moves their data in chunks of at most 128 KB through
// request buffers. All of it runs synchronously: the completion callback is called
// from inside the target's own operations.
#pragma once

#include "framework/logio.h"
#include "framework/types.h"

class disk_image_t;
class kv_cdrom_c;
class kv_list_c;
class kv_scsi_device_c;

enum { KV_SCSI_DEV_DISK = 0, KV_SCSI_DEV_CDROM = 1 };
enum { KV_SCSI_REASON_DONE = 0, KV_SCSI_REASON_DATA = 1 };
enum { KV_SCSI_STATUS_GOOD = 0, KV_SCSI_STATUS_CHECK_CONDITION = 2 };
enum {
  KV_SENSE_NO_SENSE = 0,
  KV_SENSE_NOT_READY = 2,
  KV_SENSE_HARDWARE_ERROR = 4,
  KV_SENSE_ILLEGAL_REQUEST = 5,
};

#define KV_SCSI_DMA_BUF_SIZE 131072

// (owner, reason, tag, argument): DONE with the status, DATA with the bytes of the
// buffer now ready to be read from or to be filled.
typedef void (*scsi_completion_fn)(void* owner, int reason, u32 tag, u32 arg);

// Which way a command moves its data; a data phase the other way is refused.
enum { KV_SCSI_DIR_NONE = 0, KV_SCSI_DIR_IN = 1, KV_SCSI_DIR_OUT = 2 };

struct scsi_request_t {
  kv_scsi_device_c* dev;
  u32 tag;
  u64 sector;
  // Blocks still to move (a transfer length is an unsigned 32-bit count); -1 while the
  // buffer holds a reply not handed over yet.
  s64 sector_count;
  int buf_len;
  int dir;
  u8 dma_buf[KV_SCSI_DMA_BUF_SIZE];
  scsi_request_t* next;
};

class kv_scsi_device_c {
 public:
  kv_scsi_device_c(disk_image_t* image, int tcq, scsi_completion_fn callback, void* owner);
  kv_scsi_device_c(kv_cdrom_c* cd, int tcq, scsi_completion_fn callback, void* owner);
  virtual ~kv_scsi_device_c();
  kv_scsi_device_c(const kv_scsi_device_c&) = delete;
  kv_scsi_device_c& operator=(const kv_scsi_device_c&) = delete;

  // Starts a command: the data bytes it will move, positive to the host, negative from
  // it, 0 when it has completed already (the callback has then been called).
  s64 send_command(u32 tag, const u8* cdb, int lun);
  void read_data(u32 tag);
  void write_data(u32 tag);
  u8* get_buf(u32 tag);
  void cancel_request(u32 tag);
  void register_scsi_state(kv_list_c* parent, const char* name);

  // The CD-ROM menu's medium changes: a new medium has its own size.
  void set_inserted(bool in);
  bool get_inserted() const { return inserted != 0; }
  int get_sense() const { return sense; }
  const char* get_serial_number() const { return serial_text; }
  u32 request_count() const;
  static u32 free_request_count();

  logfunctions log;
  int type;
  disk_image_t* hdimage = nullptr;
  kv_cdrom_c* cdrom = nullptr;
  scsi_request_t* requests = nullptr;
  int cluster;
  u64 max_lba = 0;
  // Blocks of the medium in (0 without one): what the range checks and the capacity use.
  u64 block_count = 0;
  int sense = KV_SENSE_NO_SENSE;
  int tcq;
  scsi_completion_fn completion;
  void* completion_owner;
  int locked = 0;
  int inserted = 1;
  char serial_text[24] = {};

 private:
  void init_common();
  void compute_capacity();
  scsi_request_t* find_request(u32 tag);
  scsi_request_t* new_request(u32 tag);
  void release_request(scsi_request_t* r);
  void complete(scsi_request_t* r, int status, int new_sense);
  void fail(scsi_request_t* r, int new_sense) { complete(r, KV_SCSI_STATUS_CHECK_CONDITION, new_sense); }
  // A reply built in the buffer, cut to what the host allocated for it.
  s64 reply(scsi_request_t* r, int length, u32 allocation);
  s64 inquiry(scsi_request_t* r, const u8* cdb, int lun, u32 allocation);
  s64 mode_sense(scsi_request_t* r, const u8* cdb, u32 allocation);
  void finish_bad_tag(u32 tag);
};
