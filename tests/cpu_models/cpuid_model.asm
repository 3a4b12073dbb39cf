; The CPU model a "cpu: model=" line selects, as a guest sees it: the vendor, the highest
; basic leaf, the signature, the highest extended leaf and the brand string.
        org     0
%include "guest.inc"

start:
        REAL_START
        xor     eax, eax
        cpuid
        mov     [0x600], ebx
        mov     [0x604], edx
        mov     [0x608], ecx
        mov     [0x6F0], eax
        mov     byte [0x60C], 10
        mov     byte [0x60D], 0
        mov     si, 0x600
        call    print_ds
        mov     eax, [0x6F0]
        call    hex32
        PRINT   msg_nl
        mov     eax, 1
        cpuid
        call    hex32
        PRINT   msg_nl
        mov     eax, 0x80000000
        cpuid
        call    hex32
        PRINT   msg_nl
        ; the brand string, 48 bytes from three leaves
        mov     di, 0x610
        mov     esi, 0x80000002
.leaf:  mov     eax, esi
        cpuid
        mov     [di], eax
        mov     [di + 4], ebx
        mov     [di + 8], ecx
        mov     [di + 12], edx
        add     di, 16
        inc     esi
        cmp     esi, 0x80000005
        jne     .leaf
        mov     byte [0x640], 0
        mov     si, 0x610
        call    print_ds
        PRINT   msg_nl
        jmp     shutdown16

; the zero-terminated string at DS:SI
print_ds:
        mov     al, [si]
        cmp     al, 0
        je      .done
        out     0xE9, al
        inc     si
        jmp     print_ds
.done:  ret

%include "hex32.inc"

msg_nl: db 10, 0

        RESET_VECTOR
