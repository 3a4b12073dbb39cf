// Saved state: every device's list under the save/restore root, its removal with the
// device, and a restored state that would point outside the keyboard's buffers.
#include <gtest/gtest.h>

#include "framework/param.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "kbd_fixture.h"

namespace {

class SavedState : public KeyboardTest {
 protected:
  // Searches below the saved-state root only and gives null for a path that is not declared, which
  // both halves of the next test depend on.
  kv_parameter_c* find(const char* path) {
    return kv_siminterface->lookup_param(path, kv_siminterface->state_root());
  }
};

TEST_F(SavedState, EveryDeviceDeclaresItsListAndRemovesItWithItself) {
  start_pci_board("i440fx");
  start_keyboard();
  declare_all_device_state();
  // Many of these paths name the last element of an array, so a list that stops short is noticed.
  const char* paths[] = {
      "pci_bridge.pci_conf.0xff",
      "pci2isa.pci_conf.0x60",
      "pci2isa.elcr2",
      "pci2isa.irq_registry.15",
      "pci2isa.irq_level.0",
      "ioapic.ioredtbl.0x17.lo",
      "ioapic.irr",
      "acpi.tmr_overflow_time",
      "acpi.smbus.data.0x1f",
      "acpi.pci_conf.0x40",
      "keyboard.controller.outb",
      "keyboard.mouse.im_mode",
      "keyboard.kbd_internal_buffer.buffer.15",
      "keyboard.mouse_internal_buffer.buffer.47",
      "keyboard.controller_Q.4",
      "keyboard.controller_Qsource",
  };
  for (const char* p : paths) EXPECT_NE(find(p), nullptr) << p;

  // The shadows are the devices' own fields.
  kv_number_param_c* elcr2 = static_cast<kv_number_param_c*>(find("pci2isa.elcr2"));
  // Bits 2 and 3 can both be set in this register, so 0x0C is stored whole, and the parameter
  // declared earlier shows it at once.
  outp(0x4D1, 0x0C);
  EXPECT_EQ(elcr2->get_value64(), 0x0C);

  unload_optional_devices();
  unload_core_devices();
  // A list left behind would refer to fields of a device that is gone.
  for (const char* list : {"pci_bridge", "pci2isa", "ioapic", "acpi", "keyboard"})
    EXPECT_EQ(find(list), nullptr) << list;
}

TEST_F(SavedState, ARestoredStateOutsideTheBuffersIsBroughtBackIntoRange) {
  start_keyboard();
  kbd()->kbd_internal_buffer.ring = {1000, -7};
  kbd()->mouse_internal_buffer.ring = {-1, 99};
  kbd()->controller_Qsize = 77;
  kbd()->current_scancodes_set = 9;
  // This has to run before the first key, which would otherwise use the positions and the set
  // number planted above.
  kbd()->on_state_restored();
  key(KV_KEY_A);
  EXPECT_EQ(hex(drain()), "1E");
  command(0xD2);
  data(0x01);
  // The second byte comes while the first is still unread, so it has to wait its turn, which puts
  // the corrected queue size to use.
  command(0xD2);
  data(0x02);
  EXPECT_EQ(hex(drain()), "01 02");
}

}  // namespace
