; External interrupts, NMI and the interrupt shadow (run on the test board, whose port
; 0xE8 raises the interrupt line with the written vector and port 0xE7 signals an NMI): an
; interrupt waiting since before STI is taken after the next instruction, MOV SS holds it
; back one more, HLT wakes for it, with IF clear it stays pending; an NMI comes with IF
; clear, and a second one waits for the IRET of the first.
        org     0
%include "guest.inc"

COUNT   equ 0x600
SEEN_BX equ 0x602
NMI_COUNT  equ 0x610
NMI_INSIDE equ 0x612

start:
        REAL_START
        mov     word [0x41 * 4], irq41
        mov     word [0x41 * 4 + 2], 0xF000
        PRINT   msg_start

        ; with IF clear the request waits
        xor     bx, bx
        mov     al, 0x41
        out     0xE8, al
        inc     bx
        inc     bx
        cmp     word [COUNT], 0
        jne     fail
        ; STI: taken after the instruction that follows it
        sti
        inc     bx
        inc     bx
        cli
        PRINT   msg_sti
        mov     ax, [SEEN_BX]
        call    hex16
        call    nl

        ; STI, MOV SS: the shadow of MOV SS holds it one instruction further
        xor     bx, bx
        mov     al, 0x41
        out     0xE8, al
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

        ; HLT with the request arriving in the STI shadow: the CPU wakes and resumes
        ; after HLT
        mov     al, 0x41
        out     0xE8, al
        sti
        hlt
after_hlt:
        cli
        cmp     word [0x604], after_hlt
        jne     fail
        PRINT   msg_hlt
        mov     ax, [COUNT]
        call    hex16
        call    nl

        mov     word [2 * 4], nmi
        mov     word [2 * 4 + 2], 0xF000
        out     0xE7, al
        nop
        PRINT   msg_nmi
        mov     ax, [NMI_COUNT]
        call    hex16
        mov     al, ' '
        out     0xE9, al
        mov     ax, [NMI_INSIDE]
        call    hex16
        call    nl
        jmp     shutdown16

; The first NMI signals a second one, which stays blocked until this IRET.
nmi:
        inc     word [NMI_COUNT]
        cmp     word [NMI_COUNT], 1
        jne     .done
        out     0xE7, al
        nop
        nop
        mov     ax, [NMI_COUNT]
        mov     [NMI_INSIDE], ax
.done:  iret

irq41:
        inc     word [COUNT]
        mov     [SEEN_BX], bx
        push    bp
        mov     bp, sp
        mov     ax, [ss:bp + 2]
        mov     [0x604], ax
        pop     bp
        iret

nl:
        mov     al, 10
        out     0xE9, al
        ret

fail:
        PRINT   msg_fail
        jmp     shutdown16

msg_start:  db "irq test", 10, 0
msg_sti:    db "after sti, bx was ", 0
msg_movss:  db "after sti; mov ss, bx was ", 0
msg_hlt:    db "hlt woke, interrupts taken: ", 0
msg_nmi:    db "nmis taken, counted inside the first: ", 0
msg_fail:   db "FAIL", 10, 0

        RESET_VECTOR
