// The host's cryptographic random source.
#pragma once

#include <cstddef>

// Fills `data` with `len` bytes from the host kernel's cryptographic generator. False
// (and the buffer's contents unspecified) when the host cannot supply them.
bool host_random_bytes(void* data, size_t len);
