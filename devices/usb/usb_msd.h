// USB mass storage: the bulk-only transport (command block wrapper, data phase, command
// status wrapper) over a SCSI disk or CD-ROM target. A CD-ROM gets its own page in the
// run-time menu, from which media are inserted and ejected.
#pragma once

#include <string>
#include <vector>

#include "devices/usb/scsi_device.h"
#include "devices/usb/usb_common.h"

class disk_image_t;
class kv_cdrom_c;
class kv_parameter_c;

enum {
  KV_MSD_MODE_CBW = 0,
  KV_MSD_MODE_DATAOUT = 1,
  KV_MSD_MODE_DATAIN = 2,
  KV_MSD_MODE_CSW = 3,
};

class kv_usb_msd_c : public kv_usb_device_c {
 public:
  kv_usb_msd_c(int kind, const char* text);
  ~kv_usb_msd_c() override;

  bool start_device() override;
  const char* describe() override { return info_text; }
  void reset_device() override;
  int handle_control(int request, int value, int index, int length, u8* data) override;
  int handle_data(usb_packet_t* p) override;
  void register_device_state(kv_list_c* list) override;
  void abort_packet(usb_packet_t* p) override;
  bool apply_option(const char* text) override;

  static void msd_command_complete(void* owner, int reason, u32 tag, u32 arg);
  static const char* cd_param_string_handler(kv_parameter_c* param, int set, const char* oldval,
                                             const char* newval, int maxlen);
  static s64 cd_param_status_handler(kv_parameter_c* param, int set, s64 val);
  void set_medium_inserted(bool inserted);

  u8 mode = KV_MSD_MODE_CBW;
  u32 scsi_len = 0;
  u8* scsi_buf = nullptr;
  u32 usb_len = 0;
  u8* usb_buf = nullptr;
  u32 data_len = 0;
  u32 residue = 0;
  u32 tag = 0;
  s32 result = 0;
  u8 image_mode = 0;
  disk_image_t* hdimage = nullptr;
  kv_cdrom_c* cdrom = nullptr;
  kv_scsi_device_c* scsi_dev = nullptr;
  // The transfer answered KV_USB_ASYNC: its bytes live in `kept_data` until the target
  // catches up, and the controller's next offer of it gets the finished answer.
  usb_packet_t* kept_packet = nullptr;
  kv_list_c* msd_state_list = nullptr;
  std::string image_path;
  kv_list_c* cdrom_menu = nullptr;
  char info_text[512] = {};
  char journal_path[512] = {};

 private:
  // Moves bytes between the packet and the SCSI buffer while both have some, asking the
  // target for the next buffer whenever one is drained.
  void move_data();
  void end_if_host_done();
  void keep_packet(usb_packet_t* p, int answer);
  void release_kept();
  // The answer to the controller's next offer of a held transfer; false when the offer
  // is another transfer (the held one is dropped).
  bool answer_kept(usb_packet_t* p, int* answer);
  void write_csw(u8* data);
  // The configuration descriptor at the device's speed; answers its length.
  int copy_config(u8* data);

  usb_packet_t kept = {};
  std::vector<u8> kept_data;
  bool moving = false;
  int kept_answer = 0;
  bool kept_done = false;
  int menu_number = 0;
};
