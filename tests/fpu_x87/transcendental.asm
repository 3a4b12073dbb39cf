; The x87 instructions whose results the accuracy test holds against MPFR (the frame is
; in cases.inc): each takes ST(0), or ST(0) and ST(1), and leaves its result in ST(0).
bits 32

%include "cases.inc"

CASE f2xm1, f2xm1
CASE fyl2x, fyl2x
CASE fyl2xp1, fyl2xp1
CASE fpatan, fpatan

END_CASES
