// The process's text console.
#pragma once

// Sets the terminal's window title when standard output is a terminal.
void host_set_console_title(const char* title);
// Lets go of the console: the process no longer writes to or reads from a terminal.
void host_release_console();
// Whether standard input is an interactive terminal.
bool host_console_is_interactive();
