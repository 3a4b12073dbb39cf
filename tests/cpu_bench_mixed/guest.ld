/* The workload as a flat image for the guest: loaded at 64 KB by the ROM, entry first. */
ENTRY(kv_guest_entry)
SECTIONS
{
    . = 0x10000;
    .text : { *(.text.entry) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    kv_bss_start = .;
    .bss : { *(.bss .bss.*) *(COMMON) }
    kv_bss_end = .;
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) }
}
