; Self-modifying code: code in RAM runs until its traces (and, in kelvo, the links of
; taken jumps into them) are cached, then the target of a taken jump is rewritten, in
; another page and in the same page, first its operand and then its instructions; a
; store rewrites the very next instruction of its own trace; a push rewrites code on
; the stack's own page; a store through EBP rewrites code on a page that SS data off
; the stack was read from before the code was there; and a store rewrites the last
; instruction of a trace of 15-byte instructions, four 128-byte chunks past the one
; where the trace starts.
        org     0
%include "smp.inc"

CODE    equ 0x8000
STACK_PAGE equ 0xA000
DATA_PAGE equ 0xB000
LONG_CODE equ 0xC07F            ; the last byte of the page's first chunk

; at %1: mov eax, %2; ret
%macro MOV_EAX_RET 2
        mov     byte [%1], 0xB8
        mov     dword [%1 + 1], %2
        mov     byte [%1 + 5], 0xC3
%endmacro

start:  ENTER_PM32 pm
        bits    32
pm:     FLAT_SEGMENTS 0x7000
        PRINT32 msg_start
        ; 0x8000: jmp 0x9000 (another page); 0x9000: mov eax, 0x11111111; ret
        mov     byte [CODE], 0xE9
        mov     dword [CODE + 1], 0x9000 - (CODE + 5)
        mov     byte [0x9000], 0xB8
        mov     dword [0x9001], 0x11111111
        mov     byte [0x9005], 0xC3
        ; 0x8010: jmp short 0x8080 (the same page); 0x8080: mov eax, 0x33333333; ret
        mov     word [CODE + 0x10], 0xEB | ((0x80 - 0x12) << 8)
        mov     byte [CODE + 0x80], 0xB8
        mov     dword [CODE + 0x81], 0x33333333
        mov     byte [CODE + 0x85], 0xC3

        mov     edi, CODE
        call    warm
        PRINT32 msg_other_page
        call    hex32
        mov     dword [0x9001], 0x22222222      ; the operand of the target
        call    edi
        call    comma_hex
        mov     dword [0x9000], 0xC348C031      ; xor eax, eax; dec eax; ret
        call    edi
        call    comma_hex
        call    nl32

        mov     edi, CODE + 0x10
        call    warm
        PRINT32 msg_same_page
        call    hex32
        mov     dword [CODE + 0x81], 0x44444444
        call    edi
        call    comma_hex
        mov     dword [CODE + 0x80], 0xC348C031
        call    edi
        call    comma_hex
        call    nl32

        ; 0x8200: mov byte [0x8208], 7; 0x8207: mov al, 0; ret -- the store rewrites
        ; the operand of the next instruction, already decoded into the same trace
        mov     dword [CODE + 0x200], 0x820805C6
        mov     dword [CODE + 0x204], 0xB0070000
        mov     word [CODE + 0x208], 0xC300
        mov     edi, CODE + 0x200
        xor     eax, eax
        call    edi
        PRINT32 msg_next_insn
        call    hex32
        call    nl32

        ; Code on the stack's page, rewritten by a push. The stack is on the page before
        ; the code is (its stores then need no look at code), and runs on it while the
        ; code's traces are built; the push must still drop them.
        mov     esi, esp
        mov     esp, STACK_PAGE + 0x900
        push    dword 0
        MOV_EAX_RET STACK_PAGE + 0x800, 0x55555555
        mov     edi, STACK_PAGE + 0x800
        call    warm
        mov     ebx, eax
        mov     esp, STACK_PAGE + 0x805
        push    dword 0x66666666                    ; over the operand
        mov     esp, STACK_PAGE + 0x900
        call    edi
        mov     esp, esi
        mov     esi, ROM + msg_stack_page
        call    show_before_after

        ; Data on a page off the stack, read and written through EBP (SS) while the page
        ; holds no code, with pushes and pops between; then code is built on that page,
        ; and a store through EBP rewrites it.
        mov     ebp, DATA_PAGE + 0x900
        mov     dword [DATA_PAGE + 0x900], 0x12345678
        mov     ecx, 4
.data:  mov     eax, [ebp]
        push    eax
        pop     eax
        mov     [ebp], eax
        loop    .data
        MOV_EAX_RET DATA_PAGE + 0x800, 0x77777777
        mov     edi, DATA_PAGE + 0x800
        call    warm
        mov     ebx, eax
        mov     eax, [ebp]
        mov     ecx, 0x88888888
        mov     [ebp + 0x801 - 0x900], ecx          ; over the operand
        call    edi
        mov     esi, ROM + msg_data_page
        call    show_before_after

        ; 31 times "mov eax, n" behind ten DS prefixes, n from 31 down to 1, and a RET:
        ; one trace from the end of chunk 0 into chunk 4, where the store goes
        mov     edi, LONG_CODE
        mov     ecx, 31
.long:  mov     dword [edi], 0x3E3E3E3E
        mov     dword [edi + 4], 0x3E3E3E3E
        mov     word [edi + 8], 0x3E3E
        mov     byte [edi + 10], 0xB8
        mov     [edi + 11], ecx
        add     edi, 15
        loop    .long
        mov     byte [edi], 0xC3
        mov     edi, LONG_CODE
        call    warm
        mov     ebx, eax
        mov     dword [LONG_CODE + 30 * 15 + 11], 0x99999999
        call    edi
        mov     esi, ROM + msg_long_trace
        call    show_before_after
        jmp     shutdown32

; calls the code at EDI ten times (its traces and links get cached); EAX := the result
warm:
        mov     ecx, 10
.again: push    ecx
        call    edi
        pop     ecx
        loop    .again
        ret

comma_hex:
        PRINT32 msg_comma
        jmp     hex32

; the message at ESI, then EBX (the result before the rewrite) and EAX (after it)
show_before_after:
        push    eax
        call    print32
        mov     eax, ebx
        call    hex32
        pop     eax
        call    comma_hex
        jmp     nl32

msg_start:      db "self-modifying code test", 10, 0
msg_other_page: db "jump target in another page: ", 0
msg_same_page:  db "jump target in the same page: ", 0
msg_next_insn:  db "next instruction of the same trace: ", 0
msg_stack_page: db "code on the stack's page: ", 0
msg_data_page:  db "code on a page of SS data: ", 0
msg_long_trace: db "a trace over five chunks: ", 0
msg_comma:      db ", ", 0

        bits    16
        RESET_VECTOR
