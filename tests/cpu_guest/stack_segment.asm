; Loads of SS that move the stack pointer (protected mode, ring 0): POP SS with a 32-bit
; operand from a 16-bit stack into a 32-bit SS and the other way round, the 16-bit form,
; a POP SS that faults, and IRET and far RET to ring 3 whose SS is not present (#SS with
; the selector, ESP as before the instruction). The stack pointer moves by the size of
; the stack the selector was read from. Near RETs: RET 8, RET 0xFFFE on a 16-bit stack
; (SP wraps, the upper half of ESP stays) and a return past CS's limit (#GP(0), ESP as
; before the RET). Then alignment checks on the ring-3 stack: a misaligned read once
; EFLAGS.AC is set by POPFD (after aligned and misaligned reads without it), a push from a
; misaligned ESP and a misaligned store raise #AC(0).
        org     0
%include "guest.inc"

GDT     equ 0x2000
IDT     equ 0x1000
RESUME  equ 0x600           ; where the fault handlers go on
SEL_D16 equ 0x28            ; ring-0 data, 16-bit (B clear), limit 0xFFFF
SEL_NP3 equ 0x33            ; ring-3 data, not present (RPL 3)
SEL_NP0 equ 0x38            ; ring-0 data, not present
SEL_TSS equ 0x40            ; the TSS that the ring-3 faults enter ring 0 through
SEL_C1M equ 0x48            ; ring-0 code, 32-bit, limit 0xFFFFF (byte granular)
TSS     equ 0x3000

start:
        REAL_START
        mov     es, ax
        PRINT   msg_start
        COPY_GDT
        JUMP_PM32 pm32

        GDTR_IDTR

        align   8
gdt_rom:
        GDT_FLAT_RINGS
        dq      0x000093000000FFFF      ; 0x28 data, 16-bit
        dq      0x00CF73000000FFFF      ; 0x30 data, ring 3, not present
        dq      0x00CF13000000FFFF      ; 0x38 data, ring 0, not present
        dq      0x000089003000006B      ; 0x40 32-bit TSS at TSS
        dq      0x004F9A000000FFFF      ; 0x48 code, limit 0xFFFFF
gdt_rom_end:

        bits    32
%macro PRINT32 1
        mov     esi, ROM + %1
        call    print32
%endmacro
%macro GATE 2
        mov     eax, ROM + %2
        mov     [IDT + %1 * 8], ax
        mov     word [IDT + %1 * 8 + 2], 0x08
        mov     word [IDT + %1 * 8 + 4], 0x8E00
        mov     word [IDT + %1 * 8 + 6], 0x000F
%endmacro
; %1 then the value of EBX and a newline
%macro SHOW_EBX 1
        PRINT32 %1
        mov     eax, ebx
        call    hex32
        call    newline
%endmacro
; back on the flat ring-0 stack
%macro FLAT_STACK 0
        mov     ax, 0x10
        mov     ss, ax
        mov     esp, 0x7000
%endmacro

        PRINT32_ROUTINE
        HEX32_ROUTINE

        NEWLINE32_ROUTINE

pm32:
        FLAT_SEGMENTS 0x7000
        mov     ecx, 256
        mov     edi, IDT
.gates: mov     eax, ROM + unexpected
        mov     [edi], ax
        mov     word [edi + 2], 0x08
        mov     word [edi + 4], 0x8E00
        mov     word [edi + 6], 0x000F
        add     edi, 8
        loop    .gates
        GATE    11, np_handler
        GATE    12, ss_handler
        GATE    13, gp_handler
        GATE    17, ac_handler
        lidt    [ROM + idtr]

        ; a 32-bit pop from a 16-bit stack into a 32-bit SS: SP moves by 4, the upper
        ; half of ESP stays
        mov     ax, SEL_D16
        mov     ss, ax
        mov     esp, 0x12346F00
        push    dword 0x10
        pop     ss
        mov     ebx, esp
        FLAT_STACK
        SHOW_EBX msg_16_32

        ; a 32-bit pop from a 32-bit stack into a 16-bit SS: all of ESP moves by 4
        mov     esp, 0x0001FFFC
        mov     dword [0x1FFFC], SEL_D16
        pop     ss
        mov     ebx, esp
        FLAT_STACK
        SHOW_EBX msg_32_16

        ; the 16-bit pop from a 16-bit stack: SP moves by 2
        mov     ax, SEL_D16
        mov     ss, ax
        mov     esp, 0x12346F00
        push    word 0x10
        db      0x66, 0x17              ; o16 pop ss
        mov     ebx, esp
        FLAT_STACK
        SHOW_EBX msg_16_o16

        ; RET 8: ESP moves by 12
        mov     esp, 0x6F00
        push    dword 1
        push    dword 2
        call    ret8
        mov     ebx, esp
        SHOW_EBX msg_ret8

        ; RET 0xFFFE on a 16-bit stack: SP wraps past 0, the upper half of ESP stays
        mov     ax, SEL_D16
        mov     ss, ax
        mov     esp, 0x12340004
        push    eax                     ; the page in use before the RET
        pop     eax
        call    ret_fffe
        mov     ebx, esp
        FLAT_STACK
        SHOW_EBX msg_ret_wrap

        ; a return address past CS's limit: #GP(0), ESP as before the RET
        mov     dword [RESUME], ROM + .np
        jmp     SEL_C1M:ROM + .limited
.limited:
        mov     esp, 0x6F00             ; mid-page, and the page in use before the RET
        push    eax
        pop     eax
        push    dword 0x00100000
        ret
.np:    ; a pop of a segment that is not present: #SS, ESP as before the pop
        mov     dword [RESUME], ROM + .iret
        push    dword SEL_NP0
        pop     ss
        PRINT32 msg_no_fault

.iret:  ; IRET to ring 3 onto a stack segment that is not present
        mov     dword [RESUME], ROM + .retf
        push    dword SEL_NP3           ; SS
        push    dword 0x5000            ; ESP
        push    dword 0x2               ; EFLAGS
        push    dword 0x1B              ; CS, ring 3
        push    dword ROM + ring3
        iret

.retf:  ; far RET to ring 3, the same stack segment
        mov     dword [RESUME], ROM + .ac
        push    dword SEL_NP3
        push    dword 0x5000
        push    dword 0x1B
        push    dword ROM + ring3
        retf

.ac:    ; alignment checking on, entered by IRET to ring 3 at %1 with EFLAGS %2
%macro RING3_AT 2
        push    dword 0x23              ; SS, ring-3 data
        push    dword 0x6100            ; ESP, mid-page: every access below stays in its page
        push    dword %2                ; EFLAGS
        push    dword 0x1B              ; CS, ring 3
        push    dword ROM + %1
        iret
%endmacro
        mov     dword [TSS + 4], 0x7000 ; ESP0
        mov     dword [TSS + 8], 0x10   ; SS0
        mov     ax, SEL_TSS
        ltr     ax
        mov     eax, cr0
        or      eax, 0x40000            ; CR0.AM
        mov     cr0, eax
        mov     dword [RESUME], ROM + .ac_push
        RING3_AT ac_read, 0x2
.ac_push:
        mov     dword [RESUME], ROM + .ac_store
        RING3_AT ac_push, 0x40002
.ac_store:
        mov     dword [RESUME], ROM + .done
        RING3_AT ac_store, 0x40002

.done:  PRINT32 msg_done
        jmp     shutdown32

ring3:  PRINT32 msg_ring3
        jmp     $

ret8:   ret     8
ret_fffe:
        ret     0xFFFE

; Ring 3 cannot print: an access that does not fault runs into HLT, whose #GP shows it.
ac_read:
        push    eax                     ; the stack's page is in use, no check yet
        pop     eax
        mov     eax, [esp]
        mov     eax, [esp + 1]
        pushfd
        or      dword [esp], 0x40000
        popfd                           ; EFLAGS.AC on
        mov     eax, [esp + 1]
        hlt
ac_push:
        mov     eax, [esp]
        dec     esp
        push    eax
        hlt
ac_store:
        mov     eax, [esp]
        mov     [esp + 2], eax
        hlt

; #AC from ring 3: the error code and the ring-3 ESP that the faulting instruction left.
; Ring 3 left DS and ES null.
ac_handler:
        mov     ax, 0x10
        mov     ds, ax
        mov     es, ax
        PRINT32 msg_ac
        mov     eax, [esp]
        call    hex32
        PRINT32 msg_esp
        mov     eax, [esp + 16]
        call    hex32
        call    newline
        FLAT_STACK
        jmp     [RESUME]

; The faults with an error code on the ring-0 stack: its name, the error code and the
; ESP the faulting instruction left, then on at [RESUME] on the flat stack.
np_handler:
        mov     esi, ROM + msg_np
        jmp     fault
ss_handler:
        mov     esi, ROM + msg_ss
        jmp     fault
gp_handler:
        mov     esi, ROM + msg_gp
fault:  mov     ax, 0x10                ; a fault from ring 3 leaves DS and ES null
        mov     ds, ax
        mov     es, ax
        call    print32
        PRINT32 msg_err
        mov     eax, [esp]
        call    hex32
        PRINT32 msg_esp
        lea     eax, [esp + 16]
        call    hex32
        call    newline
        FLAT_STACK
        jmp     [RESUME]

unexpected:
        PRINT32 msg_unexpected
        jmp     shutdown32

        SHUTDOWN32_ROUTINE

msg_start:      db "stack segment loads", 10, 0
msg_16_32:      db "pop ss o32, 16-bit to 32-bit stack: esp=", 0
msg_32_16:      db "pop ss o32, 32-bit to 16-bit stack: esp=", 0
msg_16_o16:     db "pop ss o16, 16-bit to 32-bit stack: esp=", 0
msg_ret8:       db "ret 8: esp=", 0
msg_ret_wrap:   db "ret 0xfffe, 16-bit stack: esp=", 0
msg_no_fault:   db "pop ss of a missing segment did not fault", 10, 0
msg_ring3:      db "reached ring 3", 10, 0
msg_np:         db "#NP", 0
msg_ss:         db "#SS", 0
msg_gp:         db "#GP", 0
msg_ac:         db "#AC err=", 0
msg_err:        db " err=", 0
msg_esp:        db " esp=", 0
msg_unexpected: db "unexpected exception", 10, 0
msg_done:       db "done", 10, 0

        RESET_VECTOR
