// Reads the input as the CPU model's MSR definition file into a CPU's user table, then
// reads, writes and resets every defined MSR.
#include "cpu/cpu.h"
#include "cpu/msr.h"
#include "framework/pc_system.h"
#include "fuzz_files.h"

namespace {
kv_processor_c* cpu;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kv_fuzz::start_board();
  cpu = new kv_processor_c(0);
  kv_fuzz::write_seed("msrs",
                      "# index type reset reserved ignored\n"
                      "0x0C0 0 00000000 00000001 ffffffff 00000000 00000000 00000000\n"
                      "1c1 1 00000000 00000000 00000000 00000000 00000000 0000ffff\n"
                      "2 2 12345678 9abcdef0 00000000 00000000 00000000 00000000\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = kv_fuzz::write_file("msrs.txt", data, size);
  for (kv_user_msr_t*& u : cpu->msr.user) {
    delete u;
    u = nullptr;
  }
  load_msr_definitions(cpu, path.c_str());
  for (u32 index = 0; index < KV_USER_MSR_COUNT; index++) {
    if (!cpu->msr.user[index]) continue;
    u64 value = 0;
    read_msr_value(cpu, index, &value);
    write_msr_value(cpu, index, ~value);
  }
  kv_reset_cpu_msrs(cpu, KV_RESET_KIND_HARD);
  return 0;
}
