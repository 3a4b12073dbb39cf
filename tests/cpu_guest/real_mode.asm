; Real mode: ALU and flags, INT n and IRET, INT3, #DE and #UD through the vector table,
; far CALL and RET, PUSHA/POPA, ENTER/LEAVE, and the wrap of a 16-bit stack.
        org     0
%include "guest.inc"

start:
        REAL_START
        PRINT   msg_start

        ; ALU: 0xFF + 1 in AL sets CF, ZF and AF; ADC then adds the carry
        mov     al, 0xFF
        add     al, 1
        jnz     fail
        jnc     fail
        mov     bl, 5
        adc     bl, 0
        cmp     bl, 6
        jne     fail
        mov     ax, 0x8000
        sub     ax, 1
        jno     fail
        PRINT   msg_alu

        ; INT 0x40 through the vector table, IRET back
        mov     word [0x40 * 4], int40
        mov     word [0x40 * 4 + 2], 0xF000
        mov     bx, 0
        int     0x40
        cmp     bx, 0x1234
        jne     fail

        ; INT3 pushes the address after itself
        mov     word [3 * 4], int03
        mov     word [3 * 4 + 2], 0xF000
        int3
after_int3:
        ; #DE: AX = 0x400 divided by 2 does not fit in AL; the handler sees the DIV
        mov     word [0 * 4], de_handler
        mov     word [0 * 4 + 2], 0xF000
        mov     ax, 0x400
        mov     bl, 2
de_at:  div     bl
        PRINT   msg_after_de

        ; #UD on an undefined opcode
        mov     word [6 * 4], ud_handler
        mov     word [6 * 4 + 2], 0xF000
ud_at:  ud2
        PRINT   msg_after_ud

        ; far CALL and RETF
        call    0xF000:far_function
        cmp     cx, 0x5678
        jne     fail

        ; PUSHA/POPA keep everything; ENTER 4,0 and LEAVE restore SP and BP
        mov     ax, 1
        mov     bx, 2
        mov     bp, 0x1111
        pusha
        mov     ax, 0
        mov     bx, 0
        popa
        cmp     ax, 1
        jne     fail
        cmp     bx, 2
        jne     fail
        mov     dx, sp
        enter   4, 0
        leave
        cmp     sp, dx
        jne     fail
        cmp     bp, 0x1111
        jne     fail
        PRINT   msg_stack

        ; a 16-bit stack wraps: SP = 0 pushes at 0xFFFE
        mov     ax, 0x1000
        mov     ss, ax
        mov     sp, 0
        mov     ax, 0xBEEF
        push    ax
        cmp     sp, 0xFFFE
        jne     fail
        mov     ax, 0x1000
        mov     es, ax
        cmp     word [es:0xFFFE], 0xBEEF
        jne     fail
        xor     ax, ax
        mov     ss, ax
        mov     sp, 0x7000
        PRINT   msg_done
        jmp     shutdown16

int40:
        mov     bx, 0x1234
        PRINT   msg_int40
        iret

int03:
        push    bp
        mov     bp, sp
        cmp     word [ss:bp + 2], after_int3
        jne     fail
        pop     bp
        PRINT   msg_int3
        iret

de_handler:
        push    bp
        mov     bp, sp
        cmp     word [ss:bp + 2], de_at
        jne     fail
        add     word [ss:bp + 2], 2      ; past DIV BL
        pop     bp
        PRINT   msg_de
        iret

ud_handler:
        push    bp
        mov     bp, sp
        cmp     word [ss:bp + 2], ud_at
        jne     fail
        add     word [ss:bp + 2], 2      ; past UD2
        pop     bp
        PRINT   msg_ud
        iret

far_function:
        mov     cx, 0x5678
        retf

fail:
        PRINT   msg_fail
        jmp     shutdown16

msg_start:    db "real mode", 10, 0
msg_alu:      db "alu ok", 10, 0
msg_int40:    db "int 40 ok", 10, 0
msg_int3:     db "int3 ok", 10, 0
msg_de:       db "#DE at div", 10, 0
msg_after_de: db "after #DE", 10, 0
msg_ud:       db "#UD at ud2", 10, 0
msg_after_ud: db "after #UD", 10, 0
msg_stack:    db "stack ok", 10, 0
msg_done:     db "done", 10, 0
msg_fail:     db "FAIL", 10, 0

        RESET_VECTOR
