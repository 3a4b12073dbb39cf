; Each way a guest resets the machine, one per start: port 0x92 bit 0, the keyboard
; controller's reset pulse (command 0xFE), its output port with bit 0 clear, and the PCI
; reset control register 0xCF9. A counter in RAM, which every reset keeps, says which start
; this is. Nothing after the resetting OUT may run: each is followed by a line that must
; never print. Before the PCI reset the program runs from a shadow copy of itself in RAM
; that differs in one byte; the hard reset must hand the BIOS area back to the ROM.
        org     0
%include "guest.inc"

COUNT   equ 0x600

start:
        REAL_START
        mov     bx, [COUNT]
        inc     word [COUNT]
        PRINT   msg_start
        mov     ax, bx
        call    hex16
        PRINT   msg_nl
        cmp     bx, 0
        je      by_port92
        cmp     bx, 1
        je      by_pulse
        cmp     bx, 2
        je      by_output_port
        cmp     bx, 3
        je      by_pci
        jmp     after_pci

by_port92:
        mov     al, 0x01
        out     0x92, al
        PRINT   msg_ran_on
        jmp     $

by_pulse:
        mov     al, 0xFE
        out     0x64, al
        PRINT   msg_ran_on
        jmp     $

by_output_port:
        mov     al, 0xD1
        out     0x64, al
        mov     al, 0xDE                ; A20 on, reset line low
        out     0x60, al
        PRINT   msg_ran_on
        jmp     $

by_pci:
        ; PAM0 0x20: writes of 0xF0000-0xFFFFF go to RAM, reads still to the ROM, so the
        ; copy reads the ROM and fills the shadow.
        mov     al, 0x20
        call    write_pam0
        mov     ax, 0xF000
        mov     ds, ax
        mov     es, ax
        xor     si, si
        xor     di, di
        mov     cx, 0x8000
        cld
        rep     movsw
        mov     byte [es:shadow_mark], 1
        ; PAM0 0x10: reads from the shadow, writes dropped.
        mov     al, 0x10
        call    write_pam0
        xor     ax, ax
        mov     ds, ax
        cmp     byte [cs:shadow_mark], 1
        jne     fail
        PRINT   msg_shadowed
        mov     dx, 0xCF9
        mov     al, 0x06
        out     dx, al
        PRINT   msg_ran_on
        jmp     $

after_pci:
        mov     eax, 0x80000058
        mov     dx, 0xCF8
        out     dx, eax
        mov     dx, 0xCFD
        in      al, dx
        xor     ah, ah
        PRINT   msg_pam0
        call    hex16
        PRINT   msg_mark
        mov     al, [cs:shadow_mark]
        xor     ah, ah
        call    hex16
        PRINT   msg_nl
        jmp     shutdown16

fail:
        PRINT   msg_fail
        jmp     shutdown16

; AL into PAM0 (host bridge register 0x59).
write_pam0:
        push    ax
        mov     eax, 0x80000058
        mov     dx, 0xCF8
        out     dx, eax
        pop     ax
        mov     dx, 0xCFD
        out     dx, al
        ret

shadow_mark:    db 0
msg_start:      db "start ", 0
msg_nl:         db 10, 0
msg_ran_on:     db "an instruction after the reset ran", 10, 0
msg_shadowed:   db "running from the shadow", 10, 0
msg_pam0:       db "pam0 ", 0
msg_mark:       db " mark ", 0
msg_fail:       db "FAIL", 10, 0

        RESET_VECTOR
