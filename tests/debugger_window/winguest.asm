; A guest for the debugger window: in 32-bit protected mode it writes the bytes 0 to 255
; at 0x7000 and known values into the general registers, then reaches `here` (at the
; fixed ROM offset 0x800, linear 0xF0800), where the scripted run sets its breakpoint,
; and spins.
        org     0
%include "guest.inc"

start:
        REAL_START
        JUMP_PM32 pm32

gdtr:   dw      gdt_end - gdt - 1
        dd      ROM + gdt
gdt:    GDT_FLAT_RINGS
gdt_end:

        bits    32
pm32:
        FLAT_SEGMENTS 0x9000
        mov     edi, 0x7000
        mov     eax, 0x03020100
        mov     ecx, 64
.fill:  mov     [edi], eax
        add     eax, 0x04040404
        add     edi, 4
        loop    .fill
        mov     eax, 0x12345678
        mov     ebx, 0xCAFEBABE
        mov     ecx, 0x00C0FFEE
        mov     edx, 0x0BADF00D
        jmp     here

        times   0x800 - ($ - $$) db 0x90
here:
        inc     eax
        add     ebx, 2
        xor     ecx, ecx
        push    edx
        cmp     dword [esi + edi * 4 + 0x100], 0x12345678   ; a long line in the disassembly
        mov     esi, 0x7000
.spin:  jmp     .spin

        RESET_VECTOR
