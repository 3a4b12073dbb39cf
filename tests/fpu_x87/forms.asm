; Every x87 instruction form under test, one case each (the frame is in cases.inc). The
; same bytes run natively in 64-bit mode (where [ebx+disp8] encodes [rbx+disp8]) and in
; the emulator's 32-bit protected mode.
bits 32

%include "cases.inc"

CASE fld_st2, fld st2
CASE fld_m32, fld dword [MEM]
CASE fld_m64, fld qword [MEM]
CASE fld_m80, fld tword [MEM]
CASE fild_m16, fild word [MEM]
CASE fild_m32, fild dword [MEM]
CASE fild_m64, fild qword [MEM]
CASE fbld, fbld [MEM]
CASE fst_st3, fst st3
CASE fstp_st1, fstp st1
CASE fst_m32, fst dword [MEM]
CASE fstp_m32, fstp dword [MEM]
CASE fst_m64, fst qword [MEM]
CASE fstp_m64, fstp qword [MEM]
CASE fstp_m80, fstp tword [MEM]
CASE fist_m16, fist word [MEM]
CASE fistp_m16, fistp word [MEM]
CASE fist_m32, fist dword [MEM]
CASE fistp_m32, fistp dword [MEM]
CASE fistp_m64, fistp qword [MEM]
CASE fisttp_m16, fisttp word [MEM]
CASE fisttp_m32, fisttp dword [MEM]
CASE fisttp_m64, fisttp qword [MEM]
CASE fbstp, fbstp [MEM]
CASE fld1, fld1
CASE fldz, fldz
CASE fldl2t, fldl2t
CASE fldl2e, fldl2e
CASE fldpi, fldpi
CASE fldlg2, fldlg2
CASE fldln2, fldln2
%macro ARITH 2
CASE %1_st0_st1, %1 st0, st1
CASE %1_st1_st0, %1 st1, st0
CASE %1p_st1, %1p st1, st0
CASE %1_m32, %1 dword [MEM]
CASE %1_m64, %1 qword [MEM]
CASE %2_m16, %2 word [MEM]
CASE %2_m32, %2 dword [MEM]
%endmacro
ARITH fadd, fiadd
ARITH fmul, fimul
ARITH fsub, fisub
ARITH fsubr, fisubr
ARITH fdiv, fidiv
ARITH fdivr, fidivr
CASE fsqrt, fsqrt
CASE frndint, frndint
CASE fcom_st1, fcom st1
CASE fcomp_st1, fcomp st1
CASE fucom_st1, fucom st1
CASE fucomp_st1, fucomp st1
CASE fcompp, fcompp
CASE fucompp, fucompp
CASE fcom_m32, fcom dword [MEM]
CASE fcomp_m64, fcomp qword [MEM]
CASE ficom_m16, ficom word [MEM]
CASE ficomp_m32, ficomp dword [MEM]
CASE ftst, ftst
CASE fcomi, fcomi st0, st1
CASE fcomip, fcomip st0, st1
CASE fucomi, fucomi st0, st1
CASE fucomip, fucomip st0, st1
CASE fxam, fxam
CASE fxch, fxch st1
CASE fchs, fchs
CASE fabs, fabs
CASE fdecstp, fdecstp
CASE fincstp, fincstp
CASE ffree, ffree st1
CASE fnop, fnop
CASE fnclex, fnclex
CASE fldcw, fldcw [MEM]
CASE fnstcw, fnstcw [MEM]
CASE fnstsw, fnstsw [MEM]
CASE fnstenv, fnstenv [MEM]
CASE fldenv, fldenv [MEM]
CASE fxtract, fxtract
CASE fscale, fscale
CASE fprem, fprem
CASE fprem1, fprem1
CASE2 fcmovb, {fucomi st0, st2}, {fcmovb st0, st1}
CASE2 fcmove, {fucomi st0, st2}, {fcmove st0, st1}
CASE2 fcmovnbe, {fucomi st0, st2}, {fcmovnbe st0, st1}
CASE2 fcmovnu, {fucomi st0, st2}, {fcmovnu st0, st1}

END_CASES
