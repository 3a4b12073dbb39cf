// Fuzz target: an arbitrary configuration file read as "-f" reads it. The text up to a
// line "%%" is the file; the text after it is "b.rc", which the file may include (as it
// may include itself, "a.rc"). Every run starts from the default tree.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/config_reader.h"
#include "fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv_fuzz::start();
  kv_fuzz::reset();
  static const char separator[] = "\n%%\n";
  const uint8_t* end = data + size;
  const uint8_t* cut = static_cast<const uint8_t*>(memmem(data, size, separator, sizeof(separator) - 1));
  const uint8_t* second = cut ? cut + sizeof(separator) - 1 : end;
  kv_fuzz::write_file("a.rc", data, size_t((cut ? cut : end) - data));
  kv_fuzz::write_file("b.rc", second, size_t(end - second));
  read_config_file("a.rc");
  // Every file read has been closed again, whatever ended it.
  if (config_include_depth() != 0) abort();
  return 0;
}
