; The Cirrus blitter with hostile register programs: copies that start at the end of video
; memory or run backwards from its start with the largest sizes and pitches, sources past
; the end, pitches of 0, unknown raster operations, 32-bit colour expansion with
; transparency, system-to-screen copies fed from RAM, from their own window and never
; finished, a copy started while another waits, and the registers mapped at the top of
; the frame buffer.
        org     0
%include "hostile.inc"

VRAM    equ 0xE0000000          ; the frame buffer (BAR 0)
MMIO    equ 0xD0000000          ; the register window (BAR 1)
BLT     equ MMIO + 0x100        ; its BLT registers
BLT_IN_LFB equ VRAM + 0x400000 - 0x100

        HOSTILE_START

; A BLT through the registers at %9: width %1 and height %2 (both less one), destination
; and source pitch %3 and %4, destination %5 and source %6 (video memory offsets), mode
; %7, raster operation %8; then started.
%macro BLT_AT 9
        mov     word [%9 + 0x08], %1
        mov     word [%9 + 0x0A], %2
        mov     word [%9 + 0x0C], %3
        mov     word [%9 + 0x0E], %4
        mov     dword [%9 + 0x10], %5
        mov     dword [%9 + 0x14], %6
        mov     byte [%9 + 0x18], %7
        mov     byte [%9 + 0x1A], %8
        mov     byte [%9 + 0x40], 0x02
%endmacro
%macro BLTOP 8
        BLT_AT  %1, %2, %3, %4, %5, %6, %7, %8, BLT
%endmacro

; The blitter reset (and whatever it waits for dropped).
blt_reset:
        mov     byte [BLT + 0x40], 0x04
        mov     byte [BLT + 0x40], 0x00
        ret

; Sequencer register %1 := %2.
%macro SR 2
        mov     dx, 0x3C4
        mov     al, %1
        out     dx, al
        inc     dx
        mov     al, %2
        out     dx, al
%endmacro

ROP_0       equ 0x00
ROP_SRCCOPY equ 0x0D

main:
        SAY     {"cirrus hostile", 10}
        FIND_DEVICE 0x00B81013, "Cirrus"
        CONFIG  0x10, VRAM
        CONFIG  0x14, MMIO
        CONFIG  0x04, 0x03                              ; ports, memory
        SR      0x06, 0x12                              ; the extensions unlocked
        SR      0x07, 0x01                              ; extended modes, 8 bits a pixel

        mov     dword [VRAM], 0x55555555
        BLTOP   63, 63, 64, 64, 0, 0, 0x00, ROP_0
        cmp     dword [VRAM], 0
        jne     bad
        OK      "a plain fill"

        BLTOP   0x1FFF, 0x3FF, 0x1FFF, 0x1FFF, 0x3FFF00, 0, 0x00, ROP_SRCCOPY
        OK      "the largest copy at the end of video memory"
        BLTOP   0x1FFF, 0x3FF, 0x1FFF, 0x1FFF, 0, 0, 0x01, ROP_SRCCOPY
        OK      "the largest copy backwards from the start"
        BLTOP   0x1FFF, 0x3FF, 0x1FFF, 0x1FFF, 0x100, 0x3FFFFF, 0x00, ROP_SRCCOPY
        OK      "a source past the end"
        BLTOP   0x1FFF, 0x3FF, 0, 0, 0x1000, 0x2000, 0x00, ROP_SRCCOPY
        OK      "pitches of 0"
        BLTOP   0x1FFF, 0x3FF, 0x1FFF, 0x1FFF, 0x1000, 0x2000, 0x00, 0x77
        OK      "an unknown raster operation"
        mov     byte [BLT + 0x1B], 0x00
        mov     dword [BLT + 0x1C], 0
        BLTOP   0x1FFF, 0x3FF, 0x1FFF, 0x1FFF, 0x3FFF00, 0x3FFFF8, 0xFA, ROP_SRCCOPY
        OK      "32-bit colour expansion with transparency"

        ; ---- system-to-screen copies
        BLTOP   0x1FFF, 0x3FF, 0x1FFF, 0, 0, 0, 0x04, ROP_SRCCOPY
        mov     esi, 0x10000
        mov     edi, VRAM
        mov     ecx, 0x4000
        rep movsd
        call    blt_reset
        OK      "a system-to-screen copy never finished"
        BLTOP   0x1FFF, 0x3FF, 0x1FFF, 0, 0, 0, 0x04, ROP_SRCCOPY
        mov     esi, VRAM
        mov     edi, VRAM
        mov     ecx, 0x4000
        rep movsd
        call    blt_reset
        OK      "a system-to-screen copy fed from its own window"
        BLTOP   0x1FFF, 0x3FF, 0x1FFF, 0, 0, 0, 0x04, ROP_SRCCOPY
        BLTOP   0x1FFF, 0x3FF, 0x1FFF, 0x1FFF, 0, 0x1000, 0x00, ROP_SRCCOPY
        mov     esi, 0x10000
        mov     edi, VRAM
        mov     ecx, 0x1000
        rep movsd
        call    blt_reset
        OK      "a copy started while another waits"
        BLTOP   0x1F, 0x1F, 0x20, 0, 0, 0, 0xC4, ROP_SRCCOPY
        mov     ecx, 0x10000
        mov     esi, 0x10000
        mov     edi, 0xA0000
        rep movsd
        call    blt_reset
        OK      "a colour expansion fed far past its end"

        ; ---- the registers at the top of the frame buffer
        SR      0x17, 0x44
        BLT_AT  0x1FFF, 0x3FF, 0x1FFF, 0x1FFF, 0x3FFF00, 0x3FFF00, 0x00, ROP_SRCCOPY, BLT_IN_LFB
        OK      "a copy onto its own registers in the frame buffer"
        SR      0x17, 0x00

        FINISH  {"cirrus hostile done", 10}

bad:
        FINISH  {"bad", 10}

        RESET_VECTOR
