; Every feature a CPU model may offer, against what the processor runs: for each one the
; program asks CPUID whether it is offered, then runs one instruction of it (or sets its
; control-register or EFER bit, or reads its MSR). An offered feature must run, one not
; offered must raise #UD (or #GP for a register bit or an MSR). It sweeps in 32-bit
; protected mode and, where long mode is offered, in 64-bit mode as well; each line is
; "<mode> <feature> +" (offered and runs) or "-" (neither), or a MISMATCH.
        org     0
%include "guest.inc"

; AL as two hex digits (in 32- or 64-bit code)
%macro HEX2 1
hex2_%1:
        mov     ah, al
        shr     al, 4
        call    %%digit
        mov     al, ah
        and     al, 15
        call    %%digit
        ret
%%digit:
        add     al, '0'
        cmp     al, '9'
        jbe     %%out
        add     al, 'a' - '0' - 10
%%out:  out     0xE9, al
        ret
%endmacro

IDT32   equ 0x1000
IDT64   equ 0x2000
GDT     equ 0x3000
SCRATCH equ 0x4000          ; 64-byte aligned operands, the FXSAVE area at +0x200
FAULT   equ 0x5000          ; the vector of the last fault, 0xFF for none
OFFERED equ 0x5001          ; whether CPUID offers the feature under test
MODE_NAME equ 0x5004        ; "32 " or "64 "
SAVED_SP equ 0x5008         ; the stack of the harness while a test runs
RESUME_AT equ 0x5010        ; where the harness goes on after a fault
ENTRY   equ 0x5018          ; the table entry under test
COUNT   equ 0x5020          ; features swept
BAD     equ 0x5024          ; mismatches found
PML4    equ 0x10000
PDPT    equ 0x11000
PD      equ 0x12000

; Where a feature shows in CPUID.
R_EAX   equ 0
R_EBX   equ 1
R_ECX   equ 2
R_EDX   equ 3
ALWAYS  equ 0xFFFFFFFF      ; a "leaf" every model answers yes to
NO_OK   equ 0xFF            ; no fault counts as running

; A table entry of 32 bytes: the name (up to 15 characters), the leaf, subleaf, register
; and bit that offer the feature, a fault vector that still counts as running, and the
; test routine.
E_LEAF  equ 16
E_SUB   equ 20
E_REG   equ 24
E_BIT   equ 25
E_OK    equ 26
E_TEST  equ 28
E_SIZE  equ 32
; The sweep of one mode (%1 = 32 or 64), with its fault stubs: every table entry asks
; CPUID, runs its test and prints its line.
%macro HARNESS 1
%if %1 == 32
%define xBX ebx
%define xDX edx
%define xSI esi
%define xSP esp
%define xWORD dword
%else
%define xBX rbx
%define xDX rdx
%define xSI rsi
%define xSP rsp
%define xWORD qword
%endif
; The table at xBX, entry by entry.
sweep%1:
.next:  cmp     byte [xBX], 0
        je      .done
        mov     [ENTRY], xBX
        call    offered%1
        mov     [OFFERED], al
        mov     byte [FAULT], NO_OK
        mov     xWORD [RESUME_AT], ROM + .faulted
        mov     eax, 1
        mov     [SAVED_SP], xSP
        mov     edx, [xBX + E_TEST]
        call    xDX
        jmp     .judge
.faulted:
        mov     xBX, [ENTRY]
        xor     eax, eax
        mov     cl, [FAULT]
        cmp     cl, [xBX + E_OK]
        sete    al
.judge: mov     xBX, [ENTRY]
        call    judge%1
        add     xBX, E_SIZE
        jmp     .next
.done:  ret

; AL := 1 when CPUID offers the feature of the entry at xBX
offered%1:
        mov     esi, [xBX + E_LEAF]
        mov     al, 1
        cmp     esi, ALWAYS
        je      .ret
        mov     eax, esi
        and     eax, 0x80000000
        cpuid
        cmp     eax, esi
        jb      .no
        mov     xBX, [ENTRY]
        mov     eax, esi
        mov     ecx, [xBX + E_SUB]
        cpuid
        mov     [SCRATCH + 0x100], eax
        mov     [SCRATCH + 0x104], ebx
        mov     [SCRATCH + 0x108], ecx
        mov     [SCRATCH + 0x10C], edx
        mov     xBX, [ENTRY]
        movzx   esi, byte [xBX + E_REG]
        mov     eax, [SCRATCH + 0x100 + xSI * 4]
        movzx   ecx, byte [xBX + E_BIT]
        bt      eax, ecx
        setc    al
.ret:   ret
.no:    xor     eax, eax
        ret

; One line for the entry at xBX: AL = 1 when it ran, [OFFERED] whether CPUID offers it.
judge%1:
        inc     dword [COUNT]
        mov     cl, al
        mov     esi, MODE_NAME
        call    print%1
        mov     esi, ebx
        call    print%1
        cmp     cl, [OFFERED]
        jne     .mismatch
        mov     esi, ROM + msg_plus
        test    cl, cl
        jnz     .out
        mov     esi, ROM + msg_minus
.out:   call    print%1
        ret
.mismatch:
        inc     dword [BAD]
        mov     esi, ROM + msg_offered_faults
        test    cl, cl
        jz      .why
        mov     esi, ROM + msg_absent_runs
.why:   call    print%1
        test    cl, cl
        jnz     .nl
        mov     al, [FAULT]
        call    hex2_%1
.nl:    mov     al, 10
        out     0xE9, al
        ret

; A fault anywhere in a test: its vector, then the harness's stack and the way on.
        align   8
fault_stubs%1:
%assign v 0
%rep 32
        push    byte v
        jmp     near fault%1
        align   8
%assign v v + 1
%endrep
fault%1:
        pop     xDX
        mov     [FAULT], dl
        mov     xSP, [SAVED_SP]
        jmp     [RESUME_AT]
%undef xBX
%undef xDX
%undef xSI
%undef xSP
%undef xWORD
%endmacro

%macro FEATURE 6-7 NO_OK
%%entry: db     %1
        times   16 - ($ - %%entry) db 0
        dd      %2, %3
        db      %4, %5, %7, 0
        dd      ROM + %6
%endmacro

start:
        REAL_START
        COPY_GDT
        JUMP_PM32 pm32

gdtr:   dw      gdt_rom_end - gdt_rom - 1
        dd      GDT
idtr32: dw      256 * 8 - 1
        dd      IDT32
idtr64: dw      32 * 16 - 1
        dq      IDT64

        align   8
gdt_rom:
        dq      0
        dq      0x00CF9B000000FFFF      ; 0x08 code, 32-bit
        dq      0x00CF93000000FFFF      ; 0x10 data
        dq      0x00AF9B000000FFFF      ; 0x18 code, 64-bit
        dq      0x00CF93000000FFFF      ; 0x20 data
gdt_rom_end:

; ---------------------------------------------------------------- 32-bit protected mode
        bits    32
pm32:
        FLAT_SEGMENTS 0x7000
        ; every vector to its stub: fault_stubs32 + 8 n
        xor     ecx, ecx
.gate:  lea     eax, [ROM + fault_stubs32 + ecx * 8]
        mov     [IDT32 + ecx * 8], ax
        mov     word [IDT32 + ecx * 8 + 2], 0x08
        mov     word [IDT32 + ecx * 8 + 4], 0x8E00
        shr     eax, 16
        mov     [IDT32 + ecx * 8 + 6], ax
        inc     ecx
        cmp     ecx, 32
        jne     .gate
        lidt    [ROM + idtr32]
        mov     dword [COUNT], 0
        mov     dword [BAD], 0
        call    machine_setup32

        mov     ebx, ROM + table32
        mov     dword [MODE_NAME], '32 '
        call    sweep32

        ; long mode where it is offered
        mov     eax, 0x80000000
        cpuid
        cmp     eax, 0x80000001
        jb      finish32
        mov     eax, 0x80000001
        cpuid
        bt      edx, 29
        jnc     finish32
        IDENTITY_MAP_4MB 3, 3
        LONG_MODE_ON 0x20, 0x100, long64

finish32:
        call    report32
        jmp     shutdown32

; The x87 and SSE state on (CR0.EM off, MP and NE on; CR4.OSFXSR and OSXMMEXCPT), and
; where the model has them CR4.OSXSAVE and the AVX state in XCR0: the bits the model lacks
; fault and stay off.
machine_setup32:
        mov     eax, cr0
        and     eax, ~0x4
        or      eax, 0x22
        mov     cr0, eax
        fninit
        mov     eax, 0x600
        call    try_cr4_set32
        mov     eax, 0x40000
        call    try_cr4_set32
        mov     dword [RESUME_AT], ROM + .avx_state
        mov     [SAVED_SP], esp
        xor     ecx, ecx
        xor     edx, edx
        mov     eax, 7
        xsetbv
.avx_state:
        ret

; CR4 ORed with EAX unless that faults
try_cr4_set32:
        mov     dword [RESUME_AT], ROM + .done
        mov     [SAVED_SP], esp
        mov     edx, cr4
        or      edx, eax
        mov     cr4, edx
.done:  ret

report32:
        mov     esi, ROM + msg_count
        call    print32
        mov     eax, [COUNT]
        call    hex32
        mov     esi, ROM + msg_bad
        call    print32
        mov     eax, [BAD]
        call    hex32
        mov     al, 10
        out     0xE9, al
        ret

        PRINT32_ROUTINE
        HEX32_ROUTINE
        HEX2 32
        SHUTDOWN32_ROUTINE

        HARNESS 32

; ---------------------------------------------------------------- 64-bit mode
        bits    64
long64:
        mov     ax, 0x20
        mov     ds, ax
        mov     es, ax
        mov     ss, ax
        mov     rsp, 0x7000
        xor     ecx, ecx
.gate:  mov     rax, ROM + fault_stubs64
        lea     rax, [rax + rcx * 8]
        mov     rdi, rcx
        shl     rdi, 4
        add     rdi, IDT64
        mov     [rdi], ax
        mov     word [rdi + 2], 0x18
        mov     word [rdi + 4], 0x8E00
        shr     rax, 16
        mov     [rdi + 6], ax
        mov     dword [rdi + 8], 0
        mov     dword [rdi + 12], 0
        inc     ecx
        cmp     ecx, 32
        jne     .gate
        mov     rax, ROM + idtr64
        lidt    [rax]
        mov     dword [MODE_NAME], '64 '
        mov     ebx, ROM + table64
        call    sweep64
        mov     rax, ROM + report64
        jmp     rax

; The report and the shutdown are the 32-bit routines', run in compatibility mode
; through a far return to the 32-bit code segment.
report64:
        push    0x08
        mov     rax, ROM + finish32
        push    rax
        retfq

        PRINT64_ROUTINE
        HEX2 64

        HARNESS 64

; ---------------------------------------------------------------- the tests
; Each returns with EAX = 1 when the feature ran (0 when its result shows it absent); a
; fault leaves through the harness. Those in both modes are assembled twice.
%macro TESTS 1
        bits    %1
%define T(x) t %+ %1 %+ _ %+ x
T(fpu):         fld1
                fstp    st0
                ret
T(tsc):         push    rax
                rdtsc
                pop     rax
                ret
T(msr):         push    rax
                mov     ecx, 0x10
                rdmsr
                pop     rax
                ret
T(cx8):         push    rax
                xor     eax, eax
                xor     edx, edx
                cmpxchg8b [SCRATCH]
                pop     rax
                ret
T(mca):         push    rax
                mov     ecx, 0x179
                rdmsr
                mov     ecx, 0x17A
                rdmsr
                pop     rax
                ret
T(misc_enable): push    rax
                mov     ecx, 0x1A0
                rdmsr
                pop     rax
                ret
T(sep):         push    rax
                mov     ecx, 0x174
                rdmsr
                pop     rax
                ret
T(cmov):        cmovz   eax, eax
                ret
T(clflush):     clflush [SCRATCH]
                ret
T(mmx):         paddb   mm0, mm1
                emms
                ret
T(fxsr):        fxsave  [SCRATCH + 0x200]
                ret
T(sse):         addps   xmm0, xmm1
                ret
T(sse2):        paddq   xmm0, xmm1
                ret
T(sse3):        haddpd  xmm0, xmm1
                ret
T(pclmulqdq):   pclmulqdq xmm0, xmm1, 0
                ret
T(monitor):     push    rax
                mov     eax, SCRATCH
                xor     ecx, ecx
                xor     edx, edx
                monitor
                pop     rax
                ret
T(ssse3):       pshufb  xmm0, xmm1
                ret
T(fma):         vfmadd132ps xmm0, xmm1, xmm2
                ret
T(sse41):       pmulld  xmm0, xmm1
                ret
T(sse42):       pcmpgtq xmm0, xmm1
                ret
T(crc32):       crc32   eax, bl
                mov     eax, 1
                ret
T(movbe):       movbe   eax, [SCRATCH]
                mov     eax, 1
                ret
T(popcnt):      popcnt  eax, ebx
                mov     eax, 1
                ret
T(tsc_deadline): push   rax
                mov     ecx, 0x6E0
                rdmsr
                pop     rax
                ret
T(pdcm):        push    rax
                mov     ecx, 0x345
                rdmsr
                pop     rax
                ret
T(aes):         aesenc  xmm0, xmm1
                ret
T(xsave):       push    rax
                xor     ecx, ecx
                xgetbv
                pop     rax
                ret
T(avx):         vaddps  ymm0, ymm1, ymm2
                ret
T(f16c):        vcvtph2ps xmm0, xmm1
                ret
T(rdrand):      rdrand  eax
                mov     eax, 1
                ret
T(bmi1):        andn    eax, ebx, ecx
                mov     eax, 1
                ret
T(tzcnt):       mov     ebx, 0              ; TZCNT of 0 is 32, BSF leaves it alone
                mov     eax, 5
                tzcnt   eax, ebx
                cmp     eax, 32
                sete    al
                movzx   eax, al
                ret
T(avx2):        vpaddd  ymm0, ymm1, ymm2
                ret
T(bmi2):        pdep    eax, ebx, ecx
                mov     eax, 1
                ret
T(adx):         adcx    eax, ebx
                mov     eax, 1
                ret
T(rdseed):      rdseed  eax
                mov     eax, 1
                ret
T(smap):        clac
                stac
                clac
                ret
T(lzcnt):       mov     ebx, 1              ; LZCNT of 1 is 31, BSR gives 0
                lzcnt   eax, ebx
                cmp     eax, 31
                sete    al
                movzx   eax, al
                ret
T(sse4a):       extrq   xmm0, 8, 0
                ret
T(xop):         vprotb  xmm0, xmm1, xmm2
                ret
T(fma4):        vfmaddps xmm0, xmm1, xmm2, xmm3
                ret
T(tbm):         blcfill eax, ebx
                mov     eax, 1
                ret
T(rdtscp):      push    rax
                rdtscp
                pop     rax
                ret
T(3dnow):       pfadd   mm0, mm1
                femms
                ret
T(3dnowext):    pswapd  mm0, mm1
                emms
                ret
; control-register and EFER bits: set, then put back
T(cr4_vmxe):    mov     edx, 1 << 13
                jmp     T(cr4_bit)
T(cr4_smxe):    mov     edx, 1 << 14
                jmp     T(cr4_bit)
T(cr4_smep):    mov     edx, 1 << 20
                jmp     T(cr4_bit)
T(cr4_smap):    mov     edx, 1 << 21
                jmp     T(cr4_bit)
T(cr4_fsgsbase): mov    edx, 1 << 16
                jmp     T(cr4_bit)
T(cr4_pcide):   mov     edx, 1 << 17
                jmp     T(cr4_bit)
T(cr4_vme):     mov     edx, 1 << 0
                jmp     T(cr4_bit)
T(cr4_de):      mov     edx, 1 << 3
                jmp     T(cr4_bit)
T(cr4_pse):     mov     edx, 1 << 4
                jmp     T(cr4_bit)
T(cr4_pae):     mov     edx, 1 << 5
                jmp     T(cr4_bit)
T(cr4_pge):     mov     edx, 1 << 7
                jmp     T(cr4_bit)
T(cr4_bit):     push    rax
                mov     rax, cr4
                push    rax
                or      rax, rdx
                mov     cr4, rax
                pop     rax
                mov     cr4, rax
                pop     rax
                ret
T(efer_nxe):    mov     ebx, 1 << 11
                jmp     T(efer_bit)
T(efer_lme):    mov     ebx, 1 << 8
                jmp     T(efer_bit)
T(efer_svme):   mov     ebx, 1 << 12
                jmp     T(efer_bit)
T(efer_ffxsr):  mov     ebx, 1 << 14
                jmp     T(efer_bit)
T(efer_bit):    push    rax
                mov     ecx, 0xC0000080
                rdmsr
                push    rax
                or      eax, ebx
                wrmsr
                pop     rax
                wrmsr
                pop     rax
                ret
T(pat):         push    rax
                mov     ecx, 0x277
                rdmsr
                pop     rax
                ret
T(mtrr):        push    rax
                mov     ecx, 0xFE
                rdmsr
                pop     rax
                ret
%endmacro

%define rax eax
%define rdx edx
        TESTS 32
; SYSCALL in legacy mode: from the flat ring-0 code to STAR's target, which comes back.
t32_syscall:    push    eax
                mov     ecx, 0xC0000080
                rdmsr
                or      eax, 1                  ; SCE
                wrmsr
                mov     ecx, 0xC0000081
                mov     eax, ROM + .land
                mov     edx, 0x00000008         ; CS 0x08, SS 0x10
                wrmsr
                syscall
.land:          pushfd                          ; SYSCALL cleared IF only
                mov     ecx, 0xC0000080
                rdmsr
                and     eax, ~1
                wrmsr
                popfd
                pop     eax
                ret
%undef rax
%undef rdx
        TESTS 64
t64_syscall:    push    rax
                push    rcx
                push    r11
                mov     ecx, 0xC0000080
                rdmsr
                or      eax, 1
                wrmsr
                mov     ecx, 0xC0000081
                xor     eax, eax
                mov     edx, 0x00000018         ; CS 0x18, SS 0x20
                wrmsr
                mov     ecx, 0xC0000082
                mov     eax, ROM + .land
                xor     edx, edx
                wrmsr
                syscall
.land:          mov     ecx, 0xC0000080
                rdmsr
                and     eax, ~1
                wrmsr
                pop     r11
                pop     rcx
                pop     rax
                ret
t64_cx16:       push    rax
                xor     eax, eax
                xor     edx, edx
                cmpxchg16b [SCRATCH]
                pop     rax
                ret
t64_lahf:       lahf
                sahf
                ret
t64_fsgsbase:   push    rax
                mov     rax, cr4
                push    rax
                or      rax, 1 << 16
                mov     cr4, rax
                rdfsbase rdx
                pop     rax
                mov     cr4, rax
                pop     rax
                ret

; ---------------------------------------------------------------- the tables
; The features of both modes.
%macro BOTH_MODES 1
        FEATURE "fpu", 1, 0, R_EDX, 0, t%1_fpu
        FEATURE "cr4.vme", 1, 0, R_EDX, 1, t%1_cr4_vme
        FEATURE "cr4.de", 1, 0, R_EDX, 2, t%1_cr4_de
        FEATURE "tsc", 1, 0, R_EDX, 4, t%1_tsc
        FEATURE "msr", 1, 0, R_EDX, 5, t%1_msr
        FEATURE "cx8", 1, 0, R_EDX, 8, t%1_cx8
        FEATURE "sep", 1, 0, R_EDX, 11, t%1_sep
        FEATURE "mtrr", 1, 0, R_EDX, 12, t%1_mtrr
        FEATURE "cr4.pge", 1, 0, R_EDX, 13, t%1_cr4_pge
        FEATURE "mca", 1, 0, R_EDX, 14, t%1_mca
        FEATURE "cmov", 1, 0, R_EDX, 15, t%1_cmov
        FEATURE "pat", 1, 0, R_EDX, 16, t%1_pat
        FEATURE "clflush", 1, 0, R_EDX, 19, t%1_clflush
        FEATURE "mmx", 1, 0, R_EDX, 23, t%1_mmx
        FEATURE "fxsr", 1, 0, R_EDX, 24, t%1_fxsr
        FEATURE "sse", 1, 0, R_EDX, 25, t%1_sse
        FEATURE "sse2", 1, 0, R_EDX, 26, t%1_sse2
        FEATURE "sse3", 1, 0, R_ECX, 0, t%1_sse3
        FEATURE "pclmulqdq", 1, 0, R_ECX, 1, t%1_pclmulqdq
        FEATURE "monitor", 1, 0, R_ECX, 3, t%1_monitor
        FEATURE "cr4.vmxe", 1, 0, R_ECX, 5, t%1_cr4_vmxe
        FEATURE "cr4.smxe", 1, 0, R_ECX, 6, t%1_cr4_smxe
        FEATURE "ssse3", 1, 0, R_ECX, 9, t%1_ssse3
        FEATURE "fma", 1, 0, R_ECX, 12, t%1_fma
        FEATURE "pdcm", 1, 0, R_ECX, 15, t%1_pdcm
        FEATURE "sse4.1", 1, 0, R_ECX, 19, t%1_sse41
        FEATURE "sse4.2", 1, 0, R_ECX, 20, t%1_sse42
        FEATURE "crc32", 1, 0, R_ECX, 20, t%1_crc32
        FEATURE "movbe", 1, 0, R_ECX, 22, t%1_movbe
        FEATURE "popcnt", 1, 0, R_ECX, 23, t%1_popcnt
        FEATURE "tsc_deadline", 1, 0, R_ECX, 24, t%1_tsc_deadline
        FEATURE "aes", 1, 0, R_ECX, 25, t%1_aes
        FEATURE "xsave", 1, 0, R_ECX, 26, t%1_xsave
        FEATURE "avx", 1, 0, R_ECX, 28, t%1_avx
        FEATURE "f16c", 1, 0, R_ECX, 29, t%1_f16c
        FEATURE "rdrand", 1, 0, R_ECX, 30, t%1_rdrand
        FEATURE "bmi1", 7, 0, R_EBX, 3, t%1_bmi1
        FEATURE "tzcnt", 7, 0, R_EBX, 3, t%1_tzcnt
        FEATURE "avx2", 7, 0, R_EBX, 5, t%1_avx2
        FEATURE "cr4.smep", 7, 0, R_EBX, 7, t%1_cr4_smep
        FEATURE "bmi2", 7, 0, R_EBX, 8, t%1_bmi2
        FEATURE "rdseed", 7, 0, R_EBX, 18, t%1_rdseed
        FEATURE "adx", 7, 0, R_EBX, 19, t%1_adx
        FEATURE "smap", 7, 0, R_EBX, 20, t%1_smap
        FEATURE "cr4.smap", 7, 0, R_EBX, 20, t%1_cr4_smap
        FEATURE "efer.svme", 0x80000001, 0, R_ECX, 2, t%1_efer_svme
        FEATURE "lzcnt", 0x80000001, 0, R_ECX, 5, t%1_lzcnt
        FEATURE "sse4a", 0x80000001, 0, R_ECX, 6, t%1_sse4a
        FEATURE "xop", 0x80000001, 0, R_ECX, 11, t%1_xop
        FEATURE "fma4", 0x80000001, 0, R_ECX, 16, t%1_fma4
        FEATURE "tbm", 0x80000001, 0, R_ECX, 21, t%1_tbm
        FEATURE "syscall", 0x80000001, 0, R_EDX, 11, t%1_syscall
        FEATURE "efer.nxe", 0x80000001, 0, R_EDX, 20, t%1_efer_nxe
        FEATURE "efer.ffxsr", 0x80000001, 0, R_EDX, 25, t%1_efer_ffxsr
        FEATURE "rdtscp", 0x80000001, 0, R_EDX, 27, t%1_rdtscp
        FEATURE "3dnowext", 0x80000001, 0, R_EDX, 30, t%1_3dnowext
        FEATURE "3dnow", 0x80000001, 0, R_EDX, 31, t%1_3dnow
        FEATURE "misc_enable", ALWAYS, 0, R_EAX, 0, t%1_misc_enable
%endmacro

        align   4
table32:
        BOTH_MODES 32
        FEATURE "cr4.pse", 1, 0, R_EDX, 3, t32_cr4_pse
        FEATURE "cr4.pae", 1, 0, R_EDX, 6, t32_cr4_pae
        FEATURE "efer.lme", 0x80000001, 0, R_EDX, 29, t32_efer_lme
        db      0
table64:
        BOTH_MODES 64
        FEATURE "cx16", 1, 0, R_ECX, 13, t64_cx16
        FEATURE "cr4.pcide", 1, 0, R_ECX, 17, t64_cr4_pcide
        FEATURE "lahf64", 0x80000001, 0, R_ECX, 0, t64_lahf
        FEATURE "fsgsbase", 7, 0, R_EBX, 0, t64_fsgsbase
        db      0

msg_plus:       db      " +", 10, 0
msg_minus:      db      " -", 10, 0
msg_offered_faults: db  " MISMATCH: offered, faults with #", 0
msg_absent_runs: db     " MISMATCH: not offered, runs", 0
msg_count:      db      "features swept ", 0
msg_bad:        db      ", mismatches ", 0

        RESET_VECTOR
