// Files inside one host folder that a guest may name: every open is resolved below the
// folder, never follows a symbolic link and never climbs out through "..", so a name
// that the guest chose cannot reach anything else on the host. Also the private log
// files of the devices: created fresh for this user only, never through a link.
#pragma once

#include <cstdio>

#include "framework/types.h"

// Opens the folder itself; -1 when it is no folder. Close it with host_folder_close.
int host_folder_open(const char* path);
void host_folder_close(int folder);

enum host_folder_mode_t {
  HOST_FOLDER_READ,   // an existing file, for reading
  HOST_FOLDER_WRITE,  // an existing file, for writing without truncation
  HOST_FOLDER_CREATE  // a new file that must not exist yet
};
// Opens `name` (relative, '/'-separated) below the folder. Returns a descriptor for
// host_file_* or -1; `exists` (may be null) is set when the failure was that the file
// already exists.
int host_folder_open_file(int folder, const char* name, host_folder_mode_t mode, bool* exists);

// A log file written by a device: truncated, mode 0600, not through a symbolic link.
// Null when it cannot be opened.
FILE* host_open_private_log(const char* path);
