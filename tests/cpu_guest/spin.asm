; A guest that prints a line and then spins on one jump forever: the run must still end
; when the benchmark's time is up, which sets the kill request from a timer.
        org     0
%include "guest.inc"

start:
        PRINT   msg
.spin:  jmp     .spin

msg:    db "spinning", 10, 0

        RESET_VECTOR
