; The integer SSE instructions in a running guest: CRC32 of "123456789" (the CRC-32C check
; value once complemented), a string length with PCMPISTRI, a byte sum with PSADBW over a
; 256-byte table in a loop, a carry-less product, and the FIPS-197 AES-128 example with
; its key expansion by AESKEYGENASSIST. Each result goes to port 0xE9 in hex; kelvo and
; kelvodbg must print the same, and the same as this host computes.
        org     0
%include "guest.inc"

GDT     equ 0x2000
DATA    equ 0x4000              ; 16-byte aligned scratch in RAM

start:
        REAL_START
        mov     es, ax
        COPY_GDT
        JUMP_PM32 pm32

gdtr:   dw      gdt_rom_end - gdt_rom - 1
        dd      GDT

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
        mov     eax, cr4
        or      eax, 1 << 9             ; OSFXSR: SSE on
        mov     cr4, eax
        mov     eax, cr0
        and     eax, ~((1 << 2) | (1 << 3))  ; EM and TS off
        mov     cr0, eax

        ; CRC32 over the nine digits: a byte, a word, a dword, then two bytes
        mov     eax, 0xFFFFFFFF
        mov     esi, ROM + digits
        crc32   eax, byte [esi]
        crc32   eax, word [esi + 1]
        crc32   eax, dword [esi + 3]
        mov     cl, [esi + 7]
        mov     ch, [esi + 8]
        crc32   eax, cl
        crc32   eax, ch
        not     eax
        PRINT32 msg_crc
        call    hex32
        call    newline

        ; strlen with PCMPISTRI (equal each against zeros gives the first zero)
        mov     esi, ROM + phrase
        pxor    xmm0, xmm0
        xor     edx, edx
.chunk: movdqu  xmm1, [esi + edx]
        pcmpistri xmm0, xmm1, 0x08      ; unsigned bytes, equal each: index of the end
        add     edx, ecx
        cmp     ecx, 16
        je      .chunk
        mov     eax, edx
        PRINT32 msg_len
        call    hex32
        call    newline

        ; the table 0..255 built with PADDB, then summed with PSADBW
        movdqa  xmm0, [ROM + ramp]
        movdqa  xmm1, [ROM + sixteen]
        mov     edi, DATA
        mov     ecx, 16
.fill:  movdqa  [edi], xmm0
        paddb   xmm0, xmm1
        add     edi, 16
        loop    .fill
        pxor    xmm2, xmm2              ; running sums
        pxor    xmm3, xmm3              ; zero
        mov     edi, DATA
        mov     ecx, 16
.sum:   movdqa  xmm0, [edi]
        psadbw  xmm0, xmm3
        paddq   xmm2, xmm0
        add     edi, 16
        loop    .sum
        pshufd  xmm0, xmm2, 0x4E        ; the two halves added
        paddq   xmm2, xmm0
        movd    eax, xmm2
        PRINT32 msg_sum
        call    hex32
        call    newline

        ; a carry-less product of the two high qwords
        movdqu  xmm0, [ROM + clmul_a]
        movdqu  xmm1, [ROM + clmul_b]
        pclmulqdq xmm0, xmm1, 0x11
        PRINT32 msg_clmul
        call    hex128
        call    newline

        ; AES-128: key 000102..0f, plaintext 00112233..ff
        movdqu  xmm0, [ROM + plain]
        movdqu  xmm1, [ROM + key]
        pxor    xmm0, xmm1
%macro ROUND 2                          ; rcon, the round instruction
        aeskeygenassist xmm2, xmm1, %1
        pshufd  xmm2, xmm2, 0xFF
        movdqa  xmm3, xmm1
        pslldq  xmm3, 4
        pxor    xmm1, xmm3
        pslldq  xmm3, 4
        pxor    xmm1, xmm3
        pslldq  xmm3, 4
        pxor    xmm1, xmm3
        pxor    xmm1, xmm2
        %2      xmm0, xmm1
%endmacro
        ROUND   0x01, aesenc
        ROUND   0x02, aesenc
        ROUND   0x04, aesenc
        ROUND   0x08, aesenc
        ROUND   0x10, aesenc
        ROUND   0x20, aesenc
        ROUND   0x40, aesenc
        ROUND   0x80, aesenc
        ROUND   0x1B, aesenc
        ROUND   0x36, aesenclast
        PRINT32 msg_aes
        call    hex128
        call    newline

        PRINT32 msg_done
        call    shutdown32

; XMM0 as 32 hex digits, the memory order of its bytes (byte 0 first)
hex128:
        movdqu  [DATA + 0x100], xmm0
        mov     esi, DATA + 0x100
        mov     ecx, 16
        jmp     hex_bytes

newline:
        mov     al, 10
        out     0xE9, al
        ret

        PRINT32_ROUTINE
        SHUTDOWN32_ROUTINE
        HEX32_ROUTINE
        HEXBYTES_ROUTINE

        align   16
ramp:   db      0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
sixteen: times 16 db 16
clmul_a: dq     0x0123456789ABCDEF, 0xFEDCBA9876543210
clmul_b: dq     0x1111111111111111, 0x8000000000000001
plain:  db      0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff
key:    db      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f
digits: db      "123456789"
phrase: db      "the integer half of the vector unit, counted sixteen bytes at a time", 0
        times   16 db 0
msg_crc:   db "crc32c ", 0
msg_len:   db "strlen ", 0
msg_sum:   db "byte sum ", 0
msg_clmul: db "clmul ", 0
msg_aes:   db "aes ", 0
msg_done:  db "sse done", 10, 0

        RESET_VECTOR
