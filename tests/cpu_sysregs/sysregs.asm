; Control, debug and model-specific registers and the processor-control instructions, as
; a guest sees them: the reset values, the DR4/DR5 aliases, DR6 and DR7 write rules and
; general detect, the CR0 and CR4 checks, LMSW/SMSW/CLTS, RDMSR and WRMSR, SYSENTER and
; SYSEXIT between ring 0 and ring 3 with their faults, RDTSC under CR4.TSD, UD2, RDPMC
; and the instructions that only have to run.
        org     0
%include "guest.inc"
%include "pm32.inc"

SAVED   equ 0x4100          ; the reset values, kept for printing in protected mode
KSTACK  equ 0x6800

        bits    16
start:
        ; nothing may touch the flags before they are saved: the reset stack is 0:0
        pushfd
        xor     ax, ax
        mov     ss, ax
        mov     sp, 0x7000
        mov     ds, ax
        mov     es, ax
        mov     eax, [0xFFFC]           ; the EFLAGS image pushfd left at 0:FFFC
        mov     [SAVED], eax
        mov     eax, cr0
        mov     [SAVED + 4], eax
        mov     eax, dr6
        mov     [SAVED + 8], eax
        mov     eax, dr7
        mov     [SAVED + 12], eax
        PRINT   msg_start
        jmp     enter_pm32

        bits    32
main32:
        SHOW    msg_eflags, [SAVED]
        SHOW    msg_cr0, [SAVED + 4]
        SHOW    msg_dr6, [SAVED + 8]
        SHOW    msg_dr7, [SAVED + 12]

        ; ---- debug registers
        xor     eax, eax
        mov     dr6, eax                ; only B0-B3, BD, BS, BT are writable
        mov     eax, dr6
        SHOW    msg_dr6, eax
        mov     eax, 0x00040001         ; instruction breakpoint of length 2: kept, logged
        mov     dr7, eax
        mov     eax, dr7
        SHOW    msg_dr7, eax
        mov     eax, 0xFFFFFFFF
        and     eax, ~0x2000            ; (GD is tried below)
        mov     dr5, eax                ; DR5 is DR7 while CR4.DE is clear
        mov     eax, dr7
        SHOW    msg_dr7, eax
        mov     eax, 0x400
        mov     dr7, eax
        mov     eax, 0x12345678
        mov     dr0, eax
        mov     eax, dr0
        SHOW    msg_dr0, eax
        mov     eax, cr4
        or      eax, 8                  ; DE: DR4 and DR5 are undefined
        mov     cr4, eax
        ON_FAULT .de_done
        mov     eax, dr4
.de_done:
        mov     eax, cr4
        and     eax, ~8
        mov     cr4, eax
        mov     eax, 0x2400             ; GD: the next access is a #DB fault with BD
        mov     dr7, eax
        mov     eax, dr0
        mov     eax, dr7
        SHOW    msg_dr7, eax

        ; ---- CR0 and CR4 checks
        ON_FAULT .pg_done
        mov     eax, 0x80000000         ; PG without PE
        mov     cr0, eax
.pg_done:
        ON_FAULT .nw_done
        mov     eax, cr0
        and     eax, ~0x40000000        ; NW without CD
        mov     cr0, eax
.nw_done:
        ON_FAULT .cr4_done
        mov     eax, 0x00800000         ; no model bit
        mov     cr4, eax
.cr4_done:
        mov     eax, cr4
        or      eax, 0x200              ; OSFXSR
        mov     cr4, eax
        mov     eax, cr4
        SHOW    msg_cr4, eax
        mov     ax, 8                   ; LMSW sets TS and cannot clear PE
        lmsw    ax
        smsw    eax
        SHOW    msg_cr0, eax
        clts
        xor     ax, ax
        lmsw    ax
        mov     eax, cr0
        SHOW    msg_cr0, eax

        ; ---- model-specific registers
        mov     ecx, 0x174
        mov     eax, 0x08
        xor     edx, edx
        wrmsr
        xor     eax, eax
        rdmsr
        SHOW    msg_sysenter_cs, eax
        ON_FAULT .unknown_done
        mov     ecx, 0x12345
        rdmsr
.unknown_done:
        ON_FAULT .pat_done
        mov     ecx, 0x277
        mov     eax, 0x00070402         ; memory type 2 does not exist
        xor     edx, edx
        wrmsr
.pat_done:
        mov     ecx, 0x277
        mov     eax, 0x00070407
        mov     edx, 0x00070406
        wrmsr
        rdmsr
        SHOW    msg_pat, eax

        ; ---- SYSENTER and SYSEXIT
        mov     ecx, 0x174
        xor     eax, eax
        xor     edx, edx
        wrmsr
        ON_FAULT .zero_cs_done
        sysenter
.zero_cs_done:
        mov     ecx, 0x174
        mov     eax, 0x08
        wrmsr
        mov     ecx, 0x175
        mov     eax, KSTACK
        wrmsr
        mov     ecx, 0x176
        mov     eax, ROM + kernel_entry
        wrmsr
        pushfd
        or      dword [esp], 0x3000     ; IOPL 3: ring 3 may print
        popfd
        mov     eax, cr4
        or      eax, 4                  ; TSD: RDTSC is for ring 0 only
        mov     cr4, eax
        mov     edx, ROM + user_code
        mov     ecx, USER_SP
        sysexit

user_code:
        mov     ax, 0x23                ; ring-0 data segments do not survive the
        mov     ds, ax                  ; return from a fault to ring 3
        mov     es, ax
        SHOW_SEG msg_cs, cs
        SHOW_SEG msg_ss, ss
        ON_FAULT .tsd_done
        rdtsc
.tsd_done:
        ON_FAULT .sysexit_done
        sysexit                         ; ring 3 may not
.sysexit_done:
        sysenter

kernel_entry:
        mov     ebx, esp
        SHOW_SEG msg_cs, cs
        SHOW_SEG msg_ss, ss
        SHOW    msg_esp, ebx
        ON_FAULT .cs_write_done
        mov     [cs:USER_SP], eax       ; the flat code segment is not writable
.cs_write_done:
        mov     eax, cr4
        and     eax, ~4
        mov     cr4, eax
        rdtsc

        ; ---- processor control
        ON_FAULT .ud_done
        ud2
.ud_done:
        xor     ecx, ecx
        mov     eax, 0xFFFFFFFF
        mov     edx, eax
        rdpmc
        SHOW    msg_pmc, eax
        ON_FAULT .pmc_done
        mov     ecx, 18                 ; no such counter
        rdpmc
.pmc_done:
        ON_FAULT .syscall_done
        syscall                         ; EFER.SCE is clear
.syscall_done:
        clflush [RESUME]
        prefetchnta [RESUME]
        prefetcht0 [RESUME]
        lfence
        sfence
        mfence
        pause
        wbinvd
        invd
        xor     eax, eax
        xor     ecx, ecx
        mwait                           ; nothing armed: goes straight on
        PRINT32 msg_done
        jmp     shutdown32

msg_start:       db "sysregs", 10, 0
msg_eflags:      db "eflags=", 0
msg_cr0:         db "cr0=", 0
msg_cr4:         db "cr4=", 0
msg_dr0:         db "dr0=", 0
msg_dr6:         db "dr6=", 0
msg_dr7:         db "dr7=", 0
msg_sysenter_cs: db "sysenter_cs=", 0
msg_pat:         db "pat=", 0
msg_cs:          db "cs=", 0
msg_ss:          db "ss=", 0
msg_esp:         db "esp=", 0
msg_pmc:         db "pmc0=", 0
msg_done:        db "done", 10, 0

        RESET_VECTOR
