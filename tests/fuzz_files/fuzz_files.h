// Shared set-up of the host-file fuzzers: the bare board with every message reported
// (a panic is a line and the run goes on), the log thrown away unless KV_FUZZ_LOG is
// set, and a private folder for the files a run writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kv_fuzz {

// Builds the bare board once per process.
void start_board();
// The process's own temporary folder.
const std::string& work_dir();
// Writes `size` bytes to work_dir()/name and answers the path.
std::string write_file(const std::string& name, const uint8_t* data, size_t size);
// Splits `data` at the first line holding only `mark` (or at the end): the text before
// it in `head`, the rest after the marker line in `tail`.
void split_at(const uint8_t* data, size_t size, const char* mark, std::string* head, std::string* tail);
// When KV_FUZZ_SEEDS names a folder, writes `text` there as seed `name` (the fuzzers
// call this from their set-up so the seed corpus is generated, never stored).
void write_seed(const char* name, const std::string& text);

}  // namespace kv_fuzz
