; A guest that never stops changing its screen and prints a dot on port 0xE9 every 65536
; rounds: its output shows from outside that the machine runs.
        org     0
%include "guest.inc"

start:
        REAL_START
        mov     ax, 0xB800
        mov     es, ax
        xor     bx, bx
.loop:  inc     bx
        mov     [es:0], bx
        jnz     .loop
        mov     al, '.'
        out     0xE9, al
        jmp     .loop

        RESET_VECTOR
