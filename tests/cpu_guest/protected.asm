; Protected mode and paging: GDT and IDT, INT n, #GP (an LDT selector without an LDT) and
; #GP-in-#GP (#DF), legacy paging
; with page faults (not present, write to read-only, user to supervisor, user write to a
; read-only user page, both halves of a page-crossing write), accessed and dirty bits, a
; 4 MB page, PAE paging with NX, and at the end a triple fault that resets the machine.
        org     0
%include "guest.inc"

GDT     equ 0x2000
IDT     equ 0x1000
TSS     equ 0x3000
PD      equ 0x10000
PT      equ 0x11000
PDPT    equ 0x20000
PAE_PD  equ 0x21000
PAE_PT  equ 0x22000
PF_FIX  equ 0x600           ; the routine the page-fault handler calls to repair a fault

start:
        REAL_START
        mov     es, ax
        cmp     dword [MARKER], 'TRIP'
        jne     .cold
        mov     dword [MARKER], 0
        PRINT   msg_reset
        jmp     shutdown16
.cold:
        PRINT   msg_start
        ; the GDT goes to RAM, where the CPU can set busy and accessed bits
        COPY_GDT
        JUMP_PM32 pm32

        GDTR_IDTR
no_idt: dw      0
        dd      IDT

        align   8
gdt_rom:
        GDT_FLAT_RINGS
        dq      0x0000890030000067      ; 0x28 TSS at 0x3000
gdt_rom_end:

        bits    32
%macro PRINT32 1
        mov     esi, ROM + %1
        call    print32
%endmacro
; an interrupt gate at ring 0 into a handler of this ROM
%macro GATE 2
        mov     eax, ROM + %2
        mov     [IDT + %1 * 8], ax
        mov     word [IDT + %1 * 8 + 2], 0x08
        mov     word [IDT + %1 * 8 + 4], 0x8E00
        mov     word [IDT + %1 * 8 + 6], 0x000F
%endmacro
%macro PTE 2                            ; PTE of a linear page := value
        mov     dword [PT + (%1 / 0x1000) * 4], %2
        invlpg  [%1]
%endmacro

        PRINT32_ROUTINE

; EAX as eight hex digits
hex32:
        pushad
        mov     ecx, 8
        mov     ebx, 16
.div:   xor     edx, edx
        div     ebx
        push    edx
        loop    .div
        mov     ecx, 8
.out:   pop     eax
        cmp     al, 10
        jb      .dec
        add     al, 'a' - 10 - '0'
.dec:   add     al, '0'
        out     0xE9, al
        loop    .out
        popad
        ret

        NEWLINE32_ROUTINE

pm32:
        FLAT_SEGMENTS 0x7000
        PRINT32 msg_pm

        ; every vector to the catch-all first, then the ones under test
        mov     ecx, 256
        mov     edi, IDT
.gates: mov     eax, ROM + unexpected
        mov     [edi], ax
        mov     word [edi + 2], 0x08
        mov     word [edi + 4], 0x8E00
        mov     word [edi + 6], 0x000F
        add     edi, 8
        loop    .gates
        GATE    8, df_handler
        GATE    13, gp_handler
        GATE    14, pf_handler
        GATE    0x30, int30
        lidt    [ROM + idtr]
        mov     dword [TSS + 4], 0x6000   ; ESP0
        mov     dword [TSS + 8], 0x10     ; SS0
        mov     ax, 0x28
        ltr     ax

        int     0x30

        ; #GP with the selector as error code, then #GP while delivering #GP: #DF
        mov     ax, 0x1234
        mov     ds, ax
        mov     ax, 0x10
        mov     ds, ax
        mov     eax, [IDT + 13 * 8]
        mov     [0x700], eax
        mov     eax, [IDT + 13 * 8 + 4]
        mov     [0x704], eax
        mov     dword [IDT + 13 * 8 + 4], 0   ; no valid gate for #GP
        mov     ax, 0x1234
        mov     ds, ax
        mov     ax, 0x10
        mov     ds, ax

        ; ---- legacy paging: identity map of 4 MB, user pages, WP on
        mov     edi, PD
        mov     ecx, 1024
.pd:    mov     dword [edi], 0
        add     edi, 4
        loop    .pd
        mov     dword [PD], PT + 7
        mov     edi, PT
        mov     eax, 7
        mov     ecx, 1024
.pt:    mov     [edi], eax
        add     eax, 0x1000
        add     edi, 4
        loop    .pt
        mov     dword [PT + 0x300 * 4], 0         ; 0x300000 not present
        mov     dword [PT + 0x301 * 4], 0x301005  ; 0x301000 read-only
        mov     dword [PT + 0x302 * 4], 0x302007  ; 0x302000 without A and D
        mov     dword [PT + 0x304 * 4], 0         ; 0x304000 not present
        mov     dword [PT + 0x307 * 4], 0x307003  ; 0x307000 supervisor only
        mov     dword [PT + 0x308 * 4], 0x308005  ; 0x308000 user, read-only
        mov     dword [0x303FFC], 0x2211FFFF
        mov     dword [0x305FFC], 0x4433FFFF
        mov     dword [0x306000], 0x00006655
        mov     dword [PT + 0x306 * 4], 0x306005  ; 0x306000 read-only
        mov     eax, PD
        mov     cr3, eax
        mov     eax, cr0
        or      eax, 0x80010000                   ; PG and WP
        mov     cr0, eax
        PRINT32 msg_paging

        mov     dword [PF_FIX], ROM + fix_300
        mov     eax, [0x300000]
        mov     dword [PF_FIX], ROM + fix_301
        mov     dword [0x301000], 1

        mov     eax, [0x302000]
        PRINT32 msg_pte
        mov     eax, [PT + 0x302 * 4]
        call    hex32
        mov     dword [0x302000], 1
        mov     al, ' '
        out     0xE9, al
        mov     eax, [PT + 0x302 * 4]
        call    hex32
        call    newline

        mov     dword [PF_FIX], ROM + fix_304
        mov     dword [0x303FFE], 0xAABBCCDD
        PRINT32 msg_written
        mov     eax, [0x303FFE]
        call    hex32
        call    newline
        mov     dword [PF_FIX], ROM + fix_306
        mov     dword [0x305FFE], 0xDEADBEEF
        PRINT32 msg_written
        mov     eax, [0x305FFE]
        call    hex32
        call    newline

        ; ring 3: a write to a read-only user page (fixed, back to ring 3), then a read of
        ; a supervisor page, after which ring 0 carries on at after_user
        mov     dword [PF_FIX], ROM + fix_308
        mov     ax, 0x23                          ; ring-0 data segments do not survive
        mov     ds, ax                            ; the return to ring 3
        mov     es, ax
        push    dword 0x23
        push    dword 0x9000
        push    dword 0x002
        push    dword 0x1B
        push    dword ROM + user_code
        iret
after_user:
        mov     ax, 0x10
        mov     ds, ax
        mov     es, ax
        PRINT32 msg_back

        ; a 4 MB page at 0xC00000 shows physical 0-4 MB
        mov     eax, cr4
        or      eax, 0x10                         ; PSE
        mov     cr4, eax
        mov     dword [PD + 3 * 4], 0x83
        mov     dword [0x4000], 0x12345678
        cmp     dword [0xC04000], 0x12345678
        jne     fail32
        PRINT32 msg_4m
        mov     eax, [PD + 3 * 4]
        call    hex32
        call    newline

        ; ---- PAE paging with NX: 2 MB identity, the page at 0x8000 not executable
        mov     eax, cr0
        and     eax, 0x7FFFFFFF
        mov     cr0, eax
        mov     dword [PDPT], PAE_PD + 1
        mov     dword [PDPT + 4], 0
        mov     edi, PDPT + 8
        mov     ecx, 6
.pdpt:  mov     dword [edi], 0
        add     edi, 4
        loop    .pdpt
        mov     dword [PAE_PD], PAE_PT + 7
        mov     dword [PAE_PD + 4], 0
        mov     edi, PAE_PT
        mov     eax, 7
        mov     ecx, 512
.paept: mov     [edi], eax
        mov     dword [edi + 4], 0
        add     eax, 0x1000
        add     edi, 8
        loop    .paept
        mov     dword [PAE_PT + 8 * 8 + 4], 0x80000000   ; NX on 0x8000
        mov     byte [0x8000], 0xC3                       ; ret
        mov     ecx, 0xC0000080
        rdmsr
        or      eax, 0x800                                ; EFER.NXE
        wrmsr
        mov     eax, cr4
        or      eax, 0x20                                 ; PAE
        mov     cr4, eax
        mov     eax, PDPT
        mov     cr3, eax
        mov     eax, cr0
        or      eax, 0x80000000
        mov     cr0, eax
        PRINT32 msg_pae
        mov     dword [PF_FIX], ROM + fix_nx
        mov     eax, 0x8000
        call    eax
        PRINT32 msg_nx

        ; ---- a triple fault: no IDT at all; the machine resets and the ROM finds the mark
        mov     dword [MARKER], 'TRIP'
        lidt    [ROM + no_idt]
        int3
        PRINT32 msg_fail
        jmp     fail32

user_code:
        mov     dword [0x308000], 2
        mov     eax, [0x307000]
        jmp     $

; ---- handlers

int30:
        PRINT32 msg_int30
        iret

gp_handler:
        PRINT32 msg_gp
        mov     eax, [esp]
        call    hex32
        call    newline
        add     dword [esp + 4], 2        ; past MOV DS, AX
        add     esp, 4
        iret

df_handler:
        PRINT32 msg_df
        mov     eax, [esp]
        call    hex32
        call    newline
        mov     eax, [0x700]
        mov     [IDT + 13 * 8], eax
        mov     eax, [0x704]
        mov     [IDT + 13 * 8 + 4], eax
        add     dword [esp + 4], 2
        add     esp, 4
        iret

pf_handler:
        pushad
        PRINT32 msg_pf
        mov     eax, cr2
        call    hex32
        PRINT32 msg_err
        mov     eax, [esp + 32]
        call    hex32
        call    newline
        call    [PF_FIX]
        mov     eax, cr2
        invlpg  [eax]
        popad
        add     esp, 4
        iret

fix_300:
        mov     dword [PT + 0x300 * 4], 0x300007
        ret
fix_301:
        or      dword [PT + 0x301 * 4], 2
        ret
fix_304:
        PRINT32 msg_untouched
        mov     eax, [0x303FFC]
        call    hex32
        call    newline
        mov     dword [PT + 0x304 * 4], 0x304007
        ret
fix_306:
        PRINT32 msg_untouched
        mov     eax, [0x305FFC]
        call    hex32
        mov     al, ' '
        out     0xE9, al
        mov     eax, [0x306000]
        call    hex32
        call    newline
        or      dword [PT + 0x306 * 4], 2
        ret
fix_308:
        or      dword [PT + 0x308 * 4], 2
        mov     dword [PF_FIX], ROM + fix_307
        ret
fix_307:
        ; a supervisor page read from ring 3: leave ring 3 for good
        mov     esp, 0x7000
        jmp     after_user
fix_nx:
        mov     dword [PAE_PT + 8 * 8 + 4], 0
        ret

unexpected:
        PRINT32 msg_unexpected
fail32:
        PRINT32 msg_fail
        mov     dx, 0x8900
        mov     esi, ROM + shutdown_word
.next:  mov     al, [esi]
        cmp     al, 0
        je      .hang
        out     dx, al
        inc     esi
        jmp     .next
.hang:  hlt
        jmp     .hang

msg_start:      db "protected mode test", 10, 0
msg_reset:      db "reset after the triple fault", 10, 0
msg_pm:         db "in protected mode", 10, 0
msg_int30:      db "int 30 ok", 10, 0
msg_gp:         db "#GP err=", 0
msg_df:         db "#DF err=", 0
msg_paging:     db "paging on", 10, 0
msg_pf:         db "#PF cr2=", 0
msg_err:        db " err=", 0
msg_pte:        db "pte after read, write: ", 0
msg_untouched:  db "  memory before the write: ", 0
msg_written:    db "written: ", 0
msg_back:       db "back in ring 0", 10, 0
msg_4m:         db "4 MB page ok, pde=", 0
msg_pae:        db "pae on", 10, 0
msg_nx:         db "nx page ran after the fix", 10, 0
msg_unexpected: db "unexpected exception", 10, 0
msg_fail:       db "FAIL", 10, 0

        RESET_VECTOR
