// The remote-frame-buffer front end: the guest screen, the header bar and a status line
// in a framebuffer of BGR233 pixels that one viewer sees over the RFB 3.3 protocol (raw
// encoding), with the viewer's keys and pointer going back to the machine.
//
// Display options (the display library's option list): "timeout=N" waits N seconds for
// a viewer at start-up (30 by default), "hideIPS" leaves the speed out of the status
// line, "keyboard=jp106" types printable characters on the Japanese layout, and
// "address=A.B.C.D" listens on that address instead of the loopback address. There is
// no authentication: whoever reaches the port controls the machine, so the server
// listens on another address only when the user names one.
#pragma once

#include "framework/types.h"

struct plugin_t;

int install_rfb_gui(plugin_t* plugin, int kind, int argc, char* argv[]);

// The port the server listens on (0 while it does not), and whether a viewer is
// connected: for tools and tests that start the front end themselves.
u16 rfb_listening_port();
bool rfb_client_connected();
