; The two ways an unmasked x87 exception reaches the program, in protected mode. With
; CR0.NE clear the next waiting x87 instruction requests IRQ 13 on the 8259 pair and still
; completes; the handler acknowledges on port 0xF0 and the program goes on. With CR0.NE
; set the same pending error raises #MF at the next waiting instruction (FWAIT here),
; whose handler clears it and returns to that instruction.
        org     0
%include "guest.inc"

IDT     equ 0x1000
IRQ13_V equ 0x75            ; slave 8259 at vector 0x70, its input 5
SEEN    equ 0x600           ; count of IRQ 13 entries
MF_SEEN equ 0x604           ; count of #MF entries

start:
        REAL_START
        PRINT   msg_start
        ; the 8259 pair: master at vector 8, slave at 0x70; only the cascade and IRQ 13 open
        mov     si, pic_setup
.pic:   mov     dx, [cs:si]
        test    dx, dx
        jz      .pic_done
        mov     al, [cs:si + 2]
        out     dx, al
        add     si, 3
        jmp     .pic
.pic_done:
        ; the descriptors are marked accessed, so the GDT can stay in the ROM
        lgdt    [cs:gdtr]
        mov     eax, cr0
        or      al, 1
        and     al, ~0x2C               ; EM, TS and NE clear: the MS-DOS compatible mode
        mov     cr0, eax
        jmp     dword 0x08:(ROM + pm32)

; (port, value) pairs, ended by port 0
pic_setup:
        db      0x20, 0, 0x11, 0x21, 0, 0x08, 0x21, 0, 0x04, 0x21, 0, 0x01, 0x21, 0, 0xFB
        db      0xA0, 0, 0x11, 0xA1, 0, 0x70, 0xA1, 0, 0x02, 0xA1, 0, 0x01, 0xA1, 0, 0xDF
        dw      0

gdtr:   dw      gdt_rom_end - gdt_rom - 1
        dd      ROM + gdt_rom
idtr:   dw      256 * 8 - 1
        dd      IDT

        align   8
gdt_rom:
        dq      0
        dq      0x00CF9B000000FFFF      ; 0x08 code
        dq      0x00CF93000000FFFF      ; 0x10 data
gdt_rom_end:

        bits    32
%macro PRINT32 1
        mov     esi, ROM + %1
        call    print32
%endmacro

; vector ECX := a ring-0 interrupt gate to the handler at EAX
set_gate:
        mov     [IDT + ecx * 8], ax
        mov     word [IDT + ecx * 8 + 2], 0x08
        mov     word [IDT + ecx * 8 + 4], 0x8E00
        shr     eax, 16
        mov     [IDT + ecx * 8 + 6], ax
        ret

print32:
        push    edx
        mov     dx, 0xE9
        call    send32
        pop     edx
        ret

; the zero-terminated string at ESI, byte by byte to port DX
send32:
        push    eax
.next:  mov     al, [esi]
        test    al, al
        jz      .done
        out     dx, al
        inc     esi
        jmp     .next
.done:  pop     eax
        ret

; AL as one decimal digit, then a line feed
digit_nl:
        add     al, '0'
        out     0xE9, al
        mov     al, 10
        out     0xE9, al
        ret

; a zero divide with the zero-divide exception unmasked: ES and B set, nothing written
make_pending:
        fninit
        fldcw   [ROM + cw_zm_clear]
        fld1
        fldz
        fdivp   st1, st0
        ret

pm32:
        FLAT_SEGMENTS 0x7000
        xor     ecx, ecx
.gates: mov     eax, ROM + unexpected
        call    set_gate
        inc     ecx
        cmp     ecx, 256
        jb      .gates
        mov     ecx, 16
        mov     eax, ROM + mf_handler
        call    set_gate
        mov     ecx, IRQ13_V
        mov     eax, ROM + irq13_handler
        call    set_gate
        lidt    [ROM + idtr]
        mov     dword [SEEN], 0
        mov     dword [MF_SEEN], 0

        ; ---- CR0.NE clear: IRQ 13
        call    make_pending
        fnstsw  ax
        test    ax, 0x8080
        jz      fail
        PRINT32 msg_pending
        sti
        fld1                            ; requests IRQ 13 and still pushes
        mov     ecx, 100000
.wait:  cmp     dword [SEEN], 0
        jne     .seen
        loop    .wait
        PRINT32 msg_no_irq
        jmp     shutdown32
.seen:  cli
        fnstsw  ax
        shr     ax, 11
        and     al, 7
        push    eax
        PRINT32 msg_top
        pop     eax
        call    digit_nl                ; 5: the FLD1 after the error was done
        ; once acknowledged and cleared, waiting instructions run without a new request
        sti
        fld1
        fwait
        nop
        nop
        cli
        mov     eax, [SEEN]
        push    eax
        PRINT32 msg_count
        pop     eax
        call    digit_nl

        ; ---- CR0.NE set: #MF at the next waiting instruction
        mov     eax, cr0
        or      eax, 0x20
        mov     cr0, eax
        call    make_pending
        fwait                           ; #MF; the handler clears ES and returns here
        PRINT32 msg_after_mf
        mov     eax, [MF_SEEN]
        push    eax
        PRINT32 msg_mf_count
        pop     eax
        call    digit_nl
        mov     eax, [SEEN]
        push    eax
        PRINT32 msg_count
        pop     eax
        call    digit_nl
        jmp     shutdown32

irq13_handler:
        push    eax
        inc     dword [SEEN]
        PRINT32 msg_irq13
        fnclex
        out     0xF0, al                ; the acknowledgement lowers IRQ 13
        mov     al, 0x20
        out     0xA0, al
        out     0x20, al
        pop     eax
        iretd

mf_handler:
        push    eax
        inc     dword [MF_SEEN]
        fnstsw  ax
        test    ax, 0x0004
        jz      fail
        PRINT32 msg_mf
        fnclex
        pop     eax
        iretd

unexpected:
        PRINT32 msg_unexpected
        jmp     shutdown32

fail:
        PRINT32 msg_fail
shutdown32:
        mov     dx, 0x8900
        mov     esi, ROM + shutdown_word
        call    send32
.hang:  hlt
        jmp     .hang

cw_zm_clear:    dw 0x037B
msg_start:      db "x87 error reporting test", 10, 0
msg_pending:    db "zero divide pending", 10, 0
msg_irq13:      db "irq 13, acknowledged on port 0xf0", 10, 0
msg_no_irq:     db "FAIL: no irq 13", 10, 0
msg_top:        db "top after the waiting fld1: ", 0
msg_count:      db "irq 13 entries: ", 0
msg_mf:         db "#MF with ZE set", 10, 0
msg_after_mf:   db "fwait completed after #MF", 10, 0
msg_mf_count:   db "#MF entries: ", 0
msg_unexpected: db "unexpected exception", 10, 0
msg_fail:       db "FAIL", 10, 0

        RESET_VECTOR
