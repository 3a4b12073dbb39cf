// Starting a 32-bit operating system image directly, without the BIOS.
#pragma once

#include "framework/types.h"

// Copies the image into guest RAM at `addr`; answers its size rounded up to 4 KB. Ends
// the simulation (exit code 1) when the image cannot be read or does not fit.
u32 load_kernel_image(const char* path, u64 addr);
// Replays the I/O file, loads the image and puts CPU 0 at its entry point.
void load_32bit_os_image();
