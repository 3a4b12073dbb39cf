// Where the emulator's shared files (BIOS images, keymaps) live on this host.
#pragma once

// The installation folder: $KVSHARE when set, else share/kelvo beside the executable's
// folder (an installed program, wherever it was installed), else the executable's own
// folder when the default configuration is there (the build folder), else the data folder
// chosen when the program was built (when it exists), else the executable's folder.
// Never null; the text stays valid until the process ends.
const char* host_install_folder();
// The folder of the running executable, or "." when it cannot be found.
const char* host_executable_folder();
