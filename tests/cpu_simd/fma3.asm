; FMA3 in a running guest on the generic processor set to offer it (kelvodbg): the CPUID
; bits of AVX and FMA, then the AVX state enabled through XSETBV and the three operand
; orders, packed and scalar, single and double, 128 and 256 bits, each result on port
; 0xE9 as dwords, the highest first. The first shows the single rounding: (1 + 2^-12)^2
; - (1 + 2^-11) is 2^-24 exactly, where a rounded product would leave 0.
        org     0
%include "avx_guest.inc"

pm32:
        FLAT_SEGMENTS 0x7000
        ; AVX (leaf 1 ECX bit 28) and FMA (bit 12)
        CPUID_ECX 1, (1 << 28) | (1 << 12), msg_leaf1

        AVX_ON

        ; xmm0 := xmm1 x xmm2 + xmm0
        vmovdqu ymm0, [ROM + s_c]
        LOAD    xmm1, s_a
        LOAD    xmm2, s_b
        vfmadd231ps xmm0, xmm1, xmm2
        SHOW    msg_231ps
        ; ymm0 := ymm0 x [d_b] + ymm1
        vmovdqu ymm0, [ROM + d_a]
        vmovdqu ymm1, [ROM + d_ones]
        vfmadd132pd ymm0, ymm1, [ROM + d_b]
        SHOW    msg_132pd
        ; xmm0 := xmm1 x xmm0 -/+ xmm2, even elements subtracting
        LOAD    xmm0, s_fives
        LOAD    xmm1, s_ones
        LOAD    xmm2, s_twos
        vfmaddsub213ps xmm0, xmm1, xmm2
        SHOW    msg_213ps
        ; xmm0 := -(xmm1 x [three]) - xmm0 in element 0; bits 64-127 kept, 128-255 cleared
        vmovdqu ymm0, [ROM + sd_dst]
        LOAD    xmm1, d_two
        vfnmsub231sd xmm0, xmm1, [ROM + d_three]
        SHOW    msg_231sd

        PRINT32 msg_done
        call    shutdown32

        AVX_ROUTINES

        align   16
s_a:    dd      0x3F800800, 2.0, 3.0, -1.0      ; 1 + 2^-12 first
s_b:    dd      0x3F800800, 0.5, 4.0, 2.0
s_c:    dd      0xBF801000, 1.0, -12.0, 5.0     ; -(1 + 2^-11) first
        times 16 db 0xA5
d_a:    dq      2.0, 3.0, 4.0, 5.0
d_b:    dq      10.0, 10.0, 0.5, -1.0
d_ones: dq      1.0, 1.0, 1.0, 1.0
s_fives: dd     5.0, 5.0, 5.0, 5.0
s_ones: dd      1.0, 1.0, 1.0, 1.0
s_twos: dd      2.0, 2.0, 2.0, 2.0
sd_dst: dq      1.0, 0x1111111111111111
        times 16 db 0xA5
d_two:  dq      2.0, 0x2222222222222222
d_three: dq     3.0

msg_leaf1: db "cpuid 1 avx fma ", 0
msg_231ps: db "vfmadd231ps ", 0
msg_132pd: db "vfmadd132pd ", 0
msg_213ps: db "vfmaddsub213ps ", 0
msg_231sd: db "vfnmsub231sd ", 0
msg_done:  db "fma done", 10, 0

        RESET_VECTOR
