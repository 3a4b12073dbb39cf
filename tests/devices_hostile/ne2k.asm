; The NE2000 with hostile buffers: loopback of a transmit buffer that lies where the ring
; receives it (the frame must come back as it was sent), remote DMA of 0 and 0xFFFF
; bytes from the end of the card's memory, the send-packet command on a boundary outside
; it, transmit buffers past its end, rings outside it, upside down and with the write
; position outside. The card sits at 0x300.
        org     0
%include "hostile.inc"

NE      equ 0x300
CR      equ NE + 0x00
PSTART  equ NE + 0x01
PSTOP   equ NE + 0x02
BNRY    equ NE + 0x03
TPSR    equ NE + 0x04
TBCR0   equ NE + 0x05
TBCR1   equ NE + 0x06
ISR     equ NE + 0x07
RSAR0   equ NE + 0x08
RSAR1   equ NE + 0x09
RBCR0   equ NE + 0x0A
RBCR1   equ NE + 0x0B
RXCONF     equ NE + 0x0C
TXCONF     equ NE + 0x0D
DCR     equ NE + 0x0E
CURR    equ NE + 0x07       ; page 1
DATA    equ NE + 0x10

FRAME   equ 0x10000         ; the frame sent
BACK    equ 0x20000         ; the frame read back

        HOSTILE_START

; Byte register %1 := %2.
%macro OUTB 2
        mov     dx, %1
        mov     al, %2
        out     dx, al
%endmacro

; The card stopped, its ring at 0x46-0x60 with the write position %1, broadcasts taken,
; internal loopback, then started.
%macro OPEN 1
        OUTB    CR, 0x21
        OUTB    DCR, 0x49
        OUTB    RXCONF, 0x04
        OUTB    TXCONF, 0x02
        OUTB    PSTART, 0x46
        OUTB    PSTOP, 0x60
        OUTB    BNRY, (%1) - 1
        OUTB    CR, 0x61
        OUTB    CURR, %1
        OUTB    CR, 0x22
        OUTB    ISR, 0xFF
%endmacro

; Remote DMA: ECX bytes at card address BX, words from or to EDI through the data port.
remote_setup:
        mov     dx, RSAR0
        mov     al, bl
        out     dx, al
        inc     dx
        mov     al, bh
        out     dx, al
        inc     dx
        mov     al, cl
        out     dx, al
        inc     dx
        mov     al, ch
        out     dx, al
        ret

remote_write:
        call    remote_setup
        OUTB    CR, 0x12
        mov     esi, edi
        inc     ecx
        shr     ecx, 1
        mov     dx, DATA
        rep outsw
        ret

remote_read:
        call    remote_setup
        OUTB    CR, 0x0A
        inc     ecx
        shr     ecx, 1
        mov     dx, DATA
        rep insw
        ret

; A frame of %2 bytes (broadcast) written to page %1 and transmitted from there in
; loopback; the bytes received at the write position %3 are read back into BACK and must
; be the frame.
%macro LOOP_BACK 3
        OPEN    %3
        mov     edi, FRAME
        mov     bx, (%1) << 8
        mov     ecx, %2
        call    remote_write
        OUTB    TPSR, %1
        OUTB    TBCR0, (%2) & 0xFF
        OUTB    TBCR1, (%2) >> 8
        OUTB    CR, 0x26
        mov     edi, BACK
        mov     bx, ((%3) << 8) + 4
        mov     ecx, %2
        call    received
        mov     esi, FRAME
        mov     edi, BACK
        mov     ecx, %2
        repe cmpsb
        jne     bad
%endmacro

; ECX bytes of the ring from card address BX into EDI, across the ring's end.
received:
        movzx   eax, bx
        add     eax, ecx
        cmp     eax, 0x6000
        jbe     .one
        push    ecx
        mov     ecx, 0x6000
        sub     cx, bx
        push    ecx
        call    remote_read
        pop     eax
        pop     ecx
        sub     ecx, eax
        mov     bx, 0x4600
.one:   call    remote_read
        ret

main:
        SAY     {"ne2k hostile", 10}
        mov     edi, FRAME                      ; the frame: broadcast, then a pattern
        mov     ecx, 1600
        mov     al, 1
.fill:  mov     [edi], al
        add     al, 13
        inc     edi
        loop    .fill
        mov     dword [FRAME], 0xFFFFFFFF
        mov     word [FRAME + 4], 0xFFFF

        LOOP_BACK 0x50, 100, 0x48
        OK      "a plain loopback"
        LOOP_BACK 0x50, 700, 0x50
        OK      "loopback of a buffer on the write position"
        LOOP_BACK 0x51, 700, 0x50
        OK      "loopback of a buffer just after the write position"
        LOOP_BACK 0x50, 700, 0x51
        OK      "loopback of a buffer just before the write position"
        LOOP_BACK 0x5D, 700, 0x5E
        OK      "loopback of a buffer across the ring's end"

        ; ---- remote DMA
        OPEN    0x47
        mov     edi, BACK
        mov     bx, 0xFFF0
        mov     ecx, 0xFFFF
        call    remote_read
        OK      "remote read of 0xFFFF bytes from the end of memory"
        OPEN    0x47
        mov     edi, BACK
        xor     bx, bx
        mov     ecx, 0xFFFF
        call    remote_write
        OK      "remote write of 0xFFFF bytes from address 0"
        OPEN    0x47
        mov     edi, BACK
        mov     bx, 0x4000
        xor     ecx, ecx
        call    remote_setup
        OUTB    CR, 0x0A
        mov     dx, DATA
        mov     ecx, 16
        rep insw
        OK      "remote read of 0 bytes"
        OPEN    0x47
        OUTB    BNRY, 0xFF
        OUTB    CR, 0x1A                        ; send packet
        mov     dx, DATA
        mov     edi, BACK
        mov     ecx, 0x100
        rep insw
        OK      "send packet on a boundary outside memory"

        ; ---- transmit buffers and rings
        OPEN    0x47
        OUTB    TXCONF, 0x00
        OUTB    TPSR, 0xBF
        OUTB    TBCR0, 0xFF
        OUTB    TBCR1, 0xFF
        OUTB    CR, 0x26
        OK      "transmit buffer past the end of memory"
        OPEN    0x47
        OUTB    TPSR, 0x50
        OUTB    TBCR0, 0
        OUTB    TBCR1, 0
        OUTB    CR, 0x26
        OK      "transmit of 0 bytes"
        OPEN    0x47
        OUTB    CR, 0x21
        OUTB    PSTART, 0x01
        OUTB    PSTOP, 0xFF
        OUTB    CR, 0x22
        OUTB    TPSR, 0x50
        OUTB    TBCR0, 100
        OUTB    TBCR1, 0
        OUTB    CR, 0x26
        OK      "ring outside memory"
        OPEN    0x47
        OUTB    CR, 0x21
        OUTB    PSTART, 0x60
        OUTB    PSTOP, 0x46
        OUTB    CR, 0x22
        OUTB    CR, 0x26
        OK      "ring upside down"
        OPEN    0x47
        OUTB    CR, 0x61
        OUTB    CURR, 0xF0
        OUTB    CR, 0x22
        OUTB    CR, 0x26
        OK      "write position outside the ring"

        OUTB    CR, 0x21
        FINISH  {"ne2k hostile done", 10}

bad:
        FINISH  {"bad", 10}

        RESET_VECTOR
