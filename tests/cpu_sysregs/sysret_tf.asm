; Single steps across the fast returns to ring 3. A return that sets TF (SYSRET from
; R11) takes its #DB after the first user instruction, as IRET and POPF do; a return
; made with TF already set (SYSEXIT) is itself the instruction stepped, so the #DB comes
; before the first user instruction runs. 32-bit SYSEXIT in both programs; where long
; mode exists, SYSRET to 64-bit and to 32-bit code and the 64-bit SYSEXIT. Each line
; shows where the #DB stopped, from the user entry point.
        org     0
%include "guest.inc"
%include "pm32.inc"

IDT64   equ 0x6000              ; 16-byte gates
KSTACK  equ 0x7000

        START_PM32 msg_start

        bits    32
main32:
        mov     ecx, 0x174              ; SYSENTER_CS: ring 0 at 0x08, ring 3 from 0x18
        mov     eax, 0x08
        xor     edx, edx
        wrmsr
        mov     ecx, 0x175
        mov     eax, KSTACK
        wrmsr
        mov     ecx, 0x176
        mov     eax, ROM + kernel32
        wrmsr
        mov     dword [LAST_DB], 0
        mov     edx, ROM + user32
        mov     ecx, USER_SP
        pushfd
        or      dword [esp], 0x3100     ; IOPL 3 and TF: the next instruction is stepped
        popfd
        sysexit

user32: mov     ax, 0x23                ; the #DB came before this
        mov     ds, ax
        sysenter

kernel32:
        mov     ax, 0x10
        mov     ds, ax
        mov     eax, [LAST_DB]
        sub     eax, ROM + user32
        SHOW    msg_sysexit, eax
        ; long mode, where the model has it
        mov     eax, 0x80000000
        cpuid
        cmp     eax, 0x80000001
        jb      .none
        mov     eax, 0x80000001
        cpuid
        bt      edx, 29
        jc      to_long
.none:  PRINT32 msg_no_long
        PRINT32 msg_done
        jmp     shutdown32

to_long:
        GDT64_ENTRIES
        mov     dword [GDT + 0x58], 0x0000FFFF  ; and ring-3 data, for the 64-bit SYSEXIT
        mov     dword [GDT + 0x5C], 0x00CFF300
        lgdt    [ROM + gdtr64]
        ; the 64-bit gates: #DB, #UD and every other vector
        mov     edi, IDT64
        xor     ecx, ecx
.gate:  mov     eax, ROM + db64
        cmp     ecx, 1
        je      .set
        mov     eax, ROM + kernel64     ; #UD: 32-bit code's way back
        cmp     ecx, 6
        je      .set
        mov     eax, ROM + fault64
.set:   mov     [edi], ax
        mov     word [edi + 2], 0x30
        mov     word [edi + 4], 0x8E00
        shr     eax, 16
        mov     [edi + 6], ax
        mov     dword [edi + 8], 0
        mov     dword [edi + 12], 0
        add     edi, 16
        inc     ecx
        cmp     ecx, 32
        jne     .gate
        mov     dword [TSS + 4], KSTACK  ; RSP0 of the 64-bit TSS
        mov     dword [TSS + 8], 0
        LONG_MODE_AT_0x30 0x20, long64  ; PAE

gdtr64: dw      0x5F
        dd      GDT
idtr64: dw      32 * 16 - 1
        dq      IDT64

        bits    64
long64:
        mov     ax, 0x38
        mov     ds, ax
        mov     es, ax
        mov     ss, ax
        mov     rsp, KSTACK
        lidt    [ROM + idtr64]
        mov     ecx, 0xC0000081         ; STAR: SYSCALL to 0x30, SYSRET from 0x40
        xor     eax, eax
        mov     edx, 0x00400030
        wrmsr
        mov     ecx, 0xC0000082         ; LSTAR and CSTAR
        mov     eax, ROM + kernel64
        xor     edx, edx
        wrmsr
        mov     ecx, 0xC0000083
        wrmsr
        mov     ecx, 0xC0000084         ; FMASK: TF and IF
        mov     eax, 0x300
        wrmsr
        mov     ecx, 0x174              ; SYSENTER_CS for the 64-bit SYSEXIT
        mov     eax, 0x30
        wrmsr
        xor     r15, r15                ; the case under test

; Each case returns to ring 3, whose code comes back with SYSCALL (or #UD).
next_case:
        mov     qword [LAST_DB], -1
        mov     r11, 0x13102            ; IOPL 3, TF (and RF, which SYSRET drops)
        cmp     r15, 0
        jne     .c1
        mov     rcx, ROM + user64
        o64 sysret
.c1:    cmp     r15, 1
        jne     .c2
        mov     ecx, ROM + user_compat
        sysret
.c2:    mov     rdx, ROM + user64
        mov     rcx, USER_SP
        pushfq
        or      qword [rsp], 0x100
        popfq
        o64 sysexit

        align   16
user64: nop
        nop
        syscall

        bits    32
        align   16
user_compat:
        nop
        nop
        ud2                             ; SYSCALL is 64-bit code's only on Intel
        bits    64

; From ring 3: the #DB's place, then the next case.
kernel64:
        mov     rsp, KSTACK
        mov     rax, [LAST_DB]
        mov     rbx, ROM + user64
        cmp     r15, 1
        jne     .rel
        mov     rbx, ROM + user_compat
.rel:   sub     rax, rbx
        mov     rsi, [ROM + case_names + r15 * 8]
        call    show64
        inc     r15
        cmp     r15, 3
        jb      next_case
        mov     rsi, ROM + msg_done
        call    print64
        jmp     shutdown64

; The single step ends at the first #DB: its RIP is kept and TF cleared.
db64:   push    rax
        mov     rax, [rsp + 8]
        mov     [LAST_DB], rax
        and     qword [rsp + 24], ~0x100
        pop     rax
        iretq

; Any other fault: the two top words of its frame, and the end.
fault64:
        mov     rax, [rsp]
        mov     rsi, ROM + msg_fault
        call    show64
        mov     rax, [rsp + 8]
        mov     rsi, ROM + msg_fault
        call    show64
        jmp     shutdown64

        PRINT64_ROUTINE
        SHOW64_ROUTINE
        SHUTDOWN64_ROUTINE

        align   8
case_names:
        dq      ROM + msg_sysretq, ROM + msg_sysretl, ROM + msg_sysexitq

msg_start:   db "sysret tf", 10, 0
msg_sysexit: db "sysexit, tf set: #db at user+", 0
msg_no_long: db "no long mode", 10, 0
msg_sysretq: db "sysret to 64-bit, tf from r11: #db at user+", 0
msg_sysretl: db "sysret to 32-bit, tf from r11: #db at user+", 0
msg_sysexitq: db "sysexit to 64-bit, tf set: #db at user+", 0
msg_fault:   db "unexpected fault, frame ", 0
msg_done:    db "done", 10, 0

        RESET_VECTOR
