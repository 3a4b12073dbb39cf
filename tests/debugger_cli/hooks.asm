; What the debugger's CPU hooks meet: an SMI raised through the chipset's APM port (its
; handler at the reset SMBASE only resumes), then a far CALL through a call gate in
; protected mode and a far CALL through an m16:64 pointer in 64-bit mode, whose targets
; return at once. Nothing else calls, so 'show call' lists exactly the two far CALLs.
        org     0
%include "guest.inc"

IDT     equ 0x1000          ; not loaded: nothing interrupts
GDT     equ 0x2000
PML4    equ 0x10000
PDPT    equ 0x11000
PD      equ 0x12000
FARPTR  equ 0x800
SMBASE  equ 0x30000
GATE    equ 0x28
CODE64  equ 0x30

start:
        REAL_START
        mov     ax, (SMBASE + 0x8000) >> 4
        mov     es, ax
        mov     word [es:0], 0xAA0F     ; the SMI handler: RSM
        APM_SMI_ON
        mov     ebx, 0x55667788         ; saved in the slot at SMBASE + 0xFFE0
        out     0xB2, al
        xor     ax, ax
        mov     es, ax
        COPY_GDT
        JUMP_PM32 pm32

        GDTR_IDTR
        align   8
gdt_rom:
        GDT_FLAT_RINGS
        dw      0x0800, 0x08            ; 0x28 call gate to 0x08:0xF0800 (gate_target)
        db      0, 0x8C
        dw      0x000F
        dq      0x00209A0000000000      ; 0x30 64-bit code, ring 0
gdt_rom_end:

        bits    32
pm32:
        FLAT_SEGMENTS 0x7000
        call    GATE:0
        IDENTITY_MAP_4MB 3, 3
        LONG_MODE_ON 0x20, 0x100, long64, CODE64

        bits    64
long64:
        mov     qword [FARPTR], ROM + callee64
        mov     word [FARPTR + 8], CODE64
        o64 call far [FARPTR]
        mov     rsi, ROM + msg_done
.print: lodsb
        test    al, al
        jz      .shutdown
        out     0xE9, al
        jmp     .print
.shutdown:
        mov     dx, 0x8900
        mov     rsi, ROM + shutdown_word
.word:  lodsb
        test    al, al
        jz      .hang
        out     dx, al
        jmp     .word
.hang:  cli
        hlt
        jmp     .hang

msg_done: db "done", 10, 0

; The call targets at fixed places, so that the reports name known addresses.
        times   0x800 - ($ - $$) db 0xFF
        bits    32
gate_target:
        retf
        times   0x900 - ($ - $$) db 0xFF
        bits    64
callee64:
        o64 retf

        RESET_VECTOR
