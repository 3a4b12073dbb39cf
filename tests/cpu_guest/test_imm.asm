; TEST r/m, imm in the /1 encodings of groups 0xF6 and 0xF7, which processors execute as
; the /0 TEST: register and memory forms at 8, 16 and 32 bits (real mode). Each case sets
; OF, SF, ZF, PF and CF first and shows them afterwards (TEST clears OF and CF), then the
; operand, which TEST leaves as it was. A decoder that takes the wrong immediate size
; runs into the next case's bytes.
        org     0
%include "guest.inc"

SCRATCH equ 0x800

; the five flags TEST defines set beforehand; shown afterwards, AX kept for the operand
%macro ALL_FLAGS 0
        push    word 0x08C7
        popf
%endmacro
%macro SHOW_FLAGS 1
        pushf
        pop     dx
        mov     bx, ax
        PRINT   %1
        mov     ax, dx
        and     ax, 0x08C5
        call    hex16
        PRINT   msg_sp
        mov     ax, bx
%endmacro

start:
        REAL_START
        PRINT   msg_start

        mov     al, 0x81
        ALL_FLAGS
        db      0xF6, 0xC8, 0x80                        ; test al, 0x80
        SHOW_FLAGS msg_b_reg
        call    hex16
        call    newline

        mov     byte [SCRATCH], 0x0F
        ALL_FLAGS
        db      0xF6, 0x0E, SCRATCH & 0xFF, SCRATCH >> 8, 0xF0   ; test byte [SCRATCH], 0xF0
        SHOW_FLAGS msg_b_mem
        movzx   ax, byte [SCRATCH]
        call    hex16
        call    newline

        mov     ax, 0x8001
        ALL_FLAGS
        db      0xF7, 0xC8, 0x01, 0x80                  ; test ax, 0x8001
        SHOW_FLAGS msg_w_reg
        call    hex16
        call    newline

        mov     word [SCRATCH], 0x1203
        ALL_FLAGS
        db      0xF7, 0x0E, SCRATCH & 0xFF, SCRATCH >> 8, 0x03, 0x00   ; test word [SCRATCH], 3
        SHOW_FLAGS msg_w_mem
        mov     ax, [SCRATCH]
        call    hex16
        call    newline

        mov     eax, 0x80000000
        ALL_FLAGS
        db      0x66, 0xF7, 0xC8, 0x00, 0x00, 0x00, 0x80   ; test eax, 0x80000000
        SHOW_FLAGS msg_d_reg
        shr     eax, 16
        call    hex16
        call    newline

        mov     dword [SCRATCH], 0x00010000
        ALL_FLAGS
        db      0x66, 0xF7, 0x0E, SCRATCH & 0xFF, SCRATCH >> 8, 0xFF, 0xFF, 0x00, 0x00   ; test dword [SCRATCH], 0xFFFF
        SHOW_FLAGS msg_d_mem
        mov     ax, [SCRATCH + 2]
        call    hex16
        call    newline

        PRINT   msg_done
        jmp     shutdown16

newline:
        PRINT   msg_nl
        ret

msg_start:  db "test /1 forms", 10, 0
msg_b_reg:  db "f6/1 reg flags ", 0
msg_b_mem:  db "f6/1 mem flags ", 0
msg_w_reg:  db "f7/1 o16 reg flags ", 0
msg_w_mem:  db "f7/1 o16 mem flags ", 0
msg_d_reg:  db "f7/1 o32 reg flags ", 0
msg_d_mem:  db "f7/1 o32 mem flags ", 0
msg_sp:     db " operand ", 0
msg_done:   db "done", 10, 0
msg_nl:     db 10, 0

        RESET_VECTOR
