// Small helpers shared by several subsystems: a CRC-32 over a byte block, the host's
// monotonic clock in microseconds, and private temporary files.
#pragma once

#include <cstddef>

#include "framework/types.h"

// CRC-32 with polynomial 0x04C11DB7, most significant bit first, initial value all ones
// and the result inverted (the BZIP2 variant). A length below 1 answers 0.
u32 crc32_checksum(const u8* data, int length);

// Host microseconds from an arbitrary origin; never goes backwards.
u64 host_clock_usec();

// Creates a new temporary file in the host's temporary folder. The last path component
// of `path_template` (which must end in "XXXXXX") names it; the X's become a unique
// suffix. The file is created exclusively and only its owner may read or write it,
// since it may hold guest RAM or disk data. On success `path_template` holds the full
// path used (it must fit in `capacity` bytes) and the answer is the descriptor, open
// for reading and writing; otherwise -1 and the buffer is unchanged.
int make_temp_file(char* path_template, size_t capacity);
