/*
 * Turns host mouse motion and keypad scan codes into the reports a guest polls for over USB. The
 * constructor hooks the object into device_registry; the static callbacks then feed mouse_event
 * and key_event, which update pending state only, while handle_data and one branch of
 * handle_control read that state out as reports. Relative motion sits in two places: mouse_x and
 * mouse_y for the next report, and the delayed fields for what did not fit; fold_delayed moves it
 * from one to the other. Reporting consumes relative and wheel motion, whereas buttons, the tablet
 * position and the keypad packet stay and are repeated.
 */
#include "devices/usb/usb_hid.h"

#include <cstdio>
#include <cstring>

#include "devices/bus/device_registry.h"
#include "framework/param.h"
#include "gui/host_gui.h"

namespace {

// Tablets answer with this table too; handle_control picks between it and kKeypadDevice in one
// call that copies 18 bytes, so both must keep that size.
const u8 kMouseDevice[18] = {0x12, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x27,
                             0x06, 0x01, 0x00, 0x00, 0x00, 0x03, 0x02, 0x01, 0x01};
const u8 kKeypadDevice[18] = {0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x08, 0xb4,
                              0x04, 0x01, 0x01, 0x01, 0x00, 0x03, 0x02, 0x01, 0x01};
// Shares one call with kTabletConfig and its literal length of 34, so neither table can change
// size without a change in handle_control.
const u8 kMouseConfig[34] = {0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x04, 0xa0, 0x32, 0x09, 0x04, 0x00,
                             0x00, 0x01, 0x03, 0x01, 0x02, 0x05, 0x09, 0x21, 0x00, 0x01, 0x00, 0x01,
                             0x22, 0x32, 0x00, 0x07, 0x05, 0x81, 0x03, 0x03, 0x00, 0x0a};
const u8 kTabletConfig[34] = {0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x04, 0xa0, 0x32, 0x09, 0x04, 0x00,
                              0x00, 0x01, 0x03, 0x01, 0x02, 0x05, 0x09, 0x21, 0x00, 0x01, 0x00, 0x01,
                              0x22, 0x4a, 0x00, 0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x0a};
const u8 kKeypadConfig[59] = {0x09, 0x02, 0x3b, 0x00, 0x02, 0x01, 0x04, 0xa0, 0x32, 0x09, 0x04, 0x00,
                              0x00, 0x01, 0x03, 0x01, 0x01, 0x05, 0x09, 0x21, 0x00, 0x01, 0x00, 0x01,
                              0x22, 0x41, 0x00, 0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x0a, 0x09, 0x04,
                              0x01, 0x00, 0x01, 0x03, 0x01, 0x02, 0x06, 0x09, 0x21, 0x00, 0x01, 0x00,
                              0x01, 0x22, 0x32, 0x00, 0x07, 0x05, 0x82, 0x03, 0x08, 0x00, 0x0a};
const u8 kMouseHid[9] = {0x09, 0x21, 0x00, 0x01, 0x00, 0x01, 0x22, 0x32, 0x00};
const u8 kTabletHid[9] = {0x09, 0x21, 0x00, 0x01, 0x00, 0x01, 0x22, 0x4a, 0x00};

const u8 kMouseReport[50] = {0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19,
                             0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02,
                             0x95, 0x01, 0x75, 0x05, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15,
                             0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xc0, 0xc0};
const u8 kTabletReport[74] = {0x05, 0x01, 0x09, 0x01, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19,
                              0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02,
                              0x95, 0x01, 0x75, 0x05, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15,
                              0x00, 0x26, 0xff, 0x7f, 0x35, 0x00, 0x46, 0xff, 0x7f, 0x75, 0x10, 0x95, 0x02,
                              0x81, 0x02, 0x05, 0x01, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7f, 0x35, 0x00, 0x45,
                              0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06, 0xc0, 0xc0};
const u8 kKeypadReport0[65] = {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15,
                               0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08,
                               0x81, 0x01, 0x95, 0x03, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x03, 0x91,
                               0x02, 0x95, 0x05, 0x75, 0x01, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00,
                               0x26, 0xff, 0x00, 0x05, 0x07, 0x19, 0x00, 0x2a, 0xff, 0x00, 0x81, 0x00, 0xc0};
const u8 kKeypadReport1[50] = {0x05, 0x0c, 0x09, 0x01, 0xa1, 0x01, 0x85, 0x01, 0x19, 0x00, 0x2a, 0x3c, 0x02,
                               0x15, 0x00, 0x26, 0x3c, 0x02, 0x95, 0x01, 0x75, 0x10, 0x81, 0x00, 0xc0, 0x05,
                               0x01, 0x09, 0x80, 0xa1, 0x01, 0x85, 0x02, 0x19, 0x81, 0x29, 0x83, 0x25, 0x01,
                               0x75, 0x01, 0x95, 0x03, 0x81, 0x02, 0x95, 0x05, 0x81, 0x01, 0xc0};

// Scan-code set 2 make codes of the keypad keys and the HID usage each reports.
struct keypad_row_t {
  // Unused bytes must be zero: key_event compares all eight with memcmp against a buffer padded
  // the same way, so the two-byte key 0xe0 0x4a cannot match a row that holds just one of its
  // bytes.
  u8 scan[8];
  u8 usage;
};
const keypad_row_t keypad_scan_codes[] = {
    {{0x6c}, 0x5f},       {{0x75}, 0x60}, {{0x6b}, 0x5c}, {{0x73}, 0x5d},
    {{0x69}, 0x59},       {{0x72}, 0x5a}, {{0x70}, 0x62}, {{0x7c}, 0x55},
    {{0xe0, 0x4a}, 0x54}, {{0x7d}, 0x61}, {{0x74}, 0x5e}, {{0x7a}, 0x5b},
    {{0x71}, 0x63},       {{0x7b}, 0x56}, {{0x79}, 0x57}, {{0xe0, 0x5a}, 0x58},
};

// Both bounds have to fit in s16, since the cast comes after the clamp and would wrap a wider one.
s16 clamp_to(s32 v, s32 lo, s32 hi) { return s16(v < lo ? lo : v > hi ? hi : v); }

}  // namespace

// A kind other than the keypad takes the mouse path, and the tablet differs there only in its name
// and in switching the GUI to absolute coordinates. Because connected is already 1 here,
// kv_usb_hub_c::set_port_connect does not call start_device for these devices.
kv_usb_hid_c::kv_usb_hid_c(int kind) {
  log.set_log_name_and_tag("usb_hid", "USBHI");
  type = kind;
  max_speed = speed = KV_USB_SPEED_LOW;
  connected = 1;
  if (kind == KV_USB_DEV_TYPE_KEYPAD) {
    snprintf(devname, sizeof(devname), "USB/PS2 Keypad");
    // The callbacks cast their dev argument straight back to kv_usb_hid_c, so the pointer
    // registered has to be this object, and the destructor must detach it before the memory goes.
    device_registry.attach_extra_keyboard(this, usb_hid_key_event);
  } else {
    snprintf(devname, sizeof(devname), kind == KV_USB_DEV_TYPE_TABLET ? "USB Tablet" : "USB Mouse");
    device_registry.attach_extra_mouse(this, usb_hid_mouse_event, usb_hid_mouse_enable);
    if (kind == KV_USB_DEV_TYPE_TABLET && kv_gui) kv_gui->set_absolute_mouse(true);
  }
}

kv_usb_hid_c::~kv_usb_hid_c() {
  if (type == KV_USB_DEV_TYPE_KEYPAD) {
    device_registry.detach_extra_keyboard(this);
  } else {
    if (kv_gui) kv_gui->set_absolute_mouse(false);
    device_registry.detach_extra_mouse(this);
  }
}

void kv_usb_hid_c::usb_hid_mouse_event(void* dev, int dx, int dy, int dz, unsigned buttons, bool absolute) {
  static_cast<kv_usb_hid_c*>(dev)->mouse_event(dx, dy, dz, buttons, absolute);
}

// Enabling starts from zero, so motion and buttons gathered earlier do not reach the guest;
// disabling leaves the state as it is.
void kv_usb_hid_c::usb_hid_mouse_enable(void* dev, bool enabled) {
  if (enabled) static_cast<kv_usb_hid_c*>(dev)->reset_device();
}

bool kv_usb_hid_c::usb_hid_key_event(void* dev, const u8* scancode) {
  return static_cast<kv_usb_hid_c*>(dev)->key_event(scancode);
}

// saved_key and key_pad_packet are cleared as a pair: a saved key without its packet would let a
// later release match a key that the report no longer shows.
void kv_usb_hid_c::reset_device() {
  mouse_delayed_dx = mouse_delayed_dy = mouse_delayed_dz = 0;
  mouse_x = mouse_y = 0;
  mouse_z = 0;
  b_state = 0;
  memset(saved_key, 0, sizeof(saved_key));
  memset(key_pad_packet, 0, sizeof(key_pad_packet));
  KV_DLOG_DEBUG("Reset");
}

// The sum of reported and delayed movement is unchanged by this. With mouse_x at 100 and 60
// delayed, x is 160, so mouse_x becomes 127 and 33 stays delayed for a later report. The sums are
// taken in s32 because they can exceed what mouse_x holds.
void kv_usb_hid_c::fold_delayed() {
  s32 x = mouse_x + mouse_delayed_dx, y = mouse_y + mouse_delayed_dy;
  mouse_x = clamp_to(x, -128, 127);
  mouse_y = clamp_to(y, -128, 127);
  mouse_delayed_dx = x - mouse_x;
  mouse_delayed_dy = y - mouse_y;
}

void kv_usb_hid_c::mouse_event(int dx, int dy, int dz, unsigned buttons, bool absolute) {
  if (type == KV_USB_DEV_TYPE_TABLET) {
    // An absolute event replaces the position and a relative one is added to it, with dy
    // subtracted because the two vertical axes run in opposite directions. A negative result is
    // stored as 0.
    s16 x = absolute ? s16(dx) : s16(mouse_x + dx);
    s16 y = absolute ? s16(dy) : s16(mouse_y - dy);
    mouse_x = x < 0 ? 0 : x;
    mouse_y = y < 0 ? 0 : y;
  } else {
    // Host motion is halved to suit the guest's acceleration. Movement the reports have
    // not carried yet is kept, so a fast move or two moves between polls arrive whole;
    // the backlog is bounded so a host flood cannot overflow it.
    const s32 kBacklog = 32767;
    // Single steps are exempt from the halving, as 1 / 2 is 0 and slow motion would vanish. A dx
    // of 3 gives 1, and -3 gives -1.
    if (dx < -1 || dx > 1) dx /= 2;
    if (dy < -1 || dy > 1) dy /= 2;
    mouse_delayed_dx = clamp_to(mouse_delayed_dx + dx, -kBacklog, kBacklog);
    mouse_delayed_dy = clamp_to(mouse_delayed_dy - dy, -kBacklog, kBacklog);
    fold_delayed();
  }
  mouse_z = s8(dz & 0xFF);
  // Buttons are a level rather than an event: the value stays until the next event and is repeated
  // in each report.
  b_state = u8(buttons & 0xFF);
}

// Folding before the read fills the report, and folding after the clear loads the next portion:
// from 127 with 33 delayed, this report carries 127 and mouse_x is left at 33. The keypad's second
// endpoint passes fold as false and sends only what is already in mouse_x and mouse_y.
int kv_usb_hid_c::mouse_report(u8* buf, int room, bool fold) {
  if (fold) fold_delayed();
  buf[0] = b_state;
  buf[1] = u8(mouse_x);
  buf[2] = u8(mouse_y);
  int n = 3;
  // The wheel byte goes out only when the host left room for a fourth byte; otherwise mouse_z is
  // kept for a later, larger read.
  if (room > 3) {
    buf[3] = u8(mouse_z);
    mouse_z = 0;
    n = 4;
  }
  mouse_x = mouse_y = 0;
  if (fold) fold_delayed();
  return n;
}

// Positions go out low byte first, so 0x1234 becomes 0x34, 0x12. Unlike mouse_report this leaves
// mouse_x and mouse_y alone, because they are a position and not a movement; only the wheel is
// used up.
int kv_usb_hid_c::tablet_report(u8* buf) {
  buf[0] = b_state;
  buf[1] = u8(mouse_x);
  buf[2] = u8(u16(mouse_x) >> 8);
  buf[3] = u8(mouse_y);
  buf[4] = u8(u16(mouse_y) >> 8);
  buf[5] = u8(mouse_z);
  mouse_z = 0;
  return 6;
}

// Each valid poll is answered with a report, even when nothing has changed since the last one.
// Device type and endpoint together choose the builder, and a pair not listed fails.
int kv_usb_hid_c::handle_data(usb_packet_t* p) {
  if (p->pid == USB_TOKEN_OUT) {
    KV_DLOG_ERROR("USB HID handle_data: unexpected pid TOKEN_OUT");
    return fail();
  }
  if (p->pid != USB_TOKEN_IN) return fail();
  // Reports are built here at full size, at most 8 bytes, and trimmed to the host's length
  // afterwards, so the builders can write without checking for a short packet.
  u8 buf[8];
  int n;
  if (type == KV_USB_DEV_TYPE_MOUSE && p->devep == 1) {
    n = mouse_report(buf, p->len, true);
  } else if (type == KV_USB_DEV_TYPE_TABLET && p->devep == 1) {
    n = tablet_report(buf);
  } else if (type == KV_USB_DEV_TYPE_KEYPAD && p->devep == 1) {
    memcpy(buf, key_pad_packet, 8);
    n = 8;
  } else if (type == KV_USB_DEV_TYPE_KEYPAD && p->devep == 2) {
    n = mouse_report(buf, p->len, false);
  } else {
    return fail();
  }
  // A report never goes past the room the host gave: the rest would overrun its buffer.
  if (n > p->len) n = p->len < 0 ? 0 : p->len;
  memcpy(p->data, buf, n);
  return n;
}

// The request packs the setup packet's type byte above its request byte, so 0x8006 is
// GET_DESCRIPTOR to the device and 0x8106 the same to an interface. standard_request gets the
// first chance; only what it declines reaches the switch.
int kv_usb_hid_c::handle_control(int request, int value, int index, int length, u8* data) {
  bool keypad = type == KV_USB_DEV_TYPE_KEYPAD, tablet = type == KV_USB_DEV_TYPE_TABLET;
  int answer;
  if (standard_request(request, value, data, &answer)) return answer;
  switch (request) {
    // Accepted without effect: no interface, idle or protocol setting is stored, and the reports
    // do not change.
    case 0x000B:
    case 0x210A:
    case 0x210B: return 0;
    case 0x8006:
      switch (value >> 8) {
        case 1: return usb_copy_out(data, keypad ? kKeypadDevice : kMouseDevice, 18);
        case 2:
          if (keypad) return usb_copy_out(data, kKeypadConfig, sizeof(kKeypadConfig));
          return usb_copy_out(data, tablet ? kTabletConfig : kMouseConfig, 34);
        case 3:
          switch (value & 0xFF) {
            case 1: return set_usb_string(data, "1");
            case 2:
              if (!devname[0]) return fail();
              return set_usb_string(data, devname);
            case 3: return set_usb_string(data, "KELVO");
            case 4: return set_usb_string(data, "HID Mouse");
            case 5: return set_usb_string(data, "Endpoint1 Interrupt Pipe");
            default:
              KV_DLOG_ERROR("USB HID handle_control: unknown string descriptor 0x%02x", value & 0xFF);
              return fail();
          }
        default:
          KV_DLOG_ERROR("USB HID handle_control: unknown descriptor type 0x%02x", value >> 8);
          return fail();
      }
    case 0x8106:
      switch (value >> 8) {
        case 0x21: return usb_copy_out(data, tablet ? kTabletHid : kMouseHid, 9);
        case 0x22:
          // The keypad has two interfaces with different report layouts, and index selects between
          // them: 0 gives the 65-byte table, anything else the 50-byte one.
          if (keypad)
            return index == 0 ? usb_copy_out(data, kKeypadReport0, sizeof(kKeypadReport0))
                              : usb_copy_out(data, kKeypadReport1, sizeof(kKeypadReport1));
          return tablet ? usb_copy_out(data, kTabletReport, sizeof(kTabletReport))
                        : usb_copy_out(data, kMouseReport, sizeof(kMouseReport));
        case 0x23:
          KV_DLOG_ERROR("USB HID handle_control: Host requested the HID Physical Descriptor");
          return fail();
        default:
          KV_DLOG_ERROR("USB HID handle_control: unknown HID descriptor 0x%02x", value >> 8);
          return fail();
      }
    case 0x2109:
      if (!keypad) return fail();
      // The lock state sent by the guest is only logged; nothing here depends on it.
      KV_DLOG_INFO("keypad NUMLOCK %s", (data[0] & 1) ? "on" : "off");
      return 0;
    // Reading a mouse or tablet report here uses up motion just as an interrupt poll does, so the
    // same movement is not sent again on endpoint 1.
    case 0xA101:
      if (keypad) return usb_copy_out(data, key_pad_packet, 8);
      if (tablet) return tablet_report(data);
      return mouse_report(data, length, true);
    default: KV_DLOG_ERROR("USB HID handle_control: unknown request 0x%04x", request); return fail();
  }
}

// The key is first normalised by removing its 0xF0 release prefix, then looked up whole. The
// report holds one key at a time, so a second press replaces the first.
bool kv_usb_hid_c::key_event(const u8* scancode) {
  u8 buf[8] = {};
  bool release = false;
  unsigned n = 0;
  for (unsigned i = 0; i < 8 && scancode[i] && n < 8; i++) {
    u8 b = scancode[i];
    // The prefix counts only at the start or right after 0xE0. For 0xE0 0xF0 0x5A the buffer ends
    // up as 0xE0 0x5A with release set, which matches the row that reports usage 0x58.
    if (b == 0xF0 && (i == 0 || (i == 1 && scancode[0] == 0xE0))) {
      release = true;
      continue;
    }
    buf[n++] = b;
  }
  if (release && !memcmp(buf, saved_key, 8)) {
    memset(saved_key, 0, 8);
    memset(key_pad_packet, 0, 8);
    return true;
  }
  for (const keypad_row_t& row : keypad_scan_codes) {
    if (memcmp(row.scan, buf, 8)) continue;
    // Releasing a keypad key other than the last one pressed leaves the report alone:
    // making it current would report a key the user has just let go.
    if (!release) {
      memset(key_pad_packet, 0, 8);
      key_pad_packet[2] = row.usage;
      memcpy(saved_key, buf, 8);
    }
    if (log.wants(LOG_LEVEL_DEBUG)) {
      char text[64] = "";
      int len = 0;
      // Eight bytes need at most 4 + 7 * 6 = 46 characters, so the text fits and the remaining
      // size stays positive.
      for (unsigned i = 0; i < 8 && buf[i]; i++)
        len += snprintf(text + len, sizeof(text) - len, "%s0x%02x", i ? "  " : "", buf[i]);
      KV_DLOG_DEBUG("Re-routing scan code (%s) to USB keypad", text);
    }
    return true;
  }
  // A key outside the table also empties the keypad report, and false leaves the key to the
  // ordinary keyboard.
  memset(key_pad_packet, 0, 8);
  memset(saved_key, 0, 8);
  return false;
}

void kv_usb_hid_c::register_device_state(kv_list_c* parent) {
  kv_list_c* s = new kv_list_c(parent, "s", "USB HID Device State");
  KV_STATE_NUM(s, mouse_delayed_dx);
  KV_STATE_NUM(s, mouse_delayed_dy);
  KV_STATE_NUM(s, mouse_delayed_dz);
  KV_STATE_NUM(s, mouse_x);
  KV_STATE_NUM(s, mouse_y);
  KV_STATE_NUM(s, mouse_z);
  KV_STATE_NUM(s, b_state, 16);
  kv_list_c* key = new kv_list_c(s, "saved_key");
  kv_list_c* packet = new kv_list_c(s, "key_pad_packet");
  for (int i = 0; i < 8; i++) {
    char name[8];
    snprintf(name, sizeof(name), "0x%02x", i);
    // Each node is given the address of a live byte in this object, so the arrays must stay where
    // they are while the state tree refers to them.
    new kv_shadow_num_c(key, name, &saved_key[i], 16);
    new kv_shadow_num_c(packet, name, &key_pad_packet[i], 16);
  }
}
