// Output files of devices that print (a serial port's or a printer's transcript), which
// a user often points at the program's own standard output or error.
#pragma once

#include <cstdio>

// Opens `path` for writing, truncating it. A path that names what standard output or
// standard error already writes to (the same file, pipe or terminal: "/dev/stdout" with
// the output sent to a file, or that file by its own name) answers that stream instead:
// a second opening would truncate the file and write at its own offset, over whatever
// the program prints there. Null when the file cannot be opened (errno tells why).
FILE* host_open_transcript(const char* path);
// Closes a transcript; the program's own streams are flushed and stay open.
void host_close_transcript(FILE* file);

// Opens a device's data file (recorded sound, MIDI) for writing in binary mode, truncated.
// A symbolic link is not followed, and only a regular file is taken unless the path
// names a device under "/dev/". Null with errno set otherwise.
FILE* host_open_data_file(const char* path);
// Opens an output file for reading and writing in binary mode, truncated (a printer's
// output): a symbolic link is not followed and only a regular file is taken, so a guest's
// output cannot land on a device or through a link. Null with errno set otherwise.
FILE* host_open_regular_output(const char* path);

// Opens the program's log for writing: a regular file (truncated) or a character device
// (the null device, a terminal); a path that names what standard output or error already
// writes to answers that stream, as for a transcript. A FIFO, a socket, a folder or a
// block device is refused with errno EINVAL, and a FIFO is never waited on for a reader.
FILE* host_open_log_file(const char* path);
