// Set-up shared by the image fuzz targets.
#pragma once

#include <string>

// Every log level of every module, present and future, is ignored: panics and errors
// are the expected answers to a damaged image, and each of them returns.
void fuzz_quiet_logs();
// A new private folder of the tests' temporary folder, removed when the process ends.
std::string fuzz_private_dir(const char* tag);
