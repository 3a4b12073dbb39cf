; A guest loop of 10^8 iterations: in kelvo every taken branch links straight into the
; cached trace at its target, so the run must not deepen the host stack as it goes.
        org     0
%include "smp.inc"

start:  ENTER_PM32 pm
        bits    32
pm:     FLAT_SEGMENTS 0x7000
        PRINT32 msg_start
        mov     ecx, 100000000
        xor     eax, eax
.loop:  add     eax, 3
        dec     ecx
        jnz     .loop
        PRINT32 msg_done
        call    hex32
        call    nl32
        jmp     shutdown32

msg_start: db "10^8 iterations", 10, 0
msg_done:  db "done, the sum is ", 0

        bits    16
        RESET_VECTOR
