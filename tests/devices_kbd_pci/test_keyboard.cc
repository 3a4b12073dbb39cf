// The 8042 controller: its commands, command byte, output port, queue and interrupts,
// and the keyboard's own commands.
#include <gtest/gtest.h>

#include "devices/input/ps2_scancodes.h"
#include "framework/pc_system.h"
#include "kbd_fixture.h"

namespace {

class Controller : public KeyboardTest {
 protected:
  void SetUp() override {
    KeyboardTest::SetUp();
    start_keyboard();
    kv_pc_services.set_enable_a20(1);
    take_log();
  }
};

TEST_F(KeyboardTest, InitTakesItsResourcesAndRegistersTheMouse) {
  cmos.ram[0x14] = 0x41;
  start_keyboard();
  EXPECT_TRUE(logged("will paste characters every 400 keyboard ticks"));
  EXPECT_EQ(cmos.ram[0x14], 0x45);
  EXPECT_STREQ(device_registry.irq_owner_of(1), "8042 Keyboard controller");
  EXPECT_STREQ(device_registry.irq_owner_of(12), "8042 Keyboard controller (PS/2 mouse)");
  EXPECT_EQ(gui.items, (std::vector<std::string>{"NUM", "CAPS", "SCRL"}));
  EXPECT_EQ(device_registry.primary_mouse.owner, kbd());
  EXPECT_EQ(status(), 0x18);  // unlocked, last write a command
}

TEST_F(KeyboardTest, ASerialMouseLeavesThePrimaryMouseSlotFree) {
  set_choice("keyboard_mouse.mouse.type", "serial");
  start_keyboard();
  EXPECT_EQ(device_registry.primary_mouse.owner, nullptr);
  EXPECT_STREQ(device_registry.irq_owner_of(12), "8042 Keyboard controller (PS/2 mouse)");
}

TEST_F(Controller, CommandsThatAnswer) {
  struct Case {
    u8 command;
    int data;  // -1: none
    const char* answer;
  };
  const Case cases[] = {
      {0x20, -1, "63"},  // interrupts on, mouse clock off, translation on
      {0xA9, -1, "00"}, {0xAB, -1, "00"},   {0xC0, -1, "80"},   {0xCA, -1, "01"}, {0xD0, -1, "03"},
      {0xAA, -1, "55"}, {0xD2, 0x5A, "5A"}, {0xD3, 0x5B, "5B"}, {0xA0, -1, ""},   {0xA1, -1, ""},
      {0xAF, -1, ""},   {0xCB, 0x01, ""},   {0xF5, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "command " << std::hex << int(c.command));
    command(c.command);
    if (c.data >= 0) data(u8(c.data));
    EXPECT_EQ(hex(drain()), c.answer);
  }
  command(0xB5);
  EXPECT_TRUE(logged("unsupported io write to keyboard port 64, value = b5"));
  command(0xC1);
  EXPECT_TRUE(logged("io write 0x64: command = c1h"));
}

TEST_F(Controller, TheCommandByteSetsClocksTranslationAndInterrupts) {
  command(0x60);
  data(0x00);
  EXPECT_TRUE(logged("keyboard: scan convert turned off"));
  EXPECT_EQ(kbd()->aux_clock_enabled, 1u);
  EXPECT_EQ(kbd()->kbd_clock_enabled, 1u);
  command(0x20);
  EXPECT_EQ(hex(drain()), "00");
  for (const std::string& e : pic.events) EXPECT_EQ(e.rfind("raise", 0), std::string::npos) << e;
  command(0x60);
  data(0x34);  // both clocks off, system flag
  EXPECT_EQ(status() & 0x04, 0x04);
  command(0x20);
  EXPECT_EQ(hex(drain()), "34");
}

TEST_F(Controller, TheOutputPortGatesA20AndResetsTheProcessor) {
  struct Case {
    u8 value;
    u32 a20;
    bool reset;
  };
  const Case cases[] = {{0xDD, 0, false}, {0xDF, 1, false}, {0xFE, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.value));
    command(0xD1);
    data(c.value);
    EXPECT_EQ(kv_pc_services.enable_a20, c.a20);
    std::string log = take_log();
    EXPECT_EQ(contains(log, "write output port : processor reset requested!"), c.reset);
    EXPECT_EQ(kv_pc_services.take_reset_request(), c.reset ? unsigned(KV_RESET_KIND_SOFT) : 0u);
  }
  command(0xDD);
  EXPECT_EQ(kv_pc_services.enable_a20, 0u);
  command(0xD0);
  EXPECT_EQ(hex(drain()), "01");
  command(0xDF);
  EXPECT_EQ(kv_pc_services.enable_a20, 1u);
  command(0xFE);
  std::string log = take_log();
  EXPECT_TRUE(contains(log, "io write 0x64: command 0xfe: reset cpu"));
  EXPECT_EQ(kv_pc_services.take_reset_request(), unsigned(KV_RESET_KIND_SOFT));
}

TEST_F(Controller, AnEmptyOutputBufferRepeatsTheLastKeyboardByte) {
  command(0xD2);
  data(0x77);
  EXPECT_EQ(inp(0x60), 0x77u);
  EXPECT_EQ(inp(0x60), 0x77u);
  EXPECT_EQ(status() & 0x01, 0);
}

TEST_F(Controller, AResponseWaitsInTheQueueWhileTheBufferIsFull) {
  // Keyboard byte read first: the queued byte comes up on the auxiliary side with IRQ 1.
  command(0xD2);
  data(0x11);
  command(0xD3);
  data(0x22);
  EXPECT_EQ(kbd()->controller_Qsize, 1u);
  EXPECT_EQ(inp(0x60), 0x11u);
  EXPECT_EQ(status() & 0x21, 0x21);
  EXPECT_EQ(kbd()->irq1_requested, 1u);
  EXPECT_EQ(kbd()->irq12_requested, 0u);
  EXPECT_EQ(inp(0x60), 0x22u);

  // Mouse byte read first: the queued keyboard byte also comes up with IRQ 12.
  command(0xD3);
  data(0x33);
  command(0xD2);
  data(0x44);
  EXPECT_EQ(inp(0x60), 0x33u);
  EXPECT_EQ(status() & 0x21, 0x21);
  EXPECT_EQ(kbd()->irq12_requested, 1u);
  EXPECT_EQ(inp(0x60), 0x44u);
}

TEST_F(Controller, AFullQueueDropsTheSixthResponse) {
  for (u8 v = 1; v <= 7; v++) {
    command(0xD2);
    data(v);
  }
  EXPECT_TRUE(logged("controller_enq(): controller_Q full!"));
  EXPECT_EQ(hex(drain()), "01 02 03 04 05 06");
}

TEST_F(Controller, CommandsThatNeedTheBufferRefuseWhileAByteWaits) {
  command(0xD2);
  data(0x99);
  command(0x20);
  EXPECT_TRUE(logged("kbd: OUTB set and command 0x20 encountered"));
  command(0xD0);
  EXPECT_TRUE(logged("kbd: OUTB set and command 0xd0 encountered"));
  EXPECT_EQ(hex(drain()), "99");
}

TEST_F(Controller, AByteForTheKeyboardTurnsItsClockBackOn) {
  command(0xAD);
  EXPECT_EQ(kbd()->kbd_clock_enabled, 0u);
  data(0xEE);
  EXPECT_EQ(kbd()->kbd_clock_enabled, 1u);
  EXPECT_EQ(hex(drain()), "EE");
}

TEST_F(Controller, AKeyInterruptsOnTheTickAfterItsByteArrives) {
  key(KV_KEY_A);
  EXPECT_EQ(status() & 0x01, 0);
  tick();
  EXPECT_EQ(status() & 0x01, 1);
  EXPECT_TRUE(pic.events.empty());
  tick();
  EXPECT_EQ(pic.events, (std::vector<std::string>{"raise 1"}));
  EXPECT_EQ(inp(0x60), 0x1Eu);
  EXPECT_EQ(pic.events.back(), "lower 1");
}

TEST_F(Controller, AMachineResetKeepsTheControllerState) {
  command(0x60);
  data(0x20);
  command(0xD2);
  data(0x11);
  command(0xD2);
  data(0x12);
  device_registry.reset_all(KV_RESET_KIND_HARD);
  kv_pc_services.Reset(KV_RESET_KIND_SOFT);
  EXPECT_EQ(hex(drain()), "11 12");
  command(0x20);
  EXPECT_EQ(hex(drain()), "20");
}

TEST_F(Controller, TheFirstSelfTestOfTheProcessClearsWhatWaits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process: the first self test empties the buffer and the queue first.
  EXPECT_EXIT(
      {
        for (u8 v : {0x01, 0x02, 0x03}) {
          command(0xD2);
          data(v);
        }
        command(0xAA);
        const bool first_ok = hex(drain()) == "55";
        command(0xD2);
        data(0x04);
        command(0xAA);
        const bool later_ok = hex(drain()) == "04";
        exit(first_ok && later_ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

class KeyboardCommands : public Controller {};

TEST_F(KeyboardCommands, AnswersToTheKeyboardsCommands) {
  struct Case {
    std::vector<u8> bytes;
    const char* answer;
  };
  const Case cases[] = {
      {{0xF0, 0x00}, "FA FA 02"},
      {{0xF0, 0x04}, "FA FF"},
      {{0xF0, 0x03, 0xF0, 0x00}, "FA FA FA FA 03"},
      {{0xF0, 0x02}, "FA FA"},
      {{0xEE}, "EE"},
      {{0xF2}, "FA AB 41"},
      {{0x00}, "FA"},
      {{0xD3}, "FA"},
      {{0xF3, 0x7F}, "FA FA"},
      {{0xF4}, "FA"},
      {{0xFF}, "FA AA"},
      {{0x05}, "FE"},
      {{0xAB}, "FE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.bytes));
    for (u8 b : c.bytes) data(b);
    EXPECT_EQ(hex(drain()), c.answer);
  }
  EXPECT_TRUE(logged("kbd_ctrl_to_kbd(): got value of 0xab"));
  data(0xF3);
  data(0x20);
  std::string log = take_log();
  EXPECT_TRUE(contains(log, "setting delay to 500 mS (unused)"));
  EXPECT_TRUE(contains(log, "setting repeat rate to 30.0 cps (unused)"));
}

TEST_F(KeyboardCommands, IdentifyDependsOnTheKeyboardTypeAndTranslation) {
  command(0x60);
  data(0x21);  // translation off
  data(0xF2);
  EXPECT_EQ(hex(drain()), "FA AB 83");
  set_choice("keyboard_mouse.keyboard.type", "at");
  data(0xF2);
  EXPECT_EQ(hex(drain()), "FA");
  set_choice("keyboard_mouse.keyboard.type", "xt");
  data(0xF2);
  EXPECT_EQ(hex(drain()), "");
}

TEST_F(KeyboardCommands, TheLedCommandAnswersAtOnceAndLightsTheStatusItems) {
  command(0xD2);
  data(0x55);
  data(0xED);  // the answer replaces the waiting byte
  EXPECT_EQ(inp(0x60), 0xFAu);
  data(0x06);
  EXPECT_EQ(hex(drain()), "FA");
  EXPECT_TRUE(gui.is_lit("NUM"));
  EXPECT_TRUE(gui.is_lit("CAPS"));
  EXPECT_FALSE(gui.is_lit("SCRL"));
  EXPECT_EQ(kbd()->kbd_internal_buffer.led_status, 0x06);
}

TEST_F(KeyboardCommands, ResetCommandsDropWaitingCodes) {
  key(KV_KEY_A);
  key(KV_KEY_B);
  data(0xFF);
  EXPECT_EQ(hex(drain()), "FA AA");
}

}  // namespace
