// The 82077AA floppy disk controller with drives A: and B:.
//
// The controller sits on ports 0x3F2-0x3F7, ISA interrupt line 6 and 8-bit DMA channel
// 2. A command arrives byte by byte on the data port (command phase), runs from the
// controller's one timer (execution phase: seeks cost the step time per cylinder,
// every sector one sector time) and leaves its result bytes on the data port (result
// phase). Data moves one 512-byte sector at a time through `buffer`.
//
// Ports 0x3F6 and 0x3F7 are shared with the hard-drive controller: the floppy
// controller owns both and hands 0x3F6 and the low seven bits of a 0x3F7 read over.
//
// The drives (devices/storage/floppy_media.cc) hold one medium each: an image file, a
// host floppy drive, or a "vvfat:" folder served by the virtual FAT image.
#pragma once

#include "devices/bus/iface.h"
#include "framework/types.h"

class disk_image_t;
class kv_parameter_c;

// Values of "floppy.N.devtype".
enum floppy_drive_type_t : u8 {
  FDRIVE_NONE = 0,
  FDRIVE_525DD = 1,
  FDRIVE_525HD = 2,
  FDRIVE_350DD = 3,
  FDRIVE_350HD = 4,
  FDRIVE_350ED = 5
};

// Values of "floppy.N.type" (see framework/param_tree.h, KV_FLOPPY_*).
enum floppy_media_type_t : u8 {
  FLOPPY_NONE = 10,
  FLOPPY_1_2 = 11,
  FLOPPY_1_44 = 12,
  FLOPPY_2_88 = 13,
  FLOPPY_720K = 14,
  FLOPPY_360K = 15,
  FLOPPY_160K = 16,
  FLOPPY_180K = 17,
  FLOPPY_320K = 18,
  FLOPPY_AUTO = 19
};

enum { KV_MEDIA_EJECTED = 0, KV_MEDIA_INSERTED = 1 };

enum floppy_dir_t { FROM_FLOPPY = 10, TO_FLOPPY = 11 };

// What a transfer to or from the medium did. The controller turns a failure into an
// abnormal termination with the matching ST1/ST2 bits instead of reporting success.
enum floppy_xfer_status_t {
  FLOPPY_XFER_OK = 0,
  FLOPPY_XFER_NO_SECTOR,  // outside the medium, or the medium cannot be positioned
  FLOPPY_XFER_WRITE_FAILED,
  FLOPPY_XFER_NO_DRIVE
};

struct floppy_t {
  int fd = -1;  // host descriptor; 0 while a virtual FAT image serves the medium
  u32 spt = 0;
  u32 sectors = 0;
  u32 tracks = 0;
  u32 heads = 0;
  u32 type = FLOPPY_NONE;
  u32 write_protected = 0;
  u32 param_changed = 0;
  u32 is_vvfat = 0;
  disk_image_t* image = nullptr;
  // Bytes of an image file shorter than its medium type (a 160K image in a 1.44M
  // drive); 0 when the file holds the whole medium. Writes past it are refused: the
  // image never grows into the size of a drive type it is not.
  u64 short_file_bytes = 0;
};

// One row of the medium table.
struct floppy_geometry_t {
  u8 type;
  u8 tracks;
  u8 heads;
  u8 spt;
  u16 sectors;
  u8 allowed_drives;
};
const floppy_geometry_t* floppy_geometry_of(unsigned type);

class kv_fdc_c : public kv_floppy_iface_c {
 public:
  kv_fdc_c();
  ~kv_fdc_c() override;
  void init() override;
  void reset(unsigned kind) override;
  void declare_state() override;
  void on_state_restored() override;
#if KV_DEBUGGER
  void show_info(int argc, char* argv[]) override;
#endif
  unsigned set_media_status(unsigned drive, unsigned status) override;

  static u32 read_handler(void* owner, u32 port, unsigned len);
  static void write_handler(void* owner, u32 port, u32 value, unsigned len);
  static u16 dma_read_cb(u8* buffer, u16 count);
  static u16 dma_write_cb(u8* buffer, u16 count);
  static void timer_handler(void* owner);

  u32 io_read(u32 port, unsigned len);
  void io_write(u32 port, u32 value, unsigned len);
  u16 dma_read(u8* buffer, u16 count);
  u16 dma_write(u8* buffer, u16 count);
  void timer();

  // Drive side (floppy_media.cc).
  bool evaluate_media(u8 devtype_mask, u8 type, const char* path, floppy_t* media);
  void close_media(floppy_t* media);
  floppy_xfer_status_t floppy_xfer(u8 drive, u32 offset, u8* buf, u32 count, floppy_dir_t dir);
  void setup_drives();
  void install_param_hooks(bool install);
  static const char* path_hook(kv_parameter_c* param, int set, const char* oldval, const char* newval,
                               int maxlen);
  static s64 status_hook(kv_parameter_c* param, int set, s64 val);
  static int apply_changes(void* owner);

  // ---- Controller state (the saved-state entries carry these names).
  u8 data_rate = 0;
  u8 command[10] = {};
  u8 command_index = 0;
  u8 command_size = 0;
  u32 command_complete = 0;
  u8 pending_command = 0;
  u32 multi_track = 0;
  u32 pending_irq = 0;
  // The controller asks for the DMA channel; the DOR's gate decides whether the request
  // reaches it.
  u32 drq_wanted = 0;
  u8 reset_sensei = 0;
  u8 format_count = 0;
  u8 format_fillbyte = 0;
  u8 result[10] = {};
  u8 result_index = 0;
  u8 result_size = 0;
  u8 DOR = 0;
  u8 TDR = 0;
  u8 cylinder[4] = {};
  u8 head[4] = {};
  u8 sector[4] = {};
  u8 eot[4] = {};
  u32 TC = 0;
  u8 main_status_reg = 0;
  u8 status_reg0 = 0;
  u8 status_reg1 = 0;
  u8 status_reg2 = 0;
  u8 status_reg3 = 0;
  floppy_t media[4];
  u32 drive_count = 0;
  u8 buffer[512] = {};
  u32 floppy_buffer_index = 0;
  u32 timer_id = 10000;
  u32 media_present[4] = {};
  u8 drive_type_mask[4] = {};
  u8 DIR[4] = {};
  u32 lock = 0;
  u8 SRT = 0;
  u8 HUT = 0;
  u8 HLT = 0;
  u8 config = 0;
  u8 pretrk = 0;
  u8 perp_mode = 0;
  s32 status_item[2] = {-1, -1};

 private:
  void floppy_command();
  void begin_result_phase();
  void enter_idle_phase();
  void raise_interrupt();
  void lower_interrupt();
  void request_dma(bool on);
  // The DOR's DMA gate: in PC-AT mode it holds both the DMA request and the interrupt.
  bool gate_open() const { return (DOR & 0x08) != 0; }
  void increment_sector();
  void clear_change_line();
  void read_write_command();
  void format_command(u8 drive, u8 hd);
  void end_with_error(u8 drive, u8 st1, u8 st2);
  void end_after_xfer_failure(u8 drive, floppy_xfer_status_t status);
  void arm_timer(u32 usec);
  u32 seek_time(unsigned steps) const;
  u32 sector_time(u8 drive) const;
  u8 selected() const { return DOR & 3; }
  // Logical sector of the drive's position, or -1 outside the medium.
  s64 logical_sector(u8 drive) const;
  bool motor_on(u8 drive) const { return (DOR & (0x10 << drive)) != 0; }
  // Whether the data of the command at hand moves through the data port: only in the
  // non-DMA mode the specify command chose.
  bool data_by_pio() const;
  void decide_tc(u16 count, u16 moved);
  void log_position(u8 drive, bool with_eot, const char* first);
};

KV_DEVICE_EXTERN(floppy, kv_fdc_c)
