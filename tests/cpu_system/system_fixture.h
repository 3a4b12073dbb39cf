// CPUs of the CPU tests' small board, each with the configurable CPU model, its MSRs
// and its local APIC set up and reset as at power-on, on a fresh PC-system clock; the
// log is captured so that a test can look for the messages a guest caused.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cpu/cpu.h"
#include "cpu/cpuid_generic.h"
#include "tests/cpu/test_board.h"

class CpuSystemTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Replaces the machine with `n` real-mode CPUs whose model has these options.
  void make(unsigned n, const kv_generic_model_options_t& options = kv_generic_model_options_t());
  kv_processor_c* cpu(unsigned k = 0) { return test_board::cpus[k]; }
  kv_generic_model_c* model(unsigned k = 0) { return static_cast<kv_generic_model_c*>(cpu(k)->cpuid_model); }
  // Advances the PC system's clock, firing its timers.
  void ticks(u64 n);
  // The log text since the last call.
  std::string take_log();
};

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}
