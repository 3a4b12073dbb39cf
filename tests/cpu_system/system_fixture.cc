#include "tests/cpu_system/system_fixture.h"

#include <cstdio>

#include "cpu/apic.h"
#include "cpu/msr.h"
#include "framework/logio.h"
#include "framework/pc_system.h"

namespace {
FILE* log_file = nullptr;
long log_pos = 0;
}  // namespace

std::string CpuSystemTest::take_log() {
  std::string out;
  fflush(log_file);
  fseek(log_file, log_pos, SEEK_SET);
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, log_file)) > 0) out.append(buf, n);
  log_pos = ftell(log_file);
  fseek(log_file, 0, SEEK_END);
  return out;
}

void CpuSystemTest::SetUp() {
  if (!log_file) {
    log_file = tmpfile();
    kv_log_sink()->attach_log_stream(log_file);
  }
  // Panics become log lines to look at instead of questions.
  for (int level = 0; level < N_LOGLEV; level++) {
    int action = level == LOG_LEVEL_DEBUG ? ACT_IGNORE : ACT_REPORT;
    default_log_actions[level] = action;
    kv_log_sink()->set_action_for_all(level, action);
  }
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
    c->efer_allow_mask = kv_build::x86_64 ? 0xD01 : 0x800;
    kv_reset_cpu_msrs(c, KV_RESET_KIND_HARD);
    c->lapic.reset(KV_RESET_KIND_HARD);
  }
}

void CpuSystemTest::ticks(u64 n) {
  while (n > 0xFFFFFFFFu) {
    kv_pc_services.tick_many(0xFFFFFFFFu);
    n -= 0xFFFFFFFFu;
  }
  kv_pc_services.tick_many(u32(n));
}
