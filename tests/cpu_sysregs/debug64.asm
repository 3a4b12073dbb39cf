; Debug flags in 64-bit mode (kelvodbg): after a fault and the IRETQ that restarts the
; instruction, RF is clear once that instruction has run, so a later interrupt frame
; does not carry it and an instruction breakpoint fires; a SYSCALL whose FMASK clears TF
; takes no single-step #DB into the kernel, while one that keeps TF does.
        org     0
%include "guest.inc"

GDT     equ 0x2000
IDT     equ 0x4000              ; 32 16-byte gates
PML4    equ 0x10000
PDPT    equ 0x11000
PD      equ 0x12000
STACK   equ 0x7000
LAST_DB equ 0x600               ; the stacked RIP of the last #DB
DB_COUNT equ 0x608
BP_FLAGS equ 0x610              ; the RFLAGS of the last #BP frame

start:
        REAL_START STACK
        PRINT   msg_start
        COPY_GDT
        JUMP_PM32 pm32

gdtr:   dw      gdt_rom_end - gdt_rom - 1
        dd      GDT
idtr:   dw      32 * 16 - 1
        dq      IDT

        align   8
gdt_rom:
        dq      0
        dq      0x00CF9B000000FFFF      ; 0x08 32-bit code
        dq      0x00CF93000000FFFF      ; 0x10 data
        dq      0x00209B0000000000      ; 0x18 64-bit code (SYSCALL's CS)
        dq      0x00CF93000000FFFF      ; 0x20 data (SYSCALL's SS)
gdt_rom_end:

        bits    32
pm32:
        FLAT_SEGMENTS STACK
        mov     edi, IDT
        mov     ecx, 32 * 4
        xor     eax, eax
        rep stosd
%macro GATE64 2
        mov     eax, ROM + %2
        mov     [IDT + %1 * 16], ax
        mov     word [IDT + %1 * 16 + 2], 0x18
        mov     word [IDT + %1 * 16 + 4], 0x8E00
        shr     eax, 16
        mov     [IDT + %1 * 16 + 6], ax
%endmacro
        GATE64  1, db_handler
        GATE64  3, bp_handler
        GATE64  13, gp_handler
        lidt    [ROM + idtr]
        IDENTITY_MAP_4MB 3, 3
        LONG_MODE_ON 0x20, 0x101, lm64

        bits    64
lm64:
        mov     ax, 0x20
        mov     ds, ax
        mov     es, ax
        mov     ss, ax
        mov     rsp, STACK

        ; a #GP on a non-canonical address, mended by the handler, then the restart
        mov     rbx, 0x8000000000000000
        mov     rax, [rbx]              ; the handler points RBX at RAM and returns
        int3                            ; its frame's RF
        mov     rsi, ROM + msg_rf
        mov     rax, [BP_FLAGS]
        shr     rax, 16
        and     eax, 1
        call    show64

        ; an instruction breakpoint after it
        mov     qword [LAST_DB], 0
        mov     rax, ROM + code_bp
        mov     dr0, rax
        mov     eax, 0x401
        mov     dr7, rax
code_bp:
        nop
        xor     eax, eax
        mov     dr7, rax
        mov     rsi, ROM + msg_code_bp
        mov     rax, [LAST_DB]
        call    show64

        ; SYSCALL with TF set: masked by FMASK, then kept
        mov     ecx, 0xC0000081         ; STAR: CS 0x18, SS 0x20
        xor     eax, eax
        mov     edx, 0x00000018
        wrmsr
        mov     ecx, 0xC0000082         ; LSTAR
        mov     eax, ROM + kernel
        xor     edx, edx
        wrmsr
        mov     ecx, 0xC0000084         ; FMASK: TF and IF
        mov     eax, 0x300
        wrmsr
        mov     qword [DB_COUNT], 0
        pushfq
        or      qword [rsp], 0x100
        popfq
        syscall
        mov     rsi, ROM + msg_masked
        mov     rax, [DB_COUNT]
        call    show64

        mov     ecx, 0xC0000084         ; FMASK: IF only
        mov     eax, 0x200
        xor     edx, edx
        wrmsr
        mov     qword [DB_COUNT], 0
        mov     qword [LAST_DB], 0
        pushfq
        or      qword [rsp], 0x100
        popfq
        syscall
        mov     rsi, ROM + msg_kept
        mov     rax, [DB_COUNT]
        call    show64
        mov     rsi, ROM + msg_kept_at
        mov     rax, [LAST_DB]
        call    show64

        mov     rsi, ROM + msg_done
        call    print64
        jmp     shutdown64

; The kernel: back to the caller with the flags it had, TF cleared.
kernel:
        and     r11, ~0x100
        push    r11
        popfq
        jmp     rcx

db_handler:
        push    rax
        mov     rax, [rsp + 8]
        mov     [LAST_DB], rax
        inc     qword [DB_COUNT]
        and     qword [rsp + 24], ~0x100        ; the single step ends here
        or      qword [rsp + 24], 0x10000       ; an instruction breakpoint runs once
        pop     rax
        iretq

bp_handler:
        push    rax
        mov     rax, [rsp + 24]
        mov     [BP_FLAGS], rax
        pop     rax
        iretq

gp_handler:
        mov     ebx, 0x8000             ; mend the address; the instruction runs again
        add     rsp, 8                  ; the error code
        iretq

        PRINT64_ROUTINE
        SHOW64_ROUTINE
        SHUTDOWN64_ROUTINE

msg_start:   db "debug64", 10, 0
msg_rf:      db "rf in a later frame=", 0
msg_code_bp: db "code breakpoint at ", 0
msg_masked:  db "syscall, tf masked: #db count=", 0
msg_kept:    db "syscall, tf kept: #db count=", 0
msg_kept_at: db "syscall, tf kept: #db at ", 0
msg_done:    db "done", 10, 0

        RESET_VECTOR
