// The description of one text screen as the display adapter hands it to the front end
// with every text update. The front end reads it while it draws and keeps no pointer.
#pragma once

#include "framework/types.h"

// `blink_bits`: attribute bit 7 means blink (not a bright background); the phase changed
// since the last update (together with ENABLED the whole screen is redrawn); blinking
// characters are shown in the current phase.
#define KV_BLINK_ENABLED 0x01
#define KV_BLINK_CHANGED 0x02
#define KV_BLINK_VISIBLE 0x04

// `cursor_start` bit 5: the cursor is not drawn.
#define KV_CURSOR_OFF 0x20

struct text_mode_info_t {
  u16 start_address;    // byte offset of the first cell shown, in the buffer passed
  u8 cursor_start;      // first scan line of the cursor; KV_CURSOR_OFF hides it
  u8 cursor_end;        // last scan line of the cursor
  u16 line_offset;      // bytes from one character row to the next (cells are 2 bytes)
  u16 line_compare;     // split-screen scan line; not below the screen height: no split
  u8 pixel_pan;         // horizontal panning in pixels (0 to 8)
  u8 row_scan_pan;      // preset row scan (0 to 31)
  u32 line_graphics;    // 9-dot modes: column 9 of 0xC0-0xDF repeats column 8
  u32 pan_below_split;  // lines below the split are drawn without panning
  u8 blink_bits;
  u8 palette[16];  // colour index of each of the 16 attribute colours
};
