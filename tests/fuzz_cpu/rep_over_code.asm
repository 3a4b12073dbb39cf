; A REP STOSB (32-bit address size) that fills its own code with INT3 bytes stops at the
; element that overwrote its first byte: the next element decodes INT3 there. Both
; programs must print the count and the index left then.
        org     0
%include "guest.inc"

CODE    equ     0x1000

start:
        REAL_START
        mov     es, ax
        mov     word [3 * 4], int3_handler
        mov     word [3 * 4 + 2], 0xF000
        ; Copy the filler to RAM and run it there.
        mov     si, filler
        mov     di, CODE
        mov     cx, filler_end - filler
.copy:  mov     al, [cs:si]
        mov     [es:di], al
        inc     si
        inc     di
        loop    .copy
        jmp     0:CODE

int3_handler:
        PRINT   msg_ecx
        mov     ax, cx
        call    hex16
        PRINT   msg_edi
        mov     ax, di
        call    hex16
        PRINT   msg_nl
        jmp     shutdown16

; At CODE: the REP STOSB starts at CODE + 15 (its address-size prefix).
filler:
        mov     edi, CODE
        mov     ecx, 0x100
        mov     al, 0xCC
        cld
        a32 rep stosb
        hlt
filler_end:

msg_ecx: db "rep stosb over itself: ecx ", 0
msg_edi: db " edi ", 0
msg_nl:  db 10, 0

        RESET_VECTOR
