; Prints two lines on COM1 and one on the printer port, then ends through the shutdown
; port: the run's configuration sends both to the program's own standard output.
        org     0
%include "guest.inc"

COM1    equ 0x3F8
LPT1    equ 0x378

start:
        REAL_START
        mov     dx, COM1 + 3
        mov     al, 0x80                ; divisor latch
        out     dx, al
        mov     dx, COM1
        mov     al, 1                   ; 115200 baud
        out     dx, al
        inc     dx
        xor     al, al
        out     dx, al
        mov     dx, COM1 + 3
        mov     al, 0x03                ; 8N1
        out     dx, al

        mov     si, serial_text
.com:   mov     bl, [cs:si]
        test    bl, bl
        jz      .sent
        mov     dx, COM1 + 5
.thre:  in      al, dx                  ; wait until the transmitter takes a byte
        test    al, 0x20
        jz      .thre
        mov     dx, COM1
        mov     al, bl
        out     dx, al
        inc     si
        jmp     .com

.sent:  mov     dx, COM1 + 5
.temt:  in      al, dx                  ; and until the last one has left
        test    al, 0x40
        jz      .temt

        mov     si, printer_text
.chr:   mov     al, [cs:si]
        test    al, al
        jz      .done
        mov     dx, LPT1
        out     dx, al
        mov     dx, LPT1 + 2
        mov     al, 0x0D                ; strobe, with the printer selected
        out     dx, al
        mov     al, 0x0C
        out     dx, al
        inc     si
        jmp     .chr
.done:  jmp     shutdown16

serial_text:    db "serial line one", 10, "serial line two", 10, 0
printer_text:   db "printer line", 10, 0

        RESET_VECTOR
