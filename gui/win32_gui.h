// The desktop window front end ("win32"): the guest's screen in a window of the host's
// window system, with the header bar above it and the status strip below, all drawn
// by us into one frame of 32-bit pixels; the host's keys and pointer go to the machine.
// The window and its event loop live on a thread of their own (host/host_window.h);
// everything the machine sees of that thread arrives through `poll_host_input`.
//
// Display options: "nokeyrepeat" drops the host's auto-repeated key presses, "hideIPS"
// leaves the speed out of the status strip. ALT + Enter switches full screen on and off.
#pragma once

#include <cstddef>

struct plugin_t;
struct host_window_event_t;

int install_windows_gui(plugin_t* plugin, int kind, int argc, char* argv[]);

// Whether a window can be opened on this host; when not, `why` says so in one line.
bool win32_display_available(char* why, size_t why_size);

// What the window's thread does with one host event (a key, the pointer, a close
// request): tests play the window through it.
void win32_take_host_event(const host_window_event_t& event);
