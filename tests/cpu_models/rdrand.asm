; RDRAND on a model that has it: CF set and ZF, SF, OF, AF, PF clear after each of four
; draws, whose values are printed; two runs must print different values.
        org     0
%include "guest.inc"

start:
        REAL_START
        mov     cx, 4
.draw:  mov     ax, 0x08D5
        push    ax
        popf                            ; every arithmetic flag set first
        rdrand  eax
        pushf
        pop     bx
        and     bx, 0x08D5
        cmp     bx, 1                   ; CF alone
        jne     fail
        call    hex32
        PRINT   msg_nl
        loop    .draw
        PRINT   msg_ok
        jmp     shutdown16

fail:
        PRINT   msg_fail
        jmp     shutdown16

%include "hex32.inc"

msg_nl:   db 10, 0
msg_ok:   db "rdrand ok", 10, 0
msg_fail: db "FAIL", 10, 0

        RESET_VECTOR
