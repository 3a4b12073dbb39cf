; A guest that counts: it prints "n=" and its counter as four hex digits on each line,
; with a delay between lines, and shuts the machine down after line 0x003f. The counter
; lives on the x87 stack (stored to RAM for printing) and the delay in a register, so a
; machine saved half-way and restored in a new process goes on with the next line only
; when the CPU's registers, the x87 state and the RAM all come back.
        org     0
%include "guest.inc"

COUNTER equ 0x600
LAST    equ 0x40

start:
        cli
        xor     ax, ax
        mov     ss, ax
        mov     sp, 0x7000
        mov     ds, ax
        fninit
        fldcw   [cs:chop]
        fld     dword [cs:half]     ; the counter plus one half: FIST truncates it
.line:  fist    word [COUNTER]
        mov     si, msg_n
        call    print16
        mov     ax, [COUNTER]
        call    hex16
        mov     al, 10
        out     0xE9, al
        fld1
        faddp   st1, st0
        fist    word [COUNTER]
        cmp     word [COUNTER], LAST
        je      shutdown16
        mov     ecx, 20000
.delay: dec     ecx
        jnz     .delay
        jmp     .line

msg_n:  db "n=", 0
chop:   dw 0x0F7F              ; round toward zero: with the control word lost, FIST rounds
half:   dd 0.5                 ; n + 0.5 to even and the count goes wrong

        times   0xFFF0 - ($ - $$) db 0xFF
        jmp     0xF000:start
        times   0x10000 - ($ - $$) db 0xFF
