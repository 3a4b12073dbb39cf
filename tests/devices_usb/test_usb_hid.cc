// The USB mouse, tablet and keypad: what the guest reads on their interrupt endpoint
// and control pipe after host input reaches them through the device registry.
#include <memory>

#include "devices/bus/device_registry.h"
#include "devices/usb/usb_hid.h"
#include "usb_fixture.h"

namespace {

class UsbHidTest : public UsbTest {
 protected:
  std::unique_ptr<kv_usb_hid_c> make(int kind) {
    std::unique_ptr<kv_usb_hid_c> d(new kv_usb_hid_c(kind));
    reset(d.get());
    device_registry.mouse_enabled = 1;
    return d;
  }
  std::vector<u8> poll(kv_usb_hid_c* d, int room = 3, u8 ep = 1) {
    std::vector<u8> b;
    EXPECT_GE(in(d, b, room, ep), 0);
    return b;
  }
  static void move(int dx, int dy, int dz = 0, unsigned buttons = 0, bool absolute = false) {
    device_registry.deliver_mouse_motion(dx, dy, dz, buttons, absolute);
  }
};

TEST_F(UsbHidTest, MouseReportsHalvedMovementAndKeepsTheRest) {
  auto m = make(KV_USB_DEV_TYPE_MOUSE);
  struct row_t {
    int dx, dy;
    std::vector<s8> xs, ys;  // x and y of the reports that follow
  } rows[] = {
      {300, 0, {127, 23, 0}, {0, 0, 0}},  // halved to 150: 127, then what is left
      {2, 0, {1, 0}, {0, 0}},
      {1, 0, {1, 0}, {0, 0}},
      {-3, 0, {-1, 0}, {0, 0}},
      {0, 2, {0, 0}, {-1, 0}},  // the guest's y grows downwards
      {-1000, -1000, {-128, -128, -128, -116, 0}, {127, 127, 127, 119, 0}},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.dx);
    move(row.dx, row.dy);
    for (size_t i = 0; i < row.xs.size(); i++) {
      std::vector<u8> r = poll(m.get());
      ASSERT_EQ(r.size(), 3u);
      EXPECT_EQ(s8(r[1]), row.xs[i]) << "report " << i;
      EXPECT_EQ(s8(r[2]), row.ys[i]) << "report " << i;
    }
  }
  // Two motions between polls arrive whole, not only the second.
  move(10, 0);
  move(20, 0);
  EXPECT_EQ(s8(poll(m.get())[1]), 15);
}

TEST_F(UsbHidTest, MouseWheelByteOnlyWhenThereIsRoom) {
  auto m = make(KV_USB_DEV_TYPE_MOUSE);
  move(0, 0, -1, 5);
  std::vector<u8> r = poll(m.get(), 3);
  EXPECT_EQ(r, std::vector<u8>({5, 0, 0}));
  r = poll(m.get(), 8);
  EXPECT_EQ(r, std::vector<u8>({5, 0, 0, 0xFF}));
  EXPECT_EQ(poll(m.get(), 8)[3], 0) << "the wheel is sent once";
  // GET_REPORT gives the fourth byte only when wLength asks for more than 3.
  move(0, 0, 1, 0);
  EXPECT_EQ(control_in(m.get(), 0xA1, 1, 0x100, 0, 3).size(), 3u);
  move(0, 0, 1, 0);
  EXPECT_EQ(control_in(m.get(), 0xA1, 1, 0x100, 0, 4), std::vector<u8>({0, 0, 0, 1}));
}

TEST_F(UsbHidTest, TabletReportsAbsoluteClampedPositions) {
  auto t = make(KV_USB_DEV_TYPE_TABLET);
  move(0x1234, 32767, 0, 1, true);
  EXPECT_EQ(poll(t.get(), 8), std::vector<u8>({1, 0x34, 0x12, 0xFF, 0x7F, 0}));
  move(5, 0, 0, 0, true);
  move(-10, 0);  // relative: left past the edge stays at 0
  EXPECT_EQ(poll(t.get(), 8)[1], 0);
  move(100, 40000, 0, 0, true);  // negative as a 16-bit value
  std::vector<u8> r = poll(t.get(), 8);
  EXPECT_EQ(r[3] | r[4] << 8, 0);
  EXPECT_EQ(poll(t.get(), 8)[1], 100) << "x and y stay between reports";
}

TEST_F(UsbHidTest, KeypadTakesOnlyItsKeys) {
  auto k = make(KV_USB_DEV_TYPE_KEYPAD);
  struct row_t {
    std::vector<u8> scan;
    bool taken;
    u8 usage;
  } rows[] = {
      {{0x6c}, true, 0x5f},        // keypad 7
      {{0xf0, 0x6c}, true, 0},     // its release empties the report
      {{0xe0, 0x5a}, true, 0x58},  // keypad Enter
      {{0xe0, 0xf0, 0x5a}, true, 0},
      {{0x75}, true, 0x60},        // keypad 8 held
      {{0xf0, 0x6c}, true, 0x60},  // releasing another keypad key keeps it
      {{0x1c}, false, 0},          // 'A' goes to the PS/2 keyboard
      {{0x77}, false, 0},          // NumLock too
  };
  for (const row_t& row : rows) {
    std::vector<u8> s = row.scan;
    s.push_back(0);
    EXPECT_EQ(device_registry.deliver_extra_key(s.data()), row.taken) << int(row.scan[0]);
    std::vector<u8> r = poll(k.get(), 8);
    EXPECT_EQ(r, std::vector<u8>({0, 0, row.usage, 0, 0, 0, 0, 0})) << int(row.scan.back());
  }
}

TEST_F(UsbHidTest, ControlRequests) {
  auto m = make(KV_USB_DEV_TYPE_MOUSE);
  auto k = make(KV_USB_DEV_TYPE_KEYPAD);
  std::vector<u8> dev = control_in(m.get(), 0x80, 6, 0x100, 0, 18);
  ASSERT_EQ(dev.size(), 18u);
  EXPECT_EQ(dev[8] | dev[9] << 8, 0x0627);
  EXPECT_EQ(control_in(m.get(), 0x80, 6, 0x200, 0, 255).size(), 34u);
  EXPECT_EQ(control_in(k.get(), 0x80, 6, 0x200, 0, 255).size(), 59u);
  EXPECT_EQ(control_in(k.get(), 0x81, 6, 0x2200, 0, 255).size(), 65u);
  EXPECT_EQ(control_in(k.get(), 0x81, 6, 0x2200, 1, 255).size(), 50u);
  EXPECT_EQ(control_in(m.get(), 0x80, 6, 0x302, 0, 255),
            std::vector<u8>({20, 3, 'U', 0, 'S', 0, 'B', 0, ' ', 0, 'M', 0, 'o', 0, 'u', 0, 's', 0, 'e', 0}));

  take_log();
  EXPECT_EQ(setup(m.get(), 0x80, 6, 0x306, 0, 255), KV_USB_STALL);
  EXPECT_NE(take_log().find("USB HID handle_control: unknown string descriptor 0x06"), std::string::npos);
  EXPECT_EQ(setup(m.get(), 0x80, 0, 0, 0, 2), KV_USB_STALL) << "GET_STATUS in DEFAULT";

  // SET_ADDRESS runs in the status stage; the device then answers only at that address.
  ASSERT_EQ(setup(m.get(), 0x00, 5, 7, 0, 0), 0);
  std::vector<u8> b;
  EXPECT_EQ(in(m.get(), b, 0), 0);
  EXPECT_EQ(m->state, KV_USB_STATE_ADDRESS);
  EXPECT_EQ(setup(m.get(), 0x80, 0, 0, 0, 2), KV_USB_NO_DEVICE);
  EXPECT_EQ(control_in(m.get(), 0x80, 0, 0, 0, 2, 7), std::vector<u8>({1, 0}));

  // SET_REPORT: the keypad logs its NumLock LED, the mouse refuses it.
  log_debug_too(false);
  ASSERT_EQ(setup(k.get(), 0x21, 9, 0x200, 0, 1), 0);
  EXPECT_EQ(out(k.get(), {1}), 1);
  EXPECT_EQ(in(k.get(), b, 0), 0);
  EXPECT_NE(take_log().find("keypad NUMLOCK on"), std::string::npos);
  ASSERT_EQ(setup(m.get(), 0x21, 9, 0x200, 0, 1, 7), 0);
  EXPECT_EQ(out(m.get(), {1}, 0, 7), 1);
  EXPECT_EQ(in(m.get(), b, 0, 0, 7), KV_USB_STALL);
  EXPECT_EQ(out(m.get(), {1}, 1, 7), KV_USB_STALL);
}

TEST_F(UsbHidTest, InterruptOutStalls) {
  auto m = make(KV_USB_DEV_TYPE_MOUSE);
  take_log();
  EXPECT_EQ(out(m.get(), {1, 2, 3}, 1), KV_USB_STALL);
  EXPECT_NE(take_log().find("USB HID handle_data: unexpected pid TOKEN_OUT"), std::string::npos);
}

}  // namespace
