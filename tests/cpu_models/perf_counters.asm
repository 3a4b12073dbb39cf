; The performance counters a model's CPUID promises, as a kernel's start-up probes them:
; the architectural ones of leaf 0xA on Intel (general-purpose counters and their event
; selects, from version 2 the fixed-function counters and the global controls), the
; four of every AMD processor or the six and the northbridge's four of the counter
; extensions (leaf 0x80000001 ECX bits 23 and 24). Every promised MSR must read, take a
; value back, and RDPMC must read the same; the first counter beyond them faults. Then
; the frequency counters IA32_MPERF and IA32_APERF where leaf 6 offers them. Runs
; in real mode (CPL 0); a #GP goes on at [RESUME].
        org     0
%include "guest.inc"

FAULT    equ 0x500          ; 1 after a #GP
RESUME   equ 0x502          ; where the program goes on after one
SAVED_SP equ 0x504
FAULTS   equ 0x508          ; of the group under test
BAD      equ 0x50C
SEL      equ 0x510          ; the group: first event select (0: none), its step,
SEL_STEP equ 0x514
CTR      equ 0x518          ; first counter MSR, its step,
CTR_STEP equ 0x51C
PMC      equ 0x520          ; first RDPMC number, and the count
NUM      equ 0x524
K        equ 0x528
GENERAL  equ 0x52C
FIXED    equ 0x530

; A group of counters: name, first select (0: none) and step, first counter MSR and step,
; first RDPMC number, count.
%macro GROUP 7
        mov     dword [SEL], %2
        mov     dword [SEL_STEP], %3
        mov     dword [CTR], %4
        mov     dword [CTR_STEP], %5
        mov     dword [PMC], %6
        mov     ax, %7
        movzx   eax, ax
        mov     [NUM], eax
        mov     si, %1
        call    check_group
%endmacro

start:  REAL_START
        mov     word [13 * 4], gp_handler
        mov     word [13 * 4 + 2], 0xF000
        PRINT   msg_start
        xor     eax, eax
        cpuid
        cmp     ebx, 0x68747541         ; "Auth"
        je      amd
        cmp     eax, 0xA
        jb      none
        mov     eax, 0xA
        cpuid
        test    al, al
        jz      none
        PRINT   msg_intel
        push    eax
        movzx   ax, al
        call    hex16
        PRINT   msg_general
        pop     eax
        push    eax
        movzx   ax, ah
        mov     [GENERAL], ax
        call    hex16
        PRINT   msg_of
        pop     eax
        push    eax
        shr     eax, 16
        movzx   ax, al
        call    hex16
        pop     eax
        mov     word [FIXED], 0
        cmp     al, 2
        jb      .counts
        PRINT   msg_fixed
        mov     ax, dx
        and     ax, 0x1F
        mov     [FIXED], ax
        call    hex16
        PRINT   msg_of
        mov     ax, dx
        shr     ax, 5
        and     ax, 0xFF
        call    hex16
.counts:
        PRINT   msg_nl
        GROUP   msg_gp_counters, 0x186, 1, 0xC1, 1, 0, [GENERAL]
        PRINT   msg_beyond
        mov     ecx, 0xC1
        add     cx, [GENERAL]
        call    try_rdmsr
        call    show_fault
        movzx   ecx, word [GENERAL]
        call    try_rdpmc
        call    show_fault
        PRINT   msg_nl
        cmp     word [FIXED], 0
        je      freq
        GROUP   msg_fixed_counters, 0, 0, 0x309, 1, 0x40000000, [FIXED]
        ; the global controls: read each, write back what a kernel writes
        mov     dword [FAULTS], 0
        mov     ecx, 0x38D
        call    try_rdmsr
        xor     eax, eax
        xor     edx, edx
        call    try_wrmsr
        mov     ecx, 0x38E
        call    try_rdmsr
        mov     ecx, 0x38F
        call    try_rdmsr
        call    try_wrmsr
        mov     ecx, 0x390
        call    try_rdmsr
        xor     eax, eax
        xor     edx, edx
        call    try_wrmsr
        PRINT   msg_global
        mov     ax, [FAULTS]
        call    hex16
        PRINT   msg_nl
        jmp     freq

amd:    PRINT   msg_amd
        mov     eax, 0x80000001
        cpuid
        test    ecx, 1 << 23
        jnz     .ext
        GROUP   msg_gp_counters, 0xC0010000, 1, 0xC0010004, 1, 0, 4
        mov     ecx, 4
        jmp     .beyond
.ext:   push    ecx
        GROUP   msg_gp_counters, 0xC0010200, 2, 0xC0010201, 2, 0, 6
        pop     ecx
        test    ecx, 1 << 24
        mov     ecx, 6
        jz      .beyond
        GROUP   msg_nb_counters, 0xC0010240, 2, 0xC0010241, 2, 6, 4
        mov     ecx, 10
.beyond:
        PRINT   msg_beyond_pmc
        call    try_rdpmc
        call    show_fault
        PRINT   msg_nl
        jmp     freq

none:   PRINT   msg_none
; IA32_MPERF and IA32_APERF, where leaf 6 ECX bit 0 offers them
freq:   xor     eax, eax
        cpuid
        cmp     eax, 6
        jb      done
        mov     eax, 6
        cpuid
        test    cl, 1
        jz      done
        mov     dword [FAULTS], 0
        mov     ecx, 0xE7
        call    try_rdmsr
        mov     ecx, 0xE8
        call    try_rdmsr
        PRINT   msg_freq
        mov     ax, [FAULTS]
        call    hex16
        PRINT   msg_nl
done:   PRINT   msg_done
        jmp     shutdown16


; Each counter of the group: its select takes a value and gives it back, the counter
; too, and RDPMC reads what the counter MSR holds. One line: the count, the faults and
; the mismatches.
check_group:
        call    print16
        mov     dword [FAULTS], 0
        mov     dword [BAD], 0
        mov     dword [K], 0
.next:  mov     eax, [K]
        cmp     eax, [NUM]
        jae     .report
        cmp     dword [SEL], 0
        je      .counter
        mov     ecx, [SEL_STEP]
        imul    ecx, eax
        add     ecx, [SEL]
        mov     eax, 0x0003003C         ; both rings, an event number, not enabled
        add     eax, [K]
        xor     edx, edx
        call    try_wrmsr
        call    try_rdmsr
        mov     ebx, 0x0003003C
        add     ebx, [K]
        call    expect_ebx
.counter:
        mov     ecx, [CTR_STEP]
        imul    ecx, [K]
        add     ecx, [CTR]
        mov     eax, 0x07654321
        add     eax, [K]
        xor     edx, edx
        call    try_wrmsr
        call    try_rdmsr
        mov     ebx, 0x07654321
        add     ebx, [K]
        call    expect_ebx
        mov     ecx, [PMC]
        add     ecx, [K]
        xor     eax, eax
        mov     edx, 0xFFFFFFFF
        call    try_rdpmc
        mov     ebx, 0x07654321
        add     ebx, [K]
        call    expect_ebx
        inc     dword [K]
        jmp     .next
.report:
        mov     ax, [NUM]
        call    hex16
        PRINT   msg_faults
        mov     ax, [FAULTS]
        call    hex16
        PRINT   msg_mismatches
        mov     ax, [BAD]
        call    hex16
        PRINT   msg_nl
        ret

; EDX:EAX must be 0:EBX
expect_ebx:
        cmp     eax, ebx
        jne     .bad
        test    edx, edx
        jz      .ok
.bad:   inc     dword [BAD]
.ok:    ret

; "#GP" or "ok" for the last access
show_fault:
        cmp     byte [FAULT], 0
        jne     .gp
        PRINT   msg_ok
        ret
.gp:    PRINT   msg_gp
        ret

try_rdmsr:
        mov     byte [FAULT], 0
        mov     word [RESUME], .out
        mov     [SAVED_SP], sp
        rdmsr
.out:   ret

try_wrmsr:
        mov     byte [FAULT], 0
        mov     word [RESUME], .out
        mov     [SAVED_SP], sp
        wrmsr
.out:   ret

try_rdpmc:
        mov     byte [FAULT], 0
        mov     word [RESUME], .out
        mov     [SAVED_SP], sp
        rdpmc
.out:   ret

; A #GP: noted for the access and counted for the group.
gp_handler:
        mov     byte [FAULT], 1
        inc     dword [FAULTS]
        mov     sp, [SAVED_SP]
        jmp     word [RESUME]

msg_start:      db "performance counters", 10, 0
msg_intel:      db "intel version ", 0
msg_general:    db ", general ", 0
msg_fixed:      db ", fixed ", 0
msg_of:         db " of width ", 0
msg_amd:        db "amd", 10, 0
msg_none:       db "none promised", 10, 0
msg_gp_counters: db "general counters ", 0
msg_fixed_counters: db "fixed counters ", 0
msg_nb_counters: db "northbridge counters ", 0
msg_faults:     db ", faults ", 0
msg_mismatches: db ", mismatches ", 0
msg_beyond:     db "the first beyond, msr and rdpmc: ", 0
msg_beyond_pmc: db "the first beyond, rdpmc: ", 0
msg_global:     db "global controls, faults ", 0
msg_freq:       db "frequency counters, faults ", 0
msg_ok:         db "ok ", 0
msg_gp:         db "#GP ", 0
msg_nl:         db 10, 0
msg_done:       db "done", 10, 0

        RESET_VECTOR
