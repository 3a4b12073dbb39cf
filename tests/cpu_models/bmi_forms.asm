; The VEX- and XOP-encoded bit-manipulation forms at 32 bits, one to a 32-byte slot, each
; followed by HLT. The test runs slot n at its offset with G in ECX, B in EBX, E in ESI
; (or at [EDI]) and compares with the host CPU (TBM: with the operation's definition).
        bits    32
%macro FORM 1+
        align   32, db 0xCC
        %1
        hlt
%endmacro
        FORM    andn ecx, ebx, esi
        FORM    andn ecx, ebx, [edi]
        FORM    bextr ecx, esi, ebx
        FORM    bextr ecx, [edi], ebx
        FORM    blsi ebx, esi
        FORM    blsmsk ebx, [edi]
        FORM    blsr ebx, esi
        FORM    bzhi ecx, esi, ebx
        FORM    bzhi ecx, [edi], ebx
        FORM    mulx ecx, ebx, esi
        FORM    mulx ecx, ebx, [edi]
        FORM    pdep ecx, ebx, esi
        FORM    pext ecx, ebx, [edi]
        FORM    rorx ecx, esi, 13
        FORM    rorx ecx, [edi], 13
        FORM    sarx ecx, esi, ebx
        FORM    shlx ecx, [edi], ebx
        FORM    shrx ecx, esi, ebx
        ; TBM, which this host lacks
        FORM    blcfill ebx, esi
        FORM    blci ebx, [edi]
        FORM    blcic ebx, esi
        FORM    blcmsk ebx, esi
        FORM    blcs ebx, esi
        FORM    blsfill ebx, esi
        FORM    blsic ebx, [edi]
        FORM    t1mskc ebx, esi
        FORM    tzmsk ebx, esi
        FORM    bextr ecx, [edi], 0x0804
