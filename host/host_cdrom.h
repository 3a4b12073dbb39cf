// Host CD-ROM drives and CD image files as the CD-ROM medium reaches them.
//
// A path that names a block device is a host drive: it is opened read-only and
// non-blocking (so an empty tray does not stall the open) and driven with the host's
// CD-ROM requests for the tray, the medium and the table of contents. Any other path is
// an image file of 2048-byte blocks, opened read-only.
#pragma once

#include <cstddef>

#include "framework/types.h"

// True when `path` names a block device (a host drive).
bool host_cdrom_is_device(const char* path);

// Opens a host drive or an image file for reading; -1 on failure (errno set).
int host_cdrom_open(const char* path, bool device);
void host_cdrom_close(int fd);

// Tray requests; false when the host refuses them.
bool host_cdrom_close_tray(int fd);
bool host_cdrom_eject(int fd);

// True when the drive reports a readable disc. An image file always has one.
bool host_cdrom_medium_present(int fd);

// Size of the medium in bytes (a drive's capacity, an image file's length).
bool host_cdrom_size(int fd, u64* bytes);

// Reads `count` bytes at byte `offset`; answers the bytes read or -1.
s64 host_cdrom_read_at(int fd, u64 offset, void* buffer, size_t count);

// Asks the drive for its table of contents (the MMC READ TOC/PMA/ATIP command with
// the given format, MSF flag and starting track) into `buffer` of `capacity` bytes.
// Answers the length of the answer as the drive's own 2-byte header gives it, cut to
// what the drive actually returned and to `capacity`; -1 when the drive cannot answer.
int host_cdrom_read_toc(int fd, u8* buffer, size_t capacity, bool msf, u8 start_track, u8 format);
