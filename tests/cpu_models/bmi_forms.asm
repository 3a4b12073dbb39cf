; The VEX- and XOP-encoded bit-manipulation forms, one to a 32-byte slot, each followed by
; HLT: the 32-bit forms, or with -DLONG the 64-bit ones in 64-bit code. The test runs slot
; n at its offset with G in (E/R)CX, B in (E/R)BX, E in (E/R)SI or at [(E/R)DI] and
; compares with the host CPU (TBM: with the operation's definition).
%ifdef LONG
        bits    64
%define G rcx
%define B rbx
%define E rsi
%define M qword [rdi]
%define ROT 45
%else
        bits    32
%define G ecx
%define B ebx
%define E esi
%define M dword [edi]
%define ROT 13
%endif
%macro FORM 1+
        align   32, db 0xCC
        %1
        hlt
%endmacro
        FORM    andn G, B, E
        FORM    andn G, B, M
        FORM    bextr G, E, B
        FORM    bextr G, M, B
        FORM    blsi B, E
        FORM    blsmsk B, M
        FORM    blsr B, E
        FORM    bzhi G, E, B
        FORM    bzhi G, M, B
        FORM    mulx G, B, E
        FORM    mulx G, B, M
        FORM    pdep G, B, E
        FORM    pext G, B, M
        FORM    rorx G, E, ROT
        FORM    rorx G, M, ROT
        FORM    sarx G, E, B
        FORM    shlx G, M, B
        FORM    shrx G, E, B
        ; TBM, which this host lacks
        FORM    blcfill B, E
        FORM    blci B, M
        FORM    blcic B, E
        FORM    blcmsk B, E
        FORM    blcs B, E
        FORM    blsfill B, E
        FORM    blsic B, M
        FORM    t1mskc B, E
        FORM    tzmsk B, E
        FORM    bextr G, M, 0x0804
