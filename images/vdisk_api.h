// The C interface of a run-time-loaded disk library ("vdisk"). Any shared library that
// exports these five functions can serve the "dll" image mode.
#pragma once

#include <stdint.h>

extern "C" {
// Opens a disk; flags are the open flags given to the image. A negative unit is failure.
typedef int (*vdisk_open_t)(const char* path, int flags);
// The disk's size in 512-byte sectors.
typedef uint64_t (*vdisk_get_size_t)(int unit);
// Move one 512-byte sector; non-zero on success.
typedef int (*vdisk_read_t)(int unit, uint64_t sector, void* buffer);
typedef int (*vdisk_write_t)(int unit, uint64_t sector, const void* buffer);
typedef void (*vdisk_close_t)(int unit);
}
