// The cascaded interrupt controllers, programmed through their ports as a BIOS does and
// acknowledged as the CPU does.
#include <gtest/gtest.h>

#include <vector>

#include "chipset_board.h"
#include "devices/bus/device_registry.h"
#include "devices/chipset/pic.h"

namespace {

class Pic : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    pic = load_pic();
    start_devices();
    p = device_registry.active_pic;
  }
  u8 read_isr(u16 cmd) {
    outb(cmd, 0x0B);  // OCW3: read ISR
    return inb(cmd);
  }
  u8 read_irr(u16 cmd) {
    outb(cmd, 0x0A);  // OCW3: read IRR
    return inb(cmd);
  }
  kv_pic_c* pic = nullptr;
  kv_pic_iface_c* p = nullptr;
};

TEST_F(Pic, StartsMaskedAndIcw1UnmasksUntilOcw1) {
  EXPECT_EQ(inb(0x21), 0xFF);
  EXPECT_EQ(inb(0xA1), 0xFF);
  outb(0x20, 0x11);
  EXPECT_EQ(inb(0x21), 0x00);
  outb(0x21, 0x20);
  outb(0x21, 0x04);
  outb(0x21, 0x01);
  outb(0x21, 0xFE);
  EXPECT_EQ(inb(0x21), 0xFE);
  EXPECT_EQ(pic->master.interrupt_offset, 0x20);
}

TEST_F(Pic, TimerInterruptIsAcknowledgedAndEndedAndNeedsANewEdge) {
  program_pics(0xFA);  // lines 0 and 2 open
  EXPECT_FALSE(g_cpu.intr);
  p->raise_irq(0);
  EXPECT_TRUE(g_cpu.intr);
  EXPECT_EQ(p->IAC(), 0x08);
  EXPECT_FALSE(g_cpu.intr);
  EXPECT_EQ(read_isr(0x20), 0x01);
  EXPECT_EQ(read_irr(0x20), 0x00);
  outb(0x20, 0x20);  // non-specific EOI
  EXPECT_EQ(read_isr(0x20), 0x00);
  p->raise_irq(0);  // still high: no edge, no request
  EXPECT_FALSE(g_cpu.intr);
  p->lower_irq(0);
  p->raise_irq(0);
  EXPECT_TRUE(g_cpu.intr);
}

TEST_F(Pic, HigherLinesPreemptLowerOnesWaitAndMasksHold) {
  program_pics(0xFF);
  p->raise_irq(3);
  p->raise_irq(1);
  outb(0x21, 0x00);           // both requests wait; unmasking lets the pass choose
  EXPECT_EQ(p->IAC(), 0x09);  // line 1 before line 3
  EXPECT_FALSE(g_cpu.intr);   // line 3 waits behind the line in service
  p->raise_irq(0);
  EXPECT_TRUE(g_cpu.intr);  // line 0 pre-empts
  EXPECT_EQ(p->IAC(), 0x08);
  EXPECT_EQ(read_isr(0x20), 0x03);
  outb(0x20, 0x20);  // ends line 0
  EXPECT_FALSE(g_cpu.intr);
  outb(0x21, 0x08);  // mask line 3, then end line 1
  outb(0x20, 0x20);
  EXPECT_FALSE(g_cpu.intr);
  outb(0x21, 0x00);  // unmasking lets the waiting request through
  EXPECT_TRUE(g_cpu.intr);
  EXPECT_EQ(p->IAC(), 0x0B);
  outb(0x20, 0x63);  // specific EOI of line 3
  EXPECT_EQ(read_isr(0x20), 0x00);
}

TEST_F(Pic, WithdrawnRequestGivesTheSpuriousVector) {
  program_pics(0x00, 0x00);
  p->raise_irq(4);
  p->lower_irq(4);
  EXPECT_TRUE(g_cpu.intr);  // lowering does not take INTR back
  EXPECT_EQ(p->IAC(), 0x0F);
  EXPECT_EQ(read_isr(0x20), 0x00);
  // The same on the slave: master line 2 is acknowledged, the slave has nothing.
  p->raise_irq(10);
  p->lower_irq(10);
  EXPECT_EQ(p->IAC(), 0x77);
  EXPECT_EQ(read_isr(0x20), 0x04);
  EXPECT_EQ(read_isr(0xA0), 0x00);
}

TEST_F(Pic, SlaveLinesCascadeThroughMasterLineTwo) {
  program_pics(0xFB, 0xFE);  // line 2 and line 8 open
  p->raise_irq(8);
  EXPECT_TRUE(g_cpu.intr);
  EXPECT_EQ(p->IAC(), 0x70);
  EXPECT_EQ(read_isr(0x20), 0x04);
  EXPECT_EQ(read_isr(0xA0), 0x01);
  outb(0xA0, 0x20);
  outb(0x20, 0x20);
  EXPECT_EQ(read_isr(0x20), 0x00);
  EXPECT_EQ(read_isr(0xA0), 0x00);
  // A second slave interrupt cascades again: the acknowledge took the cascade edge down.
  p->lower_irq(8);
  p->raise_irq(8);
  EXPECT_EQ(p->IAC(), 0x70);
}

TEST_F(Pic, LevelTriggeredLineIsSignalledAgainAfterEoiWhileHigh) {
  program_pics(0xF7);  // line 3 open
  p->set_mode(1, 0x08);
  p->raise_irq(3);
  EXPECT_EQ(p->IAC(), 0x0B);
  EXPECT_EQ(read_irr(0x20), 0x08);  // the request stays
  EXPECT_FALSE(g_cpu.intr);
  outb(0x20, 0x20);
  EXPECT_TRUE(g_cpu.intr);
  EXPECT_EQ(p->IAC(), 0x0B);
  p->lower_irq(3);  // the device lets go: the EOI finds nothing more
  outb(0x20, 0x20);
  EXPECT_FALSE(g_cpu.intr);
}

// A PCI interrupt the bridge routes to a line an ISA device also drives shares the pin:
// it is high while either source holds it, whichever lets go first.
TEST_F(Pic, AnIsaDeviceAndARoutedPciInterruptShareOnePin) {
  program_pics(0xF7);  // line 3 open
  for (bool isa_first : {true, false}) {
    SCOPED_TRACE(isa_first ? "the ISA device lets go first" : "the PCI interrupt lets go first");
    p->raise_irq(3);
    p->set_pci_line(3, true);
    EXPECT_EQ(pic->master.IRQ_in & 0x08, 0x08);
    if (isa_first)
      p->lower_irq(3);
    else
      p->set_pci_line(3, false);
    EXPECT_EQ(pic->master.IRQ_in & 0x08, 0x08) << "one source still holds the pin";
    EXPECT_EQ(p->IAC(), 0x0B);
    outb(0x20, 0x20);
    if (isa_first)
      p->set_pci_line(3, false);
    else
      p->lower_irq(3);
    EXPECT_EQ(pic->master.IRQ_in & 0x08, 0x00);
    EXPECT_EQ(read_irr(0x20), 0x00);
    EXPECT_FALSE(g_cpu.intr);
  }
}

TEST_F(Pic, SetModeAloneNeverSignals) {
  program_pics(0x00);
  p->raise_irq(5);
  p->IAC();
  outb(0x20, 0x65);
  p->set_mode(1, 0x20);  // line 5 still high, but nothing is re-evaluated now
  EXPECT_FALSE(g_cpu.intr);
}

TEST_F(Pic, AutoEoiWithRotationMakesTheLineLowest) {
  outb(0x20, 0x11);
  outb(0x21, 0x08);
  outb(0x21, 0x04);
  outb(0x21, 0x03);  // automatic EOI
  outb(0x21, 0x00);
  outb(0x20, 0x80);  // rotate on automatic EOI
  p->raise_irq(2 + 1);
  p->raise_irq(5);
  EXPECT_EQ(p->IAC(), 0x0B);
  EXPECT_EQ(read_isr(0x20), 0x00);
  EXPECT_EQ(pic->master.lowest_priority, 3);
  // Now line 4 is the highest: line 1 waits behind line 5.
  p->raise_irq(1);
  EXPECT_EQ(p->IAC(), 0x0D);
  EXPECT_EQ(p->IAC(), 0x09);
}

TEST_F(Pic, PollEndsTheHighestInServiceAndAnswersTheLine) {
  program_pics(0x00);
  p->raise_irq(6);
  p->IAC();
  p->raise_irq(1);  // pre-empts; the chip now signals line 1
  p->IAC();
  p->raise_irq(3);   // waits
  outb(0x20, 0x0C);  // OCW3: poll
  // Ends line 1 (the highest in service), then the pass signals line 3 (above line 6).
  EXPECT_EQ(inb(0x20), 3);
  EXPECT_EQ(read_isr(0x20), 0x40);
}

TEST_F(Pic, SpecialMaskModeLetsLowerLinesThrough) {
  program_pics(0x00);
  p->raise_irq(1);
  p->IAC();
  p->raise_irq(5);
  EXPECT_FALSE(g_cpu.intr);
  outb(0x20, 0x68);  // OCW3: set special mask mode
  EXPECT_TRUE(g_cpu.intr);
  EXPECT_EQ(p->IAC(), 0x0D);
  outb(0x20, 0x48);  // clear it again
  EXPECT_EQ(pic->master.special_mask, 0u);
}

TEST_F(Pic, PriorityCommandsRotate) {
  program_pics(0xFF);
  outb(0x20, 0xC4);  // line 4 lowest: 5 is highest
  p->raise_irq(4);
  p->raise_irq(6);
  outb(0x21, 0x00);
  EXPECT_EQ(p->IAC(), 0x0E);
  outb(0x20, 0xA0);  // rotate on non-specific EOI: the lowest priority moves on by one
  EXPECT_EQ(pic->master.lowest_priority, 5);
  EXPECT_EQ(p->IAC(), 0x0C);
  outb(0x20, 0xE4);  // rotate on specific EOI of line 4
  EXPECT_EQ(pic->master.lowest_priority, 4);
  EXPECT_EQ(read_isr(0x20), 0x00);
}

class FakeIoApic : public kv_ioapic_iface_c {
 public:
  void set_irq_level(u8 input, bool level) override { calls.push_back({input, level}); }
  std::vector<std::pair<int, bool>> calls;
};

TEST_F(Pic, EveryLineButTwoIsMirroredToTheIoApic) {
  FakeIoApic ioapic;
  device_registry.active_ioapic = &ioapic;
  program_pics(0x00, 0x00);
  for (unsigned line : {0u, 1u, 2u, 8u, 15u, 16u}) p->raise_irq(line);
  p->raise_irq(1);  // unchanged level: still mirrored
  p->lower_irq(2);
  p->lower_irq(15);
  std::vector<std::pair<int, bool>> expected = {{0, true},  {1, true}, {8, true},  {15, true},
                                                {16, true}, {1, true}, {15, false}};
  EXPECT_EQ(ioapic.calls, expected);
  EXPECT_EQ(pic->slave.IRQ_in, 0x01);  // line 16 changed neither chip
  device_registry.active_ioapic = &device_registry.stub_ioapic;
}

TEST_F(Pic, GuestNonsenseIsReportedAndTheControllerCarriesOn) {
  outb(0x20, 0x13);  // single mode
  EXPECT_TRUE(logged("master: ICW1: single mode not supported"));
  outb(0x21, 0x08);
  outb(0x21, 0x04);
  outb(0x21, 0x00);  // ICW4 without the 80x86 bit
  EXPECT_TRUE(logged("       not 80x86 mode"));
  outb(0xA0, 0x19);  // level-triggered
  EXPECT_TRUE(logged("slave: ICW1: level sensitive mode not supported"));
  outb(0xA1, 0x70);
  outb(0xA1, 0x02);
  outb(0xA1, 0x01);
  outb(0x20, 0x07);  // no OCW2 has this value
  EXPECT_TRUE(logged("write to port 20h = 07"));
  outb(0xA0, 0x01);
  EXPECT_TRUE(logged("write to port A0h = 01"));
  // Still working: an interrupt on line 0 of the master.
  outb(0x21, 0xFE);
  p->raise_irq(0);
  EXPECT_EQ(p->IAC(), 0x08);
}

}  // namespace
