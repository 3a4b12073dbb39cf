// The UHCI controller as a guest driver programs it: configuration space, the I/O
// registers and root ports, and crafted frame lists in guest memory walked by the
// controller's 1 ms frame.
#include <cstring>
#include <functional>

#include "devices/bus/device_registry.h"
#include "devices/storage/image_ctl.h"
#include "devices/usb/scsi_device.h"
#include "devices/usb/uhci.h"
#include "devices/usb/usb_hid.h"
#include "devices/usb/usb_hub.h"
#include "devices/usb/usb_msd.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "memory/guest_memory.h"
#include "temp_dir.h"
#include "usb_fixture.h"

namespace {

// The I/O base that start() writes to configuration offset 0x20. The tests add UHCI register
// offsets to it: 0x00 command, 0x02 status, 0x04 interrupt enable, 0x06 frame number, 0x08 frame
// list base, then 0x10 and 0x12 for the two root ports.
const u16 kBase = 0xC000;
// The list holds 1024 four-byte entries and so fills 0x10000 to 0x10FFF. Queue heads and TDs
// therefore start at 0x11000, and data buffers sit at 0x20000.
const u32 kFrameList = 0x10000;

// Takes the place of the interrupt router and keeps just the last level and pin it was given, so a
// test sees the current line state and not how often it changed.
class irq_recorder_c : public kv_pci2isa_iface_c {
 public:
  void pci_set_irq(u8 devfunc, unsigned pin, unsigned lvl) override {
    level = lvl;
    pin_seen = pin;
  }
  unsigned level = 0, pin_seen = 0;
};

// A full-speed device whose interrupt endpoint answers what the test says.
class endpoint_device_c : public kv_usb_device_c {
 public:
  endpoint_device_c() {
    type = KV_USB_DEV_TYPE_MOUSE;
    max_speed = speed = KV_USB_SPEED_FULL;
    connected = 1;
  }
  // OUT packets are accepted whole. For other packets a positive answer is a byte count, filled
  // with 0xA0, 0xA1 and so on so that a test can tell which bytes arrived; zero or a negative code
  // such as KV_USB_NAK goes back unchanged with no data.
  int handle_data(usb_packet_t* p) override {
    calls++;
    if (p->pid == USB_TOKEN_OUT) {
      out_len = p->len;
      return p->len;
    }
    if (answer > 0)
      for (int i = 0; i < answer && i < 4096; i++) p->data[i] = u8(0xA0 + i);
    return answer;
  }
  // out_len starts at -1 so that a zero-length OUT, which stores 0, differs from no OUT at all.
  int answer = 0, calls = 0, out_len = -1;
};

// In a UHCI link pointer bit 0 ends the list, bit 1 marks a queue head and bit 2 asks for
// depth-first order. For example link_td(0x11120, true) is 0x11124.
u32 link_td(u32 a, bool vf = false) { return a | (vf ? 4u : 0u); }
u32 link_qh(u32 a) { return a | 2u; }
const u32 kTerm = 1;
// Control and status: active, with SPD and IOC on request.
u32 td_status(bool spd = false, bool ioc = false) {
  // Bit 23 is active, bit 29 short packet detect, bit 24 interrupt on complete, and bits 27 and 28
  // hold the error counter, set to 3. With no arguments the word is 0x18800000, which the NAK rows
  // expect to read back untouched.
  return (1u << 23) | (spd ? 1u << 29 : 0) | (ioc ? 1u << 24 : 0) | (3u << 27);
}
u32 td_token(u8 pid, unsigned len, u8 ep = 1, u8 addr = 0) {
  // The MaxLen field holds the length minus one, so 8 bytes is coded as 7 and 64 as 63. Zero bytes
  // has its own code, 0x7FF.
  u32 maxlen = len ? len - 1 : 0x7FF;
  return maxlen << 21 | u32(ep) << 15 | u32(addr) << 8 | pid;
}

// Drives the controller the way a guest would. start() brings it up, plug() or a port text
// supplies a device, td() and qh() lay out a schedule in guest memory, run_schedule() points the
// controller at it, and each frame() call makes one pass. Results are then read back with peek()
// from the status words and queue elements that the controller rewrote.
class UhciTest : public UsbTest {
 public:
  void SetUp() override {
    UsbTest::SetUp();
    // Set before start() initialises the devices, so the interrupt changes the tests cause reach
    // the recorder.
    device_registry.active_pci2isa = &irqs;
    kv_siminterface->get_param_enum("pci.chipset")->set_value(1);
    usb_devctl_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr);
    ASSERT_EQ(load_compiled_plugin("usb_uhci"), 1);
    kv_siminterface->get_param_bool("ports.usb.uhci.enabled")->set_value(1);
    hc = static_cast<kv_uhci_controller_c*>(device_registry.pci_functions[0]);
    clear_memory();
  }
  void TearDown() override {
    // Emptying a port text disconnects its device at once, so this is done before the base class
    // tears the rest down.
    for (const char* p : {"ports.usb.uhci.port1.device", "ports.usb.uhci.port2.device"})
      if (kv_string_param_c* s = kv_siminterface->get_param_string(p)) s->set_text("");
    UsbTest::TearDown();
  }
  // Starts the controller with the port texts, maps its registers and lets it run.
  void start(const char* port1 = "", const char* port2 = "") {
    // The texts go in before initialisation because that is when they create devices directly.
    // Changed later, a text naming a device would wait for connect_pending_ports().
    kv_siminterface->get_param_string("ports.usb.uhci.port1.device")->set_text(port1);
    kv_siminterface->get_param_string("ports.usb.uhci.port2.device")->set_text(port2);
    init_all_devices();
    reset_all_devices(KV_RESET_KIND_HARD);
    hc = find_hc();
    ASSERT_NE(hc, nullptr);
    hc->write_config(0x20, kBase, 4);
  }
  static kv_uhci_controller_c* find_hc() {
    // Searches by type, so the result does not depend on where the controller sits among the PCI
    // functions. It gives null when there is none, which start() checks.
    for (unsigned i = 0; i < device_registry.pci_function_count; i++)
      if (auto* h = dynamic_cast<kv_uhci_controller_c*>(device_registry.pci_functions[i])) return h;
    return nullptr;
  }
  // Plugs a test device into a port, reset and enabled, as a driver leaves it.
  void plug(int port, kv_usb_device_c* dev) {
    // The device pointer is stored before the connect is reported. Writing 0x200 then starts a
    // port reset, and 0x00E ends it: bit 2 enables the port, while bits 1 and 3 are change flags
    // that are cleared by writing 1.
    hc->port[port].device = dev;
    hc->set_connect_status(port, dev->type, 1);
    outw(kBase + 0x10 + 2 * port, 0x200);
    outw(kBase + 0x10 + 2 * port, 0x00E);
  }
  void run_schedule(u32 first_entry) {
    // Every entry is first set to the terminator, so frames after the first find nothing to do
    // unless a test pokes their entry. The controller must be halted on entry, because the frame
    // number is accepted only then; that is why it is written before the run bit. The first
    // frame() uses entry 0 and the second uses entry 1, at kFrameList + 4.
    for (unsigned i = 0; i < 1024; i++) poke(kFrameList + 4 * i, kTerm);
    poke(kFrameList, first_entry);
    out32(kBase + 0x08, kFrameList);
    outw(kBase + 0x06, 0);
    outw(kBase + 0x00, 0x0001);
  }
  static void clear_memory() {
    static u8 zero[0x1000];
    // Covers the frame list, the descriptors and the data buffers, 0x10000 to 0x2FFFF, so nothing
    // from an earlier schedule can satisfy a later check.
    for (u32 a = 0x10000; a < 0x30000; a += 0x1000) guest_memory.writePhysicalPage(nullptr, a, 0x1000, zero);
  }
  static void poke(u32 a, u32 v) { guest_memory.writePhysicalPage(nullptr, a, 4, &v); }
  static u32 peek(u32 a) {
    u32 v = 0;
    guest_memory.readPhysicalPage(nullptr, a, 4, &v);
    return v;
  }
  void td(u32 a, u32 link, u32 status, u32 token, u32 buffer) {
    // A TD is four words: link, status, token, buffer. The controller reports the outcome in the
    // status word, hence the many reads at the TD's address + 4.
    poke(a, link);
    poke(a + 4, status);
    poke(a + 8, token);
    poke(a + 12, buffer);
  }
  void qh(u32 a, u32 head, u32 element) {
    // The first word links to the next queue. The second points at the TD to run, and the
    // controller moves it on as TDs complete, so it shows how far a queue got.
    poke(a, head);
    poke(a + 4, element);
  }
  // Calls the timer handler directly, so a test advances exactly one frame at a time.
  void frame() { hc->frame_timer(); }
  static void outw(u16 port, u16 v) { device_registry.port_write(port, v, 2); }
  static void out32(u16 port, u32 v) { device_registry.port_write(port, v, 4); }
  static u32 inw(u16 port) { return device_registry.port_read(port, 2); }
  static u32 inb(u16 port) { return device_registry.port_read(port, 1); }

  irq_recorder_c irqs;
  kv_uhci_controller_c* hc = nullptr;
};

TEST_F(UhciTest, PciIdentityAndPlacement) {
  start();
  // devfunc packs the device number above three function bits: 1 << 3 | 2 is 0x0A.
  EXPECT_EQ(hc->devfunc, 0x0A) << "bus 0, device 1, function 2 on the i440FX";
  EXPECT_EQ(hc->read_config(0x00, 4), 0x70208086u);
  EXPECT_EQ(hc->read_config(0x08, 4), 0x0C030001u);
  EXPECT_EQ(hc->read_config(0x3D, 1), 4u);
  // Bit 0 reads back as set although kBase was written without it; in a PCI base address it marks
  // I/O space.
  EXPECT_EQ(hc->read_config(0x20, 4), u32(kBase | 1));
  // Of all the command bits written, bit 0 (I/O space) and bit 2 (bus master) stay set.
  hc->write_config(0x04, 0xFFFF, 2);
  EXPECT_EQ(hc->read_config(0x04, 2), 0x05u);
}

TEST_F(UhciTest, RegistersAndRootPorts) {
  endpoint_device_c* dev = new endpoint_device_c;
  // A device that could go faster runs at full speed on this bus.
  dev->max_speed = dev->speed = KV_USB_SPEED_SUPER;
  start();
  EXPECT_EQ(inw(kBase + 0x12), 0x0480u) << "an empty port";
  hc->port[0].device = dev;
  hc->set_connect_status(0, dev->type, 1);
  EXPECT_EQ(inw(kBase + 0x10), 0x0493u) << "connected, change, D+";
  EXPECT_EQ(dev->speed, KV_USB_SPEED_FULL);
  outw(kBase + 0x10, 0x0200);
  EXPECT_EQ(dev->state, KV_USB_STATE_DEFAULT) << "a port reset resets the device";
  // The state is changed by hand so that a second reset would show. Bit 9 is still set from the
  // first write, so writing it again is not a new reset and the state must survive.
  dev->state = KV_USB_STATE_ADDRESS;
  outw(kBase + 0x10, 0x0200);
  EXPECT_EQ(dev->state, KV_USB_STATE_ADDRESS) << "a repeated reset write is ignored";
  outw(kBase + 0x10, 0x000E);
  // Compared with 0x0493, bit 1 (connect change) was cleared by writing 1 to it and bit 2
  // (enabled) is now set.
  EXPECT_EQ(inw(kBase + 0x10), 0x0495u);
  EXPECT_EQ(inb(kBase + 0x11), 0x04u) << "a byte read of the high half";

  take_log();
  EXPECT_EQ(inb(kBase + 0x01), 0xFF7Fu);
  EXPECT_NE(take_log().find("unsupported io read from address=0xc001!"), std::string::npos);
  // A one-byte write to a port register is logged and dropped; the port must still read 0x0495
  // afterwards.
  device_registry.port_write(kBase + 0x10, 0, 1);
  EXPECT_NE(take_log().find("unsupported io write to address=0xc010!"), std::string::npos);
  EXPECT_EQ(inw(kBase + 0x10), 0x0495u);

  // FRNUM is written only while halted.
  outw(kBase + 0x00, 0x0000);
  outw(kBase + 0x06, 0x123);
  EXPECT_EQ(inw(kBase + 0x06), 0x123u);
  outw(kBase + 0x00, 0x0001);
  outw(kBase + 0x06, 0x55);
  EXPECT_EQ(inw(kBase + 0x06), 0x123u);

  // The debug bit is refused with an error, once per setting, and the controller runs on.
  outw(kBase + 0x00, 0x0021);
  outw(kBase + 0x00, 0x0021);
  std::string log = take_log();
  size_t first = log.find("Software set DEBUG bit in Command register. Not implemented");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("Software set DEBUG bit", first + 1), std::string::npos);
  EXPECT_EQ(log.find("PANIC"), std::string::npos);

  // A host controller reset reconnects the device and resets it.
  dev->state = KV_USB_STATE_CONFIGURED;
  // Bit 1 of the command register is the host controller reset. The port loses its enable bit and
  // shows a fresh connect change, so 0x0495 becomes 0x0493 again.
  outw(kBase + 0x00, 0x0002);
  EXPECT_EQ(inw(kBase + 0x10), 0x0493u);
  EXPECT_EQ(dev->state, KV_USB_STATE_DEFAULT);
  EXPECT_EQ(inw(kBase + 0x02), 0x20u) << "halted";
}

TEST_F(UhciTest, PortTextsCreateDevicesAndRuntimeChanges) {
  start("mouse", "keypad");
  ASSERT_NE(hc->port[0].device, nullptr);
  ASSERT_NE(hc->port[1].device, nullptr);
  EXPECT_EQ(hc->port[0].device->type, KV_USB_DEV_TYPE_MOUSE);
  EXPECT_EQ(inw(kBase + 0x12), 0x05A3u) << "a low-speed device: D- and bit 8";
  kv_siminterface->get_param_string("ports.usb.uhci.port1.device")->set_text("none");
  EXPECT_EQ(hc->port[0].device, nullptr) << "a disconnect is at once";
  EXPECT_EQ(inw(kBase + 0x10) & 1, 0u);
  kv_siminterface->get_param_string("ports.usb.uhci.port1.device")->set_text("tablet");
  EXPECT_EQ(hc->port[0].device, nullptr) << "a connect waits for the run-time handler";
  // Called here in place of the run-time handler, so the test decides when the pending connect
  // happens.
  hc->connect_pending_ports();
  ASSERT_NE(hc->port[0].device, nullptr);
  EXPECT_EQ(hc->port[0].device->type, KV_USB_DEV_TYPE_TABLET);
}

// A control transfer through a queue: SETUP, two IN data TDs depth first, status OUT.
TEST_F(UhciTest, ControlTransferThroughAQueue) {
  start("mouse");
  kv_usb_device_c* mouse = hc->port[0].device;
  outw(kBase + 0x10, 0x200);
  outw(kBase + 0x10, 0x00E);
  outw(kBase + 0x04, 0x0F);
  // The request asks for the 18-byte device descriptor. In packets of 8 that arrives as 8, 8 and
  // 2, so the third IN TD comes up short.
  const u8 get_device[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  guest_memory.writePhysicalPage(nullptr, 0x20000, 8, const_cast<u8*>(get_device));
  qh(0x11000, kTerm, link_td(0x11100));
  // The depth-first links let the SETUP and all the data TDs run within one frame.
  td(0x11100, link_td(0x11120, true), td_status(), td_token(USB_TOKEN_SETUP, 8, 0), 0x20000);
  td(0x11120, link_td(0x11140, true), td_status(true), td_token(USB_TOKEN_IN, 8, 0), 0x20100);
  td(0x11140, link_td(0x11160, true), td_status(true), td_token(USB_TOKEN_IN, 8, 0), 0x20108);
  td(0x11160, link_td(0x11180, true), td_status(true), td_token(USB_TOKEN_IN, 8, 0), 0x20110);
  td(0x11180, kTerm, td_status(false, true), td_token(USB_TOKEN_OUT, 0, 0), 0);
  run_schedule(link_qh(0x11000));
  frame();
  u8 got[18];
  guest_memory.readPhysicalPage(nullptr, 0x20100, 18, got);
  EXPECT_EQ(got[0], 0x12);
  EXPECT_EQ(got[8] | got[9] << 8, 0x0627);
  // The mask keeps the status byte, bits 16 to 23, and the actual length, which is also stored
  // minus one. A result of 7 thus means 8 bytes, no longer active and no error bit set.
  EXPECT_EQ(peek(0x11104) & 0x00FF07FF, 7u) << "SETUP done, 8 bytes";
  EXPECT_EQ(peek(0x11164) & 0x20FF07FF, (1u << 29) | 1u) << "2 bytes: a short packet";
  EXPECT_EQ(peek(0x11004), link_td(0x11160, true)) << "the queue halts on it";
  EXPECT_EQ(inw(kBase + 0x02) & 1, 1u) << "the short packet raised USBINT";
  outw(kBase + 0x02, 0x01);
  // The driver moves the queue on to the status stage itself, as Linux does.
  poke(0x11004, link_td(0x11180));
  // The first frame moved the frame number to 1, so the queue has to be hung on entry 1 to be
  // visited again.
  poke(kFrameList + 4, link_qh(0x11000));
  frame();
  EXPECT_EQ(peek(0x11184) & 0x00FF07FF, 0x7FFu) << "the zero-length status stage";
  EXPECT_EQ(peek(0x11004), u32(kTerm)) << "the queue is done";
  EXPECT_EQ(mouse->setup_state, KV_SETUP_STATE_IDLE);
  EXPECT_EQ(inw(kBase + 0x02) & 1, 1u) << "IOC raised USBINT";
  EXPECT_EQ(irqs.level, 1u);
  EXPECT_EQ(irqs.pin_seen, 4u);
  // Status bits are cleared by writing 1, and with the last cause gone the interrupt line must
  // drop.
  outw(kBase + 0x02, 0x01);
  EXPECT_EQ(irqs.level, 0u);
  EXPECT_EQ(inw(kBase + 0x06), 2u);
}

// Crafted frame lists, one per row: how the TDs end and whether the walk ends.
TEST_F(UhciTest, CraftedFrameLists) {
  struct row_t {
    const char* name;
    int answer;                            // the device's endpoint-1 answer
    bool queue;                            // the frame entry points at the queue head A, else at the TD C
    std::function<void(UhciTest*)> build;  // the schedule at 0x11000..
    std::function<void(UhciTest*, endpoint_device_c*)> check;
  };
  // A and B are queue heads, C and D are TDs. The code below the table starts from the literals
  // 0x11000 and 0x11200, which must stay equal to A and C.
  const u32 A = 0x11000, B = 0x11100, C = 0x11200, D = 0x11300;
  const row_t rows[] = {
      {"short packet keeps SPD and stops only its queue", 5, true,
       [&](UhciTest* t) {
         t->qh(A, link_qh(B), link_td(C));
         t->td(C, link_td(C + 0x20, true), td_status(true), td_token(USB_TOKEN_IN, 64), 0x20000);
         t->td(C + 0x20, kTerm, td_status(), td_token(USB_TOKEN_IN, 8), 0x20100);
         t->qh(B, kTerm, link_td(D));
         t->td(D, kTerm, td_status(), td_token(USB_TOKEN_OUT, 4), 0x20200);
       },
       [&](UhciTest* t, endpoint_device_c* d) {
         EXPECT_EQ(peek(C + 4) & 0x20FF07FF, (1u << 29) | 4u) << "SPD kept, 5 bytes";
         EXPECT_EQ(peek(A + 4), link_td(C)) << "the queue is not advanced";
         EXPECT_EQ(peek(C + 0x24) & (1u << 23), 1u << 23) << "the rest of the transfer waits";
         EXPECT_EQ(peek(D + 4) & 0x00FF07FF, 3u) << "the next queue still ran";
         EXPECT_EQ(peek(B + 4), u32(kTerm));
         // The status register has one interrupt bit for both causes. status2 tells them apart:
         // bit 1 for a short packet here, bit 0 for interrupt on complete in a later row.
         EXPECT_EQ(t->hc->status2 & 2, 2);
         EXPECT_EQ(t->irqs.level, 1u) << "short-packet interrupt enabled";
       }},
      {"MaxLen 0x7FF moves nothing and reads back as 0x7FF", 0, false,
       [&](UhciTest* t) { t->td(C, kTerm, td_status(), td_token(USB_TOKEN_OUT, 0), 0x20000); },
       [&](UhciTest* t, endpoint_device_c* d) {
         EXPECT_EQ(peek(C + 4) & 0x00FF07FF, 0x7FFu);
         // A length of 0, not -1, shows that the device was called and was given no bytes.
         EXPECT_EQ(d->out_len, 0);
       }},
      {"a NAK leaves the TD active for the next frame", KV_USB_NAK, true,
       [&](UhciTest* t) {
         t->qh(A, kTerm, link_td(C));
         t->td(C, kTerm, td_status(), td_token(USB_TOKEN_IN, 8), 0x20000);
       },
       [&](UhciTest* t, endpoint_device_c* d) {
         EXPECT_EQ(peek(C + 4), td_status());
         EXPECT_EQ(peek(A + 4), link_td(C));
         d->answer = 3;
         // The next frame reads entry 1, which run_schedule() left as a terminator, so the queue
         // is linked there before the retry.
         t->poke(kFrameList + 4, link_qh(A));
         t->frame();
         EXPECT_EQ(peek(C + 4) & 0x00FF07FF, 2u) << "done in the next frame";
         EXPECT_EQ(peek(A + 4), u32(kTerm));
       }},
      {"a held transfer stays active and is offered again", KV_USB_ASYNC, true,
       [&](UhciTest* t) {
         t->qh(A, kTerm, link_td(C));
         t->td(C, kTerm, td_status(), td_token(USB_TOKEN_IN, 8), 0x20000);
       },
       [&](UhciTest* t, endpoint_device_c* d) {
         EXPECT_EQ(peek(C + 4), td_status());
         d->answer = 3;
         t->poke(kFrameList + 4, link_qh(A));
         t->frame();
         EXPECT_EQ(peek(C + 4) & 0x00FF07FF, 2u) << "done once the device answers";
         EXPECT_EQ(d->calls, 2);
       }},
      {"a longer answer than MaxLen stalls with ActLen 7", 12, false,
       [&](UhciTest* t) { t->td(C, kTerm, td_status(), td_token(USB_TOKEN_IN, 8), 0x20000); },
       [&](UhciTest* t, endpoint_device_c* d) {
         // The device offers 12 bytes for an 8-byte TD. The wide mask also covers the error
         // counter, which must read 0, along with the stalled bit 22 and a length field of 7 for
         // the 8 bytes that fit.
         EXPECT_EQ(peek(C + 4) & 0x3FFF07FF, (1u << 22) | 7u);
         EXPECT_EQ(peek(0x20000 + 7) & 0xFF, 0xA7u);
         EXPECT_EQ(peek(0x20000 + 8) & 0xFF, 0u) << "only MaxLen + 1 bytes copied";
         EXPECT_EQ(inw(kBase + 0x02) & 2, 2u) << "USB error interrupt";
       }},
      {"an inactive TD with IOC still reports IOC", 0, false,
       [&](UhciTest* t) { t->td(C, kTerm, td_status(false, true) & ~(1u << 23), 0, 0); },
       [&](UhciTest* t, endpoint_device_c* d) {
         EXPECT_EQ(t->hc->status2 & 1, 1);
         EXPECT_EQ(d->calls, 0);
       }},
      {"a self-linked inactive TD ends the frame", 0, false,
       [&](UhciTest* t) { t->td(C, link_td(C), td_status() & ~(1u << 23), 0, 0); },
       [&](UhciTest* t, endpoint_device_c* d) { EXPECT_EQ(inw(kBase + 0x06), 1u); }},
      {"a self-linked active TD runs a bounded number of times", 1, true,
       [&](UhciTest* t) {
         // The one-byte answer is short, but without short packet detect the queue moves on,
         // straight back to the same TD. That TD is inactive by then, so the device is not called
         // again.
         t->qh(A, kTerm, link_td(C, true));
         t->td(C, link_td(C, true), td_status(), td_token(USB_TOKEN_IN, 8), 0x20000);
       },
       [&](UhciTest* t, endpoint_device_c* d) {
         EXPECT_EQ(d->calls, 1) << "done once, then inactive";
         EXPECT_EQ(inw(kBase + 0x06), 1u);
       }},
      {"a loop of queue heads serves each queue once per frame", 1, true,
       [&](UhciTest* t) {
         // The two queue heads link to each other and each TD links to itself. Two calls in total
         // means that both queues were served and neither was served twice.
         t->qh(A, link_qh(B), link_td(C));
         t->qh(B, link_qh(A), link_td(D));
         t->td(C, link_td(C), td_status(), td_token(USB_TOKEN_IN, 8), 0x20000);
         t->td(D, link_td(D), td_status(), td_token(USB_TOKEN_IN, 8), 0x20100);
       },
       [&](UhciTest* t, endpoint_device_c* d) {
         EXPECT_EQ(d->calls, 2);
         EXPECT_EQ(peek(C + 4) & (1u << 23), 0u);
         EXPECT_EQ(peek(D + 4) & (1u << 23), 0u);
         EXPECT_EQ(inw(kBase + 0x06), 1u);
       }},
  };
  start();
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.name);
    clear_memory();
    endpoint_device_c* dev = new endpoint_device_c;
    dev->answer = row.answer;
    plug(0, dev);
    outw(kBase + 0x04, 0x0F);
    // Writes 1 to the five low status bits to clear what the previous row raised, so the checks
    // see this row's interrupts.
    outw(kBase + 0x02, 0x1F);
    row.build(this);
    u32 first = row.queue ? link_qh(0x11000) : link_td(0x11200);
    run_schedule(first);
    frame();
    row.check(this, dev);
    // Halting lets the next row's run_schedule() set the frame number to 0 again, and removing the
    // device frees port 0 for the next one.
    outw(kBase + 0x00, 0);
    hc->remove_device(0);
  }
}

TEST_F(UhciTest, EmptyPortsStallEveryTdAndFramesWrap) {
  start();
  td(0x11200, kTerm, td_status(), td_token(USB_TOKEN_IN, 8), 0x20000);
  run_schedule(kTerm);
  poke(kFrameList + 4 * 1023, link_td(0x11200));
  // run_schedule() left the controller running, so it is halted first; otherwise the write of 1023
  // would be ignored.
  outw(kBase + 0x00, 0);
  outw(kBase + 0x06, 1023);
  outw(kBase + 0x00, 1);
  frame();
  EXPECT_EQ(peek(0x11204) & 0x00FF07FF, (1u << 22) | 7u) << "no device: stalled";
  EXPECT_EQ(inw(kBase + 0x06), 0u) << "frame 1023 is followed by 0";
  outw(kBase + 0x00, 0);
  // The frame number has more bits than the list has entries. The low ten bits of 0x400 are 0,
  // which selects entry 0, and the count goes on to 1 and not to 0x401.
  outw(kBase + 0x06, 0x400);
  outw(kBase + 0x00, 1);
  frame();
  EXPECT_EQ(inw(kBase + 0x06), 1u) << "0x400 reads entry 0, then counts on from 1";
  outw(kBase + 0x00, 0);
  frame();
  EXPECT_EQ(inw(kBase + 0x06), 1u) << "a stopped controller does not count";
  EXPECT_EQ(inw(kBase + 0x02) & 0x20, 0x20u);
}

}  // namespace

// A saved state with the mouse attached, taken while part of a fast move is still to
// be reported: the restore brings back the controller's registers, the port and the
// movement the guest had not read yet.
TEST_F(UhciTest, SavedStateWithAMouseAttachedRoundTrips) {
  start("mouse");
  kv_usb_hid_c* mouse = static_cast<kv_usb_hid_c*>(hc->port[0].device);
  ASSERT_NE(mouse, nullptr);
  outw(kBase + 0x10, 0x200);
  outw(kBase + 0x10, 0x00E);
  out32(kBase + 0x08, 0x00123000);  // the frame list's base
  declare_all_device_state();
  // Reads one 3-byte report from endpoint 1 and returns its signed X byte. A signed byte cannot be
  // -1000, so that value marks a report of the wrong length.
  auto x_of_next_report = [&] {
    std::vector<u8> r;
    EXPECT_EQ(in(mouse, r, 3, 1), 3);
    return r.size() == 3 ? int(s8(r[1])) : -1000;
  };
  mouse->mouse_event(300, 0, 0, 0, false);  // halved: 150
  // One report carries at most 127 counts of the 150, leaving 23 pending when the state is saved.
  EXPECT_EQ(x_of_next_report(), 127);
  const u32 port_status = inw(kBase + 0x10);
  std::string dir = kv_test::make_temp_dir("uhci-state");
  ASSERT_EQ(kv_siminterface->save_state_folder(dir.c_str()), 1);
  // Draining the last 23 after the save means that the 23 seen after the restore can only have
  // come from the folder.
  EXPECT_EQ(x_of_next_report(), 23);
  EXPECT_EQ(x_of_next_report(), 0);
  // The port and the frame list base are changed so that a restore which did nothing would fail
  // the checks below.
  outw(kBase + 0x10, 0x000);  // the guest disables the port
  out32(kBase + 0x08, 0x00456000);
  kv_siminterface->get_param_string("general.restore_path")->set_text(dir.c_str());
  ASSERT_EQ(kv_siminterface->load_saved_hardware(), 1);
  kv_siminterface->get_param_string("general.restore_path")->set_text("none");
  after_restore_all_devices();
  EXPECT_EQ(device_registry.port_read(kBase + 0x08, 4), 0x00123000u);
  EXPECT_EQ(inw(kBase + 0x10), port_status);
  EXPECT_EQ(x_of_next_report(), 23);
  EXPECT_EQ(x_of_next_report(), 0);
  kv_siminterface->clear_state_root();
  kv_test::remove_tree(dir);
}

// A hub with a disk behind it, both in the saved state: the hub's port registers, the
// bulk-only phase and the SCSI target's sense come back from the folder.
TEST_F(UhciTest, SavedStateWithADiskBehindAHubRoundTrips) {
  ASSERT_EQ(hdimage_ctl_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr), 0);
  std::string dir = kv_test::make_temp_dir("uhci-hub-state");
  std::string image = dir + "/disk.img";
  FILE* f = fopen(image.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 64 * 512; i++) fputc(0, f);
  fclose(f);
  kv_string_param_c* options = kv_siminterface->get_param_string("ports.usb.uhci.port1.options");
  // The options must be in place before start() creates the hub. Port 2 in the text is
  // hub->ports[1], since the array counts from 0.
  options->set_text(("port2:disk:" + image).c_str());
  start("hub:2");
  options->set_text("");
  kv_usb_hub_c* hub = dynamic_cast<kv_usb_hub_c*>(hc->port[0].device);
  ASSERT_NE(hub, nullptr);
  kv_usb_msd_c* disk = dynamic_cast<kv_usb_msd_c*>(hub->ports[1].device);
  ASSERT_NE(disk, nullptr);
  ASSERT_NE(disk->scsi_dev, nullptr);
  // These values are set by hand to put the hub and the disk in the middle of their work. Each one
  // differs from what is written over it after the save, so every field checked at the end proves
  // its own restore.
  hub->ports[1].PortStatus = 0x0103;
  hub->ports[1].PortChange = 0x0010;
  disk->mode = KV_MSD_MODE_CSW;
  disk->tag = 0x1234;
  disk->residue = 14;
  disk->scsi_dev->sense = KV_SENSE_NOT_READY;
  declare_all_device_state();
  std::string folder = kv_test::make_temp_dir("uhci-hub-folder");
  ASSERT_EQ(kv_siminterface->save_state_folder(folder.c_str()), 1);
  hub->ports[1].PortStatus = 0x0100;
  hub->ports[1].PortChange = 0;
  disk->mode = KV_MSD_MODE_CBW;
  disk->tag = 0;
  disk->residue = 0;
  disk->scsi_dev->sense = 0;
  kv_siminterface->get_param_string("general.restore_path")->set_text(folder.c_str());
  ASSERT_EQ(kv_siminterface->load_saved_hardware(), 1);
  kv_siminterface->get_param_string("general.restore_path")->set_text("none");
  after_restore_all_devices();
  EXPECT_EQ(hub->ports[1].PortStatus, 0x0103);
  EXPECT_EQ(hub->ports[1].PortChange, 0x0010);
  EXPECT_EQ(disk->mode, KV_MSD_MODE_CSW);
  EXPECT_EQ(disk->tag, 0x1234u);
  EXPECT_EQ(disk->residue, 14u);
  EXPECT_EQ(disk->scsi_dev->sense, KV_SENSE_NOT_READY);
  kv_siminterface->clear_state_root();
  // The hub and its disk go away while the image plugin is still loaded and the image file still
  // exists; only then are the plugin unloaded and the folders deleted.
  kv_siminterface->get_param_string("ports.usb.uhci.port1.device")->set_text("");
  EXPECT_EQ(hc->port[0].device, nullptr);
  hdimage_ctl_plugin_unload();
  kv_test::remove_tree(folder);
  kv_test::remove_tree(dir);
}
