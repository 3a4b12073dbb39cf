; Far transfers in long mode (kelvodbg): the far JMP into a 64-bit segment, RETFQ and
; IRETQ at the same level, JMP and CALL through m16:64 pointers, a 64-bit call gate at
; the same level and from ring 3 (RSP0 from the TSS, a null SS with RPL 0), and the RETFQ
; that returns to ring 3 with the SS and RSP from the frame; RETFQ with a null SS, refused
; towards ring 3 and taken towards ring 1 (SS null with RPL 1), and the gate's RETFQ back
; to ring 1 with that null SS; LSS and LFS with a 64-bit offset.
%include "far.inc"

TSS     equ 0x3000
PML4    equ 0x10000
PDPT    equ 0x11000
PD      equ 0x12000
FARPTR     equ 0x800
CODE64  equ 0x28
CODE64_3 equ 0x33
GATE64  equ 0x48            ; 16 bytes, ring 3 may call
HOME64  equ 0x58            ; 16 bytes

gdt_rom:
        GDT_FLAT
        dq      0x00209A0000000000      ; 0x28 64-bit code, ring 0
        dq      0x0020FA0000000000      ; 0x30 64-bit code, ring 3
        dq      0x0000890030000067, 0   ; 0x38 TSS
        dq      0, 0                    ; 0x48 call gate
        dq      0, 0                    ; 0x58 call gate
        dq      0x0020BA0000000000      ; 0x68 64-bit code, ring 1
gdt_rom_end:
CODE64_1 equ 0x69

; a 64-bit call gate: GDT offset, target, access word
%macro CALLGATE64 3
        mov     eax, ROM + %2
        mov     [GDT + %1], ax
        mov     word [GDT + %1 + 2], CODE64
        mov     word [GDT + %1 + 4], %3
        shr     eax, 16
        mov     [GDT + %1 + 6], ax
        mov     dword [GDT + %1 + 8], 0
        mov     dword [GDT + %1 + 12], 0
%endmacro

; a 64-bit interrupt gate of the long-mode IDT: vector, handler
%macro GATE64 2
        mov     eax, ROM + %2
        mov     [IDT64 + %1 * 16], ax
        mov     word [IDT64 + %1 * 16 + 2], CODE64
        mov     word [IDT64 + %1 * 16 + 4], 0x8E00
        shr     eax, 16
        mov     [IDT64 + %1 * 16 + 6], ax
%endmacro
IDT64   equ 0x14000

main:
        GATE64  6, ud64
        GATE64  13, gp64
        GATE64  14, pf64
        mov     dword [TSS + 4], 0x6000         ; RSP0
        mov     dword [TSS + 8], 0
        mov     ax, 0x38
        ltr     ax
        CALLGATE64 GATE64, gate64, 0xEC00
        CALLGATE64 HOME64, home64, 0xEC00
        ; identity map of the first 2 MB, user pages
        mov     dword [PML4], PDPT + 7
        mov     dword [PDPT], PD + 7
        mov     dword [PD], 0x87
        mov     eax, cr4
        or      eax, 0x20                       ; PAE
        mov     cr4, eax
        mov     eax, PML4
        mov     cr3, eax
        mov     ecx, 0xC0000080
        rdmsr
        or      eax, 0x100                      ; LME
        wrmsr
        mov     eax, cr0
        or      eax, 0x80000000
        mov     cr0, eax
        lidt    [ROM + idtr64]
        jmp     CODE64:ROM + long64

idtr64: dw      256 * 16 - 1
        dd      IDT64

        bits    64
%macro PRINT64 1
        mov     rsi, ROM + %1
        call    print64
%endmacro
%macro SHOW64 1
        PRINT64 %1
        call    hex64
%endmacro

print64:
        push    rax
.next:  mov     al, [rsi]
        cmp     al, 0
        je      .done
        out     0xE9, al
        inc     rsi
        jmp     .next
.done:  pop     rax
        ret

; the low 32 bits of RAX as eight hex digits
hex64:
        push    rax
        push    rbx
        push    rcx
        mov     ecx, 8
.digit: rol     eax, 4
        mov     ebx, eax
        and     ebx, 0xF
        add     bl, '0'
        cmp     bl, '9'
        jbe     .out
        add     bl, 'a' - '9' - 1
.out:   xchg    eax, ebx
        out     0xE9, al
        xchg    eax, ebx
        loop    .digit
        pop     rcx
        pop     rbx
        pop     rax
        ret

nl64:
        push    rax
        mov     al, 10
        out     0xE9, al
        pop     rax
        ret

long64:
        mov     rsp, 0x7000
        PRINT64 msg_long
        ; RETFQ and IRETQ at ring 0
        push    qword CODE64
        push    qword ROM + .after_retf
        o64 retf
.after_retf:
        PRINT64 msg_retfq
        mov     rax, rsp
        push    qword DATA0
        push    rax
        push    qword 0x3002                    ; RFLAGS: IOPL 3 for rings 1 and 3
        push    qword CODE64
        push    qword ROM + .after_iret
        iretq
.after_iret:
        mov     rax, rsp
        SHOW64  msg_iretq
        call    nl64
        ; far pointers of 64-bit offset and selector
        mov     qword [FARPTR], ROM + .after_jmp
        mov     word [FARPTR + 8], CODE64
        o64 jmp far [FARPTR]
.after_jmp:
        PRINT64 msg_jmp
        mov     qword [FARPTR], ROM + callee
        o64 call far [FARPTR]
        mov     rax, rsp
        SHOW64  msg_called
        call    nl64
        ; far-pointer loads with eight bytes of offset, the selector after them
        mov     rbx, rsp
        mov     rax, 0x123456789A
        mov     [FARPTR], rax
        mov     word [FARPTR + 8], DATA0
        lfs     rcx, [FARPTR]
        mov     rax, rcx
        shr     rax, 32
        SHOW64  msg_lfs
        mov     rax, rcx
        call    hex64
        mov     qword [FARPTR], 0x6800
        lss     rsp, [FARPTR]
        mov     rax, rsp
        SHOW64  msg_lss
        call    nl64
        mov     rsp, rbx
        ; the call gate at ring 0
        mov     qword [FARPTR], 0
        mov     word [FARPTR + 8], GATE64
        o64 call far [FARPTR]
        mov     rax, rsp
        SHOW64  msg_gate_back
        call    nl64
        ; RETFQ to ring 3 with a null SS: #GP(0), RSP as it was
        mov     qword [RESUME], ROM + .after_null3
        push    qword 0
        push    qword 0x9000
        push    qword CODE64_3
        push    qword ROM + home64
        o64 retf
.after_null3:
        add     rsp, 32
        mov     qword [RESUME], 0
        ; to ring 1 with a null SS (its RPL 1)
        push    qword 1
        push    qword 0x7800
        push    qword CODE64_1
        push    qword ROM + ring1
        o64 retf

ring1:
        mov     ax, ss
        movzx   eax, ax
        SHOW64  msg_ring1
        mov     rax, rsp
        SHOW64  msg_rsp
        call    nl64
        mov     qword [FARPTR], 0
        mov     word [FARPTR + 8], GATE64 | 1
        o64 call far [FARPTR]
        mov     ax, ss
        movzx   eax, ax
        SHOW64  msg_back1
        call    nl64
        ; to ring 3
        push    qword DATA3
        push    qword 0x9000
        push    qword 0x3002
        push    qword CODE64_3
        push    qword ROM + user64
        iretq

user64:
        mov     ax, cs
        movzx   eax, ax
        SHOW64  msg_ring3
        call    nl64
        mov     qword [FARPTR], 0
        mov     word [FARPTR + 8], GATE64 | 3
        o64 call far [FARPTR]
        mov     rax, rsp
        SHOW64  msg_back3
        mov     ax, ss
        movzx   eax, ax
        SHOW64  msg_ss
        call    nl64
        mov     word [FARPTR + 8], HOME64 | 3
        o64 call far [FARPTR]

ud64:   PRINT64 msg_ud
        mov     rax, [rsp]
        jmp     fault64
gp64:   PRINT64 msg_gp64
        mov     rax, [rsp]
        call    hex64
        mov     rax, [RESUME]
        cmp     rax, 0
        je      .stop
        call    nl64
        add     rsp, 8
        mov     [rsp], rax
        iretq
.stop:  mov     rax, [rsp + 8]
        jmp     fault64
pf64:   PRINT64 msg_pf64
        mov     rax, cr2
        call    hex64
        mov     rax, [rsp + 8]
fault64:
        SHOW64  msg_at
        call    nl64
        jmp     home64

callee:
        PRINT64 msg_callee
        o64 retf

; through the gate: from ring 0 on the same stack, from ring 3 on RSP0 with a null SS
gate64:
        mov     ax, ss
        movzx   eax, ax
        SHOW64  msg_gate_ss
        mov     rax, rsp
        SHOW64  msg_rsp
        mov     rax, [rsp + 8]
        SHOW64  msg_from
        call    nl64
        o64 retf

home64:
        mov     rsp, 0x7000
        PRINT64 msg_done
        SHUTDOWN

msg_start:      db "long mode far transfer test", 10, 0
msg_long:       db "in 64-bit mode", 10, 0
msg_retfq:      db "retfq ok", 10, 0
msg_iretq:      db "iretq ok rsp=", 0
msg_jmp:        db "jmp m16:64 ok", 10, 0
msg_callee:     db "call m16:64 ok", 10, 0
msg_called:     db "back, rsp=", 0
msg_gate_ss:    db "gate64 ss=", 0
msg_rsp:        db " rsp=", 0
msg_from:       db " from cs=", 0
msg_gate_back:  db "back from the gate, rsp=", 0
msg_ring3:      db "ring 3 cs=", 0
msg_back3:      db "back in ring 3 rsp=", 0
msg_ss:         db " ss=", 0
msg_done:       db "done", 10, 0
msg_ring1:      db "ring 1 ss=", 0
msg_back1:      db "back in ring 1 ss=", 0
msg_lfs:        db "lfs rcx=", 0
msg_lss:        db " lss rsp=", 0
msg_ud:         db "#UD", 0
msg_gp64:       db "#GP ", 0
msg_pf64:       db "#PF ", 0
msg_at:         db " at ", 0

        ROM_END
