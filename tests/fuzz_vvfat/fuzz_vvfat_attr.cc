// The attribute file "vvfat_attr.cfg" of the folder with any content: open applies it
// to the entries it names, and the disk must still read as before.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  fuzz_sandbox_c& sb = fuzz_sandbox_c::get();
  fuzz_input_c in(data, size);
  const fuzz_shape_t& shape = kFuzzShapes[in.pick(kFuzzShapeCount)];
  sb.reset_share();
  sb.fill_share();
  // The rest of the input is the file; its lines may name the folder's own paths.
  std::string text(reinterpret_cast<const char*>(data) + (size - in.left()), in.left());
  std::string folder = sb.share();
  for (size_t at; (at = text.find("@/")) != std::string::npos;) text.replace(at, 1, folder);
  sb.write_file("vvfat_attr.cfg", text);
  fuzz_prepare_shape(shape);
  std::string before = fuzz_sandbox_c::snapshot(sb.share());
  auto disk = fuzz_open_disk(shape);
  if (!disk) return 0;  // the host disk is full
  fuzz_read_metadata(disk.get());
  // Reading alone never asks or writes anything back.
  sb.set_answer(true);
  disk->close();
  if (fuzz_sandbox_c::snapshot(sb.share()) != before) abort();
  sb.check_outside();
  return 0;
}
