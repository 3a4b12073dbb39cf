; A boot sector for the inspection transcripts: SeaBIOS loads it at 0x7C00 from the
; floppy, where the debugger stops before its first instruction and compares what it
; shows with the assembled bytes. Run on, it prints a line on port 0xE9 and halts.
        org     0x7C00
        bits    16
start:  mov     ax, 0x1234
        xor     bx, bx
        mov     ds, bx
        mov     si, msg
.next:  lodsb
        test    al, al
        jz      .done
        out     0xE9, al
        jmp     .next
.done:  cli
        hlt
        jmp     .done
msg:    db      "boot sector", 10, 0
        times   510 - ($ - $$) db 0
        dw      0xAA55
