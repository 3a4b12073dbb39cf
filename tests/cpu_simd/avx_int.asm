; The VEX integer instructions in a running guest (kelvodbg): the program turns the AVX
; state on with XSETBV, then sums the bytes 0..255 with VPADDB, VPSADBW and VPADDQ on
; 256-bit registers, forms a dot product with VPMADDWD and VPHADDD, shows the lane order
; of VPACKSSWB and VPUNPCKLBW, and measures a string with VPCMPEQB on unaligned 32-byte
; loads. Each result goes to port 0xE9 in hex. On a model with AVX but not AVX2 the first
; 256-bit integer instruction raises #UD, which the handler reports before it shuts down
; (any other exception is reported as unexpected).
        org     0
%include "guest.inc"

IDT     equ 0x1000
GDT     equ 0x2000
DATA    equ 0x4000              ; scratch in RAM

start:
        REAL_START
        mov     es, ax
        COPY_GDT
        JUMP_PM32 pm32

gdtr:   dw      gdt_rom_end - gdt_rom - 1
        dd      GDT
idtr:   dw      8 * 8 - 1
        dd      IDT

        align   8
gdt_rom:
        GDT_FLAT_RINGS
gdt_rom_end:

        bits    32
%macro PRINT32 1
        mov     esi, ROM + %1
        call    print32
%endmacro

pm32:
        FLAT_SEGMENTS 0x7000
        ; vectors 0-7 as interrupt gates: #UD reports, the others are not expected
        mov     edi, IDT
        mov     ecx, 8
.gates: mov     eax, ROM + unexpected
        mov     [edi], ax
        mov     word [edi + 2], 0x08
        mov     word [edi + 4], 0x8E00
        mov     word [edi + 6], 0x000F
        add     edi, 8
        loop    .gates
        mov     eax, ROM + invalid_opcode
        mov     [IDT + 6 * 8], ax
        lidt    [ROM + idtr]

        mov     eax, cr4
        or      eax, (1 << 9) | (1 << 18)   ; OSFXSR, OSXSAVE
        mov     cr4, eax
        mov     eax, cr0
        and     eax, ~((1 << 2) | (1 << 3))  ; EM and TS off
        mov     cr0, eax
        xor     ecx, ecx
        xor     edx, edx
        mov     eax, 7                  ; XCR0: x87, SSE and AVX state
        xsetbv

        ; what CPUID says of AVX2 (leaf 7, EBX bit 5)
        mov     eax, 7
        xor     ecx, ecx
        cpuid
        PRINT32 msg_avx2
        shr     ebx, 5
        and     ebx, 1
        lea     eax, [ebx + '0']
        out     0xE9, al
        call    newline

        ; the table 0..255 built with VPADDB, then summed with VPSADBW from memory
        vmovdqu ymm0, [ROM + ramp]
        vmovdqu ymm1, [ROM + thirty_two]
        mov     edi, DATA
        mov     ecx, 8
.fill:  vmovdqu [edi], ymm0
..@first_avx2:                  ; where #UD is expected (..@ keeps .fill local to pm32)
        vpaddb  ymm0, ymm0, ymm1
        add     edi, 32
        loop    .fill
        vpxor   ymm2, ymm2, ymm2        ; running sums
        vpxor   ymm3, ymm3, ymm3        ; zero
        mov     edi, DATA
        mov     ecx, 8
.sum:   vpsadbw ymm0, ymm3, [edi]
        vpaddq  ymm2, ymm2, ymm0
        add     edi, 32
        loop    .sum
        vextracti128 xmm0, ymm2, 1      ; the lanes, then the halves, added
        vpaddq  xmm2, xmm2, xmm0
        vpshufd xmm0, xmm2, 0x4E
        vpaddq  xmm2, xmm2, xmm0
        vmovd   eax, xmm2
        PRINT32 msg_sum
        call    hex32
        call    newline

        ; the words 1..16 dotted with themselves: pairs by VPMADDWD, each lane summed by
        ; VPHADDD, the lanes added
        vmovdqu ymm0, [ROM + words_1]
        vpmaddwd ymm1, ymm0, ymm0
        vphaddd ymm1, ymm1, ymm1
        vphaddd ymm1, ymm1, ymm1
        vextracti128 xmm2, ymm1, 1
        vpaddd  xmm1, xmm1, xmm2
        vmovd   eax, xmm1
        PRINT32 msg_dot
        call    hex32
        call    newline

        ; lane by lane: the words 1..16 and 101..116 packed, the bytes 0..31 and 100..131
        ; interleaved
        vmovdqu ymm0, [ROM + words_1]
        vpacksswb ymm0, ymm0, [ROM + words_101]
        PRINT32 msg_pack
        call    hex256
        call    newline
        vmovdqu ymm1, [ROM + ramp]
        vpunpcklbw ymm0, ymm1, [ROM + bytes_100]
        PRINT32 msg_unpack
        call    hex256
        call    newline

        ; strlen: 32 bytes at a time from an odd address, compared with zeros
        mov     esi, ROM + phrase
        vpxor   ymm0, ymm0, ymm0
        xor     edx, edx
.chunk: vpcmpeqb ymm1, ymm0, [esi + edx]
        vpmovmskb eax, ymm1
        test    eax, eax
        jnz     .found
        add     edx, 32
        jmp     .chunk
.found: bsf     eax, eax
        add     eax, edx
        PRINT32 msg_len
        call    hex32
        call    newline

        PRINT32 msg_done
        call    shutdown32

invalid_opcode:
        cmp     dword [esp], ROM + ..@first_avx2
        jne     unexpected
        PRINT32 msg_ud
        call    shutdown32

unexpected:
        PRINT32 msg_unexpected
        call    shutdown32

; YMM0 as 64 hex digits, the memory order of its bytes (byte 0 first)
hex256:
        vmovdqu [DATA + 0x400], ymm0
        mov     esi, DATA + 0x400
        mov     ecx, 32
.byte:  movzx   eax, byte [esi]
        mov     edx, eax
        shr     edx, 4
        mov     dl, [ROM + hexdigits + edx]
        xchg    eax, edx
        out     0xE9, al
        xchg    eax, edx
        and     eax, 15
        mov     al, [ROM + hexdigits + eax]
        out     0xE9, al
        inc     esi
        loop    .byte
        ret

newline:
        mov     al, 10
        out     0xE9, al
        ret

        PRINT32_ROUTINE
        SHUTDOWN32_ROUTINE
        HEX32_ROUTINE

        align   32
ramp:
        %assign k 0
        %rep 32
        db      k
        %assign k k + 1
        %endrep
bytes_100:
        %assign k 100
        %rep 32
        db      k
        %assign k k + 1
        %endrep
thirty_two: times 32 db 32
words_1:
        %assign k 1
        %rep 16
        dw      k
        %assign k k + 1
        %endrep
words_101:
        %assign k 101
        %rep 16
        dw      k
        %assign k k + 1
        %endrep
        db      0
phrase: db      "the integer half of the vector unit, thirty-two bytes at a time, from an odd address", 0
        times   32 db 0
hexdigits: db   "0123456789abcdef"
msg_avx2:   db "avx2 ", 0
msg_sum:    db "byte sum ", 0
msg_dot:    db "dot ", 0
msg_pack:   db "packsswb ", 0
msg_unpack: db "punpcklbw ", 0
msg_len:    db "strlen ", 0
msg_done:   db "avx integer done", 10, 0
msg_ud:     db "#UD at the first 256-bit integer instruction", 10, 0
msg_unexpected: db "unexpected exception", 10, 0

        RESET_VECTOR
