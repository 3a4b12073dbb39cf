/* The workload's entry as a guest: the ROM copies the image to its link address and calls
 * here with the round count. Nothing clears RAM for us, so the zero-initialised data is
 * cleared first. */
#include "workload.h"

extern char kv_bss_start[], kv_bss_end[];

__attribute__((section(".text.entry"), used)) unsigned kv_guest_entry(unsigned rounds)
{
    for (volatile char *p = kv_bss_start; p < kv_bss_end; p++)
        *p = 0;
    return kv_workload(rounds);
}
