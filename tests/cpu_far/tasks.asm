; Hardware task switches: JMP to a 32-bit TSS and back (busy bits move, no back link),
; CALL through a task gate into a 16-bit TSS and the IRET with NT that returns (back
; link, NT, both busy, the inner one freed by the IRET, NT cleared in its saved image),
; an interrupt through a task gate into a TSS with the T bit (#DB before its first
; instruction, DR6.BT set), an exception through a task gate (its error code on
; the new task's stack), a jump to a virtual-8086 task, and #TS for an IRET whose back
; link names an available TSS and for a jump to a TSS whose limit is too small.
%include "far.inc"

TSS_A   equ 0x3000
TSS_B   equ 0x3100
TSS_C   equ 0x3200
TSS_D   equ 0x3300
STUB_C  equ 0x4000          ; task C starts below 64 KB: its TSS holds a 16-bit IP
SEL_A   equ 0x28
SEL_B   equ 0x30
SEL_C   equ 0x38
GATE_C  equ 0x40
SEL_D   equ 0x50
SEL_E   equ 0x58
TSS_F   equ 0x3500
SEL_F   equ 0x60
NOT_PRESENT equ 0x68
TSS_G   equ 0x3600
SEL_G   equ 0x70
TSS_H   equ 0x3700
SEL_H   equ 0x78

gdt_rom:
        GDT_FLAT
        dq      0x0000890030000067      ; 0x28 task A, 32-bit
        dq      0x0000890031000067      ; 0x30 task B, 32-bit
        dq      0x000081003200002B      ; 0x38 task C, 16-bit
        dq      0x0000850000380000      ; 0x40 task gate to C
        dq      0
        dq      0x0000890033000067      ; 0x50 task D, 32-bit, entered by INT 0x50
        dq      0x0000890034000066      ; 0x58 a 32-bit TSS one byte too short
        dq      0x0000890035000067      ; 0x60 task F, 32-bit, entered by #NP
        dq      0x00CF13000000FFFF      ; 0x68 a data segment that is not present
        dq      0x0000890036000067      ; 0x70 task G, a virtual-8086 task
        dq      0x0000890037000067      ; 0x78 task H, whose SS is null
gdt_rom_end:

; a fresh 32-bit TSS: base, EIP, ESP; flat ring-0 segments, no LDT
%macro TSS32 3
        mov     dword [%1 + 32], ROM + %2
        mov     dword [%1 + 36], 2
        mov     dword [%1 + 56], %3
        mov     word [%1 + 72], DATA0
        mov     word [%1 + 76], CODE0
        mov     word [%1 + 80], DATA0
        mov     word [%1 + 84], DATA0
%endmacro
; the access byte of a GDT entry, then NT of the current EFLAGS
%macro ACCESS 2
        movzx   eax, byte [GDT + %2 + 5]
        SHOW    %1
%endmacro

main:
        mov     ax, SEL_A
        ltr     ax
        TSS32   TSS_B, task_b, 0x6800
        TSS32   TSS_D, task_d, 0x6C00
        mov     word [TSS_D + 100], 1            ; T: debug trap on entry
        GATE    1, db_handler, 0x8E00
        mov     word [TSS_C + 14], STUB_C        ; IP
        mov     word [TSS_C + 16], 2             ; FLAGS
        mov     word [TSS_C + 18], 0x1234        ; AX
        mov     word [TSS_C + 26], 0x6400        ; SP
        mov     word [TSS_C + 34], DATA0         ; ES
        mov     word [TSS_C + 36], CODE0         ; CS
        mov     word [TSS_C + 38], DATA0         ; SS
        mov     word [TSS_C + 40], DATA0         ; DS
        mov     byte [STUB_C], 0xEA              ; jmp dword CODE0:ROM + task_c
        mov     dword [STUB_C + 1], ROM + task_c
        mov     word [STUB_C + 5], CODE0
        GATE    10, ts_resume, 0x8E00
        mov     word [IDT + 0x50 * 8 + 2], SEL_D ; task gate for INT 0x50
        mov     word [IDT + 0x50 * 8 + 4], 0x8500
        TSS32   TSS_F, task_f, 0x6E00
        mov     word [IDT + 11 * 8 + 2], SEL_F   ; #NP through a task gate
        mov     word [IDT + 11 * 8 + 4], 0x8500
        ; task G: virtual-8086 code of this ROM, ring-0 stack for its INT 0x45
        mov     dword [TSS_G + 4], 0x6A00
        mov     dword [TSS_G + 8], DATA0
        mov     dword [TSS_G + 32], v86_task
        mov     dword [TSS_G + 36], 0x23002      ; VM, IOPL 3
        mov     dword [TSS_G + 56], 0x0800
        mov     word [TSS_G + 72], 0x00A1        ; ES
        mov     word [TSS_G + 76], 0xF000        ; CS
        mov     word [TSS_G + 80], 0x0900        ; SS
        mov     word [TSS_G + 84], 0x0123        ; DS
        mov     word [0xA10], 0xBEEF             ; ES:0 of task G
        GATE    0x45, v86_task_int, 0xEE00
        TSS32   TSS_H, fail32, 0x7400
        mov     word [TSS_H + 80], 0             ; SS
        mov     dword [TSS_H + 4], 0x7600        ; ESP0: the #TS arrives at CPL 3
        mov     dword [TSS_H + 8], DATA0
        mov     eax, 0x600DF00D

        jmp     SEL_B:0
        ; task B jumps back here
        push    eax
        PRINT32 msg_back_a
        ACCESS  msg_a, SEL_A
        ACCESS  msg_b, SEL_B
        call    newline
        pop     eax
        SHOW    msg_eax
        call    newline
        int     0x50
        ACCESS  msg_back_d, SEL_D
        call    newline
        ; #NP through a task gate; task F sends this task on at .after_np
        mov     ax, NOT_PRESENT
        mov     ds, ax
.after_np:
        PRINT32 msg_back_f
        jmp     SEL_G:0
        PRINT32 msg_back_g
        mov     dword [RESUME], ROM + task_h_resume
        jmp     SEL_H:0
        PRINT32 msg_back_h

        ; an IRET with NT whose back link names an available TSS
        mov     word [TSS_A], SEL_B
        mov     dword [RESUME], ROM + .after_iret
        pushfd
        or      dword [esp], 0x4000
        popfd
        iret
.after_iret:
        mov     dword [RESUME], ROM + .after_short
        jmp     SEL_E:0
.after_short:
        PRINT32 msg_done
        jmp     shutdown32

; #NP delivered as a task switch: the error code is on this task's stack, the faulting
; instruction's address in the old task's TSS
task_f:
        pop     eax
        SHOW    msg_task_f
        movzx   eax, word [TSS_F]
        SHOW    msg_link
        call    newline
        mov     dword [TSS_A + 32], ROM + main.after_np
        iret

; task H after its #TS: the registers are the new task's, its data segments still unloaded
task_h_resume:
        mov     ax, DATA0
        mov     ds, ax
        mov     es, ax
        ACCESS  msg_task_h, SEL_H
        ACCESS  msg_a, SEL_A
        call    newline
        jmp     SEL_A:0

; INT 0x45 of task G reaches ring 0 in task G, with the virtual-8086 segments in the frame
v86_task_int:
        SHOW    msg_task_g
        SHOWAT  msg_es, 20
        SHOWAT  msg_ds, 24
        SHOWAT  msg_fs, 28
        call    newline
        mov     ax, DATA0
        mov     ds, ax
        jmp     SEL_A:0

        bits    16
v86_task:
        mov     ax, [es:0]
        int     0x45
        bits    32

task_b:
        mov     eax, [TSS_B]
        SHOW    msg_task_b
        call    show_nt
        ACCESS  msg_a, SEL_A
        ACCESS  msg_b, SEL_B
        call    newline
        call    GATE_C:0
        PRINT32 msg_back_b
        call    show_nt
        ACCESS  msg_b, SEL_B
        ACCESS  msg_c, SEL_C
        movzx   eax, word [TSS_C + 16]
        and     eax, 0x4000
        SHOW    msg_saved_nt
        call    newline
        jmp     SEL_A:0

; a 16-bit task: the upper halves of its registers read as ones, FS and GS are null
task_c:
        mov     ebx, esp
        mov     esp, 0x6400
        SHOW    msg_task_c
        mov     eax, ebx
        SHOW    msg_esp
        SHOWSEG msg_fs, fs
        call    newline
        movzx   eax, word [TSS_C]
        SHOW    msg_link
        call    show_nt
        ACCESS  msg_b, SEL_B
        ACCESS  msg_c, SEL_C
        call    newline
        iret

task_d:
        movzx   eax, word [TSS_D]
        SHOW    msg_task_d
        call    show_nt
        call    newline
        iret

; #DB of the T bit: in the new task, before its first instruction; DR6.BT (bit 15)
db_handler:
        mov     eax, dr6
        shr     eax, 15
        and     eax, 1
        SHOW    msg_db
        mov     eax, [esp]
        sub     eax, ROM + task_d
        SHOW    msg_db_at
        call    newline
        iret

show_nt:
        pushfd
        pop     eax
        shr     eax, 14
        and     eax, 1
        SHOW    msg_nt
        ret

; #TS: show the error code, clear NT in the saved flags and resume at [RESUME]
ts_resume:
        mov     eax, [esp]
        SHOW    msg_ts
        call    newline
        add     esp, 4
        and     dword [esp + 8], ~0x4000
        mov     eax, [cs:RESUME]
        mov     [esp], eax
        iret

msg_start:      db "task switch test", 10, 0
msg_task_b:     db "task B link=", 0
msg_task_c:     db "task C eax=", 0
msg_task_d:     db "task D link=", 0
msg_link:       db "  link=", 0
msg_nt:         db " nt=", 0
msg_a:          db " A=", 0
msg_b:          db " B=", 0
msg_c:          db " C=", 0
msg_esp:        db " esp=", 0
msg_fs:         db " fs=", 0
msg_eax:        db "  eax=", 0
msg_back_a:     db "back in A", 0
msg_back_b:     db "back in B", 0
msg_back_d:     db "back from D, D=", 0
msg_saved_nt:   db " saved C nt=", 0
msg_ts:         db "#TS err=", 0
msg_db:         db "#DB bt=", 0
msg_db_at:      db " at task D +", 0
msg_task_f:     db "task F err=", 0
msg_back_f:     db "back in A after the #NP", 10, 0
msg_task_g:     db "virtual-8086 task G read ", 0
msg_es:         db " es=", 0
msg_ds:         db " ds=", 0
msg_back_g:     db "back in A from G", 10, 0
msg_task_h:     db "in task H after the #TS, H=", 0
msg_back_h:     db "back in A from H", 10, 0
msg_done:       db "done", 10, 0

        ROM_END
