; A guest that halts with interrupts off: only NMI, SMI, INIT or a reset would wake it.
        org     0
%include "guest.inc"

start:
        REAL_START
        PRINT   msg
.halt:  hlt
        jmp     .halt

msg:    db "halted", 10, 0

        RESET_VECTOR
