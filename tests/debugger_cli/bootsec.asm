; A boot sector for the run-control transcripts, loaded by the firmware at 0x7c00: it
; calls a routine that prints "hi", counts, stores a word, takes a #UD through its own
; handler, halts until the timer wakes it and powers off through the shutdown port.
        org     0x7c00
        bits    16
start:
        cli
        xor     ax, ax
        mov     ds, ax
        mov     ss, ax
        mov     sp, 0x7c00
        call    hello                   ; 'n' steps over this
        mov     cx, 3
.count: inc     ax
        loop    .count
        mov     word [0x600], 0x1234
        mov     word [6 * 4], on_ud
        mov     [6 * 4 + 2], cs
        ud2
after_ud:
        sti
        hlt
        mov     dx, 0x8900
        mov     si, shutdown_word
.off:   lodsb
        out     dx, al
        cmp     al, 0
        jne     .off
        cli
        hlt

hello:
        mov     al, 'h'
        out     0xe9, al
        mov     al, 'i'
        out     0xe9, al
        mov     al, 10
        out     0xe9, al
        ret

on_ud:
        add     sp, 6                   ; drop the frame and go on after the UD2
        jmp     after_ud

shutdown_word: db "Shutdown", 0

        times   510 - ($ - $$) db 0
        dw      0xaa55
