// User-defined MSRs: the "cpu.msrs" text file, one MSR a line:
//   index(hex) type(0 plain, 1 canonical address, 2 physical address)
//   reset-high reset-low reserved-high reserved-low ignored-high ignored-low (hex words)
#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/msr.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/siminterface.h"
#include "host/host_file.h"

// Returns -1 if the path can't be used or a line doesn't parse, 0 if the file defines nothing,
// else 8, the field count of the last parsed line, even when that line was then rejected. Entries
// stored before a parse error stay in place.
int load_msr_definitions(kv_processor_c* cpu, const char* path) {
  if (host_path_is_no_file(path)) {
    cpu->log.log_error("the MSR definition file '%s' is not a regular file", path);
    return -1;
  }
  FILE* f = std::fopen(path, "r");
  if (!f) {
    // A named file that is not there is a configuration mistake worth telling about.
    cpu->log.log_error("could not open the MSR definition file '%s'", path);
    return -1;
  }
  char line[512];
  int lineno = 0, result = 0;
  while (std::fgets(line, 511, f)) {
    lineno++;
    size_t len = std::strlen(line);
    // The cast keeps bytes from 0x80 up from passing as control characters where char is signed.
    if (len && u8(line[len - 1]) < 0x20) line[--len] = 0;
    if (!len || line[0] == '#') continue;
    unsigned index, type, rh, rl, mh, ml, ih, il;
    int n = std::sscanf(line, "%x %d %08x %08x %08x %08x %08x %08x", &index, reinterpret_cast<int*>(&type),
                        &rh, &rl, &mh, &ml, &ih, &il);
    if (n < 8) {
      cpu->log.log_panic("%s:%d > error parsing MSRs config file!", path, lineno);
      result = -1;
      break;
    }
    result = n;
    if (index >= KV_USER_MSR_COUNT) {
      cpu->log.log_panic("%s:%d > MSR index is too big !", path, lineno);
      continue;
    }
    if (cpu->msr.user[index]) {
      cpu->log.log_panic("%s:%d > MSR[0x%03x] is already defined!", path, lineno, index);
      continue;
    }
    // type was scanned as signed, so -1 arrives here as 0xFFFFFFFF and is rejected too.
    if (type >= 3) {
      cpu->log.log_panic("%s:%d > MSR[0x%03x] unknown type !", path, lineno, index);
      continue;
    }
    KV_LOG_INFO(&cpu->log, "loaded MSR[0x%03x] type=%d %08x:%08x %08x:%08x %08x:%08x", index, int(type), rh,
                rl, mh, ml, ih, il);
    // The high word is widened before the shift: rh 1 and rl 0x10 give 0x100000010.
    const u64 reset = u64(rh) << 32 | rl;
    // The slot owns this record until kv_setup_cpu_msrs deletes it.
    cpu->msr.user[index] =
        new kv_user_msr_t{index, type, reset, reset, u64(mh) << 32 | ml, u64(ih) << 32 | il};
  }
  std::fclose(f);
  return result;
}

void kv_setup_cpu_msrs(kv_processor_c* cpu) {
  cpu->msr.ignore_bad_msrs = kv_param_bool(KV_PARAM_CPU_IGNORE_BAD_MSRS, false);
  // Emptying the slots first lets setup run again; the loader would otherwise refuse each index
  // still occupied as a duplicate.
  for (kv_user_msr_t*& u : cpu->msr.user) {
    delete u;
    u = nullptr;
  }
  const char* file = kv_param_string(KV_PARAM_CPU_MSRS, nullptr);
  // The result is dropped, so an unreadable file leaves the slots empty and setup still completes.
  if (file && file[0]) load_msr_definitions(cpu, file);
}
