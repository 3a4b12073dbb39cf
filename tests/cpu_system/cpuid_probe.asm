; Asks CPUID what it runs on, as firmware does first: prints the vendor (leaf 0), the
; brand string (leaves 0x80000002-0x80000004), whether leaf 1 reports an enabled local
; APIC, and the highest basic leaf in hex; then writes the shutdown word.
        org     0
%include "rom.inc"
        bits    16
start:
        REAL_START
        xor     eax, eax
        cpuid
        mov     esi, eax               ; highest basic leaf
        mov     eax, ebx
        call    print4
        mov     eax, edx
        call    print4
        mov     eax, ecx
        call    print4
        call    newline
        mov     ebp, 0x80000002
.brand: mov     eax, ebp
        cpuid
        push    edx
        push    ecx
        push    ebx
        call    print4
        pop     eax
        call    print4
        pop     eax
        call    print4
        pop     eax
        call    print4
        inc     ebp
        cmp     ebp, 0x80000005
        jne     .brand
        call    newline
        mov     eax, 1
        cpuid
        test    edx, 1 << 9
        jz      .noapic
        mov     al, 'A'
        out     0xE9, al
.noapic:
        mov     ax, si
        and     al, 0x0F
        add     al, '0'
        out     0xE9, al
        call    newline
        mov     dx, 0x8900
        mov     si, shutdown_word
.sd:    mov     al, [cs:si]
        out     dx, al
        inc     si
        cmp     si, shutdown_word + 8
        jne     .sd
.hang:  hlt
        jmp     .hang

; the four bytes of EAX, lowest first, leaving out zero bytes
print4:
        mov     [0x600], eax
        mov     bx, 0x600
.byte:  mov     al, [bx]
        test    al, al
        jz      .skip
        out     0xE9, al
.skip:  inc     bx
        cmp     bx, 0x604
        jne     .byte
        ret

newline:
        mov     al, 10
        out     0xE9, al
        ret

shutdown_word: db "Shutdown"

        RESET_VECTOR
