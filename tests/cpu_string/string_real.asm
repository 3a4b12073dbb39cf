; String instructions in real mode with 16-bit and 32-bit address sizes: MOVS with a
; source-segment override, backwards MOVSW, REPE CMPSB stopping at a mismatch, REPNE
; SCASB, the flags of CMPSB, counts of 0, no prefix, LODS into AL/AX/EAX, SI wrapping at
; 64 KB with the upper half of ESI kept, REP OUTSB and INSB. Each line shows SI DI CX
; (or ESI EDI ECX) after the instruction.
        org     0
%include "guest.inc"

BUF1    equ 0x1000
BUF2    equ 0x1100
BUF3    equ 0x1200
PORT_FF equ 0x2A0            ; nobody answers: every read is all ones

%macro SHOW16 1                         ; label, SI, DI, CX
        push    si
        PRINT   %1
        pop     si
        call    regs16
%endmacro

start:
        REAL_START
        mov     es, ax
        cld
        PRINT   msg_start

        ; MOVSB from the ROM through a CS override; the destination stays ES
        mov     si, text
        mov     di, BUF1
        mov     cx, text_end - text
        cs rep  movsb
        SHOW16  msg_movsb
        mov     si, BUF1                ; and out again through port 0xE9
        mov     cx, text_end - text
        mov     dx, 0xE9
        rep     outsb
        SHOW16  msg_outsb

        ; MOVSW downwards, then REPE CMPSW upwards over the copy
        std
        mov     si, BUF1 + 10
        mov     di, BUF2 + 10
        mov     cx, 6
        rep     movsw
        cld
        SHOW16  msg_movsw
        mov     si, BUF1
        mov     di, BUF2
        mov     cx, 6
        repe    cmpsw
        SHOW16  msg_cmpsw

        ; REPE CMPSB stops past the first unequal pair (index 5)
        mov     byte [BUF2 + 5], '#'
        mov     si, BUF1
        mov     di, BUF2
        mov     cx, 10
        repe    cmpsb
        pushf
        SHOW16  msg_repe
        pop     ax
        call    flags16

        ; CMPSB subtracts ES:DI from the source: 0 - 1 sets CF and SF, clears ZF
        mov     byte [BUF3], 0
        mov     byte [BUF3 + 1], 1
        mov     si, BUF3
        mov     di, BUF3 + 1
        cmpsb
        pushf
        pop     ax
        call    flags16

        ; REPNE SCASB finds the '#' at index 5
        mov     al, '#'
        mov     di, BUF2
        mov     cx, 20
        repne   scasb
        pushf
        SHOW16  msg_scasb
        pop     ax
        call    flags16

        ; a count of 0 touches nothing; without a prefix CX is not looked at
        mov     si, 0x1111
        mov     di, 0x2222
        xor     cx, cx
        rep     movsb
        repe    cmpsb
        SHOW16  msg_count0
        mov     si, BUF1
        mov     di, BUF3
        mov     cx, 5
        movsb
        SHOW16  msg_noprefix

        ; STOSW fills, LODSB keeps AH, LODSW replaces AX, LODSD all of EAX
        mov     ax, 0xBEEF
        mov     di, BUF3
        mov     cx, 4
        rep     stosw
        SHOW16  msg_stosw
        mov     si, BUF3
        mov     ax, 0x1200
        lodsb
        call    hex16
        lodsw
        call    hex16
        mov     eax, 0x55555555
        lodsd
        ror     eax, 16
        call    hex16
        ror     eax, 16
        call    hex16
        call    nl

        ; SI wraps at 64 KB and bits 16-31 of ESI stay; with a 32-bit address size the
        ; whole ESI moves
        mov     esi, 0x1234FFFF
        lodsb
        mov     eax, esi
        call    hex32_16
        mov     esi, 0x0000FFF0
        mov     edi, BUF3
        mov     ecx, 0x10
        a32 rep movsb                   ; ESI ends at 0x10000, not 0
        SHOW16  msg_a32
        mov     eax, esi
        call    hex32_16
        mov     ecx, 0x00050003         ; only CX counts with a 16-bit address size
        mov     si, BUF1
        mov     di, BUF3
        rep     movsb
        mov     eax, ecx
        call    hex32_16

        ; INSB reads the port into ES:DI (all ones: nobody answers)
        mov     di, BUF3
        mov     cx, 3
        mov     dx, PORT_FF
        rep     insb
        SHOW16  msg_insb
        mov     ax, [BUF3 + 1]
        call    hex16
        call    nl
        PRINT   msg_done
        jmp     shutdown16

; SI DI CX in hex, then a newline
regs16:
        push    ax
        mov     ax, si
        call    hex16
        call    space
        mov     ax, di
        call    hex16
        call    space
        mov     ax, cx
        call    hex16
        call    nl
        pop     ax
        ret

; the arithmetic flags of AX (CF PF AF ZF SF OF)
flags16:
        and     ax, 0x8D5
        call    hex16
        call    nl
        ret

; EAX as two hex words
hex32_16:
        ror     eax, 16
        call    hex16
        ror     eax, 16
        call    hex16
        call    nl
        ret

space:
        push    ax
        mov     al, ' '
        out     0xE9, al
        pop     ax
        ret

nl:
        push    ax
        mov     al, 10
        out     0xE9, al
        pop     ax
        ret

text:           db "copied through cs", 10
text_end:
msg_start:      db "string real", 10, 0
msg_movsb:      db "movsb ", 0
msg_outsb:      db "outsb ", 0
msg_movsw:      db "movsw ", 0
msg_cmpsw:      db "cmpsw ", 0
msg_repe:       db "repe cmpsb ", 0
msg_scasb:      db "scasb ", 0
msg_count0:     db "count 0 ", 0
msg_noprefix:   db "no prefix ", 0
msg_stosw:      db "stosw ", 0
msg_a32:        db "a32 movsb ", 0
msg_insb:       db "insb ", 0
msg_done:       db "done", 10, 0

        RESET_VECTOR
