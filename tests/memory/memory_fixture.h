// A configured guest memory with its messages captured, CPU hooks that tests can
// program, and helpers to look at storage directly (below the memory map).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/pc_system.h"
#include "memory/cpu_hooks.h"
#include "memory/guest_memory.h"

constexpr u64 MB = 0x100000;

// A table row's description as a test name: anything but letters and digits becomes '_'.
std::string test_name_of(const char* description);

class MemoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Reconfigures guest memory; every level of "memory" reports, nothing asks.
  static void configure(u64 guest_mb, u64 host_mb);
  // The log text written since the last call.
  static std::string take_log();
  // The byte of RAM storage behind a guest address (allocating the block).
  static u8& ram(u64 a);
  static u8 read8(u64 a, kv_processor_c* cpu = cpu0());
  static void write8(u64 a, u8 v, kv_processor_c* cpu = cpu0());
  // A stand-in for a CPU: the access paths only pass the pointer to the hooks.
  static kv_processor_c* cpu0() { return reinterpret_cast<kv_processor_c*>(&fake_cpu_); }
  // A file of `size` bytes, byte i = fill(i), in a private temporary folder.
  static std::string make_file(const char* name, const std::vector<u8>& bytes);
  static std::vector<u8> rom_bytes(size_t size, u8 seed, bool zero_sum = true);

 public:
  // Recorded hook calls and the fake CPU's state.
  struct invalidation_t {
    u64 addr;
    u32 mask;
  };
  static std::vector<invalidation_t> invalidations;
  static std::vector<std::pair<u64, u64>> monitor_writes;
  static bool smm;
  static u64 monitored_page;        // all ones: none
  static const u8* tlb_held_begin;  // a storage block the fake TLB holds, or null
  static bool tlb_holds_all;
  static std::vector<u32> stamps;

 private:
  static int fake_cpu_;
};
