// The xHCI controller as a guest driver programs it: registers and root ports, the
// command ring and event ring in guest memory (Link TRBs, cycle toggles, wraps), device
// slots, and transfer rings handed to a test device behind a root port.
#include <cstring>
#include <vector>

#include "devices/bus/device_registry.h"
#include "devices/usb/xhci.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "memory/guest_memory.h"
#include "usb_fixture.h"

namespace {

const u32 kDcbaa = 0x11000, kOutCtx = 0x12000, kInCtx = 0x13000, kCmdRing = 0x14000, kEvents = 0x15000,
          kErst = 0x16000, kRing = 0x17000, kData = 0x18000;

class irq_sink_c : public kv_pci2isa_iface_c {
 public:
  void pci_set_irq(u8, unsigned, unsigned lvl) override { level = lvl; }
  unsigned level = 0;
};

// A full-speed device whose bulk endpoint 1 answers what the test says.
class bulk_device_c : public kv_usb_device_c {
 public:
  bulk_device_c() {
    type = KV_USB_DEV_TYPE_MOUSE;
    max_speed = speed = KV_USB_SPEED_FULL;
    connected = 1;
  }
  int handle_control(int request, int value, int, int, u8*) override {
    if (request == 0x0005) {
      addr = u8(value);
      state = KV_USB_STATE_ADDRESS;
    }
    return 0;
  }
  int handle_data(usb_packet_t* p) override {
    calls++;
    if (answer >= 0 && p->pid == USB_TOKEN_IN)
      for (int i = 0; i < answer; i++) p->data[i] = u8(0xA0 + i);
    return answer;
  }
  int answer = 0, calls = 0;
};

struct event_t {
  u64 parameter;
  u32 status, control;
  u32 code() const { return status >> 24; }
  u32 type() const { return (control >> 10) & 0x3F; }
  u32 slot() const { return control >> 24; }
};

class XhciTest : public UsbTest {
 public:
  void SetUp() override {
    UsbTest::SetUp();
    device_registry.active_pci2isa = &irqs;
    usb_devctl_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr);
    ASSERT_EQ(load_compiled_plugin("usb_xhci"), 1);
    kv_siminterface->get_param_bool("ports.usb.xhci.enabled")->set_value(1);
    static u8 zero[0x1000];
    for (u32 a = 0; a < 0x20000; a += 0x1000) guest_memory.writePhysicalPage(nullptr, a, 0x1000, zero);
    init_all_devices();
    reset_all_devices(KV_RESET_KIND_HARD);
    for (unsigned i = 0; i < device_registry.pci_function_count; i++)
      if (auto* h = dynamic_cast<kv_xhci_controller_c*>(device_registry.pci_functions[i])) hc = h;
    ASSERT_NE(hc, nullptr);
  }
  static void poke(u32 a, u32 v) { guest_memory.writePhysicalPage(nullptr, a, 4, &v); }
  static u32 peek(u32 a) {
    u32 v = 0;
    guest_memory.readPhysicalPage(nullptr, a, 4, &v);
    return v;
  }
  static void trb(u32 a, u64 parameter, u32 status, u32 control) {
    poke(a, u32(parameter));
    poke(a + 4, u32(parameter >> 32));
    poke(a + 8, status);
    poke(a + 12, control);
  }
  // One event ring of `size` TRBs on interrupter 0, a command ring at kCmdRing, running.
  void start(u32 size = 64) {
    poke(kErst, kEvents);
    poke(kErst + 8, size);
    hc->write_register(0x628, 1, 4);
    hc->write_register(0x630, kErst, 4);
    hc->write_register(0x634, 0, 4);
    hc->write_register(0x50, kDcbaa, 4);
    hc->write_register(0x38, kCmdRing | 1, 4);
    hc->write_register(0x20, 1, 4);
    next_event = 0;
    event_cycle = 1;
  }
  void ring_command() { hc->write_register(0x800, 0, 4); }
  // The events written since the last call, read as a driver reads them.
  std::vector<event_t> events() {
    std::vector<event_t> out;
    for (;;) {
      u32 a = kEvents + 16 * next_event;
      event_t e = {u64(peek(a)) | u64(peek(a + 4)) << 32, peek(a + 8), peek(a + 12)};
      if ((e.control & 1) != event_cycle) break;
      out.push_back(e);
      if (++next_event == ring_size) {
        next_event = 0;
        event_cycle ^= 1;
      }
    }
    return out;
  }
  // Enables slot 1 for a device on root port 3 (a USB 2.0 port) and addresses it, with
  // a bulk IN endpoint (DCI 3) whose ring is at kRing.
  void address_and_configure(bulk_device_c* dev) {
    hc->port[2].device = dev;
    hc->set_connect_status(2, dev->type, 1);
    hc->write_register(0x440, 0x210, 4);  // power, then reset
    poke(kDcbaa + 8, kOutCtx);
    trb(kCmdRing, 0, 0, 9u << 10 | 1);
    poke(kInCtx + 4, 3);
    poke(kInCtx + 32, 1u << 27 | 1u << 20);
    poke(kInCtx + 36, 3u << 16);
    poke(kInCtx + 64 + 4, 4u << 3 | 64u << 16);
    poke(kInCtx + 64 + 8, 0x1A001);
    trb(kCmdRing + 16, kInCtx, 0, 1u << 24 | 11u << 10 | 1);
    ring_command();
    std::vector<event_t> ev = events();
    ASSERT_GE(ev.size(), 2u);
    ASSERT_EQ(ev[ev.size() - 1].code(), 1u) << "Address Device";
    memset_in_ctx();
    poke(kInCtx + 4, 1u << 3 | 1);
    poke(kInCtx + 32, 3u << 27);
    poke(kInCtx + 32 * 4 + 4, 6u << 3 | 64u << 16);  // bulk IN
    poke(kInCtx + 32 * 4 + 8, kRing | 1);
    trb(kCmdRing + 32, kInCtx, 0, 1u << 24 | 12u << 10 | 1);
    ring_command();
    ev = events();
    ASSERT_EQ(ev.size(), 1u);
    ASSERT_EQ(ev[0].code(), 1u) << "Configure Endpoint";
  }
  static void memset_in_ctx() {
    for (u32 a = kInCtx; a < kInCtx + 1056; a += 4) poke(a, 0);
  }
  void ring_bulk() { hc->write_register(0x804, 3, 4); }

  irq_sink_c irqs;
  kv_xhci_controller_c* hc = nullptr;
  u32 next_event = 0, event_cycle = 1, ring_size = 64;
};

TEST_F(XhciTest, ResetStateAndPortPower) {
  EXPECT_EQ(hc->read_register(0x24, 4), 1u);
  EXPECT_EQ(hc->read_register(0x28, 4), 1u);
  EXPECT_EQ(hc->read_register(0x04, 4), 0x04000820u);
  bulk_device_c* dev = new bulk_device_c;
  hc->port[2].device = dev;
  hc->set_connect_status(2, dev->type, 1);
  EXPECT_EQ(hc->read_register(0x440, 4), 0u) << "an unpowered port reads 0";
  hc->write_register(0x440, 0x200, 4);
  u32 sc = hc->read_register(0x440, 4);
  EXPECT_EQ(sc & 1, 1u);
  EXPECT_EQ((sc >> 5) & 0xF, 7u);
  hc->write_register(0x440, 0x210, 4);
  sc = hc->read_register(0x440, 4);
  EXPECT_EQ(sc & 3, 3u) << "connected and enabled";
  EXPECT_EQ((sc >> 10) & 0xF, 1u) << "full speed";
  EXPECT_TRUE(sc & (1u << 21)) << "reset change";

  // A full-speed device on a USB 3.0 port could never enumerate: it is refused.
  take_log();
  bulk_device_c* slow = new bulk_device_c;
  hc->port[0].device = slow;
  hc->set_connect_status(0, slow->type, 1);
  EXPECT_EQ(hc->port[0].device, nullptr);
  EXPECT_NE(take_log().find("port #1 is a USB 3.0 port and takes SuperSpeed devices only"),
            std::string::npos);

  // A device that can run at SuperSpeed does so on a USB 3.0 port, and at high speed
  // at most on a USB 2.0 port.
  bulk_device_c* fast = new bulk_device_c;
  fast->max_speed = KV_USB_SPEED_SUPER;
  hc->port[0].device = fast;
  hc->set_connect_status(0, fast->type, 1);
  ASSERT_EQ(hc->port[0].device, fast);
  hc->write_register(0x420, 0x210, 4);
  sc = hc->read_register(0x420, 4);
  EXPECT_EQ(sc & 3, 3u);
  EXPECT_EQ((sc >> 10) & 0xF, 4u) << "SuperSpeed";
  EXPECT_EQ(fast->speed, KV_USB_SPEED_SUPER);
  bulk_device_c* usb3 = new bulk_device_c;
  usb3->max_speed = usb3->speed = KV_USB_SPEED_SUPER;
  hc->port[3].device = usb3;
  hc->set_connect_status(3, usb3->type, 1);
  hc->write_register(0x450, 0x210, 4);
  EXPECT_EQ((hc->read_register(0x450, 4) >> 10) & 0xF, 3u) << "high speed";
}

// Nothing goes to guest memory before the driver has given the event ring.
TEST_F(XhciTest, NoEventBeforeTheRingIsProgrammed) {
  poke(0, 0x5A5A5A5A);
  bulk_device_c* dev = new bulk_device_c;
  hc->port[2].device = dev;
  hc->set_connect_status(2, dev->type, 1);
  EXPECT_EQ(peek(0), 0x5A5A5A5Au);
  hc->write_register(0x628, 0, 4);  // ERSTSZ 0: still no ring
  hc->write_register(0x630, kErst, 4);
  hc->set_connect_status(2, dev->type, 1);
  EXPECT_EQ(peek(0), 0x5A5A5A5Au);
  EXPECT_EQ(peek(kEvents + 12), 0u);
}

TEST_F(XhciTest, ThirtyTwoEnableSlotCommands) {
  start();
  // 32 commands, a Link back to the start with toggle.
  for (u32 i = 0; i < 32; i++) trb(kCmdRing + 16 * i, 0, 0, 9u << 10 | 1);
  trb(kCmdRing + 16 * 32, kCmdRing, 0, 6u << 10 | 2 | 1);
  ring_command();
  std::vector<event_t> ev = events();
  ASSERT_EQ(ev.size(), 32u);
  for (u32 i = 0; i < 31; i++) {
    EXPECT_EQ(ev[i].code(), 1u);
    EXPECT_EQ(ev[i].slot(), i + 1);
    EXPECT_EQ(ev[i].parameter, kCmdRing + 16 * i) << "each completion names its command";
    EXPECT_EQ(ev[i].type(), 33u);
  }
  EXPECT_EQ(ev[31].code(), 9u);
  EXPECT_EQ(ev[31].slot(), 0u);
  // After the toggle the ring's cycle is 0: a command written with cycle 0 at the start
  // is taken, the stale ones behind it are not.
  trb(kCmdRing, 0, 0, 10u << 10 | 5u << 24 | 0);
  ring_command();
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code(), 1u) << "Disable Slot 5";
  EXPECT_EQ(ev[0].parameter, kCmdRing);
}

// A segment of 4 TRBs: the fifth event lands at the start with the cycle bit flipped.
TEST_F(XhciTest, EventRingWrapsAndFlipsCycle) {
  start(4);
  ring_size = 4;
  for (u32 i = 0; i < 5; i++) trb(kCmdRing + 16 * i, 0, 0, 23u << 10 | 1);  // No Op
  ring_command();
  for (u32 i = 1; i < 4; i++) EXPECT_EQ(peek(kEvents + 16 * i + 12) & 1, 1u);
  EXPECT_EQ(peek(kEvents + 12) & 1, 0u) << "the fifth event overwrote the first with cycle 0";
  EXPECT_EQ(peek(kEvents), kCmdRing + 64);
  EXPECT_EQ(peek(kEvents + 8) >> 24, 1u);
}

TEST_F(XhciTest, UnknownAndResetCommandsNameTheirTrb) {
  start();
  trb(kCmdRing, 0, 0, 9u << 10 | 1);
  trb(kCmdRing + 16, 0, 0, 14u << 10 | 1u << 24 | 1u << 16 | 1);  // Reset Endpoint, not halted
  trb(kCmdRing + 32, 0, 0, 17u << 10 | 1u << 24 | 1);             // Reset Device, not addressed
  trb(kCmdRing + 48, 0, 0, 40u << 10 | 1);                        // no such command
  trb(kCmdRing + 64, 0, 0, 49u << 10 | 1);                        // NEC firmware version
  ring_command();
  std::vector<event_t> ev = events();
  ASSERT_EQ(ev.size(), 5u);
  const u32 codes[] = {1, 19, 19, 5, 1};
  for (u32 i = 0; i < 5; i++) {
    EXPECT_EQ(ev[i].parameter, kCmdRing + 16 * i) << i;
    EXPECT_EQ(ev[i].code(), codes[i]) << i;
  }
  EXPECT_EQ(ev[4].type(), 48u);
  EXPECT_EQ(ev[4].status & 0xFFFF, 0x3021u);
}

// A Link TRB to itself without toggle ends the walk, on both kinds of ring.
TEST_F(XhciTest, SelfLinkedRingsEnd) {
  start();
  trb(kCmdRing, kCmdRing, 0, 6u << 10 | 1);
  ring_command();
  EXPECT_TRUE(events().empty());
  trb(kCmdRing, 0, 0, 23u << 10 | 1);
  hc->write_register(0x38, kCmdRing | 1, 4);
  ring_command();
  EXPECT_EQ(events().size(), 1u);

  start();
  bulk_device_c* dev = new bulk_device_c;
  address_and_configure(dev);
  trb(kRing, kRing, 0, 6u << 10 | 1);
  ring_bulk();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(dev->calls, 0);
}

TEST_F(XhciTest, BulkInShortPacketStallAndRecovery) {
  start();
  bulk_device_c* dev = new bulk_device_c;
  address_and_configure(dev);
  // The device answers 200 bytes to a 100-byte TRB: only 100 reach the guest.
  poke(kData + 100, 0x11111111);
  dev->answer = 200;
  trb(kRing, kData, 100, 1u << 10 | 1u << 5 | 1u << 2 | 1);
  ring_bulk();
  std::vector<event_t> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code(), 1u);
  EXPECT_EQ(ev[0].parameter, kRing);
  EXPECT_EQ(peek(kData) & 0xFF, 0xA0u);
  EXPECT_EQ(peek(kData + 100), 0x11111111u) << "nothing past the TRB's buffer";

  // A chained TD of two 512-byte TRBs answered with 13 bytes: the short packet reports on
  // the first TRB (ISP), the second is passed over.
  dev->answer = 13;
  trb(kRing + 16, kData, 512, 1u << 10 | 1u << 4 | 1u << 2 | 1);
  trb(kRing + 32, kData + 512, 512, 1u << 10 | 1u << 5 | 1u << 2 | 1);
  ring_bulk();
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code(), 13u);
  EXPECT_EQ(ev[0].status & 0xFFFFFF, 499u);
  EXPECT_EQ(ev[0].parameter, kRing + 16);
  EXPECT_EQ(dev->calls, 2);

  // NAK: the TRB waits, and the retry clock completes it once the device has data.
  dev->answer = KV_USB_NAK;
  trb(kRing + 48, kData, 64, 1u << 10 | 1u << 5 | 1);
  ring_bulk();
  EXPECT_TRUE(events().empty());
  dev->answer = 64;
  hc->retry_pending();
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code(), 1u);
  EXPECT_EQ(ev[0].parameter, kRing + 48);

  // A stall reports even without IOC and halts the endpoint until Reset Endpoint and
  // Set TR Dequeue Pointer move it on.
  dev->answer = KV_USB_STALL;
  trb(kRing + 64, kData, 64, 1u << 10 | 1);
  ring_bulk();
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code(), 6u);
  EXPECT_EQ(peek(kOutCtx + 32 * 3) & 7, 2u) << "halted";
  int calls = dev->calls;
  ring_bulk();
  EXPECT_EQ(dev->calls, calls) << "a halted endpoint takes no doorbell";
  trb(kCmdRing + 48, 0, 0, 14u << 10 | 1u << 24 | 3u << 16 | 1);
  trb(kCmdRing + 64, kRing + 80 + 1, 0, 16u << 10 | 1u << 24 | 3u << 16 | 1);
  ring_command();
  ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].code(), 1u);
  EXPECT_EQ(ev[1].code(), 1u);
  dev->answer = 8;
  trb(kRing + 80, kData, 8, 1u << 10 | 1u << 5 | 1);
  ring_bulk();
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code(), 1u);
  EXPECT_EQ(ev[0].parameter, kRing + 80);
}

// The controller's "enabled=" is a flag: any number but 0 turns it on and it holds 1, so
// that the line the configuration writer writes back reads as the same configuration.
TEST_F(XhciTest, EnabledFlagIsZeroOrOne) {
  kv_bool_param_c* enabled = kv_siminterface->get_param_bool("ports.usb.xhci.enabled");
  struct {
    const char* item;
    int result;
    s64 enabled;  // after the line
  } cases[] = {
      {"enabled=1", 0, 1},  {"enabled=0", 0, 0}, {"enabled=13333333333333333333", -1, 0},
      {"enabled=2", -1, 0}, {"enabled=", -1, 0}, {"enabled=yes", -1, 0},
  };
  for (const auto& c : cases) {
    char* argv[] = {const_cast<char*>("usb_xhci"), const_cast<char*>(c.item)};
    take_log();
    EXPECT_EQ(kv_siminterface->dispatch_addon_option("t:1", 2, argv), c.result) << c.item;
    EXPECT_EQ(enabled->get_value(), c.enabled) << c.item;
    if (c.result < 0) EXPECT_NE(take_log().find("is neither 0 nor 1"), std::string::npos) << c.item;
  }
}

// Values the guest sets are held to what exists: interrupter targets, TRB lengths, slot
// ids and doorbells; the save-state command writes nothing into guest memory.
TEST_F(XhciTest, GuestValuesAreBounded) {
  start();
  bulk_device_c* dev = new bulk_device_c;
  address_and_configure(dev);
  dev->answer = 4;
  trb(kRing, kData, 200u << 22 | 4, 1u << 10 | 1u << 5 | 1);  // no interrupter 200
  trb(kRing + 16, kData, 0x1FFFF, 1u << 10 | 1u << 5 | 1);    // beyond the transfer buffer
  ring_bulk();
  std::vector<event_t> ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].code(), 1u) << "reported on interrupter 0";
  EXPECT_EQ(ev[1].code(), 5u);
  EXPECT_EQ(dev->calls, 1);

  trb(kCmdRing + 48, 0, 0, 15u << 10 | 0u << 24 | 3u << 16 | 1);   // Stop Endpoint, slot 0
  trb(kCmdRing + 64, 0, 0, 15u << 10 | 40u << 24 | 3u << 16 | 1);  // slot 40
  ring_command();
  ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].code(), 11u);
  EXPECT_EQ(ev[1].code(), 11u);
  hc->write_register(0x800 + 4 * 32, 3, 4);  // the doorbell of the last advertised slot
  EXPECT_TRUE(events().empty());

  // Halted, with DCBAA entry 0 pointing at a would-be scratchpad array.
  poke(kDcbaa, 0x1C000);
  poke(0x1C000, 0x1D000);
  hc->write_register(0x20, 0, 4);
  hc->write_register(0x20, 1u << 8, 4);
  EXPECT_EQ(peek(0x1D000), 0u);
  EXPECT_EQ(hc->read_register(0x24, 4) & 0x500, 0u);
}

}  // namespace
