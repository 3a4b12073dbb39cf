// The desktop window: one window of the host's window system (through SDL2) with a
// thread of its own that runs the host's event loop, shows a frame of 32-bit pixels
// that the caller draws, and hands the host's keys, pointer and close requests to a
// handler on that thread.
//
// The caller owns the frame's pixels: it draws them while it holds the frame lock and
// says which rectangle changed with `host_window_present`; the window's thread takes
// the lock only to copy the changed rectangle into the texture it shows. Every other
// request (full screen, mouse capture, the clipboard) is carried out on the window's
// thread, since the window system wants its calls from the thread that made the
// window.
#pragma once

#include <cstddef>

#include "framework/types.h"

struct host_window_event_t {
  enum kind_t {
    KEY,     // a key went down (or repeats) or up
    MOTION,  // the pointer moved
    BUTTON,  // a mouse button went down or up
    WHEEL,   // the wheel turned
    CLOSE,   // the user asked to close the window
    TICK,    // about every 50 ms, for the caller's timers
  };
  kind_t kind;
  // KEY: the PC (set 1) make code of the key, 0x100 added for the E0-prefixed keys; 0
  // when the host key has no PC key. `host_key` is the host's own code, for messages.
  u16 scancode;
  u32 host_key;
  bool down;    // KEY, BUTTON
  bool repeat;  // KEY: the host's auto-repeat
  bool alt;     // KEY: an ALT key is held
  // The pointer in frame pixels, and its motion since the last event: in capture mode
  // (`host_window_capture_mouse`) the pointer stays put and only the motion counts.
  int x, y, dx, dy;
  int wheel;         // WHEEL: steps, away from the user positive
  unsigned button;   // BUTTON: 1 left, 2 right, 4 middle
  unsigned buttons;  // the buttons held after the event, in the same bits
};

using host_window_handler = void (*)(const host_window_event_t& event, void* context);

// Whether a window system can be reached at all; when not, `why` holds one line.
bool host_window_display_available(char* why, size_t why_size);

// Opens the window (frame size width x height) and starts its thread; answers when the
// window is shown or could not be made (false, with the reason in `why`). The handler
// runs on the window's thread.
bool host_window_open(const char* title, unsigned width, unsigned height, host_window_handler handler,
                      void* context, char* why, size_t why_size);
// Closes the window and waits for its thread.
void host_window_close();
// The window's thread has ended (the window failed or was closed).
bool host_window_ended();

// The frame lock: held by the caller while it draws and while it changes the frame.
void host_window_lock();
void host_window_unlock();
// Under the lock: the frame the window shows, 0x00RRGGBB pixels, `width` a line. The
// pixels must stay valid until the next call; a new size resizes the window.
void host_window_set_frame(const u32* pixels, unsigned width, unsigned height);
// Marks a rectangle of the frame as changed and wakes the window's thread.
void host_window_present(unsigned x, unsigned y, unsigned w, unsigned h);

void host_window_set_fullscreen(bool on);
bool host_window_fullscreen();
// Capture mode: the host's pointer is hidden and held in the window; motion is relative.
void host_window_capture_mouse(bool on);
// The size of the host's desktop (0 x 0 when not known).
void host_window_desktop_size(unsigned* width, unsigned* height);

bool host_window_set_clipboard(const char* text);
// The clipboard's text as a new[] array with a terminating zero not counted in
// `length`; false when it holds no text.
bool host_window_get_clipboard(char** text, size_t* length);
