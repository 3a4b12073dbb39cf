// The PIIX3 PCI-to-ISA bridge: interrupt routing, ELCR, APM, reset control and the
// I/O APIC window it controls.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "devices/chipset/ioapic.h"
#include "devices/chipset/pci2isa.h"

namespace {

const u8 kBridge = 0x08;

class IsaBridge : public BoardTest {
 protected:
  kv_pci2isa_iface_c* bridge() { return device_registry.active_pci2isa; }
  kv_io_apic_c* ioapic() { return static_cast<kv_io_apic_c*>(device_registry.active_ioapic); }
};

TEST_F(IsaBridge, AnnouncesItselfWithItsIdentity) {
  start_pci_board("i440fx");
  EXPECT_TRUE(logged("PIIX3 PCI-to-ISA bridge present at device 1, function 0"));
  EXPECT_EQ(cfg_read(kBridge, 0x00, 4), 0x70008086u);
  EXPECT_EQ(cfg_read(kBridge, 0x08, 4), 0x06010000u);
  EXPECT_EQ(cfg_read(kBridge, 0x0E, 1), 0x80u);
  EXPECT_EQ(cfg_read(kBridge, 0x60, 4), 0x80808080u);
  EXPECT_EQ(cfg_read(kBridge, 0x4C, 4), 0x0003004Du);
}

TEST_F(IsaBridge, DevicesAndPinsSpreadOverTheFourPirqLines) {
  start_pci_board("i440fx");
  cfg_write(kBridge, 0x60, 0x0B0A0905u, 4);  // A 5, B 9, C 10, D 11: each from its own byte
  EXPECT_EQ(cfg_read(kBridge, 0x60, 4), 0x0B0A0905u);
  EXPECT_TRUE(logged("PCI IRQ routing: PIRQD# set to 0x0b"));
  struct Case {
    u8 devfunc;
    unsigned pin, irq;
  };
  const Case cases[] = {
      {0x08, 1, 5}, {0x10, 1, 9}, {0x10, 4, 5}, {0x28, 1, 5}, {0x18, 2, 11}, {0x0B, 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "devfunc " << int(c.devfunc) << " pin " << c.pin);
    pic.events.clear();
    bridge()->pci_set_irq(c.devfunc, c.pin, 1);
    bridge()->pci_set_irq(c.devfunc, c.pin, 0);
    EXPECT_EQ(pic.events,
              (std::vector<std::string>{"raise " + std::to_string(c.irq), "lower " + std::to_string(c.irq)}));
  }
}

TEST_F(IsaBridge, ASharedLineStaysHighUntilTheLastDeviceLetsGo) {
  start_pci_board("i440fx");
  cfg_write(kBridge, 0x60, 0x0B, 1);
  bridge()->pci_set_irq(0x10, 1, 1);  // device 2 pin 1: PIRQB
  EXPECT_FALSE(pic.line_high(11));
  bridge()->pci_set_irq(0x10, 4, 1);  // device 2 pin 4: PIRQA
  bridge()->pci_set_irq(0x30, 4, 1);  // device 6 pin 4: PIRQA too
  EXPECT_TRUE(pic.line_high(11));
  bridge()->pci_set_irq(0x10, 4, 0);
  EXPECT_TRUE(pic.line_high(11));
  bridge()->pci_set_irq(0x30, 4, 0);
  EXPECT_FALSE(pic.line_high(11));
  EXPECT_EQ(pic.events, (std::vector<std::string>{"raise 11", "lower 11"}));
}

TEST_F(IsaBridge, PirqInputsAlsoReachTheIoApic) {
  start_pci_board("i440fx");
  bridge()->pci_set_irq(0x18, 1, 1);  // device 3 pin 1: PIRQC, not routed to the ISA side
  EXPECT_EQ(ioapic()->intin, 1u << 18);
  EXPECT_TRUE(pic.events.empty());
}

TEST_F(IsaBridge, RoutedIrqsAreClaimedOnceAndReleasedWithTheLastRoute) {
  start_pci_board("i440fx");
  cfg_write(kBridge, 0x60, 0x0A, 1);
  cfg_write(kBridge, 0x61, 0x0A, 1);
  ASSERT_NE(device_registry.irq_owner_of(10), nullptr);
  EXPECT_STREQ(device_registry.irq_owner_of(10), "PIIX3 IRQ routing");
  cfg_write(kBridge, 0x60, 0x80, 1);
  EXPECT_NE(device_registry.irq_owner_of(10), nullptr);
  cfg_write(kBridge, 0x61, 0x80, 1);
  EXPECT_EQ(device_registry.irq_owner_of(10), nullptr);
  EXPECT_EQ(cfg_read(kBridge, 0x60, 2), 0x8080u);
  // Moving a route releases the old IRQ.
  cfg_write(kBridge, 0x62, 0x05, 1);
  cfg_write(kBridge, 0x62, 0x07, 1);
  EXPECT_EQ(device_registry.irq_owner_of(5), nullptr);
  EXPECT_NE(device_registry.irq_owner_of(7), nullptr);
}

// A route to a line an ISA device holds shares it, as the wires do: an error names both,
// the line stays the device's, and the routed interrupt reaches the pin.
TEST_F(IsaBridge, ARouteOntoAnIsaDevicesLineSharesIt) {
  start_pci_board("i440fx");
  ASSERT_TRUE(device_registry.claim_irq(14, "ATA0"));
  cfg_write(kBridge, 0x60, 0x0E, 1);
  EXPECT_TRUE(logged("IRQ 14 conflict, ATA0 with PIIX3 IRQ routing: the two share the line"));
  EXPECT_EQ(cfg_read(kBridge, 0x60, 1), 0x0Eu);
  EXPECT_STREQ(device_registry.irq_owner_of(14), "ATA0");
  pic.events.clear();
  bridge()->pci_set_irq(0x28, 1, 1);  // device 5 pin 1: PIRQA
  bridge()->pci_set_irq(0x28, 1, 0);
  EXPECT_EQ(pic.events, (std::vector<std::string>{"raise 14", "lower 14"}));
  cfg_write(kBridge, 0x60, 0x80, 1);
  EXPECT_STREQ(device_registry.irq_owner_of(14), "ATA0");
}

TEST_F(IsaBridge, InvalidRouteTargetsChangeNothingButAreLogged) {
  start_pci_board("i440fx");
  for (u8 v : {0x0D, 0x02, 0x08, 0x00}) {
    SCOPED_TRACE(int(v));
    cfg_write(kBridge, 0x60, v, 1);
    EXPECT_EQ(cfg_read(kBridge, 0x60, 1), 0x80u);
    char text[64];
    snprintf(text, sizeof(text), "PCI IRQ routing: PIRQA# set to 0x%02x", v);
    EXPECT_TRUE(logged(text));
  }
  // Bits 4-6 are not stored: 0x7B is IRQ 11.
  cfg_write(kBridge, 0x60, 0x7B, 1);
  EXPECT_EQ(cfg_read(kBridge, 0x60, 1), 0x0Bu);
}

TEST_F(IsaBridge, ResetReleasesTheRoutes) {
  start_pci_board("i440fx");
  cfg_write(kBridge, 0x60, 0x0B, 1);
  bridge()->pci_set_irq(0x08, 1, 1);
  EXPECT_TRUE(pic.line_high(11));
  device_registry.reset_all(KV_RESET_KIND_HARD);
  EXPECT_FALSE(pic.line_high(11));
  EXPECT_EQ(device_registry.irq_owner_of(11), nullptr);
  EXPECT_EQ(cfg_read(kBridge, 0x60, 1), 0x80u);
}

TEST_F(IsaBridge, EdgeLevelRegistersKeepTheFixedEdgeLines) {
  start_pci_board("i440fx");
  outp(0x4D0, 0xFF);
  outp(0x4D1, 0xFF);
  EXPECT_EQ(inp(0x4D0), 0xF8u);
  EXPECT_EQ(inp(0x4D1), 0xDEu);
  EXPECT_TRUE(logged("write: ELCR2 = 0xde"));
  outp(0x4D0, 0xF8);  // the stored value again: nothing is called
  EXPECT_EQ(pic.events, (std::vector<std::string>{"mode master f8", "mode slave de"}));
}

// The resets are asked for the end of the writing instruction; the test board's loop is the
// test itself, which carries them out.
TEST_F(IsaBridge, ResetControlRegister) {
  start_pci_board("i440fx");
  outp(0xCF9, 0x02);
  EXPECT_EQ(inp(0xCF9), 0x02u);
  EXPECT_EQ(kv_pc_services.take_reset_request(), 0u);
  outp(0xCF9, 0x04);
  EXPECT_TRUE(logged("write: CPU reset register = 0x04"));
  EXPECT_EQ(kv_pc_services.take_reset_request(), unsigned(KV_RESET_KIND_SOFT));
  outp(0xCF9, 0x06);
  EXPECT_FALSE(contains(take_log(), "Reset("));
  EXPECT_EQ(kv_pc_services.take_reset_request(), unsigned(KV_RESET_KIND_HARD));
  kv_pc_services.Reset(KV_RESET_KIND_HARD);
  EXPECT_EQ(inp(0xCF9), 0x00u);  // the hard reset cleared it again
}

// Records the APM command together with what the bridge's port showed at that moment.
class ApmWatcher : public kv_acpi_iface_c {
 public:
  void on_apm_command(u8 value) override {
    seen_value = value;
    apmc_then = u8(device_registry.port_read(0xB2, 1));
  }
  u8 seen_value = 0, apmc_then = 0;
};

TEST_F(IsaBridge, ApmCommandsReachAcpiBeforeTheRegisterChanges) {
  start_pci_board("i430fx");
  outp(0xB2, 0x11);
  EXPECT_EQ(inp(0xB2), 0x11u);  // no ACPI function with the i430FX: only the register
  ApmWatcher watcher;
  device_registry.active_acpi = &watcher;
  outp(0xB2, 0xF1);
  EXPECT_EQ(watcher.seen_value, 0xF1);
  EXPECT_EQ(watcher.apmc_then, 0x11);
  EXPECT_EQ(inp(0xB2), 0xF1u);
  outp(0xB3, 0x77);
  EXPECT_EQ(inp(0xB3), 0x77u);
  device_registry.active_acpi = &device_registry.stub_acpi;
}

TEST_F(IsaBridge, TheI440fxMovesAndEnablesTheIoApicWindow) {
  start_pci_board("i440fx");
  ASSERT_TRUE(ioapic()->enabled);
  cfg_write(kBridge, 0x80, 0x02, 1);  // window disabled by 0x4F bit 0 clear
  EXPECT_FALSE(ioapic()->enabled);
  EXPECT_EQ(mem_read(0xFEC00000 + 0x10 - 0x10, 4), 0xFFFFFFFFu);
  cfg_write(kBridge, 0x4F, 0x01, 1);
  EXPECT_TRUE(ioapic()->enabled);
  EXPECT_EQ(ioapic()->base_address, 0xFEC00800u);
  EXPECT_TRUE(logged("IOAPIC enabled (base address = 0xfec00800)"));
  cfg_write(kBridge, 0x80, 0x01, 1);
  EXPECT_EQ(ioapic()->base_address, 0xFEC00400u);
  mem_write(0xFEC00400, 0x01, 4);
  EXPECT_EQ(mem_read(0xFEC00410, 4), 0x00170011u);
}

TEST_F(IsaBridge, TheI430fxIgnoresTheI440fxOnlyRegisters) {
  start_pci_board("i430fx");
  EXPECT_EQ(cfg_read(kBridge, 0x00, 4), 0x122E8086u);
  EXPECT_EQ(cfg_read(kBridge, 0x08, 1), 0x01u);
  cfg_write(kBridge, 0x4F, 0x01, 1);
  cfg_write(kBridge, 0x6A, 0xFF, 1);
  cfg_write(kBridge, 0x80, 0x02, 1);
  EXPECT_EQ(cfg_read(kBridge, 0x4F, 1), 0u);
  EXPECT_EQ(cfg_read(kBridge, 0x6A, 1), 0u);
  EXPECT_EQ(cfg_read(kBridge, 0x80, 1), 0u);
  EXPECT_EQ(ioapic()->base_address, 0xFEC00000u);
}

}  // namespace
