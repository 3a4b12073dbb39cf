// The answer to every I/O port no other device claims.
//
// Loaded, it takes the registry's fallback handlers: unclaimed reads answer all ones and
// are logged, 0x2E0-0x2EF read 0, port 0xE9 prints guest bytes on the console when
// "misc.port_e9_hack" is on, and the word "Shutdown" written letter by letter to 0x8900
// ends the run.
#pragma once

#include <cstddef>

#include "devices/bus/device_model.h"
#include "framework/types.h"

class kv_unmapped_c : public kv_device_model_c {
 public:
  kv_unmapped_c();
  ~kv_unmapped_c() override;

  void init() override;
  // The shutdown word in progress survives a machine reset.
  void reset(unsigned kind) override {}

  static u32 read_handler(void* owner, u32 port, unsigned len);
  static void write_handler(void* owner, u32 port, u32 value, unsigned len);

  u8 shutdown_step = 0;  // letters of "Shutdown" received so far, 0-8
  bool port_e9_hack = false;

 private:
  u32 read(u32 port, unsigned len);
  void write(u32 port, u32 value, unsigned len);
  void shutdown_port(u32 value);
};

KV_DEVICE_EXTERN(unmapped, kv_unmapped_c)

// Guest text on its way to a terminal or the log: printable ASCII, CR, LF and TAB pass,
// every other byte becomes "\xNN", so a guest cannot send terminal control sequences.
// Writes at most `size` bytes including the terminating zero (`size` >= 5) and answers
// the length written.
size_t kv_guest_char_text(u8 byte, char* out, size_t size);
// The same for `len` bytes of `text`; the output is cut at a whole character.
size_t kv_guest_text(const u8* text, size_t len, char* out, size_t size);
