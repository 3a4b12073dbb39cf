; The I/O APIC's identification registers: the id is four bits (24-27), the rest of a
; write dropped, and the arbitration id, read-only, is loaded from it.
        org     0
%include "smp.inc"

IOAPIC  equ 0xFEC00000

; register %1 := %2, through IOREGSEL and IOWIN
%macro IOAPIC_WRITE 2
        mov     dword [IOAPIC], %1
        mov     dword [IOAPIC + 0x10], %2
%endmacro
; "text" and register %2
%macro SHOW_REG 2
        PRINT32 %1
        mov     dword [IOAPIC], %2
        mov     eax, [IOAPIC + 0x10]
        call    hex32
        call    nl32
%endmacro

start:  ENTER_PM32 pm
        bits    32
pm:     FLAT_SEGMENTS 0x7000
        PRINT32 msg_start
        SHOW_REG msg_id, 0
        SHOW_REG msg_version, 1
        SHOW_REG msg_arb, 2
        IOAPIC_WRITE 0, 0xFF000000
        SHOW_REG msg_id_ff, 0
        SHOW_REG msg_arb, 2
        IOAPIC_WRITE 0, 0x03000000
        SHOW_REG msg_id_3, 0
        SHOW_REG msg_arb, 2
        IOAPIC_WRITE 2, 0x0C000000
        SHOW_REG msg_arb_written, 2
        jmp     shutdown32

msg_start:       db "ioapic registers", 10, 0
msg_id:          db "id ", 0
msg_version:     db "version ", 0
msg_arb:         db "arbitration ", 0
msg_id_ff:       db "id after writing ff000000: ", 0
msg_id_3:        db "id after writing 03000000: ", 0
msg_arb_written: db "arbitration after writing it: ", 0

        RESET_VECTOR
