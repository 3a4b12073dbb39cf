; A guest that says it runs, then spins for ever: the run lasts until the user ends it
; from the run-time menu.
        org     0
%include "guest.inc"

start:
        cli
        xor     ax, ax
        mov     ss, ax
        mov     sp, 0x7000
        mov     si, msg
        call    print16
.spin:  jmp     .spin

msg:    db "spinning", 10, 0

        times   0xFFF0 - ($ - $$) db 0xFF
        jmp     0xF000:start
        times   0x10000 - ($ - $$) db 0xFF
