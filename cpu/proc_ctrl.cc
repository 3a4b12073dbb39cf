// Processor-control instructions.
#include "cpu/cpu.h"

KV_HANDLER(NOP) { return KV_NEXT_INSTR(i); }
