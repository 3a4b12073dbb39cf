// Host floppy drives and the kind of an opened medium file.
//
// A host drive is a block device (such as /dev/fd0). Its geometry comes from the
// driver's floppy parameters; the sectors are then moved with the positional calls of
// host/host_file.h like those of an image file.
#pragma once

#include "framework/types.h"

enum host_medium_kind_t {
  HOST_MEDIUM_OTHER = 0,
  HOST_MEDIUM_REGULAR,
  HOST_MEDIUM_BLOCK,
  HOST_MEDIUM_CHAR,
  HOST_MEDIUM_FAILED  // the descriptor could not be examined
};

struct host_floppy_geometry_t {
  u32 tracks;
  u32 heads;
  u32 spt;
};

// True when `path` names a block device (the form a host drive path takes here).
bool host_floppy_is_drive_path(const char* path);
// Opens the drive; -1 when it cannot be opened.
int host_floppy_open(const char* path, bool read_only);
// The geometry of the disk in the drive; false when the driver knows none (no disk, or
// a block device that is not a floppy drive).
bool host_floppy_geometry(int fd, host_floppy_geometry_t* out);
// What an open descriptor refers to, and its size in bytes (regular files only).
host_medium_kind_t host_medium_kind(int fd, u64* size);
