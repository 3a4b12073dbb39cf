// The USB mouse, tablet and numeric keypad: one boot-protocol HID model chosen by its
// type. Host input reaches them through the device registry's extra-mouse and
// extra-keyboard hooks, so while one is attached the PS/2 device does not see it.
#pragma once

#include "devices/usb/usb_common.h"

class kv_usb_hid_c : public kv_usb_device_c {
 public:
  explicit kv_usb_hid_c(int kind);
  ~kv_usb_hid_c() override;

  void reset_device() override;
  int handle_control(int request, int value, int index, int length, u8* data) override;
  int handle_data(usb_packet_t* p) override;
  void register_device_state(kv_list_c* list) override;

  void mouse_event(int dx, int dy, int dz, unsigned buttons, bool absolute);
  // Answers true when the key belongs to the keypad (the keyboard must not queue it).
  bool key_event(const u8* scancode);

  static void usb_hid_mouse_event(void* dev, int dx, int dy, int dz, unsigned buttons, bool absolute);
  static void usb_hid_mouse_enable(void* dev, bool enabled);
  static bool usb_hid_key_event(void* dev, const u8* scancode);

  s32 mouse_delayed_dx = 0;
  s32 mouse_delayed_dy = 0;
  s32 mouse_delayed_dz = 0;
  s16 mouse_x = 0;
  s16 mouse_y = 0;
  s8 mouse_z = 0;
  u8 b_state = 0;
  u8 saved_key[8] = {};
  u8 key_pad_packet[8] = {};

 private:
  // Moves delayed movement into the next report as far as the report's range allows.
  void fold_delayed();
  int mouse_report(u8* buf, int room, bool fold);
  int tablet_report(u8* buf);
};
