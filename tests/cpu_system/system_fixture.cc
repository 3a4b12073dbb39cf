/*
 * Gives each test a fresh emulated machine: log capture starts before make() builds one CPU, and a
 * test may call make() again for another CPU count or model, which first frees the earlier CPUs.
 */
#include "tests/cpu_system/system_fixture.h"

#include <cstdio>

#include "cpu/apic.h"
#include "cpu/msr.h"
#include "framework/logio.h"
#include "framework/pc_system.h"
#include "log_capture.h"

std::string CpuSystemTest::take_log() { return kv_test::take_log(); }

void CpuSystemTest::SetUp() {
  kv_test::capture_log();
  // Panics become log lines to look at instead of questions.
  kv_test::set_log_actions(ACT_IGNORE);
  make(1);
  take_log();
}

namespace {
// Each CPU frees its own model.
void destroy_machine() { test_board::destroy_cpus(); }
}  // namespace

void CpuSystemTest::TearDown() { destroy_machine(); }

void CpuSystemTest::make(unsigned n, const kv_generic_model_options_t& options) {
  destroy_machine();
  kv_pc_services.numTimers = 1;
  kv_pc_services.start_pc_system(1000000);
  kv_apic_xapic = options.apic > 0;
  kv_apic_id_mask = kv_apic_xapic ? 0xFF : 0xF;
  test_board::make_cpus(n, false, false);
  for (kv_processor_c* c : test_board::cpus) {
    kv_attach_cpu_model(c, new kv_generic_model_c(c, options));
    // EFER bits a write may carry: SCE, LME, LMA and NXE on x86-64, else NXE alone.
    c->efer_allow_mask = kv_build::x86_64 ? 0xD01 : 0x800;
    kv_reset_cpu_msrs(c, KV_RESET_KIND_HARD);
    c->lapic.reset(KV_RESET_KIND_HARD);
  }
}

void CpuSystemTest::ticks(u64 n) {
  // A plain cast to u32 would lose the high half: 0x100000000 ticks run as 0xFFFFFFFF, then 1.
  while (n > 0xFFFFFFFFu) {
    kv_pc_services.tick_many(0xFFFFFFFFu);
    n -= 0xFFFFFFFFu;
  }
  kv_pc_services.tick_many(u32(n));
}
