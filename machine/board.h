// The board's wiring, done once at start-up before anything else runs: the records
// through which the lower layers reach what sits above them.
#pragma once

// Fills the framework's, memory's and (in kelvodbg) the debugger's hook records with the
// parts of this machine. A test that builds the whole machine calls it as the programs do.
void kv_install_machine_links();
