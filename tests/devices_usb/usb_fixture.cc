/*
 * Drives USB devices directly: packets go to a device's process_packet with no host controller
 * between. The board is started once per suite, while SetUp and TearDown reset the shared
 * device_registry and unload devices around each test. setup, in and out all build on token, and
 * control_in chains them into a whole control read.
 */
#include "usb_fixture.h"

#include "bare_board.h"
#include "devices/bus/device_registry.h"
#include "framework/cmdline.h"
#include "framework/logio.h"
#include "framework/plugin.h"
#include "log_capture.h"
#include "machine/board.h"

void UsbTest::SetUpTestSuite() {
  kv_test::start_bare_board();
  kv_install_machine_links();
  install_config_services();
}

void UsbTest::SetUp() {
  kv_test::set_log_actions(ACT_IGNORE);
  device_registry.setup_port_space();
  kv_test::reset_pci_board();
  device_registry.extra_mouse = {};
  device_registry.extra_keyboard_owner = nullptr;
  device_registry.extra_keyboard_key = nullptr;
  take_log();
}

void UsbTest::TearDown() {
  take_log();
  unload_optional_devices();
  unload_core_devices();
  device_registry.point_to_stubs();
  kv_test::release_timers();
}

std::string UsbTest::take_log() { return kv_test::take_log(); }
void UsbTest::log_debug_too(bool on) { kv_test::set_log_actions(on ? ACT_REPORT : ACT_IGNORE); }

int UsbTest::token(kv_usb_device_c* dev, u32 pid, std::vector<u8>& bytes, u8 ep, u8 addr) {
  usb_packet_t p = {};
  p.pid = pid;
  p.devaddr = addr;
  p.devep = ep;
  p.data = bytes.data();
  p.len = int(bytes.size());
  int r = dev->process_packet(&p);
  // Only an IN that succeeds resizes the buffer; after a negative result it keeps its full length
  // and the 0xAA fill from in().
  if (pid == USB_TOKEN_IN && r >= 0) bytes.resize(r);
  return r;
}

int UsbTest::setup(kv_usb_device_c* dev, u8 type, u8 request, u16 value, u16 index, u16 length, u8 addr) {
  // 16-bit fields go low byte first: length 0x0112 is sent as 0x12, 0x01.
  std::vector<u8> b = {type,      request,        u8(value),  u8(value >> 8),
                       u8(index), u8(index >> 8), u8(length), u8(length >> 8)};
  return token(dev, USB_TOKEN_SETUP, b, 0, addr);
}

int UsbTest::in(kv_usb_device_c* dev, std::vector<u8>& out, int room, u8 ep, u8 addr) {
  out.assign(room, 0xAA);
  return token(dev, USB_TOKEN_IN, out, ep, addr);
}

// Data is taken by value because token needs a modifiable buffer.
int UsbTest::out(kv_usb_device_c* dev, std::vector<u8> data, u8 ep, u8 addr) {
  return token(dev, USB_TOKEN_OUT, data, ep, addr);
}

std::vector<u8> UsbTest::control_in(kv_usb_device_c* dev, u8 type, u8 request, u16 value, u16 index,
                                    u16 length, u8 addr) {
  std::vector<u8> all;
  if (setup(dev, type, request, value, index, length, addr) < 0) return all;
  // A piece under 8 bytes ends the read: 18 bytes arrive as 8, 8, 2, while 16 need a third, empty
  // IN. The cap stops a device that always fills its packets.
  for (int guard = 0; guard < 200; guard++) {
    std::vector<u8> piece;
    int r = in(dev, piece, 8, 0, addr);
    if (r <= 0) break;
    all.insert(all.end(), piece.begin(), piece.end());
    if (r < 8) break;
  }
  // The zero-length status stage is sent even when an IN failed, and its result is ignored.
  out(dev, {}, 0, addr);
  return all;
}

void UsbTest::reset(kv_usb_device_c* dev) {
  usb_packet_t p = {};
  p.pid = KV_USB_MSG_RESET;
  dev->process_packet(&p);
}
