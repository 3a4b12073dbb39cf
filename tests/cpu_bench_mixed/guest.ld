/* The workload as a flat image for the guest: loaded at 64 KB by the ROM, entry first.
   The writable data starts on a page of its own, as a compiled program's does: a store
   into the code's page would send a translating peer down its slow path for writes to
   translated code, and the comparison would measure that instead of the CPU. */
ENTRY(kv_guest_entry)
SECTIONS
{
    . = 0x10000;
    .text : { *(.text.entry) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    . = ALIGN(4096);
    .data : { *(.data .data.*) }
    kv_bss_start = .;
    .bss : { *(.bss .bss.*) *(COMMON) }
    kv_bss_end = .;
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) }
}
