; A guest for the watchpoints: it reads and writes around 0x1000 in RAM, one access an
; instruction, so that each stop names the access that hit. The transcript watches
; 0x1000-0x1003 for reads and 0x1002 for writes. At the end it holds a magic breakpoint.
        org     0
%include "guest.inc"

start:
        REAL_START
        PRINT   msg_start
        xor     ax, ax
        mov     ds, ax
        mov     al, [0x1004]            ; just past the read watchpoint: no stop
        mov     ax, [0x1003]            ; its last byte: a read stop at 0x1003
        mov     eax, [0x0ffe]           ; its first two bytes: a read stop at 0xffe
        mov     word [0x1000], 0x1234   ; a write below the write watchpoint: no stop
        add     byte [0x1002], 1        ; read and write of 0x1002: a write stop
        mov     bx, [0x2000]            ; no watchpoint here
        xchg    bx, bx                  ; the magic breakpoint, when it is enabled
        PRINT   msg_done
        jmp     shutdown16

msg_start:    db "start", 10, 0
msg_done:     db "done", 10, 0

        RESET_VECTOR
