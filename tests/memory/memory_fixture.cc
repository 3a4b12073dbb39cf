/*
 * Gives each test the one global guest memory, newly configured with 32 MB, and CPU hooks that
 * answer from static members or record their calls there. The suite's set-up comes first, since it
 * starts the log capture and makes the folder that the file helper writes to. Before each test the
 * records are cleared, the hooks installed, the memory configured and the messages of that
 * dropped. Tests then reach memory through the guest's access paths or directly in its storage
 * blocks.
 */
#include "memory_fixture.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/logio.h"
#include "framework/siminterface.h"
#include "log_capture.h"
#include "temp_dir.h"

static std::string temp_dir;

std::string test_name_of(const char* description) {
  std::string n;
  // isalnum is undefined for negative values, which a plain char may have, hence the cast.
  for (const char* p = description; *p; p++) n += isalnum(u8(*p)) ? *p : '_';
  return n;
}

int MemoryTest::fake_cpu_ = 0;
std::vector<MemoryTest::invalidation_t> MemoryTest::invalidations;
std::vector<std::pair<u64, u64>> MemoryTest::monitor_writes;
bool MemoryTest::smm = false;
u64 MemoryTest::monitored_page = ~u64(0);
const u8* MemoryTest::tlb_held_begin = nullptr;
bool MemoryTest::tlb_holds_all = false;
std::vector<u32> MemoryTest::stamps;

void MemoryTest::SetUpTestSuite() {
  create_siminterface();
  kv_test::capture_log();
  // Removed when the test program ends.
  static kv_test::ScratchDir scratch("memory-test");
  // This runs again for each suite built on the fixture, but the static folder is made only once
  // and shared.
  temp_dir = scratch.path();
  ASSERT_FALSE(temp_dir.empty());
}

void MemoryTest::SetUp() {
  invalidations.clear();
  monitor_writes.clear();
  smm = false;
  monitored_page = ~u64(0);
  tlb_held_begin = nullptr;
  tlb_holds_all = false;
  stamps.assign(0x2000, 0);  // the first 32 MB
  kv_mem_cpu_hooks = {};
  kv_mem_cpu_hooks.count = 1;
  kv_mem_cpu_hooks.in_smm = [](const kv_processor_c*) { return smm; };
  kv_mem_cpu_hooks.tlb_holds_host_range = [](unsigned, const u8* b, const u8* e) {
    return tlb_holds_all || (tlb_held_begin && tlb_held_begin >= b && tlb_held_begin < e);
  };
  kv_mem_cpu_hooks.monitor_range_hit = [](unsigned, u64 a, u64 l) {
    return monitored_page != ~u64(0) && a <= monitored_page + 0xFFF && monitored_page <= a + l;
  };
  kv_mem_cpu_hooks.monitor_write_notify = [](unsigned, u64 a, u64 l) { monitor_writes.push_back({a, l}); };
  kv_mem_cpu_hooks.invalidate_traces_on_write = [](u64 a, u32 m) { invalidations.push_back({a, m}); };
  // The hook points into the vector, so a test may change its elements but must not resize it.
  kv_mem_cpu_hooks.page_write_stamps = stamps.data();
  kv_mem_cpu_hooks.stamp_pages = stamps.size();
  // Brings back address bit 20 after a test that masked it.
  kv_pc_services.a20_mask = ~u64(0);
  configure(32, 32);
  take_log();
}

void MemoryTest::TearDown() {
  guest_memory.releaseRam();
  kv_mem_cpu_hooks = {};
}

void MemoryTest::configure(u64 guest_mb, u64 host_mb) {
  for (int level = 0; level < N_LOGLEV; level++) guest_memory.log.set_action(level, ACT_REPORT);
  if (guest_memory.overflow_file) {
    fclose(guest_memory.overflow_file);
    guest_memory.overflow_file = nullptr;
  }
  guest_memory.configureRam(guest_mb * MB, host_mb * MB);
}

std::string MemoryTest::take_log() { return kv_test::take_log(); }

u8& MemoryTest::ram(u64 a) {
  // Address 0x100010 is byte 0x10 of block 1, whatever the memory map shows there.
  u8* block = guest_memory.allocate_block(u32(a / MB));
  EXPECT_NE(block, nullptr);
  return block[a % MB];
}

u8 MemoryTest::read8(u64 a, kv_processor_c* cpu) {
  u8 v = 0x5A;
  guest_memory.readPhysicalPage(cpu, a, 1, &v);
  return v;
}

void MemoryTest::write8(u64 a, u8 v, kv_processor_c* cpu) { guest_memory.writePhysicalPage(cpu, a, 1, &v); }

std::string MemoryTest::make_file(const char* name, const std::vector<u8>& bytes) {
  std::string path = temp_dir + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  return path;
}

std::vector<u8> MemoryTest::rom_bytes(size_t size, u8 seed, bool zero_sum) {
  std::vector<u8> v(size);
  u8 sum = 0;
  for (size_t i = 0; i < size; i++) {
    // Each 256-byte stretch is shifted by one: byte 0 is seed, byte 256 is seed + 1.
    v[i] = u8(seed + i * 7 + (i >> 8));
    sum = u8(sum + v[i]);
  }
  if (zero_sum) {
    // The sum includes the last byte, so taking it off there brings the total to 0 modulo 256.
    v[size - 1] = u8(v[size - 1] - sum);
  } else if (sum == 0) {
    v[size - 1]++;
  }
  return v;
}
