// The port space, IRQ ownership and port 0x92, driven as devices and the CPU drive them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../framework_timers/log_capture.h"
#include "devices/bus/device_registry.h"
#include "framework/pc_system.h"

namespace {

struct Access {
  u32 port;
  u32 value;
  unsigned len;
};

// The registry hands back the opaque pointer given at registration, so p must be the address of a
// Device whenever rd or wr is installed.
struct Device {
  u32 answer = 0x12345678;
  std::vector<Access> reads, writes;
  static u32 rd(void* p, u32 port, unsigned len) {
    Device* d = static_cast<Device*>(p);
    d->reads.push_back({port, 0, len});
    return d->answer;
  }
  static void wr(void* p, u32 port, u32 value, unsigned len) {
    static_cast<Device*>(p)->writes.push_back({port, value, len});
  }
  // Differs from rd both in address and in answer (0, with nothing recorded), so tests can tell
  // which of the two is installed.
  static u32 rd_other(void* p, u32 port, unsigned len) { return 0; }
};

class PortSpace : public ::testing::Test {
 protected:
  void SetUp() override {
    // Capture starts before the registry is built, so lines logged during construction are caught
    // too.
    LogCapture::start();
    reg = std::make_unique<kv_device_registry_c>();
  }
  std::unique_ptr<kv_device_registry_c> reg;
  Device dev;
};

TEST_F(PortSpace, AccessWidthsAreCheckedAgainstTheHandlersMask) {
  // The access length is itself the mask bit: 1, 2 and 4 bytes are bits 0, 1 and 2. Mask 3
  // therefore takes len 2 (3 & 2 is nonzero) and refuses len 4 (3 & 4 is 0). A refused read gives
  // all ones in the width asked for; refused_value is not looked at when the handler is reached.
  struct {
    u8 mask;
    unsigned len;
    bool reaches_handler;
    u32 refused_value;
  } cases[] = {
      {1, 1, true, 0},           {1, 2, false, 0xFFFF}, {1, 4, false, 0xFFFFFFFF}, {3, 2, true, 0},
      {3, 4, false, 0xFFFFFFFF}, {4, 1, false, 0xFF},   {4, 4, true, 0},           {7, 2, true, 0},
  };
  u32 port = 0x100;
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mask " << int(c.mask) << " len " << c.len);
    ASSERT_TRUE(reg->add_port_reader(&dev, Device::rd, port, "dev", c.mask));
    ASSERT_TRUE(reg->add_port_writer(&dev, Device::wr, port, "dev", c.mask));
    dev.reads.clear();
    dev.writes.clear();
    // Empties the log, so the comparisons below see only what the two accesses wrote.
    LogCapture::take();
    u32 v = reg->port_read(port, c.len);
    reg->port_write(port, 0xAB, c.len);
    std::string log = LogCapture::take();
    if (c.reaches_handler) {
      EXPECT_EQ(v, dev.answer);
      EXPECT_EQ(dev.reads.size(), 1u);
      EXPECT_EQ(dev.writes.size(), 1u);
      EXPECT_EQ(log, "");
    } else {
      EXPECT_EQ(v, c.refused_value);
      EXPECT_TRUE(dev.reads.empty() && dev.writes.empty());
      char read_msg[80], write_msg[80];
      // The second case, for example, runs on port 0x101 and expects "read from port 0x0101 with
      // len 2 returns 0xffff".
      snprintf(read_msg, sizeof(read_msg), "read from port 0x%04x with len %u returns 0x%x", port, c.len, v);
      snprintf(write_msg, sizeof(write_msg), "write to port 0x%04x with len %u ignored", port, c.len);
      EXPECT_TRUE(contains(log, read_msg)) << log;
      EXPECT_TRUE(contains(log, write_msg)) << log;
    }
    // A port that is already claimed refuses another handler, so each case gets its own, 0x100 to
    // 0x107.
    port++;
  }
}

TEST_F(PortSpace, UnclaimedPortsAnswerAllOnesAndTheConfigAddressPortRefusesSilently) {
  // An unclaimed port answers 32 ones even for a one-byte read, while a width refused by the mask
  // is cut to that width, as with the 0xFF below.
  EXPECT_EQ(reg->port_read(0x1234, 1), 0xFFFFFFFFu);
  reg->port_write(0x1234, 5, 2);
  ASSERT_TRUE(reg->add_port_reader(&dev, Device::rd, 0xCF8, "PCI", 4));
  ASSERT_TRUE(reg->add_port_writer(&dev, Device::wr, 0xCF8, "PCI", 4));
  EXPECT_EQ(reg->port_read(0xCF8, 1), 0xFFu);
  reg->port_write(0xCF8, 1, 1);
  // Covers every access so far: neither unclaimed ports nor wrong widths on 0xCF8 may log, though
  // other ports do log a refused width.
  EXPECT_EQ(LogCapture::take(), "");
  // Port numbers are cut to 16 bits.
  EXPECT_EQ(reg->port_read(0x10CF8, 4), dev.answer);
}

TEST_F(PortSpace, ConflictsAreRefusedAndNamed) {
  ASSERT_TRUE(reg->add_port_reader(&dev, Device::rd, 0x60, "keyboard", 1));
  // Repeating an identical claim is a conflict too; it is not treated as already done.
  EXPECT_FALSE(reg->add_port_reader(&dev, Device::rd, 0x60, "keyboard", 1));
  EXPECT_FALSE(reg->add_port_reader(&dev, Device::rd_other, 0x60, "mouse", 1));
  std::string log = LogCapture::take();
  EXPECT_TRUE(contains(log, "IO device address conflict(read) at IO address 60h"));
  EXPECT_TRUE(contains(log, "  conflicting devices: keyboard & mouse"));
  EXPECT_FALSE(reg->add_port_reader(&dev, nullptr, 0x61, "x", 1));

  // A range maps all of its ports or none.
  ASSERT_TRUE(reg->add_port_writer(&dev, Device::wr, 0x3FC, "modem control", 1));
  // The conflict sits in the middle of the block, so a registry that stopped there would leave
  // 0x3F8 to 0x3FB claimed. The loop below checks that all seven other ports still point at the
  // default record.
  EXPECT_FALSE(reg->add_port_writer_range(&dev, Device::wr, 0x3F8, 0x3FF, "serial", 1));
  EXPECT_TRUE(contains(LogCapture::take(), "IO device address conflict(write) at IO address 3FCh"));
  for (u32 p = 0x3F8; p <= 0x3FF; p++) {
    if (p != 0x3FC) {
      EXPECT_EQ(reg->write_port_table[p], &reg->io_write_handlers) << p;
    }
  }
  EXPECT_FALSE(reg->add_port_reader_range(&dev, Device::rd, 0x10, 0x0F, "backwards", 1));
  EXPECT_TRUE(contains(LogCapture::take(), "!!! end_addr < begin_addr !!!"));
}

TEST_F(PortSpace, RemovalChecksHandlerOwnerAndMask) {
  ASSERT_TRUE(reg->add_port_reader_range(&dev, Device::rd, 0x170, 0x177, "ata1", 1));
  // Both ends of a range are included: 0x170 to 0x177 is eight ports, hence a use count of 8.
  io_port_handler_t* rec = reg->read_port_table[0x170];
  EXPECT_EQ(rec->use_count, 8u);
  EXPECT_EQ(reg->read_port_table[0x177], rec);  // one record for the whole block

  // Each of the next three calls gets exactly one thing wrong (mask, function, owner), so each
  // message can be tied to its own check. The read after them shows that no refused removal
  // dropped the mapping.
  EXPECT_FALSE(reg->remove_port_reader(&dev, Device::rd, 0x170, 3));
  EXPECT_TRUE(contains(LogCapture::take(), ">>> NOT THE SAME IO_READ_HANDLER MASK <<<"));
  EXPECT_FALSE(reg->remove_port_reader(&dev, Device::rd_other, 0x170, 1));
  EXPECT_TRUE(contains(LogCapture::take(), ">>> NOT THE SAME IO_READ_HANDLER FUNC <<<"));
  EXPECT_FALSE(reg->remove_port_reader(nullptr, Device::rd, 0x170, 1));
  EXPECT_TRUE(contains(LogCapture::take(), ">>> NOT THE SAME IO_READ_HANDLER THIS_PTR <<<"));
  EXPECT_FALSE(reg->remove_port_reader(&dev, Device::rd, 0x200, 1));
  EXPECT_TRUE(contains(LogCapture::take(), ">>> CANNOT UNREGISTER THE DEFAULT IO_READ_HANDLER <<<"));
  EXPECT_EQ(reg->port_read(0x170, 1), dev.answer);

  // A range removal tries every port and reports whether all went.
  EXPECT_FALSE(reg->remove_port_reader_range(&dev, Device::rd, 0x170, 0x178, 1));
  EXPECT_EQ(reg->port_read(0x175, 1), 0xFFFFFFFFu);
  // The list is circular with the default record as its head; a head that points to itself means
  // no other record is left.
  EXPECT_EQ(reg->io_read_handlers.next, &reg->io_read_handlers);  // the record is gone
  ASSERT_TRUE(reg->add_port_reader(&dev, Device::rd, 0x170, "ata1", 1));
  EXPECT_EQ(reg->read_port_table[0x170]->use_count, 1u);
}

TEST_F(PortSpace, AFallbackHandlerServesEveryUnclaimedPort) {
  // rd_other answers 0 and the fallback answers dev.answer, so the read of 0x80 proves that a
  // claimed port keeps its own handler when a fallback is set.
  ASSERT_TRUE(reg->add_port_reader(&dev, Device::rd_other, 0x80, "post", 1));
  ASSERT_TRUE(reg->set_fallback_reader(&dev, Device::rd, "unmapped", 7));
  EXPECT_EQ(reg->port_read(0x4000, 2), dev.answer);
  EXPECT_EQ(reg->port_read(0x80, 1), 0u);
  // A null fallback is refused and the earlier one stays in force.
  EXPECT_FALSE(reg->set_fallback_reader(&dev, nullptr, "none", 7));
  EXPECT_EQ(reg->port_read(0x4000, 2), dev.answer);
}

TEST_F(PortSpace, ShutdownLeavesNoPortPointingAtAFreedRecord) {
  ASSERT_TRUE(reg->add_port_writer_range(&dev, Device::wr, 0x20, 0x21, "pic", 1));
  reg->shutdown_all();
  // The write must land on the default handler; a table entry still naming the old record would
  // reach a freed one.
  reg->port_write(0x20, 0x11, 1);
  EXPECT_TRUE(dev.writes.empty());
  EXPECT_EQ(reg->active_pic, &reg->stub_pic);
}

// ---------------------------------------------------------------------------------

std::vector<unsigned> resets;

TEST_F(PortSpace, Port92DrivesTheA20GateAndTheFastReset) {
  kv_cpu_links_t saved = kv_cpu_links;
  resets.clear();
  kv_cpu_links.count = 1;
  // The lambda can do without captures because resets lives at namespace scope.
  kv_cpu_links.reset_cpu = [](unsigned cpu, unsigned kind) { resets.push_back(kind); };
  // The registry is its own device here: the board handlers are static and get it back through the
  // opaque pointer.
  ASSERT_TRUE(reg->add_port_reader(reg.get(), kv_device_registry_c::board_port_read, 0x92,
                                   "Port 92h System Control", 1));
  ASSERT_TRUE(reg->add_port_writer(reg.get(), kv_device_registry_c::board_port_write, 0x92,
                                   "Port 92h System Control", 1));
  // Starts with the gate off, so that the later 1 can only come from the second write.
  reg->port_write(0x92, 0x00, 1);
  EXPECT_EQ(kv_pc_services.enable_a20, 0u);
  EXPECT_EQ(reg->port_read(0x92, 1), 0x00u);
  EXPECT_TRUE(resets.empty());
  LogCapture::take();
  // Bit 1 is the A20 gate and bit 0 asks for a reset. 0x03 does both, yet the port reads back
  // 0x02, because the reset bit is not kept.
  reg->port_write(0x92, 0x03, 1);
  EXPECT_EQ(kv_pc_services.enable_a20, 1u);
  // The reset waits for the end of the writing instruction: the simulation loop does it.
  EXPECT_TRUE(resets.empty());
  EXPECT_EQ(kv_pc_services.take_reset_request(), unsigned(KV_RESET_KIND_SOFT));
  EXPECT_TRUE(contains(LogCapture::take(), "iowrite to port0x92 : reset resquested"));
  EXPECT_EQ(reg->port_read(0x92, 1), 0x02u);
  kv_cpu_links = saved;
}

// Ownership goes by name: a line from 0 to 15 takes one claim, even the same name is refused a
// second time, and only the name that holds it can release it.
TEST_F(PortSpace, IrqLinesHaveOneOwnerEach) {
  EXPECT_TRUE(reg->claim_irq(1, "8042"));
  EXPECT_FALSE(reg->claim_irq(1, "8042"));
  EXPECT_TRUE(contains(LogCapture::take(), "IRQ 1 conflict, 8042 with 8042"));
  EXPECT_FALSE(reg->claim_irq(16, "bad"));
  EXPECT_TRUE(contains(LogCapture::take(), "IO device bad registered with IRQ=16 above 15"));
  EXPECT_FALSE(reg->release_irq(1, "serial"));
  EXPECT_TRUE(contains(LogCapture::take(), "IRQ 1 not registered to serial but to 8042"));
  EXPECT_FALSE(reg->release_irq(3, "serial"));
  EXPECT_TRUE(contains(LogCapture::take(), "IO device serial tried to unregister IRQ 3, not registered"));
  EXPECT_FALSE(reg->release_irq(17, "bad"));
  EXPECT_TRUE(contains(LogCapture::take(), "IO device bad tried to unregister IRQ 17 above 15"));
  EXPECT_TRUE(reg->release_irq(1, "8042"));
  EXPECT_TRUE(reg->claim_irq(1, "usb keyboard"));
  EXPECT_STREQ(reg->irq_owner_of(1), "usb keyboard");
}

}  // namespace
