// The snapshot file formats, shared by the header bar's buttons and the tools that take
// a snapshot of a running machine.
#pragma once

#include <cstddef>
#include <vector>

#include "framework/types.h"

// Writes the whole file under a temporary name beside `path` and renames it over
// `path`: a symbolic link at `path` is replaced, never followed.
bool kv_write_file_replacing(const char* path, const void* data, size_t length);

// Bytes of one BMP pixel line for a guest depth (8 stays indexed, others become 24-bit).
u32 kv_bmp_stride(u32 width, u32 guest_bpp);

// A whole BMP file of a captured guest screen: `pixels` holds `height` lines of
// width x ((guest_bpp + 1) / 8) bytes, top line first; `palette` the 256 entries
// (blue, green, red, 0) used at 8 bits per pixel.
bool kv_build_bmp(const u8* pixels, u32 width, u32 height, u32 guest_bpp, const u8* palette,
                  std::vector<u8>* out);
