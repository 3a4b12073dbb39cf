; The ES1370 with hostile playback buffers: frames on another device's registers, in the
; frame buffer, beyond RAM and across 4 GB; frame sizes and sample counts of 0 and 0xFFFF;
; a frame position past the frame's end. Both playback channels run.
        org     0
%include "hostile.inc"

IOBASE  equ 0xC000              ; the card's ports
CTL     equ IOBASE + 0x00
MEMPAGE equ IOBASE + 0x0C
SCTL    equ IOBASE + 0x20
DAC1CNT equ IOBASE + 0x24
DAC2CNT equ IOBASE + 0x28
FRAME1  equ IOBASE + 0x30       ; in memory page 0xC: DAC1's frame address and size
FRAME2  equ IOBASE + 0x38       ; DAC2's

BUFFER  equ 0x10000

DAC2_EN equ 1 << 5
DAC1_EN equ 1 << 6
DIVIDER equ 30 << 16            ; about 44 kHz

        HOSTILE_START

; Channel %1 (1 or 2) plays the frame at %2 of %3 + 1 longwords (position in the upper
; half), %4 + 1 samples, 16-bit stereo with its interrupt; then the card stops.
%macro PLAY 4
        mov     ebp, %1
        mov     esi, %2
        mov     edi, %3
        mov     ecx, %4
        call    play
%endmacro

play:
        mov     dx, CTL
        xor     eax, eax
        out     dx, eax
        mov     dx, MEMPAGE
        mov     eax, 0x0C
        out     dx, eax
        mov     dx, FRAME1
        mov     ebx, DAC1CNT
        mov     eax, DAC1_EN | DIVIDER
        cmp     ebp, 1
        je      .set
        mov     dx, FRAME2
        mov     ebx, DAC2CNT
        mov     eax, DAC2_EN | DIVIDER
.set:   push    eax
        mov     eax, esi
        out     dx, eax
        add     dx, 4
        mov     eax, edi
        out     dx, eax
        mov     edx, ebx
        mov     eax, ecx
        out     dx, eax
        mov     dx, SCTL
        mov     eax, 0x0F | (3 << 8)    ; both channels 16-bit stereo, interrupts on
        out     dx, eax
        mov     dx, CTL
        pop     eax
        out     dx, eax
        mov     ecx, 400000
        call    delay
        mov     dx, CTL
        xor     eax, eax
        out     dx, eax
        mov     dx, SCTL
        out     dx, eax                 ; interrupts off, the status cleared
        ret

main:
        SAY     {"es1370 hostile", 10}
        FIND_DEVICE 0x50001274, "ES1370"
        CONFIG  0x10, IOBASE | 1
        CONFIG  0x04, 0x05                              ; ports, bus master

        PLAY    2, BUFFER, 0xFF, 0x3FF
        OK      "a plain frame"
        PLAY    2, IOAPIC, 0xFF, 0x3FF
        OK      "frame on another device's registers"
        PLAY    1, LFB, 0xFF, 0x3FF
        OK      "frame in the frame buffer"
        PLAY    2, NOWHERE, 0xFF, 0x3FF
        OK      "frame beyond RAM"
        PLAY    2, WRAP4G, 0xFFFF, 0xFFFF
        OK      "frame across 4 GB"
        PLAY    1, 0xFFFFF000, 0xFFFF, 0xFFFF
        OK      "frame in the BIOS ROM, to 4 GB"
        PLAY    2, BUFFER, 0, 0xFFFF
        OK      "frame of one longword"
        PLAY    2, BUFFER, 0xFFFF, 0
        OK      "one sample"
        PLAY    1, BUFFER, 0xFFFF0010, 0x3FF
        OK      "frame position past its end"

        FINISH  {"es1370 hostile done", 10}

        RESET_VECTOR
