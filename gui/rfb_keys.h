// Keys of a remote viewer: X keysyms, as the protocol sends them, turned into the
// emulated keyboard's key codes.
#pragma once

#include "framework/types.h"

// What one key event becomes without a keymap file.
struct rfb_key_action_t {
  enum kind_t {
    UNHANDLED,  // no key of the emulated keyboard
    KEY,        // press or release `key` as the viewer's key goes down or up
    TAP,        // on the press only, a press and a release of `key`; the release sends nothing
  };
  kind_t kind;
  u32 key;
};

// The built-in translation; `jp106` chooses the Japanese layout for printable symbols.
rfb_key_action_t rfb_translate_keysym(u32 keysym, bool jp106);

// The keysym of a keymap file's host-key name ("XK_Escape"); 0xFFFFFFFF when unknown.
u32 rfb_keysym_by_name(const char* name);
// The number of host-key names known (for tests of the table).
unsigned rfb_keysym_name_count();
