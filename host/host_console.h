// The process's text console.
#pragma once

// Sets the terminal's window title when standard output is a terminal.
void host_set_console_title(const char* title);
// Lets go of the console: the process no longer writes to or reads from a terminal.
void host_release_console();
// Whether standard input is an interactive terminal.
bool host_console_is_interactive();
// Whether the console window goes away with the process, so that a closing prompt is
// needed for the user to read the last lines. A terminal on this host stays open.
bool host_console_closes_on_exit();
// Whether standard input can bring a user's answers: a terminal, or a file or pipe of
// typed answers. A null device or a closed input can only ever answer "end of input".
bool host_console_can_answer();
