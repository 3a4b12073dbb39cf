; A guest that never stops: it counts in RAM and prints the count every 2^20 rounds of a
; busy loop, so a run shows where it is and a restored one that it went on from there.
        org     0
%include "guest.inc"

COUNT   equ 0x600

start:
        REAL_START
        mov     word [COUNT], 0
        PRINT   msg_start
.round: mov     ecx, 0x100000
.spin:  dec     ecx
        jnz     .spin
        inc     word [COUNT]
        mov     ax, [COUNT]
        PRINT   msg_count
        call    hex16
        PRINT   msg_nl
        jmp     .round

msg_start:      db "counting", 10, 0
msg_count:      db "count ", 0
msg_nl:         db 10, 0

        RESET_VECTOR
