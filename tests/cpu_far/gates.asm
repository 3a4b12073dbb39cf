; Privilege changes: IRET to ring 3 (outer data segments nulled), a far CALL from ring 3
; through a call gate that copies two parameters onto the ring-0 stack and the far
; RET 8 that returns, a 16-bit call gate from ring 3 (words on the new stack, IP
; truncated) and the 16-bit far RET back, INT from ring 3 switching to the TSS stack, #GP for a far JMP to a
; more privileged code segment and for a far RET whose SS does not match, far RET and
; IRET frames that wrap at 64 KB on a 16-bit stack, an IRET at ring 3 with IOPL 0 that
; cannot change IF or IOPL, and the far-pointer loads with good,
; bad and null selectors.
%include "far.inc"

TSS     equ 0x3000
FARPTR  equ 0x800
GATE_PARAMS equ 0x30
GATE_HOME   equ 0x38

gdt_rom:
        GDT_FLAT
        dq      0x0000890030000067      ; 0x28 32-bit TSS
        dq      0                       ; 0x30 call gate, two dword parameters, ring 3 may call
        dq      0                       ; 0x38 call gate back to ring 0 for good
        dq      0x000093010000FFFF      ; 0x40 16-bit stack at 0x10000
        dq      0x00409B0F0000FFFF      ; 0x48 32-bit code at this ROM, for 16-bit offsets
        dq      0x0040FB0F0000FFFF      ; 0x50 the same for ring 3
        dq      0                       ; 0x58 16-bit call gate, one word parameter
        dq      0                       ; 0x60 call gate back to ring 0 after the IOPL 0 stint
gdt_rom_end:
GATE_LAST equ 0x60
FLAGS3  equ 0x910
ROMCODE3 equ 0x53
GATE16  equ 0x58

STACK16 equ 0x40
ROMCODE equ 0x48

main:
        mov     dword [TSS + 4], 0x6000
        mov     dword [TSS + 8], DATA0
        mov     ax, 0x28
        ltr     ax
        CALLGATE GATE_PARAMS, gate_params, 0xEC02
        CALLGATE GATE_HOME, gate_home, 0xEC00
        CALLGATE GATE_LAST, gate_last, 0xEC00
        mov     word [GDT + GATE16], gate16             ; offset in ROMCODE
        mov     word [GDT + GATE16 + 2], ROMCODE
        mov     word [GDT + GATE16 + 4], 0xE401         ; 16-bit gate, ring 3, one word
        mov     word [GDT + GATE16 + 6], 0
        GATE    13, gp_resume, 0x8E00
        GATE    0x40, int40, 0xEE00

        ; ---- far-pointer loads at ring 0
        mov     dword [FARPTR], 0x11112222
        mov     word [FARPTR + 4], DATA3
        mov     word [FARPTR + 6], 0x3333
        mov     word [FARPTR + 8], DATA0
        lds     esi, [FARPTR]
        mov     eax, esi
        SHOW    msg_lds
        SHOWSEG msg_sel, ds
        call    newline
        mov     ax, DATA0
        mov     ds, ax
        mov     eax, 0xAAAA0000
        lfs     ax, [FARPTR + 6]
        SHOW    msg_lfs
        SHOWSEG msg_sel, fs
        call    newline
        ; a selector beyond the GDT: #GP(selector), ESI and DS as they were
        mov     word [FARPTR + 4], 0x1238
        mov     esi, 0x55555555
        mov     dword [RESUME], ROM + .after_lds
        lds     esi, [FARPTR]
.after_lds:
        mov     eax, esi
        SHOW    msg_kept
        SHOWSEG msg_sel, ds
        call    newline
        ; a null SS: #GP(0), ESP as it was
        mov     dword [FARPTR], 0x1234
        mov     word [FARPTR + 4], 0
        mov     ebx, esp
        mov     dword [RESUME], ROM + .after_lss
        lss     esp, [FARPTR]
.after_lss:
        cmp     ebx, esp
        jne     fail32
        mov     dword [FARPTR], 0x6800
        mov     word [FARPTR + 4], DATA0
        lss     esp, [FARPTR]
        mov     eax, esp
        SHOW    msg_lss
        call    newline
        mov     esp, ebx

        ; ---- frames at SP 0xFFFC of a 16-bit stack: their upper slots wrap to offset 0
        mov     dword [0x10000 + 0xFFFC], ROM + .after_retf
        mov     dword [0x10000], CODE0
        mov     ax, STACK16
        mov     ss, ax
        mov     esp, 0xFFFC
        retf
.after_retf:
        mov     edx, esp
        mov     word [0x10000 + 0xFFFC], .after_iret
        mov     word [0x10000 + 0xFFFE], ROMCODE
        mov     word [0x10000], 0x0002
        mov     esp, 0xFFFC
        iretw
.after_iret:
        jmp     CODE0:ROM + .flat
.flat:  mov     ecx, esp
        mov     ax, DATA0
        mov     ss, ax
        mov     esp, ebx
        mov     eax, edx
        SHOW    msg_retf16
        mov     eax, ecx
        SHOW    msg_iret16
        call    newline

        ; ---- to ring 3; FS holds a ring-0 segment, GS a ring-3 one
        mov     ax, DATA0
        mov     fs, ax
        mov     ax, DATA3
        mov     gs, ax
        push    dword DATA3
        push    dword 0x9000
        push    dword 0x3002                    ; IOPL 3: ring 3 may use the ports
        push    dword CODE3
        push    dword ROM + user
        iret

user:
        mov     ax, DATA3
        mov     ds, ax
        mov     es, ax
        SHOWSEG msg_ring3, cs
        SHOWSEG msg_fs, fs
        SHOWSEG msg_gs, gs
        call    newline
        push    dword 0x11111111
        push    dword 0x22222222
        call    GATE_PARAMS:0
        mov     eax, esp
        SHOW    msg_back
        call    newline
        ; the 16-bit gate from code whose offsets fit in 16 bits
        jmp     ROMCODE3:.in_romcode
.in_romcode:
        push    word 0x4444
        call    GATE16:0
        jmp     CODE3:ROM + .flat3
.flat3: mov     eax, esp
        SHOW    msg_back16
        call    newline
        int     0x40
        ; a far JMP to ring 0 code is refused
        mov     dword [RESUME], ROM + .after_jmp
        jmp     CODE0:ROM + fail32
.after_jmp:
        call    GATE_HOME:0

; ring 0 through the gate: return EIP, CS, the parameters in the caller's order, the
; caller's ESP and SS
gate_params:
        SHOWSEG msg_gate_cs, cs
        SHOWSEG msg_ss, ss
        mov     eax, esp
        SHOW    msg_esp
        call    newline
        SHOWAT  msg_params, 8
        SHOWAT  msg_space, 12
        SHOWAT  msg_from, 4
        SHOWAT  msg_space, 20
        SHOWAT  msg_colon, 16
        call    newline
        retf    8

; through the 16-bit gate: SS, SP, the parameter, CS and IP, all words (on to the flat
; code segment first, where the ROM's messages are in reach)
gate16:
        jmp     CODE0:ROM + .flat
.flat:  mov     eax, esp
        SHOW    msg_gate16
        call    newline
        movzx   eax, word [esp + 4]
        SHOW    msg_params
        movzx   eax, word [esp + 2]
        SHOW    msg_from
        movzx   eax, word [esp + 8]
        SHOW    msg_space
        movzx   eax, word [esp + 6]
        SHOW    msg_colon
        call    newline
        o16 retf 2

int40:
        mov     eax, esp
        SHOW    msg_int40
        SHOWAT  msg_from, 16
        SHOWAT  msg_colon, 12
        call    newline
        iret

gate_home:
        mov     ax, DATA0
        mov     ds, ax
        mov     es, ax
        mov     ss, ax
        mov     esp, 0x7000
        PRINT32 msg_home
        ; a far RET to ring 3 whose SS has RPL 0: #GP(SS), the stack pointer as it was
        mov     ebx, esp
        mov     dword [RESUME], ROM + .after_ret
        push    dword DATA3 & ~3
        push    dword 0x9000
        push    dword CODE3
        push    dword ROM + fail32
        retf
.after_ret:
        add     esp, 16
        cmp     ebx, esp
        jne     fail32
        ; ring 3 at IOPL 0: its IRET asks for IF and IOPL 3 and gets neither
        push    dword DATA3
        push    dword 0x9000
        push    dword 0x0002
        push    dword CODE3
        push    dword ROM + user_iopl0
        iret

user_iopl0:
        mov     ax, DATA3
        mov     ds, ax
        push    dword 0x3202
        push    dword CODE3
        push    dword ROM + .after
        iret
.after: pushfd
        pop     dword [FLAGS3]
        call    GATE_LAST:0

gate_last:
        mov     eax, [FLAGS3]
        and     eax, 0x3200
        SHOW    msg_iopl0
        call    newline
        PRINT32 msg_done
        jmp     shutdown32

msg_start:  db "far transfer test", 10, 0
msg_lds:    db "lds esi=", 0
msg_lfs:    db "lfs eax=", 0
msg_kept:   db "after the fault esi=", 0
msg_sel:    db " sel=", 0
msg_lss:    db "lss esp=", 0
msg_retf16: db "16-bit stack: retf sp=", 0
msg_iret16: db " iret sp=", 0
msg_ring3:  db "ring 3 cs=", 0
msg_fs:     db " fs=", 0
msg_gs:     db " gs=", 0
msg_gate_cs: db "gate cs=", 0
msg_ss:     db " ss=", 0
msg_esp:    db " esp=", 0
msg_params: db "params ", 0
msg_space:  db " ", 0
msg_from:   db " from ", 0
msg_colon:  db ":", 0
msg_back:   db "back in ring 3 esp=", 0
msg_int40:  db "int 40 esp=", 0
msg_gate16: db "16-bit gate esp=", 0
msg_back16: db "back from the 16-bit gate esp=", 0
msg_home:   db "ring 0 again", 10, 0
msg_iopl0:  db "iret at ring 3, iopl 0: iopl/if=", 0
msg_done:   db "done", 10, 0

        ROM_END
