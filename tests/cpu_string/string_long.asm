; String instructions in 64-bit mode (kelvodbg): REP MOVSQ and STOSQ, REPE CMPSQ and
; REPNE SCASQ, LODSD clearing the upper half of RAX while LODSB keeps it, and the 32-bit
; address size (67h), which steps ESI and EDI with 32-bit arithmetic and clears the upper
; halves of RSI and RDI even when the count is 0 (RCX's once an element ran). Each line
; shows RSI, RDI and RCX after the instruction. kelvo has no long mode and says so.
        org     0
%include "guest.inc"

GDT     equ 0x2000
PML4    equ 0x10000
PDPT    equ 0x11000
PD      equ 0x12000
SRC     equ 0x20000
DST     equ 0x30000
STACK   equ 0x7000

start:
        REAL_START STACK
        mov     es, ax
        PRINT   msg_start
        mov     si, gdt_rom
        mov     di, GDT
        mov     cx, gdt_rom_end - gdt_rom
        cld
        cs rep  movsb
        JUMP_PM32 pm32

gdtr:   dw      gdt_rom_end - gdt_rom - 1
        dd      GDT

        align   8
gdt_rom:
        dq      0
        dq      0x00CF9B000000FFFF      ; 0x08 32-bit code
        dq      0x00CF93000000FFFF      ; 0x10 data
        dq      0x00209B0000000000      ; 0x18 64-bit code
gdt_rom_end:

        bits    32
pm32:
        FLAT_SEGMENTS STACK
        mov     eax, 0x80000001
        cpuid
        bt      edx, 29
        jc      .long_mode
        mov     esi, ROM + msg_no_lm
.say:   mov     al, [esi]
        test    al, al
        jz      shutdown32
        out     0xE9, al
        inc     esi
        jmp     .say
.long_mode:
        IDENTITY_MAP_4MB 3, 7
        LONG_MODE_ON 0x20, 0x100, lm64

        SHUTDOWN32_ROUTINE

        bits    64
%macro SHOW64 1                         ; label, RSI, RDI, RCX
        push    rsi
        mov     rsi, ROM + %1
        call    print64
        pop     rsi
        call    regs64
%endmacro

lm64:
        mov     rsi, ROM + msg_long
        call    print64
        mov     rdi, SRC                ; qwords 1, 2, 3, ...
        mov     eax, 1
.fill:  mov     [rdi], rax
        inc     rax
        add     rdi, 8
        cmp     rdi, SRC + 0x800
        jne     .fill

        mov     rsi, SRC
        mov     rdi, DST
        mov     ecx, 0x100
        rep     movsq
        SHOW64  msg_movsq
        mov     byte [DST + 0x80 * 8 + 5], 0x77 ; qword 0x80 differs
        mov     rsi, SRC
        mov     rdi, DST
        mov     ecx, 0x100
        repe    cmpsq
        SHOW64  msg_cmpsq
        mov     rax, 0x30                ; find qword 0x30
        mov     rdi, SRC
        mov     ecx, 0x100
        repne   scasq
        SHOW64  msg_scasq

        mov     rax, 0x1122334455667788
        mov     rdi, DST + 0x1000
        mov     ecx, 3
        std
        rep     stosq
        cld
        SHOW64  msg_stosq
        mov     rax, [DST + 0x1000 - 16]
        call    hex64

        mov     rax, 0xFFFFFFFFFFFFFFFF  ; LODSB keeps bits 8-63, LODSD clears 32-63
        mov     rsi, SRC
        lodsb
        call    hex64
        lodsd
        call    hex64

        ; the 32-bit address size: ESI steps 0 -> 0xFFFFFFFF downwards, the upper halves
        ; go, also for a count of 0
        mov     rsi, 0xABCD000000000000
        mov     rdi, DST
        std
        a32 lodsb
        cld
        SHOW64  msg_a32_lods
        mov     rsi, 0xAAAA000000001000
        mov     rdi, 0xBBBB000000002000
        mov     rcx, 0xCCCC000000000000
        a32 rep movsb
        SHOW64  msg_a32_count0
        mov     rsi, 0xAAAA000000000000 + SRC
        mov     rdi, 0xBBBB000000000000 + DST
        mov     rcx, 0xCCCC000000000004
        a32 rep movsd
        SHOW64  msg_a32_movsd
        mov     rsi, ROM + msg_done
        call    print64
        jmp     shutdown64

; RSI, RDI and RCX as hex, then a newline
regs64:
        push    rax
        mov     rax, rsi
        call    hex64_space
        mov     rax, rdi
        call    hex64_space
        mov     rax, rcx
        call    hex64
        pop     rax
        ret

        PRINT64_ROUTINE

hex64_space:
        push    rdx
        mov     dl, ' '
        jmp     hex64_body
hex64:                                  ; RAX as sixteen hex digits and a newline
        push    rdx
        mov     dl, 10
hex64_body:
        push    rax
        push    rcx
        push    rbx
        mov     rbx, rax
        mov     ecx, 16
.digit: rol     rbx, 4
        mov     eax, ebx
        and     eax, 15
        cmp     al, 10
        jb      .dec
        add     al, 'a' - 10 - '0'
.dec:   add     al, '0'
        out     0xE9, al
        loop    .digit
        mov     al, dl
        out     0xE9, al
        pop     rbx
        pop     rcx
        pop     rax
        pop     rdx
        ret

shutdown64:
        mov     dx, 0x8900
        mov     rsi, ROM + shutdown_word
.next:  mov     al, [rsi]
        test    al, al
        jz      .hang
        out     dx, al
        inc     rsi
        jmp     .next
.hang:  cli
        hlt
        jmp     .hang

msg_start:      db "string long", 10, 0
msg_no_lm:      db "no long mode", 10, 0
msg_long:       db "64-bit mode", 10, 0
msg_movsq:      db "movsq ", 0
msg_cmpsq:      db "cmpsq ", 0
msg_scasq:      db "scasq ", 0
msg_stosq:      db "stosq ", 0
msg_a32_lods:   db "a32 lodsb ", 0
msg_a32_count0: db "a32 count 0 ", 0
msg_a32_movsd:  db "a32 movsd ", 0
msg_done:       db "done", 10, 0

        RESET_VECTOR
