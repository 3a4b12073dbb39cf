; A guest that repeats what devices and the CPU report as its errors, at the rate of its
; own loops: reads of an I/O APIC offset that has no register and unaligned I/O APIC and
; local APIC writes; REP INSW from an idle drive; and a #GP handler that returns to the
; faulting read until well past ten seconds of guest time. The machine must go on through
; all of it, with a log that grows by a bounded amount.
        org     0
%include "guest.inc"

GDT     equ 0x2000
IDT     equ 0x1000
BUF     equ 0x8000
FAULTS  equ 0x600           ; the #GP handler's count
; One #GP round trip is about seven instructions: at the run's one million a second this
; many last well over ten seconds of guest time.
ROUNDS  equ 2000000

start:
        REAL_START
        mov     es, ax
        PRINT   msg_start
        COPY_GDT
        JUMP_PM32 pm32

        GDTR_IDTR

        align   8
gdt_rom:
        GDT_FLAT_RINGS
        dq      0x0000930000000FFF      ; 0x28 data, ring 0, base 0, limit 4 KB
gdt_rom_end:

        bits    32
%macro PRINT32 1
        mov     esi, ROM + %1
        call    print32
%endmacro

        PRINT32_ROUTINE
        SHUTDOWN32_ROUTINE

pm32:
        FLAT_SEGMENTS 0x7000
        IDT_GATES32 256, unexpected
        mov     eax, ROM + gp_handler
        mov     [IDT + 13 * 8], ax
        lidt    [ROM + idtr]

        ; ---- the interrupt controllers' windows, accessed as they do not allow
        mov     ecx, 20000
.apics: mov     eax, [0xFEC00020]       ; no I/O APIC register at offset 0x20
        mov     dword [0xFEC00004], 0   ; I/O APIC writes are 16-byte aligned
        mov     dword [0xFEE00084], 0   ; so are the local APIC's
        loop    .apics
        PRINT32 msg_apics

        ; ---- the data port of a drive that has no data ready
        mov     ebx, 2000
.insw:  mov     dx, 0x1F0
        mov     edi, BUF
        mov     ecx, 256
        rep insw
        dec     ebx
        jnz     .insw
        PRINT32 msg_insw

        ; ---- a read past DS's limit, retried by the #GP handler until it gives up
        mov     dword [FAULTS], 0
        mov     ax, 0x28
        mov     ds, ax
        mov     ax, [0x2000]
        mov     ax, 0x10
        mov     ds, ax
        PRINT32 msg_faults
        jmp     shutdown32

; #GP: back to the faulting read, ROUNDS times; then DS is made flat and the read works.
gp_handler:
        add     esp, 4                  ; the error code
        inc     dword [ss:FAULTS]
        cmp     dword [ss:FAULTS], ROUNDS
        jb      .again
        push    eax
        mov     ax, 0x10
        mov     ds, ax
        pop     eax
.again: iretd

unexpected:
        mov     ax, 0x10
        mov     ds, ax
        PRINT32 msg_unexpected
        jmp     shutdown32

msg_start:      db "floods", 10, 0
msg_apics:      db "interrupt controllers done", 10, 0
msg_insw:       db "data port done", 10, 0
msg_faults:     db "faulting read done", 10, 0
msg_unexpected: db "unexpected interrupt", 10, 0

        RESET_VECTOR
