// The virtual-APIC guest program on the test board, with a processor that offers
// APIC-register virtualization and virtual-interrupt delivery: no configured model has
// them, so the program's last part (self IPIs, virtual EOIs, the EOI-exit bitmap and the
// x2APIC EOI and self-IPI MSRs) runs only here.
#include <gtest/gtest.h>

#include <string>

#include "cpu/cpuid_model.h"
#include "tests/cpu/test_board.h"

namespace {

class vintr_model_c final : public kv_generic_model_c {
 public:
  vintr_model_c(kv_processor_c* cpu, const kv_generic_model_options_t& options)
      : kv_generic_model_c(cpu, options) {}
  u32 vmx_extension_mask() const override {
    return kv_generic_model_c::vmx_extension_mask() | KV_VMX_VINTR_DELIVERY;
  }
};

kv_cpuid_model_c* make_vintr_model(kv_processor_c* cpu) {
  kv_generic_model_options_t options;
  options.vmx = 2;
  return new vintr_model_c(cpu, options);
}

TEST(VirtualApic, InterruptDeliveryAndRegisterVirtualization) {
  test_board::guest_run_options_t options;
  options.make_model = make_vintr_model;
  options.hard_reset = true;
  EXPECT_EQ(test_board::run_guest_rom(std::string(KV_VMX_ROM_DIR) + "/vmx_apic.bin", options),
            test_board::read_file(std::string(KV_VMX_SRC) + "/vmx_apic_vid.expected"));
}

}  // namespace
