; The mixed integer workload as the system ROM: flat 32-bit protected mode, the workload's
; image copied from the ROM to its link address, ROUNDS rounds, the checksum on port 0xE9,
; then the shutdown word (kelvo) and a write to port 0xF4 (the exit device of the QEMU
; comparison run).
        org     0
%include "smp.inc"

start:  ENTER_PM32 pm
        bits    32
pm:     FLAT_SEGMENTS 0x90000
        cld
        mov     esi, ROM + image
        mov     edi, 0x10000
        mov     ecx, image_end - image
        rep movsb
        push    ROUNDS
        mov     eax, 0x10000
        call    eax
        add     esp, 4
        PRINT32 msg
        call    hex32
        call    nl32
        mov     al, 0
        out     0xF4, al
        jmp     shutdown32

msg:    db      "mixed workload checksum ", 0
image:  incbin  IMAGE
image_end:

        bits    16
        RESET_VECTOR
