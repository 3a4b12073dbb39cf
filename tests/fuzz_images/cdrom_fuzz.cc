// Fuzz target over CD-ROM image media: the input is an image file (its length in the
// first two bytes) and a list of block reads and TOC requests, each checked against the
// buffer sizes the callers promise (2,352 bytes for a block, 804 for a TOC).
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_scratch.h"
#include "images/cdrom_media.h"
#include "images/hdimage.h"

namespace {

std::string g_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_logs();
  if (const char* seeds = getenv("KV_FUZZ_WRITE_SEEDS")) {
    std::filesystem::create_directories(seeds);
    // An image of three blocks and one of a block and a half; reads of every block and
    // each TOC format.
    const std::vector<uint8_t> ops = {0, 0, 1, 1, 2, 2, 3, 0xFF, 4, 0x20, 5, 0x31, 6, 0x02};
    for (size_t bytes : {3 * 2048, 3072}) {
      std::vector<uint8_t> in = {(uint8_t)bytes, (uint8_t)(bytes >> 8)};
      for (size_t i = 0; i < bytes; i++) in.push_back((uint8_t)(i / 2048 + 1));
      in.insert(in.end(), ops.begin(), ops.end());
      FILE* f = fopen((std::string(seeds) + "/seed" + std::to_string(bytes)).c_str(), "wb");
      if (!f) abort();
      fwrite(in.data(), 1, in.size(), f);
      fclose(f);
    }
    exit(0);
  }
  g_dir = fuzz_private_dir("cdrom");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t length = data[0] | (size_t)data[1] << 8;
  if (length > size - 2) length = size - 2;
  std::string path = g_dir + "/disc.iso";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (length) fwrite(data + 2, 1, length, f);
  fclose(f);

  kv_cdrom_c cd(path.c_str());
  for (int level = 0; level < N_LOGLEV; level++) cd.log.set_action(level, ACT_IGNORE);
  cd.load_cdrom(nullptr);
  u32 capacity = cd.get_capacity();
  std::vector<u8> block(2352), toc(KV_CDROM_TOC_BUFFER);
  for (size_t pos = 2 + length; pos + 1 < size; pos += 2) {
    u8 op = data[pos], arg = data[pos + 1];
    int length_out = 0;
    switch (op % 4) {
      case 0:  // a block near the end, or at an arbitrary address
        cd.read_block(block.data(), (op & 4) ? capacity - arg : arg, (op & 8) ? 2352 : 2048);
        break;
      case 1: cd.seek_block(arg); break;
      case 2:
        if (cd.read_toc(toc.data(), &length_out, (op & 4) != 0, arg, (op >> 3) & 3) &&
            (length_out < 4 || length_out > KV_CDROM_TOC_BUFFER))
          abort();
        break;
      case 3:
        if ((op & 4) != 0)
          cd.unload_cdrom();
        else
          cd.load_cdrom(path.c_str());
        break;
    }
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return 0;
}
