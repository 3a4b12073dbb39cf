; The interrupt shadow in the whole machine: the 8259 and the 8254 raise IRQ 0 while IF
; is clear; once the request is seen in the IRR, STI lets one instruction run before the
; interrupt, and STI; MOV SS two.
        org     0
%include "guest.inc"

SEEN_BX equ 0x602

start:
        REAL_START
        mov     word [8 * 4], irq0
        mov     word [8 * 4 + 2], 0xF000
        PRINT   msg_start
        ; the interrupt controllers: vectors 8 and 0x70, only IRQ 0 open
        PIC_INIT 0xFE, 0xFF
        ; counter 0, rate generator, a period of 0x1000
        mov     al, 0x34
        out     0x43, al
        mov     al, 0x00
        out     0x40, al
        mov     al, 0x10
        out     0x40, al

        call    wait_irr
        xor     bx, bx
        sti
        inc     bx
        inc     bx
        cli
        PRINT   msg_sti
        mov     ax, [SEEN_BX]
        call    hex16
        call    nl

        call    wait_irr
        xor     bx, bx
        xor     cx, cx
        sti
        mov     ss, cx
        inc     bx
        inc     bx
        cli
        PRINT   msg_movss
        mov     ax, [SEEN_BX]
        call    hex16
        call    nl
        jmp     shutdown16

; waits, with IF clear, until IRQ 0 is requested
wait_irr:
        mov     al, 0x0A
        out     0x20, al
.poll:  in      al, 0x20
        test    al, 1
        jz      .poll
        ret

irq0:
        mov     [SEEN_BX], bx
        push    ax
        mov     al, 0x20
        out     0x20, al
        pop     ax
        iret

nl:
        mov     al, 10
        out     0xE9, al
        ret

msg_start:  db "pic irq test", 10, 0
msg_sti:    db "after sti, bx was ", 0
msg_movss:  db "after sti; mov ss, bx was ", 0

        RESET_VECTOR
