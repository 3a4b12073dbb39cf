// The files each fuzzed image mode is made of, and small valid inputs (seeds) for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int kFuzzMaxImageFiles = 3;

struct fuzz_image_layout_t {
  const char* name;                            // the mode name, or "probe"
  int mode;                                    // the image mode, or -1: found by probe_image_format
  int file_count;                              // files of the input, in the order of file_names
  const char* file_names[kFuzzMaxImageFiles];  // the first is the path opened
};

// The layout of a mode name, or null.
const fuzz_image_layout_t* fuzz_image_layout(const char* name);

// One fuzz input: files and operations in the target's layout.
std::vector<uint8_t> fuzz_image_input(const std::vector<std::vector<uint8_t>>& files,
                                      const std::vector<uint8_t>& ops);

// Writes the seeds of a layout into `dir` (created when missing).
void fuzz_write_seeds(const fuzz_image_layout_t* layout, const char* dir);
