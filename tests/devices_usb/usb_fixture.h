// A bare board for the USB tests: the parameter tree, the state root, guest memory, the
// port registry and the PC-system clock. Packets are handed to device models directly,
// as a host controller hands them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/usb/usb_common.h"

class UsbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  static std::string take_log();
  static void log_debug_too(bool on);

  // One token to `dev`; `bytes` is the data of SETUP and OUT, and receives IN data
  // (resized to the answer when it is not negative).
  static int token(kv_usb_device_c* dev, u32 pid, std::vector<u8>& bytes, u8 ep = 0, u8 addr = 0);
  static int setup(kv_usb_device_c* dev, u8 type, u8 request, u16 value, u16 index, u16 length, u8 addr = 0);
  static int in(kv_usb_device_c* dev, std::vector<u8>& out, int room, u8 ep = 0, u8 addr = 0);
  static int out(kv_usb_device_c* dev, std::vector<u8> data, u8 ep = 0, u8 addr = 0);
  // A whole device-to-host control transfer with 8-byte IN packets; the bytes received.
  static std::vector<u8> control_in(kv_usb_device_c* dev, u8 type, u8 request, u16 value, u16 index,
                                    u16 length, u8 addr = 0);
  static void reset(kv_usb_device_c* dev);
};
