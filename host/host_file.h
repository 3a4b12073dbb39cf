// Host files and run-time-loaded libraries.
//
// Everything the disk images need of the host file system goes through here: 64-bit
// positional transfers (which never move a descriptor's own position), sizes and
// last-write times, exclusive private temporary files, atomic replacement by rename,
// and loading a shared library by an absolute path.
#pragma once

#include <cstddef>

#include "framework/types.h"

// Open flags. The values are the C library's on this host, so callers may pass either.
enum : int {
  KV_OPEN_RDONLY = 0,
  KV_OPEN_WRONLY = 1,
  KV_OPEN_RDWR = 2,
  KV_OPEN_ACCMODE = 3,
  KV_OPEN_CREAT = 0100,
  KV_OPEN_EXCL = 0200,
  KV_OPEN_TRUNC = 01000
};

enum { KV_SEEK_SET = 0, KV_SEEK_CUR = 1, KV_SEEK_END = 2 };

// Opens a file; `mode` is used only when the file is created. Returns a descriptor or -1.
int host_file_open(const char* path, int flags, unsigned mode = 0660);
void host_file_close(int fd);

// Positional transfers: retried until count bytes moved, end of file or an error.
// Return the bytes moved, or -1 on an error.
s64 host_file_read_at(int fd, u64 offset, void* buffer, size_t count);
s64 host_file_write_at(int fd, u64 offset, const void* buffer, size_t count);

// Transfers at the descriptor's own position, which they advance.
s64 host_file_seek(int fd, s64 offset, int whence);
s64 host_file_read(int fd, void* buffer, size_t count);
s64 host_file_write(int fd, const void* buffer, size_t count);

// Hands what was written through `fd` to the storage device (the data, and the size
// when it changed), so that it outlives a crash of the host as well as of this process.
bool host_file_sync(int fd);

// Advisory whole-file locks held by the open file (not by the process), so that two
// descriptors of one process conflict as two processes do. Exclusive for a writer,
// shared for readers; released when the descriptor is closed.
enum host_lock_result_t {
  HOST_LOCK_TAKEN,
  HOST_LOCK_IN_USE,      // another open file holds a lock that conflicts
  HOST_LOCK_UNSUPPORTED  // the file system keeps no such locks: nothing was taken
};
host_lock_result_t host_file_lock(int fd, bool exclusive);

// Size of an open file (block devices included); false on failure.
bool host_file_size(int fd, u64* size);
bool host_file_is_block_device(int fd);
bool host_file_truncate(int fd, u64 size);

// Size and last-write time (seconds since 1970) of a regular file or block device that
// can be opened for reading; false when it cannot be opened or measured, or is another
// kind of file (a folder, a FIFO, a character device).
bool host_file_info(const char* path, u64* size, s64* mtime);
bool host_file_exists(const char* path);
// Whether the folder that would hold a new file at `path` exists (the current folder for
// a bare name): a file to be created there can only fail for its rights then.
bool host_file_folder_exists(const char* path);
// Whether `path` names something that holds no file's bytes (a folder, a FIFO, a
// character device, a socket): opening a FIFO would block for good. False for a missing
// path, so that its open reports it.
bool host_path_is_no_file(const char* path);

// What a path names, for the checks of a configuration before anything is opened: a
// file or block device that opens for reading (its size in `size`), a folder, a path
// that does not exist, one that exists but cannot be read (host_last_error_text says
// why), or something else (a FIFO, a character device, a socket).
enum host_path_kind_t {
  HOST_PATH_FILE,
  HOST_PATH_FOLDER,
  HOST_PATH_MISSING,
  HOST_PATH_UNREADABLE,
  HOST_PATH_OTHER
};
host_path_kind_t host_path_probe(const char* path, u64* size = nullptr);

// Whether `path` names the file that descriptor `fd` writes to ("/dev/stdout", the
// terminal standard error is, the file standard output was sent to).
bool host_path_is_open_file(const char* path, int fd);

// Creates a new file from a pattern whose last six characters are "XXXXXX", which are
// replaced in place by a unique suffix. The file is created exclusively, readable and
// writable by the owner only (0600). Returns the descriptor, or -1.
int host_file_create_temp(char* pattern);

// Permission bits of an existing file (false when it does not exist), and setting them
// on an open descriptor.
bool host_file_mode(const char* path, unsigned* mode);
bool host_file_set_mode(int fd, unsigned mode);

// Atomically replaces `to` by `from` (same file system).
bool host_file_rename(const char* from, const char* to);
bool host_file_remove(const char* path);

// Whether `path` itself is a regular file: a symbolic link is not followed and answers
// false, as does anything missing. `size` (when given) receives its length.
bool host_path_is_regular_file(const char* path, u64* size = nullptr);

// Creates a new folder, readable by the owner only (0700), from a pattern whose last six
// characters are "XXXXXX" (replaced in place); false on failure.
bool host_folder_create_temp(char* pattern);
// Removes an empty folder.
bool host_folder_remove(const char* path);

// The host's text for the last failed call of this thread.
const char* host_last_error_text();

// Calendar fields of a host file time in local time.
struct host_calendar_t {
  int year, month, day, hour, minute, second;
};
bool host_local_calendar(s64 time, host_calendar_t* out);

// Shared libraries. Only absolute paths are loaded, so no search path and never the
// current folder takes part. Returns null on failure.
void* host_library_open(const char* absolute_path);
void* host_library_symbol(void* library, const char* name);
void host_library_close(void* library);
