; A guest for the debugger's stop conditions: it calls `tick` (at the fixed ROM offset
; 0x800, linear 0xF0800) three times, printing a dot each time, then says "done" and
; powers off. The transcripts set their breakpoints on `tick`.
        org     0
%include "guest.inc"

start:
        REAL_START
        PRINT   msg_start
        mov     cx, 3
.again: call    tick
        loop    .again
        PRINT   msg_done
        jmp     shutdown16

msg_start:    db "start", 10, 0
msg_done:     db "done", 10, 0

        times   0x800 - ($ - $$) db 0x90
tick:
        mov     al, '.'
        out     0xE9, al
        ret

        RESET_VECTOR
