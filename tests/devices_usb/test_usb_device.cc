// The endpoint-0 control pipe every device model inherits, and the creation of devices
// from a port's "device" and "options" texts.
#include <cstring>
#include <memory>

#include "devices/usb/usb_common.h"
#include "framework/param.h"
#include "framework/siminterface.h"
#include "usb_fixture.h"

namespace {

// A model with one 18-byte descriptor (0x8006), a host-to-device request that records
// its data (0x4000) and a refused request (0x8001).
class probe_device_c : public kv_usb_device_c {
 public:
  // The request arrives as the type byte over the request byte, so setup(0x80, 6) comes in as
  // 0x8006 and setup(0x40, 0) as 0x4000. The call counter lets a test show that a rejected token
  // never got as far as the model.
  int handle_control(int request, int value, int index, int length, u8* data) override {
    calls++;
    last_request = request;
    if (request == 0x8006) {
      // Writes all 18 bytes whatever `length` says, so the caller's buffer must hold them even for
      // a wLength of 4. Cutting the answer down is the pipe's work, and the table's first row
      // depends on that.
      for (int i = 0; i < 18; i++) data[i] = u8(i + 1);
      return 18;
    }
    if (request == 0x4000) {
      seen.assign(data, data + length);
      return 5;  // a positive answer in the status stage still reads as done
    }
    return fail();
  }
  // Ignores the packet and answers a fixed 7, so a 7 on endpoint 1 proves the token reached the
  // model instead of being stopped by a stall.
  int handle_data(usb_packet_t* p) override { return 7; }
  int calls = 0, last_request = 0;
  std::vector<u8> seen;
};

using UsbDeviceTest = UsbTest;

TEST_F(UsbDeviceTest, TokensNeedResetAndTheRightAddress) {
  probe_device_c dev;
  std::vector<u8> b;
  // Without a bus reset the device answers no token at all, not even at address 0.
  EXPECT_EQ(setup(&dev, 0x80, 6, 0x100, 0, 18), KV_USB_NO_DEVICE);
  reset(&dev);
  EXPECT_EQ(dev.state, KV_USB_STATE_DEFAULT);
  // The device sits at address 0 after the reset, so a SETUP for address 5 goes unanswered. The
  // zero call count below shows that neither of the two rejected SETUPs reached handle_control.
  EXPECT_EQ(setup(&dev, 0x80, 6, 0x100, 0, 18, 5), KV_USB_NO_DEVICE);
  EXPECT_EQ(dev.calls, 0);
  EXPECT_EQ(setup(&dev, 0x80, 6, 0x100, 0, 18), 18);
}

// The control-pipe table: each row a sequence of tokens and the answers and pipe
// states they give.
TEST_F(UsbDeviceTest, ControlPipeTable) {
  struct step_t {
    u32 pid;
    // Gives the size of the buffer passed with the token, so one number serves both directions.
    int room;  // IN room or OUT length
    int answer;
    int state_after;
  };
  struct row_t {
    const char* name;
    u8 type, request;
    u16 length;
    // A device-to-host request runs at SETUP and gives the model's own 18 here, even when wLength
    // is 4. A host-to-device request gives 0, because the model is asked only at the status IN.
    int setup_answer;
    std::vector<step_t> steps;
  };
  const int IDLE = KV_SETUP_STATE_IDLE, DATA = KV_SETUP_STATE_DATA, ACK = KV_SETUP_STATE_ACK;
  const row_t rows[] = {
      {"short wLength gets only wLength bytes",
       0x80,
       6,
       4,
       18,
       {{USB_TOKEN_IN, 8, 4, ACK}, {USB_TOKEN_IN, 8, 0, ACK}, {USB_TOKEN_OUT, 0, 0, IDLE}}},
      {"10-byte stage: 8 then 2",
       0x80,
       6,
       10,
       18,
       {{USB_TOKEN_IN, 8, 8, DATA}, {USB_TOKEN_IN, 8, 2, ACK}, {USB_TOKEN_OUT, 0, 0, IDLE}}},
      {"status OUT during the data stage ends it",
       0x80,
       6,
       18,
       18,
       {{USB_TOKEN_IN, 8, 8, DATA}, {USB_TOKEN_OUT, 0, 0, IDLE}}},
      {"no-data request runs at the status IN",
       0x40,
       0,
       0,
       0,
       {{USB_TOKEN_OUT, 0, 0, ACK}, {USB_TOKEN_IN, 0, 0, IDLE}}},
      {"OUT data stage then status IN",
       0x40,
       0,
       3,
       0,
       {{USB_TOKEN_OUT, 3, 3, ACK}, {USB_TOKEN_IN, 0, 0, IDLE}}},
      {"IN during an OUT data stage stalls", 0x40, 0, 3, 0, {{USB_TOKEN_IN, 8, KV_USB_STALL, IDLE}}},
      {"a token with the pipe idle stalls",
       0x80,
       6,
       18,
       18,
       {{USB_TOKEN_IN, 8, 8, DATA},
        {USB_TOKEN_IN, 8, 8, DATA},
        {USB_TOKEN_IN, 8, 2, ACK},
        {USB_TOKEN_OUT, 0, 0, IDLE},
        {USB_TOKEN_IN, 8, KV_USB_STALL, IDLE}}},
      {"a refused request stalls at SETUP",
       0x80,
       1,
       2,
       KV_USB_STALL,
       {{USB_TOKEN_IN, 8, KV_USB_STALL, IDLE}}},
      {"an OUT stage longer than the control buffer is refused",
       0x40,
       0,
       1025,
       KV_USB_STALL,
       {{USB_TOKEN_OUT, 8, KV_USB_STALL, IDLE}}},
  };
  // Each row gets a fresh, reset device, since a stall or a half-finished stage left by one row
  // would change the answers of the next.
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.name);
    probe_device_c dev;
    reset(&dev);
    EXPECT_EQ(setup(&dev, row.type, row.request, 0, 0, row.length), row.setup_answer);
    for (const step_t& s : row.steps) {
      std::vector<u8> b(s.room, 0x5A);
      EXPECT_EQ(token(&dev, s.pid, b), s.answer);
      // The state is checked after each token, not just at the end. With 10 bytes asked, the first
      // 8 leave the pipe in DATA and the last 2 move it to ACK.
      EXPECT_EQ(dev.setup_state, s.state_after);
    }
  }
}

TEST_F(UsbDeviceTest, DataStagesMoveTheRightBytes) {
  probe_device_c dev;
  reset(&dev);
  EXPECT_EQ(control_in(&dev, 0x80, 6, 0, 0, 10), std::vector<u8>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  ASSERT_EQ(setup(&dev, 0x40, 0, 0, 0, 3), 0);
  // Four bytes are offered to a 3-byte stage: the pipe takes 3 and the 6 is dropped, as the
  // recorded data shows further down.
  EXPECT_EQ(out(&dev, {9, 8, 7, 6}), 3);
  std::vector<u8> b;
  // The request runs here, in the status stage, with the data gathered before. The model's answer
  // of 5 reaches the host as 0.
  EXPECT_EQ(in(&dev, b, 0), 0);
  EXPECT_EQ(dev.last_request, 0x4000);
  EXPECT_EQ(dev.seen, std::vector<u8>({9, 8, 7}));
}

TEST_F(UsbDeviceTest, StallHoldsEveryEndpointUntilTheNextSetup) {
  probe_device_c dev;
  reset(&dev);
  std::vector<u8> b;
  // Gives the baseline: endpoint 1 answers the model's 7 before the stall, so the later
  // KV_USB_STALL on the same endpoint can come only from the refused control request.
  EXPECT_EQ(in(&dev, b, 8, 1), 7);
  EXPECT_EQ(setup(&dev, 0x80, 1, 0, 0, 2), KV_USB_STALL);
  EXPECT_EQ(in(&dev, b, 8, 1), KV_USB_STALL);
  EXPECT_EQ(out(&dev, {1}, 2), KV_USB_STALL);
  b.assign(7, 0);
  EXPECT_EQ(token(&dev, USB_TOKEN_SETUP, b), KV_USB_STALL) << "a SETUP must be 8 bytes";
  // Only a well-formed SETUP lifts the stall. After it endpoint 1 reaches the model again and
  // gives 7.
  EXPECT_EQ(setup(&dev, 0x80, 6, 0, 0, 18), 18);
  EXPECT_EQ(in(&dev, b, 8, 1), 7);
}

TEST_F(UsbDeviceTest, StringDescriptors) {
  // Roomier than the 68 bytes that 33 characters would take (2 + 2 * 33), so the refusal below
  // comes from the function's own limit and not from this buffer.
  u8 buf[80];
  EXPECT_EQ(set_usb_string(buf, "AB"), 6);
  // The literal is split after \x03 because a hex escape takes every hex digit that follows, and
  // the 'A' would become part of it. memcmp is used because the text holds zero bytes.
  EXPECT_EQ(0, memcmp(buf,
                      "\x06\x03"
                      "A\0B\0",
                      6));
  // The length is 2 header bytes plus 2 for each character: 2 + 2 * 32 = 66. One character more is
  // refused with 0, and the length byte is cleared too.
  EXPECT_EQ(set_usb_string(buf, std::string(32, 'x').c_str()), 66);
  EXPECT_EQ(buf[0], 66);
  EXPECT_EQ(set_usb_string(buf, std::string(33, 'x').c_str()), 0);
  EXPECT_EQ(buf[0], 0);
}

// A port list like a controller's, with its "device" and "options" texts.
struct port_fixture_t {
  // The default member initializers run before this body, so `list` already exists when the
  // parameters are attached to it. Only "device" is kept in a member, because the tests change its
  // text.
  port_fixture_t() {
    device = new kv_string_param_c(list.get(), "device", "", "", "", 512);
    new kv_string_param_c(list.get(), "options", "", "", "", 512);
  }
  std::unique_ptr<kv_list_c> list{new kv_list_c(nullptr, "port1")};
  std::unique_ptr<kv_list_c> state{new kv_list_c(nullptr, "device")};
  kv_string_param_c* device;
};

TEST_F(UsbDeviceTest, DeviceTexts) {
  kv_usb_device_factory_c factory;
  logfunctions caller;
  caller.set_log_name_and_tag("caller", "CALLR");
  // A type of 0 marks a text that must be refused, and only then is `message` looked at.
  struct row_t {
    const char* text;
    int type;
    const char* message;
  } rows[] = {
      {"mouse", KV_USB_DEV_TYPE_MOUSE, nullptr},
      {"tablet", KV_USB_DEV_TYPE_TABLET, nullptr},
      {"keypad", KV_USB_DEV_TYPE_KEYPAD, nullptr},
      {"mouse:x", 0, "unknown USB device: mouse:x"},
      {"disk:", 0, "USB device 'disk' needs a filename separated with a colon"},
      {"cdrom", 0, "USB device 'cdrom' needs a filename separated with a colon"},
      {"printer:", 0, "USB device 'printer' needs a filename separated with a colon"},
      {"hubx", 0, "USB device 'hub' needs the port count separated with a colon"},
      {"hub:9", 0, "USB device 'hub': invalid number of ports"},
      {"joystick", 0, "unknown USB device: joystick"},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.text);
    port_fixture_t port;
    port.device->set_text(row.text);
    kv_usb_device_c* dev = nullptr;
    // Empties the log first, so that the text taken after init_device belongs to this row alone.
    take_log();
    EXPECT_EQ(factory.init_device(port.list.get(), &caller, &dev, port.state.get()), row.type);
    std::string log = take_log();
    if (row.type) {
      ASSERT_NE(dev, nullptr);
      EXPECT_EQ(dev->type, row.type);
      EXPECT_NE(port.state->child_named("d"), nullptr) << "the common state is registered";
      // The caller owns the device it gets back. It is deleted while `port` is still in scope, so
      // the lists it was created with outlive it.
      delete dev;
    } else {
      EXPECT_EQ(dev, nullptr);
      EXPECT_NE(log.find(row.message), std::string::npos) << log;
      EXPECT_NE(log.find("CALLR"), std::string::npos) << "errors go through the caller's log";
    }
  }
}

TEST_F(UsbDeviceTest, OptionsText) {
  kv_usb_device_factory_c factory;
  probe_device_c dev;
  // The limit separates the two refusals below: "high" is a known speed above this device's
  // maximum, while "warp" is no speed at all.
  dev.max_speed = KV_USB_SPEED_FULL;
  take_log();
  // Spaces around names, values and commas are dropped, and the unknown option does not keep the
  // valid one before it from taking effect.
  factory.parse_device_options("  speed : full  ,  bogus  ", &dev);
  std::string log = take_log();
  EXPECT_EQ(dev.speed, KV_USB_SPEED_FULL);
  EXPECT_NE(log.find("unknown USB device option: 'bogus'"), std::string::npos) << log;
  factory.parse_device_options("speed:high", &dev);
  EXPECT_NE(take_log().find("unsupported USB device speed: 'high'"), std::string::npos);
  EXPECT_EQ(dev.speed, KV_USB_SPEED_FULL);
  factory.parse_device_options("speed:warp", &dev);
  EXPECT_NE(take_log().find("unknown USB device speed: 'warp'"), std::string::npos);
  std::string many;
  // Seventeen options are one more than the parser takes.
  for (int i = 0; i < 17; i++) many += "speed:low,";
  factory.parse_device_options(many.c_str(), &dev);
  EXPECT_NE(take_log().find("too many parameters, max is 16"), std::string::npos);
}

}  // namespace
