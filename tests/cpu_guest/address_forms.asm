; Memory operands in flat protected mode, in the form that has handlers of its own
; (32-bit addressing with a base and a displacement and no index) and in the forms next
; to it (an index, a bare displacement, 16-bit addressing in 32-bit code): loads, stores
; and immediates at each width, the ALU, unary and extension forms, CMOV, LEA and the
; stack segment, with offsets that wrap at 4 GB and at 64 KB. Then the paths such an
; operand leaves the fast path by: a segment limit (#GP), a page-crossing access and a
; stack access outside the stack's page.
        org     0
%include "guest.inc"

GDT     equ 0x2000
IDT     equ 0x1000
RESUME  equ 0x600           ; where the fault handler goes on
DATA    equ 0x3000
SEL_LIM equ 0x28            ; ring-0 data, limit 0xFFFF

start:
        REAL_START
        mov     es, ax
        PRINT   msg_start
        COPY_GDT
        JUMP_PM32 pm32

        GDTR_IDTR

        align   8
gdt_rom:
        GDT_FLAT_RINGS
        dq      0x004093000000FFFF      ; 0x28 data, byte-granular limit 0xFFFF
gdt_rom_end:

        bits    32
; the name %1, then EAX and a newline
%macro SHOW 1
        mov     esi, ROM + %1
        call    print32
        call    hex32
        call    newline
%endmacro
; the arithmetic flags in EAX
%macro FLAGS 0
        pushfd
        pop     eax
        and     eax, 0x8D5
%endmacro

        PRINT32_ROUTINE
        HEX32_ROUTINE

        NEWLINE32_ROUTINE

pm32:
        FLAT_SEGMENTS 0x7000
        IDT_GATES32 256, unexpected
        mov     eax, ROM + gp_handler
        mov     [IDT + 13 * 8], ax
        lidt    [ROM + idtr]

        ; loads and stores, base and displacement
        mov     ebx, DATA + 0x100
        mov     dword [ebx - 0x10], 0x11223344
        mov     eax, [ebx - 0x10]
        SHOW    msg_disp8
        mov     ecx, 0x55667788
        mov     [ebx + 0x1000], ecx
        mov     eax, [DATA + 0x1100]
        SHOW    msg_disp32
        mov     dword [DATA + 0x100], 0xCAFEF00D
        mov     edx, 0xFFFFF000
        mov     eax, [edx + DATA + 0x1100]
        SHOW    msg_wrap4g
        mov     esi, 3
        mov     eax, [ebx + esi * 4 - 0x1C]
        SHOW    msg_index

        ; 16-bit addressing: the offset wraps at 64 KB and ignores the upper halves
        mov     ebx, 0x12343000
        mov     esi, 0xABCD00F0
        a16 mov eax, [bx + si + 0x10]
        SHOW    msg_a16_index
        mov     ebx, 0x56784000
        a16 mov eax, [bx + 0xF100]
        SHOW    msg_a16_base
        a16 lea eax, [bx + 0xF100]
        SHOW    msg_a16_lea

        ; bytes and words, the high byte registers among them
        mov     ebx, DATA + 0x100
        mov     byte [ebx + 12], 0xAB
        mov     word [ebx + 13], 0xCDEF
        mov     dh, [ebx + 12]
        mov     [ebx + 15], dh
        mov     eax, [ebx + 12]
        SHOW    msg_bytes
        mov     cx, [ebx + 13]
        mov     [ebx + 16], cx
        mov     eax, [ebx + 16]
        and     eax, 0xFFFF
        SHOW    msg_words

        ; the ALU, memory destination and memory source
        mov     dword [ebx], 100
        mov     eax, 5
        add     [ebx], eax
        sub     dword [ebx], 3
        add     eax, [ebx]
        xor     [ebx], eax
        or      eax, [ebx]
        SHOW    msg_alu
        mov     eax, [ebx]
        SHOW    msg_alu_mem
        mov     dword [ebx + 4], 0x7FFFFFFF
        stc
        adc     dword [ebx + 4], 0
        FLAGS
        SHOW    msg_adc_flags
        mov     eax, [ebx + 4]
        SHOW    msg_adc
        cmp     dword [ebx + 4], 0x80000001
        FLAGS
        SHOW    msg_cmp_flags
        mov     ecx, 0x80000000
        test    [ebx + 4], ecx
        FLAGS
        SHOW    msg_test_flags
        mov     eax, 0x0F
        and     al, [ebx + 4]
        sbb     ax, [ebx + 6]
        SHOW    msg_narrow

        ; unary forms
        mov     dword [ebx + 8], 0xFFFFFFFF
        inc     dword [ebx + 8]
        FLAGS
        SHOW    msg_inc_flags
        dec     word [ebx + 8]
        not     byte [ebx + 9]
        neg     dword [ebx + 8]
        mov     eax, [ebx + 8]
        SHOW    msg_unary

        ; extensions and conditional moves
        mov     dword [ebx + 8], 0x8081F2F3
        movzx   eax, byte [ebx + 8]
        movsx   ecx, byte [ebx + 9]
        add     eax, ecx
        movsx   ecx, word [ebx + 10]
        add     eax, ecx
        movzx   ecx, word [ebx + 10]
        add     eax, ecx
        SHOW    msg_extend
        mov     eax, 1
        mov     ecx, 7
        cmp     eax, 2
        cmovb   eax, [ebx - 0x10]
        cmovnb  ecx, [ebx - 0x10]
        add     eax, ecx
        SHOW    msg_cmov

        ; LEA
        lea     eax, [ebx - 0x100]
        SHOW    msg_lea
        mov     edx, 0xFFFFFFF0
        lea     eax, [edx + 0x20]
        SHOW    msg_lea_wrap
        mov     edi, 0x40000001
        lea     eax, [ebx + edi * 8 + 4]
        SHOW    msg_lea_index

        ; indexed stores, the ALU and an index without a base
        mov     esi, 4
        mov     dword [ebx + esi * 2 + 0x18], 0x10
        add     dword [ebx + esi * 8], 0x20
        mov     ecx, [ebx + esi * 8]
        mov     edi, (DATA + 0x120) / 4
        add     ecx, [edi * 4]
        mov     eax, ecx
        SHOW    msg_indexed

        ; the stack segment: EBP and ESP bases
        push    ebp
        mov     ebp, esp
        mov     dword [ebp - 8], 0x600DF00D
        mov     eax, [ebp - 8]
        sub     esp, 16
        add     eax, [esp + 8]
        mov     [esp + 4], eax
        mov     eax, [ebp - 12]
        SHOW    msg_stack
        mov     esi, 4
        inc     eax
        mov     [esp + esi * 2], eax
        mov     eax, [ebp + esi * 4 - 0x18]
        SHOW    msg_stack_index
        mov     dword [0x9000], 0x5A5A5A5A
        mov     eax, [ebp + 0x9000 - 0x6FFC]
        mov     [ebp + 0x9004 - 0x6FFC], eax
        mov     eax, [0x9004]
        SHOW    msg_far_stack
        mov     esp, ebp
        pop     ebp

        ; across a page boundary
        mov     dword [ebx + 0xEFE], 0x01020304
        mov     eax, [ebx + 0xEFE]
        add     [ebx + 0xEFE], eax
        mov     eax, [ebx + 0xEFE]
        SHOW    msg_page_cross

        ; past a segment's limit: #GP, the memory as it was
        mov     ax, SEL_LIM
        mov     fs, ax
        mov     ebx, 0xFFFC
        mov     dword [ebx], 0x77777777
        mov     dword [RESUME], ROM + .store
        mov     eax, [fs:ebx + 2]
        SHOW    msg_no_fault
.store: mov     dword [RESUME], ROM + .alu
        mov     [fs:ebx + 4], eax
        SHOW    msg_no_fault
.alu:   mov     dword [RESUME], ROM + .done
        add     dword [fs:ebx + 1], 1
        SHOW    msg_no_fault
.done:  mov     eax, [ebx]
        SHOW    msg_after_faults
        mov     esi, ROM + msg_done
        call    print32
        jmp     shutdown32

; #GP: its error code, then on at [RESUME]
gp_handler:
        mov     esi, ROM + msg_gp
        call    print32
        mov     eax, [esp]
        call    hex32
        call    newline
        add     esp, 16
        jmp     [RESUME]

unexpected:
        mov     esi, ROM + msg_unexpected
        call    print32
        jmp     shutdown32

        SHUTDOWN32_ROUTINE

msg_start:        db "address forms", 10, 0
msg_disp8:        db "base-disp8 ", 0
msg_disp32:       db "base-disp32 and bare disp32 ", 0
msg_wrap4g:       db "base+disp past 4 GB ", 0
msg_index:        db "base+index*4-disp ", 0
msg_a16_index:    db "a16 bx+si+disp ", 0
msg_a16_base:     db "a16 bx+disp past 64 KB ", 0
msg_a16_lea:      db "a16 lea ", 0
msg_bytes:        db "bytes ", 0
msg_words:        db "words ", 0
msg_alu:          db "alu eax ", 0
msg_alu_mem:      db "alu mem ", 0
msg_adc_flags:    db "adc mem,imm flags ", 0
msg_adc:          db "adc mem,imm ", 0
msg_cmp_flags:    db "cmp mem,imm flags ", 0
msg_test_flags:   db "test mem,reg flags ", 0
msg_narrow:       db "and al,mem; sbb ax,mem ", 0
msg_inc_flags:    db "inc mem flags ", 0
msg_unary:        db "dec, not, neg mem ", 0
msg_extend:       db "movzx/movsx sum ", 0
msg_cmov:         db "cmov taken + not taken ", 0
msg_lea:          db "lea base-disp ", 0
msg_lea_wrap:     db "lea past 4 GB ", 0
msg_lea_index:    db "lea base+index*8+disp ", 0
msg_indexed:      db "indexed store, alu, no base ", 0
msg_stack:        db "ebp and esp bases ", 0
msg_stack_index:  db "ebp and esp with an index ", 0
msg_far_stack:    db "ss outside the stack page ", 0
msg_page_cross:   db "across a page ", 0
msg_no_fault:     db "no fault past the limit ", 0
msg_after_faults: db "memory after the faults ", 0
msg_gp:           db "#GP err=", 0
msg_unexpected:   db "unexpected exception", 10, 0
msg_done:         db "done", 10, 0

        RESET_VECTOR
