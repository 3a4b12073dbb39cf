; XOP and FMA4 in a running guest on the AMD model that has them (kelvodbg, model
; zambezi): the CPUID bits that announce AVX, FMA, XOP and FMA4, then the AVX state
; enabled through XSETBV and one instruction of each XOP family and two FMA4 forms, each
; result on port 0xE9 as the eight dwords of YMM0, the highest first. The XOP values are
; the ones the case table of test_xop.cc works out by hand.
        org     0
%include "avx_guest.inc"

pm32:
        FLAT_SEGMENTS 0x7000
        ; AVX (leaf 1 ECX bit 28) without FMA (bit 12); XOP (80000001h ECX bit 11) and
        ; FMA4 (bit 16)
        CPUID_ECX 1, (1 << 28) | (1 << 12), msg_leaf1
        CPUID_ECX 0x80000001, (1 << 16) | (1 << 11), msg_ext

        AVX_ON

        ; FMA4: 1.5 x 4 + 0.5, 2 x 0.25 + 1, -3 x 3 + 10, 0.5 x 8 - 4
        LOAD    xmm1, f_a
        LOAD    xmm2, f_b
        LOAD    xmm3, f_c
        vfmaddps xmm0, xmm1, xmm2, xmm3
        SHOW    msg_fmadd
        ; -(2 x 3) - 1 with the addend from memory; the rest of the register cleared
        LOAD    xmm0, junk
        LOAD    xmm1, d_two
        LOAD    xmm2, d_three
        ; vfnmsubsd xmm0, xmm1, xmm2, [d_one] (this assembler has no four-operand form
        ; with a memory addend)
        db      0xC4, 0xE3, 0xF1, 0x7F, 0x05
        dd      ROM + d_one
        db      0x20
        SHOW    msg_fnmsub

        ; XOP: the sources as the case table has them
        LOAD    xmm2, pperm_b
        LOAD    xmm3, pperm_a
        LOAD    xmm4, pperm_sel
        vpperm  xmm0, xmm2, xmm3, xmm4
        SHOW    msg_vpperm
        LOAD    xmm3, sh_data
        LOAD    xmm2, sh_counts
        vpshab  xmm0, xmm3, xmm2
        SHOW    msg_vpshab
        vprotd  xmm0, [ROM + rot_data], 33
        SHOW    msg_vprotd
        LOAD    xmm2, com_a
        vpcomb  xmm0, xmm2, [ROM + com_b], 0  ; less than
        SHOW    msg_vpcom
        LOAD    xmm2, mac_a
        LOAD    xmm3, mac_b
        LOAD    xmm4, mac_c
        vpmacssww xmm0, xmm2, xmm3, xmm4
        SHOW    msg_vpmac
        vphaddbq xmm0, [ROM + hadd_data]
        SHOW    msg_vphadd
        LOAD    xmm2, cmov_a
        LOAD    xmm3, cmov_b
        LOAD    xmm4, cmov_sel
        vpcmov  xmm0, xmm2, xmm3, xmm4
        SHOW    msg_vpcmov
        vfrczps xmm0, [ROM + frcz_data]
        SHOW    msg_vfrcz
        LOAD    xmm2, p2_b
        LOAD    xmm3, p2_a
        LOAD    xmm4, p2_sel
        db      0xC4, 0xE3, 0x69, 0x48, 0xC3, 0x42  ; vpermil2ps xmm0, xmm2, xmm3, xmm4, 2
        SHOW    msg_vpermil2

        PRINT32 msg_done
        call    shutdown32

        AVX_ROUTINES

        align   16
f_a:    dd      1.5, 2.0, -3.0, 0.5
f_b:    dd      4.0, 0.25, 3.0, 8.0
f_c:    dd      0.5, 1.0, 10.0, -4.0
d_two:  dq      2.0, 0x1111111111111111
d_three: dq     3.0, 0x2222222222222222
d_one:  dq      1.0
        align   16
junk:   times 16 db 0xA5
pperm_a:   dq   0x0706050483020100, 0x0F0E0D0C0B0A0908
pperm_b:   dq   0x17161514F3121110, 0x1F1E1D1C1B1A1918
pperm_sel: dq   0x614121D3A08F0010, 0x15F053330F1FC3E3
sh_data:   dq   0x8080808080808080, 0x4141414141414141
sh_counts: dq   0x01F90700F80803FD, 0x7F80F907FE02FF01
rot_data:  dq   0x4000000080000001, 0x00000000FFFFFFFF
com_a:     dq   0xFE050101FF007F80, 0x3333333333333333
com_b:     dq   0xFF0402010100807F, 0x3333333333333334
mac_a:     dq   0xFFFF000280007FFF, 0
mac_b:     dq   0x0001000380007FFF, 0
mac_c:     dq   0x8000000500007FFF, 0x0001000100010001
hadd_data: dq   0x201001FF80807F7F, 0x0000FEFE04030201
cmov_a:    dq   0x1111111111111111, 0x2222222222222222
cmov_b:    dq   0x3333333333333333, 0x4444444444444444
cmov_sel:  dq   0xFF00FF00F0F0F0F0, 0
frcz_data: dd   2.75, -2.75, 0.5, 8388608.0
p2_a:      dq   0x000000A1000000A0, 0x000000A3000000A2
p2_b:      dq   0x000000B1000000B0, 0x000000B3000000B2
p2_sel:    dq   0x0000000300000004, 0x000000090000000E

msg_leaf1:    db "cpuid 1 avx fma ", 0
msg_ext:      db "cpuid 80000001 xop fma4 ", 0
msg_fmadd:    db "vfmaddps ", 0
msg_fnmsub:   db "vfnmsubsd ", 0
msg_vpperm:   db "vpperm ", 0
msg_vpshab:   db "vpshab ", 0
msg_vprotd:   db "vprotd ", 0
msg_vpcom:    db "vpcomltb ", 0
msg_vpmac:    db "vpmacssww ", 0
msg_vphadd:   db "vphaddbq ", 0
msg_vpcmov:   db "vpcmov ", 0
msg_vfrcz:    db "vfrczps ", 0
msg_vpermil2: db "vpermil2ps ", 0
msg_done:     db "xop done", 10, 0

        RESET_VECTOR
