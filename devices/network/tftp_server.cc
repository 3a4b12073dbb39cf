// The virtual host's TFTP server: octet transfers of 512-byte blocks, one at a time,
// inside the folder named by "ethdev" and nowhere else. Every open goes through the
// host's folder-relative open, which follows no symbolic link and refuses "..".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/network/vnet.h"
#include "host/host_file.h"
#include "host/host_folder.h"

namespace {

enum { TFTP_RRQ = 1, TFTP_WRQ = 2, TFTP_DATA = 3, TFTP_ACK = 4, TFTP_ERROR = 5, TFTP_OPTACK = 6 };
const unsigned kBlock = 512;

u16 get16(const u8* p) { return u16((p[0] << 8) | p[1]); }
void put16(u8* p, unsigned v) {
  p[0] = u8(v >> 8);
  p[1] = u8(v);
}

void end_transfer(tftp_state_t* s) {
  s->client_port = 0;
  s->write = 0;
  s->block = 0;
  s->filename[0] = 0;
}

int send_error(u8* answer, unsigned code, const char* text, tftp_state_t* s, bool end = true) {
  put16(answer, TFTP_ERROR);
  put16(answer + 2, code);
  size_t n = strlen(text);
  if (n > KV_TFTP_ANSWER_MAX - 5) n = KV_TFTP_ANSWER_MAX - 5;
  memcpy(answer + 4, text, n);
  answer[4 + n] = 0;
  if (end) end_transfer(s);
  return int(n + 5);
}

// A name the guest may use: relative, no drive, no component "..". The host's open
// enforces the same below the folder; this gives the guest its proper error first.
bool name_is_inside(const char* name) {
  if (name[0] == '/' || name[0] == '\\' || strchr(name, ':')) return false;
  const char* p = name;
  while (*p) {
    const char* end = p;
    while (*end && *end != '/' && *end != '\\') end++;
    if (end - p == 2 && p[0] == '.' && p[1] == '.') return false;
    p = *end ? end + 1 : end;
  }
  return true;
}

// Opens the transfer's file below the root; -1 with *exists set when it was there.
int open_in_root(const tftp_state_t* s, host_folder_mode_t mode, bool* exists) {
  int folder = host_folder_open(s->rootdir);
  if (folder < 0) return -1;
  int fd = host_folder_open_file(folder, s->filename, mode, exists);
  host_folder_close(folder);
  return fd;
}

bool path_too_long(const tftp_state_t* s) {
  return strlen(s->rootdir) + 1 + strlen(s->filename) > KV_TFTP_NAME_MAX;
}

int send_block(logfunctions* log, u8* answer, u32 block, tftp_state_t* s) {
  if (!s->filename[0]) return send_error(answer, 1, "File not found", s);
  if (path_too_long(s)) return send_error(answer, 1, "Path name too long", s);
  int fd = open_in_root(s, HOST_FOLDER_READ, nullptr);
  if (fd < 0) {
    char text[KV_TFTP_NAME_MAX + 32];
    snprintf(text, sizeof(text), "File not found: %s", s->filename);
    return send_error(answer, 1, text, s);
  }
  s64 n = host_file_read_at(fd, u64(block - 1) * kBlock, answer + 4, kBlock);
  host_file_close(fd);
  if (n < 0) return send_error(answer, 3, "Block not seekable", s);
  put16(answer, TFTP_DATA);
  put16(answer + 2, block & 0xFFFF);
  s->block = block;
  if (n < s64(kBlock)) end_transfer(s);
  (void)log;
  return int(4 + n);
}

// Copies the zero-terminated text at `p` (at most `room` bytes long) into `out`;
// answers the bytes consumed with the terminator, or 0 when there is none.
unsigned take_word(const u8* p, unsigned room, char* out, unsigned out_size) {
  unsigned n = 0;
  while (n < room && p[n]) n++;
  if (n >= room) return 0;
  unsigned copy = n < out_size - 1 ? n : out_size - 1;
  memcpy(out, p, copy);
  out[copy] = 0;
  return n + 1;
}

// The file name of a request; false when the name is missing or too long to hold.
bool take_name(const u8* req, unsigned length, tftp_state_t* s, unsigned* pos) {
  char name[KV_TFTP_NAME_MAX + 1];
  unsigned used = take_word(req + 2, length - 2, name, sizeof(name));
  if (!used || used > KV_TFTP_NAME_MAX) return false;
  strcpy(s->filename, name);
  *pos = 2 + used;
  return true;
}

}  // namespace

int tftp_server(logfunctions* log, const u8* req, unsigned length, u16 port, u8* answer, tftp_state_t* s) {
  if (length < 4) return 0;
  unsigned opcode = get16(req);
  // An empty root would name the host's own root folder.
  if ((opcode == TFTP_RRQ || opcode == TFTP_WRQ) && !s->rootdir[0])
    return send_error(answer, 2, "Access violation", s);
  switch (opcode) {
    case TFTP_RRQ: {
      if (s->client_port) return send_error(answer, 4, "Illegal request", s);
      unsigned pos;
      if (!take_name(req, length, s, &pos)) return send_error(answer, 1, "Path name too long", s);
      bool octet = false, tsize = false;
      long blksize = -1;
      bool has_mode = pos < length;
      char word[64], value[64];
      while (pos < length) {
        unsigned used = take_word(req + pos, length - pos, word, sizeof(word));
        if (!used) break;
        pos += used;
        if (!strcmp(word, "octet")) {
          octet = true;
        } else if (!strcmp(word, "tsize") || !strcmp(word, "blksize")) {
          unsigned v = take_word(req + pos, length - pos, value, sizeof(value));
          if (!v) break;
          pos += v;
          if (word[0] == 't')
            tsize = true;
          else
            blksize = strtol(value, nullptr, 10);
        } else {
          KV_LOG_INFO(log, "tftp req: unknown option %s", word);
          break;
        }
      }
      if (has_mode && !octet) return send_error(answer, 4, "Unsupported transfer mode", s);
      if (!name_is_inside(s->filename)) return send_error(answer, 2, "Access violation", s);
      KV_LOG_INFO(log, "tftp req: %s", s->filename);
      if (tsize && s->filename[0] && !path_too_long(s)) {
        int fd = open_in_root(s, HOST_FOLDER_READ, nullptr);
        u64 size = 0;
        bool measured = fd >= 0 && host_file_size(fd, &size);
        if (fd >= 0) host_file_close(fd);
        if (measured) {
          KV_LOG_INFO(log, "tftp filesize: %lu", (unsigned long)size);
          if (size) {
            put16(answer, TFTP_OPTACK);
            int n = 2;
            n += sprintf(reinterpret_cast<char*>(answer + n), "tsize") + 1;
            n += sprintf(reinterpret_cast<char*>(answer + n), "%llu", (unsigned long long)size) + 1;
            n += sprintf(reinterpret_cast<char*>(answer + n), "blksize") + 1;
            n += sprintf(reinterpret_cast<char*>(answer + n), "512") + 1;
            // The transfer now runs for this client: its ACK of block 0 starts the data.
            s->client_port = port;
            s->write = 0;
            s->block = 0;
            return n;
          }
        }
      }
      if (blksize >= 0) KV_LOG_INFO(log, "tftp req: blksize (val = %d) unused", int(blksize));
      s->client_port = port;
      s->write = 0;
      return send_block(log, answer, 1, s);
    }
    case TFTP_WRQ: {
      if (s->client_port) return send_error(answer, 4, "Illegal request", s);
      unsigned pos;
      if (!take_name(req, length, s, &pos)) return send_error(answer, 1, "Path name too long", s);
      char mode[64];
      if (pos < length) {
        unsigned used = take_word(req + pos, length - pos, mode, sizeof(mode));
        if (used && strcmp(mode, "octet") != 0) return send_error(answer, 4, "Unsupported transfer mode", s);
      }
      if (!name_is_inside(s->filename)) return send_error(answer, 2, "Access violation", s);
      if (path_too_long(s)) return send_error(answer, 1, "Path name too long", s);
      bool exists = false;
      int fd = open_in_root(s, HOST_FOLDER_CREATE, &exists);
      if (fd < 0) return send_error(answer, exists ? 6 : 2, exists ? "File exists" : "Access violation", s);
      host_file_close(fd);
      s->client_port = port;
      s->write = 1;
      s->block = 0;
      put16(answer, TFTP_ACK);
      put16(answer + 2, 0);
      return 4;
    }
    case TFTP_DATA: {
      unsigned count = length - 4;
      // A stranger's DATA is refused without disturbing the transfer that runs.
      if (s->client_port && s->client_port != port) return send_error(answer, 4, "Illegal request", s, false);
      if (!s->client_port || s->write != 1 || count > kBlock)
        return send_error(answer, 4, "Illegal request", s);
      unsigned wire = get16(req + 2);
      // The wire's block number is 16 bits: the next block, or a repeat of one stored.
      u32 block = ((wire - s->block) & 0xFFFF) == 1 ? s->block + 1 : s->block - ((s->block - wire) & 0xFFFF);
      if (block == 0) return send_error(answer, 4, "Illegal request", s);
      int fd = open_in_root(s, HOST_FOLDER_WRITE, nullptr);
      if (fd < 0) return send_error(answer, 2, "Access violation", s);
      s64 n = host_file_write_at(fd, u64(block - 1) * kBlock, req + 4, count);
      host_file_close(fd);
      if (n != s64(count)) return send_error(answer, 3, "Block not seekable", s);
      if (block > s->block) s->block = block;
      if (count < kBlock) end_transfer(s);
      put16(answer, TFTP_ACK);
      put16(answer + 2, wire);
      return 4;
    }
    case TFTP_ACK: {
      // Only the running read transfer's client moves it on; a last ACK after the
      // short final block finds the transfer ended and gets no answer.
      if (!s->client_port || s->client_port != port || s->write) return 0;
      unsigned wire = get16(req + 2);
      u32 acked = s->block - ((s->block - wire) & 0xFFFF);
      return send_block(log, answer, acked + 1, s);
    }
    case TFTP_ERROR:
      // The client gave up: its transfer ends, so the next request is not refused.
      if (s->client_port == port) end_transfer(s);
      return 0;
    default: log->log_error("TFTP unknown opt %d", int(opcode)); return 0;
  }
}
