; The 3D card's window with hostile register programs: buffers laid out past the end of
; its memory, the largest clip rectangle and video dimensions, fills and triangles with
; vertices at the ends of the coordinate range, textures based beyond texture memory,
; frame buffer writes and reads at the ends of the window in every pixel format, swaps
; with the longest interval, and writes to registers that do not exist.
        org     0
%include "hostile.inc"

BASE    equ 0xD0000000          ; the card's window: registers, frame buffer, textures
LFBW    equ BASE + 0x400000
TEXW    equ BASE + 0x800000

        HOSTILE_START

; Register %1 := %2.
%macro W 2
        mov     dword [BASE + (%1)], %2
%endmacro

; Time for the card's refresh and swaps.
settle:
        mov     ecx, 200000
        call    delay
        ret

; A triangle (vertices in 12.4 fixed point) then its command.
%macro TRIANGLE 6
        W       0x008, %1
        W       0x00C, %2
        W       0x010, %3
        W       0x014, %4
        W       0x018, %5
        W       0x01C, %6
        W       0x080, 0
%endmacro

; A sane layout: 640 pixels a row, colour buffers at 0 and 0x96000, aux at 0x12C000,
; clipping to 640 x 480.
sane:
        W       0x214, 0x002011A2
        W       0x218, 0x0004B000
        W       0x118, 0x00000280
        W       0x11C, 0x000001E0
        W       0x110, 0x00000200
        W       0x104, 0x00000002
        ret

main:
        SAY     {"voodoo hostile", 10}
        FIND_DEVICE 0x0001121A, "3D card"
        CONFIG  0x10, BASE
        CONFIG  0x40, 0x00000001                        ; init registers writable

        call    sane
        W       0x148, 0x00FFFFFF
        W       0x124, 0                                ; fast fill
        call    settle
        cmp     word [LFBW], 0xFFFF
        jne     bad
        OK      "a plain fill"

        ; ---- layouts past the end of memory
        W       0x218, 0xFFFFFFFF                       ; buffers at the largest offsets
        W       0x214, 0xFFFFFFFF
        W       0x118, 0x03FF03FF
        W       0x11C, 0x03FF03FF
        W       0x124, 0
        call    settle
        OK      "a fill with buffers past the end"
        W       0x118, 0x000003FF
        W       0x11C, 0x000003FF
        TRIANGLE 0, 0, 0x7FF0, 0, 0, 0x7FF0
        call    settle
        OK      "a triangle with buffers past the end"
        W       0x20C, 0xFFFFFFFF                       ; the largest video dimensions
        W       0x208, 0xFFFFFFFF
        W       0x224, 0xFFFFFFFF
        W       0x220, 0xFFFFFFFF
        W       0x210, 0x00000001                       ; the card takes the display
        call    settle
        W       0x128, 0x000001FF                       ; a swap at the longest interval
        call    settle
        OK      "the largest video dimensions and a slow swap"
        W       0x210, 0x00000000
        call    settle

        ; ---- triangles at the ends of the coordinate range
        call    sane
        TRIANGLE 0x00008000, 0x00008000, 0x00007FFF, 0x00008000, 0x00008000, 0x00007FFF
        OK      "a triangle at the ends of the range"
        TRIANGLE 0xFFFF8000, 0xFFFF8000, 0x00007FFF, 0xFFFF8000, 0xFFFF8000, 0x00007FFF
        OK      "a triangle across the whole range"
        TRIANGLE 0, 0, 0, 0, 0, 0
        OK      "a triangle of one point"
        W       0x020, 0x7FFFFFFF                       ; start colours and slopes at the limits
        W       0x040, 0x7FFFFFFF
        W       0x060, 0x80000000
        W       0x02C, 0x7FFFFFFF
        W       0x04C, 0x80000000
        W       0x110, 0x00000E31                       ; depth test and write, dither
        TRIANGLE 0, 0, 0x2800, 0, 0, 0x1E00
        OK      "a shaded triangle with the steepest slopes"

        ; ---- textures
        W       0x300, 0xFFFFFFFF                       ; every texture mode bit
        W       0x304, 0xFFFFFFFF
        W       0x30C, 0xFFFFFFFF                       ; based past texture memory
        W       0x310, 0xFFFFFFFF
        W       0x314, 0xFFFFFFFF
        W       0x318, 0xFFFFFFFF
        W       0x104, 0x08000001                       ; textured
        TRIANGLE 0, 0, 0x2800, 0, 0, 0x1E00
        OK      "a triangle with a texture past texture memory"
        mov     dword [TEXW + 0x7FFFFC], 0x12345678     ; the last word of the texture window
        mov     dword [TEXW], 0x12345678
        OK      "texture writes at the ends of the window"
        call    sane

        ; ---- the frame buffer through the window
        mov     ebx, 0
.formats:
        mov     eax, ebx
        or      eax, 0x00002100                         ; the pipeline and the Y origin flip
        W       0x114, eax
        mov     dword [LFBW], 0xA5A5A5A5
        mov     dword [LFBW + 0x3FFFFC], 0xA5A5A5A5     ; the window's last word
        mov     eax, [LFBW + 0x3FFFFC]
        inc     ebx
        cmp     ebx, 16
        jb      .formats
        OK      "frame buffer writes in every format at the ends of the window"
        W       0x114, 0x00000060                       ; reads from the aux buffer past the end
        W       0x218, 0xFFFFFFFF
        mov     eax, [LFBW + 0x3FFFFC]
        call    sane
        OK      "frame buffer reads past the end"

        ; ---- registers that do not exist
        mov     edi, BASE + 0x3C0
        mov     ecx, 0x10
        mov     eax, 0xFFFFFFFF
        rep stosd
        mov     edi, BASE + 0x3FFFF0
        mov     ecx, 4
        rep stosd
        mov     eax, [BASE + 0x3C0]
        OK      "writes to registers that do not exist"

        FINISH  {"voodoo hostile done", 10}

bad:
        FINISH  {"bad", 10}

        RESET_VECTOR
