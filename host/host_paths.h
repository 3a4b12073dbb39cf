// Where the emulator's shared files (BIOS images, keymaps) live on this host.
#pragma once

// The installation folder: $KVSHARE when set, else the data folder chosen when the
// program was built (when it exists), else the folder of the running executable.
// Never null; the text stays valid until the process ends.
const char* host_install_folder();
// The folder of the running executable, or "." when it cannot be found.
const char* host_executable_folder();
