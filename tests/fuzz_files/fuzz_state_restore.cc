// Restores a state folder made from the input: the text of the "dev" state file, then a
// line "%%memory" and the text of guest memory's state file, then a line "%%cpu0" and
// the text of a CPU's state file. The first four bytes give
// the sizes of the side files (a data block, a host file and the RAM overflow copy).
// Whatever the files say, the restore must stay inside the folder and inside the
// machine's own storage; afterwards every guest page must still be readable and
// writable, and guest memory's geometry must be the configured one; a refused folder
// must have changed nothing.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/cpuid_model.h"
#include "framework/param.h"
#include "framework/sim_services.h"
#include "framework/siminterface.h"
#include "fuzz_files.h"
#include "memory/guest_memory.h"

namespace {

const u64 kGuest = 4 * KV_MEM_BLOCK_LEN;
const u64 kHost = 2 * KV_MEM_BLOCK_LEN;

u32 hex32;
s32 signed32;
u64 wide;
u32 flag;
u8 block[16];
FILE* host_file;
kv_string_param_c* text;
kv_string_param_c* raw;
kv_enum_param_c* choice;
kv_processor_c* cpu;

int host_restore_hook(void*, FILE* fp) {
  // Reads the saved copy to its end, as a disk image's hook does.
  char buf[64];
  while (fread(buf, 1, sizeof(buf), fp) > 0) {}
  return 0;
}

void declare_dev(kv_list_c* root) {
  kv_list_c* dev = new kv_list_c(root, "dev");
  (new kv_shadow_num_c(dev, "hex32", &hex32, 16))->set_format("0x%08x");
  new kv_shadow_num_c(dev, "signed32", &signed32);
  new kv_shadow_num_c(dev, "wide", &wide, 16);
  new kv_shadow_flag_c(dev, "flag", &flag);
  kv_list_c* inner = new kv_list_c(dev, "inner");
  text = new kv_string_param_c(inner, "text", "", "", "", 64);
  // Larger than any fixed buffer a reader might use.
  raw = new kv_string_param_c(inner, "raw", "", "", "", 700);
  raw->set_options(KV_STR_RAW_BYTES);
  raw->set_separator(':');
  static const char* choices[] = {"one", "two", "three", nullptr};
  choice = new kv_enum_param_c(inner, "choice", "", "", choices, 1);
  new kv_data_param_c(dev, "blk", block, sizeof(block));
  host_file = tmpfile();
  (new kv_filedata_param_c(dev, "host", &host_file))->set_file_hooks(nullptr, nullptr, host_restore_hook);
}

void reset_machine() {
  kv_guest_memory_c& m = guest_memory;
  // As configureRam leaves it, without a new host allocation each run.
  for (u32 b = 0; b < m.block_count(); b++) m.blocks[b] = nullptr;
  memset(m.vector, 0, size_t(kHost));
  m.used_blocks = m.next_swap_block = 0;
  memset(m.memtype, 0, sizeof(m.memtype));
  if (m.overflow_file) {
    fclose(m.overflow_file);
    m.overflow_file = nullptr;
  }
  // Four blocks in two host blocks: two of them live in the overflow file.
  for (u64 a = 0; a < kGuest; a += KV_MEM_BLOCK_LEN) {
    u8 v = u8(0xA0 + (a >> KV_MEM_BLOCK_SHIFT));
    m.dmaWritePhysicalPage(a + 0x10, 1, &v);
  }
  hex32 = 0x1234;
  signed32 = -5;
  wide = 0xFEDCBA9876543210ull;
  flag = 1;
  memset(block, 0x5A, sizeof(block));
  text->set_text("text");
  choice->set_value(1);
}

void check_memory() {
  kv_guest_memory_c& m = guest_memory;
  if (m.len != kGuest || m.allocated != kHost || m.used_blocks > m.host_block_count()) abort();
  for (u32 b = 0; b < m.block_count(); b++) {
    u8* s = m.blocks[b];
    if (!s || s == kv_guest_memory_c::KV_MEM_BLOCK_SWAPPED) continue;
    u64 off = u64(s - m.vector);
    if (s < m.vector || off % KV_MEM_BLOCK_LEN || off / KV_MEM_BLOCK_LEN >= m.used_blocks) abort();
    // Two guest blocks on one piece of storage would see each other's writes.
    for (u32 other = 0; other < b; other++)
      if (m.blocks[other] == s) abort();
  }
  for (u64 a = 0; a < kGuest; a += 0x1000) {
    u8 v;
    guest_memory.dmaReadPhysicalPage(a, 1, &v);
    guest_memory.dmaWritePhysicalPage(a, 1, &v);
  }
}

bool host_can_write() {
  struct statvfs fs;
  return statvfs(kv_fuzz::work_dir().c_str(), &fs) == 0 && u64(fs.f_bavail) * fs.f_bsize > (u64(256) << 20);
}

std::string sizes_and(const std::string& text) { return std::string("\x10\x20\x20\x00", 4) + text; }

void write_seeds(const std::string& dir) {
  // The configuration is not part of what this target reads.
  kv_services.write_config_file = [](const char*, int) { return 0; };
  kv_siminterface->save_state_folder(dir.c_str());
  kv_services.write_config_file = nullptr;
  FILE* f = fopen((dir + "/dev").c_str(), "rb");
  FILE* g = fopen((dir + "/memory").c_str(), "rb");
  FILE* h = fopen((dir + "/cpu0").c_str(), "rb");
  std::string dev, mem, cpu_text;
  int c;
  while (f && (c = fgetc(f)) != EOF) dev.push_back(char(c));
  while (g && (c = fgetc(g)) != EOF) mem.push_back(char(c));
  while (h && (c = fgetc(h)) != EOF) cpu_text.push_back(char(c));
  for (FILE* x : {f, g, h})
    if (x) fclose(x);
  kv_fuzz::write_seed("saved", sizes_and(dev + "%%memory\n" + mem));
  kv_fuzz::write_seed("saved_cpu", sizes_and(dev + "%%memory\n" + mem + "%%cpu0\n" + cpu_text));
  kv_fuzz::write_seed("nested", sizes_and("dev = {\n  inner.text = x\n  inner = {\n  }\n}\n"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kv_fuzz::start_board();
  kv_list_c* root = kv_siminterface->state_root();
  declare_dev(root);
  guest_memory.configureRam(kGuest, kHost);
  reset_machine();
  // A CPU's list as the restore tests set it up: the hooks that split selectors, fold
  // EFLAGS and derive the APIC timer's divider run on fuzzed values.
  cpu = new kv_processor_c(0);
  cpu->isa_extension_mask = (u64(1) << KV_ISA_SSE) | (u64(1) << KV_ISA_XSAVE);
  cpu->cpu_extension_mask = 1u << KV_FEAT_XAPIC_EXT;
  cpu->build_state_tree();
  mkdir((kv_fuzz::work_dir() + "/state").c_str(), 0700);
  mkdir((kv_fuzz::work_dir() + "/seed").c_str(), 0700);
  write_seeds(kv_fuzz::work_dir() + "/seed");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  reset_machine();
  const std::string dir = kv_fuzz::work_dir() + "/state";
  std::string dev, rest, mem, cpu_text;
  kv_fuzz::split_at(data + 4, size - 4, "%%memory", &dev, &rest);
  kv_fuzz::split_at(reinterpret_cast<const uint8_t*>(rest.data()), rest.size(), "%%cpu0", &mem, &cpu_text);
  kv_fuzz::write_file("state/dev", reinterpret_cast<const uint8_t*>(dev.data()), dev.size());
  kv_fuzz::write_file("state/memory", reinterpret_cast<const uint8_t*>(mem.data()), mem.size());
  kv_fuzz::write_file("state/cpu0", reinterpret_cast<const uint8_t*>(cpu_text.data()), cpu_text.size());
  static std::vector<uint8_t> side;
  if (side.empty()) {
    side.resize(40 * 0x10000);
    for (size_t i = 0; i < side.size(); i++) side[i] = uint8_t(i * 13 + (i >> 12));
  }
  kv_fuzz::write_file("state/dev.blk", side.data(), data[0] % 40);
  kv_fuzz::write_file("state/dev.host", side.data(), size_t(data[1]) * 3);
  kv_fuzz::write_file("state/memory.ram", side.data(), size_t(data[2] % 40) * 0x10000 + data[3] % 0x10);

  kv_string_param_c* path = kv_siminterface->get_param_string("general.restore_path");
  path->set_text(dir.c_str());
  int restored = kv_siminterface->load_saved_hardware();
  path->set_text("none");
  // A refused folder changes nothing. (Copying a host file can still fail once values
  // are stored when the host's disk is full: that is no refusal of the folder.)
  if (!restored && host_can_write() &&
      (hex32 != 0x1234 || signed32 != -5 || wide != 0xFEDCBA9876543210ull || flag != 1 || block[0] != 0x5A ||
       strcmp(text->get_text(), "text") != 0 || choice->get_value() != 1))
    abort();
  check_memory();
  // What the start-up does after a restore.
  cpu->change_cpu_mode();
  cpu->tlb_flush_all();
  return 0;
}
