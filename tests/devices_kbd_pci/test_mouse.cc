// The PS/2 mouse behind the 8042: commands, modes, the wheel extension and packets.
#include <gtest/gtest.h>

#include "kbd_fixture.h"

namespace {

class Mouse : public KeyboardTest {
 protected:
  void start(const char* type = "ps2") {
    set_choice("keyboard_mouse.mouse.type", type);
    start_keyboard();
    command(0xA8);  // mouse interface on
    take_log();
  }
  // Each byte for the mouse and then its answer, as a driver waits for each.
  Bytes ask(std::initializer_list<u8> bytes) {
    Bytes answer;
    for (u8 b : bytes) {
      to_mouse(b);
      for (u8 a : drain()) answer.push_back(a);
    }
    return answer;
  }
  void move(int dx, int dy, int dz = 0, unsigned buttons = 0) {
    device_registry.mouse_enabled = 1;
    device_registry.deliver_mouse_motion(dx, dy, dz, buttons, false);
  }
  void enable_reporting() { EXPECT_EQ(hex(ask({0xF4})), "FA"); }
};

TEST_F(Mouse, TheRateSequenceSwitchesAWheelMouseToItsOwnId) {
  for (const char* type : {"imps2", "ps2"}) {
    SCOPED_TRACE(type);
    SetUp();
    start(type);
    EXPECT_EQ(hex(ask({0xF3, 200, 0xF3, 100, 0xF3, 80})), "FA FA FA FA FA FA");
    EXPECT_EQ(hex(ask({0xF2})), std::string(type) == "imps2" ? "FA 03" : "FA 00");
    TearDown();
  }
  SetUp();
}

TEST_F(Mouse, TheRateSequenceMustBeUnbrokenAndResetEndsWheelMode) {
  start("imps2");
  ask({0xF3, 200, 0xF3, 60, 0xF3, 100, 0xF3, 80});
  EXPECT_EQ(hex(ask({0xF2})), "FA 00");
  ask({0xF3, 200, 0xF3, 100, 0xF3, 80});
  EXPECT_TRUE(logged("wheel mouse mode enabled"));
  EXPECT_EQ(hex(ask({0xFF})), "FA AA 00");
  EXPECT_TRUE(logged("wheel mouse mode disabled"));
  EXPECT_EQ(hex(ask({0xF2})), "FA 00");
}

TEST_F(Mouse, StatusRequestReportsModeScalingButtonsResolutionAndRate) {
  start();
  enable_reporting();
  move(0, 0, 0, 3);  // left and right pressed
  drain();
  EXPECT_EQ(hex(ask({0xE7, 0xE8, 3, 0xF3, 40, 0xE9})), "FA FA FA FA FA FA 36 03 28");
  EXPECT_EQ(hex(ask({0xE8, 9})), "FA FA");
  EXPECT_TRUE(logged("mouse: unknown resolution 9"));
  EXPECT_EQ(hex(ask({0xF6, 0xF0, 0xE9})), "FA FA FA 46 02 64");
}

TEST_F(Mouse, MotionBecomesPackets) {
  start();
  enable_reporting();
  struct Case {
    int dx, dy;
    unsigned buttons;
    const char* packets;
  };
  const Case cases[] = {
      {3, 0, 0, "08 01 00"},             // halved toward zero
      {1, -1, 0, "28 01 FF"},            // small moves are not halved; negative Y sets bit 5
      {-5, 4, 1, "19 FE 02"},            // negative X sets bit 4; the left button
      {600, 0, 0, "08 FE 00 08 01 00"},  // 300, clamped to 255: 254 now, 1 later
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy);
    move(c.dx, c.dy, 0, c.buttons);
    EXPECT_EQ(hex(drain()), c.packets);
  }
  move(0, 0, 0, 0);  // nothing changed
  EXPECT_EQ(hex(drain()), "");
  move(0, 0, 0, 4);  // the middle button
  EXPECT_EQ(hex(drain()), "0C 00 00");
}

TEST_F(Mouse, TheWheelByteIsTheNegatedWheelMotion) {
  start("imps2");
  ask({0xF3, 200, 0xF3, 100, 0xF3, 80});
  enable_reporting();
  move(0, 0, 2);
  EXPECT_EQ(hex(drain()), "08 00 00 FE");
  TearDown();
  SetUp();
  start("ps2");
  enable_reporting();
  move(0, 0, 2);  // without wheel mode the wheel is ignored
  EXPECT_EQ(hex(drain()), "");
  move(2, 0, 2);
  EXPECT_EQ(hex(drain()), "08 01 00");
}

TEST_F(Mouse, NothingIsReportedUntilEnabledOrInRemoteMode) {
  start();
  move(10, 10);
  EXPECT_EQ(hex(drain()), "");
  enable_reporting();
  EXPECT_EQ(hex(ask({0xF0})), "FA");
  move(10, 10, 0, 2);
  EXPECT_EQ(hex(drain()), "");
  EXPECT_EQ(hex(ask({0xEB})), "FA 08 00 00");  // read data: one packet without motion
  EXPECT_TRUE(logged("mouse: Warning: Read Data command partially supported."));
}

TEST_F(Mouse, WrapModeEchoesAllButItsEndAndReset) {
  start();
  EXPECT_EQ(hex(ask({0xEC})), "");  // outside wrap mode: no answer
  EXPECT_EQ(hex(ask({0xEE, 0x12, 0xF4, 0xEC})), "FA 12 F4 FA");
  EXPECT_EQ(kbd()->mouse.mode, MOUSE_MODE_RESET);
  EXPECT_EQ(hex(ask({0xEA, 0xEE, 0xFF})), "FA FA FA AA 00");
  EXPECT_EQ(kbd()->mouse.mode, MOUSE_MODE_RESET);
}

TEST_F(Mouse, WithoutAPs2MouseEnableAndResetAreRefused) {
  start("serial");
  to_mouse(0xF4);
  EXPECT_EQ(status() & 0x40, 0x40);  // the timeout bit, cleared by the read
  EXPECT_EQ(status() & 0x40, 0);
  EXPECT_EQ(hex(drain()), "FE");
  EXPECT_EQ(hex(ask({0xFF})), "FE");
  EXPECT_EQ(hex(ask({0x42})), "");  // other unknown bytes: silence
  EXPECT_EQ(hex(ask({0xF2})), "FA 00");
}

TEST_F(Mouse, UnknownCommandsAreAnsweredWithResend) {
  start();
  EXPECT_EQ(hex(ask({0x42})), "FE");
  EXPECT_TRUE(logged("kbd_ctrl_to_mouse(): got value of 0x42"));
}

TEST_F(Mouse, MotionWaitsWhileTheMouseInterfaceIsOff) {
  start();
  enable_reporting();
  command(0xA7);
  move(4, 0);
  move(4, 0);
  EXPECT_EQ(hex(drain()), "");
  command(0xA8);
  EXPECT_EQ(hex(drain()), "08 02 00 08 02 00");
}

TEST_F(Mouse, TogglingMouseCaptureFlushesPendingMotion) {
  start();
  enable_reporting();
  command(0xA7);
  move(4, 0);  // a packet waits in the mouse's buffer
  move(6, 0);  // accumulates behind it
  set_param("keyboard_mouse.mouse.enabled", 0);
  EXPECT_EQ(gui.capture_shown, (std::vector<bool>{false}));
  EXPECT_EQ(device_registry.mouse_enabled, 0);
  command(0xA8);
  EXPECT_EQ(hex(drain()), "08 02 00 08 03 00");
  EXPECT_EQ(kbd()->mouse.delayed_dx, 0);
}

TEST_F(Mouse, AMachineResetKeepsTheMouseState) {
  start("imps2");
  ask({0xF3, 200, 0xF3, 100, 0xF3, 80});
  enable_reporting();
  device_registry.reset_all(KV_RESET_KIND_HARD);
  EXPECT_EQ(hex(ask({0xF2})), "FA 03");
  EXPECT_EQ(kbd()->mouse.enable, 1u);
}

}  // namespace
