// The debugger's switch record exists in both programs: kelvo clears it at start-up and
// never sets a switch, so the reports behind it stay off.
#include "framework/debug_hooks.h"

kv_dbg_switches_t kv_dbg;
