; The 64-bit system instructions (kelvodbg, on a model with FS/GS base and PCIDs):
; WRFSBASE with a 32-bit operand clears the upper half of the base, SWAPGS twice
; restores both bases, a CR3 write with the no-flush bit under PCIDs is taken, SYSCALL
; from 64-bit mode goes to LSTAR with RCX and R11, SYSRET with REX.W to 64-bit ring 3 and
; SYSCALL back, and CR8 is the APIC's task priority.
        org     0
%include "guest.inc"
%include "pm32.inc"

        START_PM32 msg_start

        bits    32
main32:
        GDT64_ENTRIES
        lgdt    [ROM + gdtr64]
        LONG_MODE_AT_0x30 0x10020, long64 ; PAE, FSGSBASE

gdtr64: dw      0x57
        dd      GDT

        bits    64
long64:
        mov     rsp, 0x7000
        mov     ecx, 0xC0000100         ; FS base := ffffffff00000000
        xor     eax, eax
        mov     edx, 0xFFFFFFFF
        wrmsr
        mov     eax, 0x12345678
        wrfsbase eax
        rdfsbase rax
        mov     rsi, ROM + msg_fs
        call    show64
        mov     rax, 0x1111
        wrgsbase rax
        mov     ecx, 0xC0000102         ; kernel GS base
        mov     eax, 0x2222
        xor     edx, edx
        wrmsr
        swapgs
        rdgsbase rax
        mov     rsi, ROM + msg_gs
        call    show64
        swapgs
        rdgsbase rax
        mov     rsi, ROM + msg_gs
        call    show64

        mov     rax, cr4
        bts     rax, 17                 ; PCIDE
        mov     cr4, rax
        mov     rax, cr3
        bts     rax, 63                 ; keep the TLB: a hint, not part of CR3
        mov     cr3, rax
        mov     rax, cr3
        mov     rsi, ROM + msg_cr3
        call    show64

        mov     rax, 5
        mov     cr8, rax
        mov     rax, cr8
        mov     rsi, ROM + msg_cr8
        call    show64

        mov     ecx, 0xC0000081         ; STAR: SYSCALL from 0x30, SYSRET from 0x40
        xor     eax, eax
        mov     edx, 0x00400030
        wrmsr
        mov     ecx, 0xC0000082         ; LSTAR
        mov     eax, ROM + kernel64
        xor     edx, edx
        wrmsr
        mov     ecx, 0xC0000084         ; FMASK: IF and TF
        mov     eax, 0x300
        wrmsr
        xor     r15, r15
        syscall
after_syscall:

kernel64:
        mov     rbx, rcx
        mov     r12, r11
        mov     ax, cs
        movzx   rax, ax
        mov     rsi, ROM + msg_cs
        call    show64
        test    r15, r15
        jnz     .again
        mov     rax, ROM + after_syscall
        cmp     rbx, rax
        jne     .bad
        mov     rsi, ROM + msg_rcx
        call    print64
        mov     rax, r12
        and     rax, 0x10000            ; R11 holds RFLAGS without RF
        mov     rsi, ROM + msg_rf
        call    show64
        inc     r15
        mov     rcx, ROM + user64
        mov     r11, 0x3002             ; IOPL 3 for ring 3's output
        o64 sysret
.bad:   mov     rsi, ROM + msg_bad
        call    print64
.again: mov     rsi, ROM + msg_done
        call    print64
        jmp     shutdown64

user64:
        mov     ax, cs
        movzx   rax, ax
        mov     rsi, ROM + msg_cs
        call    show64
        syscall

        PRINT64_ROUTINE
        SHOW64_ROUTINE
        SHUTDOWN64_ROUTINE

msg_start: db "long64", 10, 0
msg_fs:    db "fs base=", 0
msg_gs:    db "gs base=", 0
msg_cr8:   db "cr8=", 0
msg_cr3:   db "cr3=", 0
msg_cs:    db "cs=", 0
msg_rcx:   db "rcx holds the return address", 10, 0
msg_rf:    db "r11.rf=", 0
msg_bad:   db "rcx is wrong", 10, 0
msg_done:  db "done", 10, 0

        RESET_VECTOR
