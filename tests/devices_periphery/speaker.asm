; A guest that sounds the PC speaker: counter 2 at 1193 Hz (divisor 1000, square wave),
; gated to the speaker for 250 ms; then it prints "tone played" and shuts down. Time is
; counted in interrupts of counter 0 at 100 Hz, which the guest waits for halted.
        org     0
%include "guest.inc"

TICKS   equ 0x600                   ; counter 0's interrupts so far

start:
        REAL_START
        mov     word [8 * 4], irq0  ; IRQ 0 at vector 8
        mov     word [8 * 4 + 2], 0xF000
        mov     word [TICKS], 0
        PIC_INIT 0xFE, 0xFF
        mov     al, 0x34            ; counter 0, low then high byte, mode 2
        out     0x43, al
        mov     ax, 11932           ; 100 Hz
        out     0x40, al
        mov     al, ah
        out     0x40, al
        mov     al, 0xB6            ; counter 2, low then high byte, mode 3
        out     0x43, al
        mov     ax, 1000            ; 1193.18 Hz
        out     0x42, al
        mov     al, ah
        out     0x42, al
        sti
        mov     cx, 1               ; the next tick starts the tone
        call    ticks
        mov     al, 0x03            ; gate and speaker on: the tone starts
        out     0x61, al
        mov     cx, 25
        call    ticks
        mov     al, 0x00            ; the tone ends
        out     0x61, al
        PRINT   played
        jmp     shutdown16

; Waits halted for CX more ticks.
ticks:
        add     cx, [TICKS]
.wait:  hlt
        cmp     [TICKS], cx
        jb      .wait
        ret

irq0:
        push    ax
        inc     word [TICKS]
        mov     al, 0x20
        out     0x20, al
        pop     ax
        iret

played: db "tone played", 10, 0

        RESET_VECTOR
