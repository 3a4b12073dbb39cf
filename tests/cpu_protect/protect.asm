; Descriptor-table and protection instructions: SLDT and ARPL in real mode (#UD), LGDT and
; SGDT/SIDT at 16- and 32-bit operand size, LLDT and LTR with their faults, SLDT and STR,
; ARPL, and LAR, LSL, VERR and VERW over a table of descriptors (code and data of every
; kind, system types, gates, not present, beyond the table, the LDT) at CPL 0 with RPL 0
; and 3, and at CPL 3 (with STAC and CLAC); then the interrupt-flag rules at CPL 3 with
; IOPL 0 (also with CR4.PVI), SALC and BSWAP, and CLI, STI, PUSHF and POPF in
; virtual-8086 mode with VME.
        org     0
%include "guest.inc"

GDT     equ 0x2000
IDT     equ 0x1000
TSS     equ 0x3000
LDT     equ 0x3800
RESUME  equ 0x600           ; where the fault handlers send a faulting test instruction on
SCRATCH equ 0x700
SAVED   equ 0x780           ; what ring 3 leaves for ring 0 to print
SETVIP  equ 0x790           ; the virtual-8086 #GP handler sets VIP once

; real mode: the instruction may raise #UD; either way execution goes on after it
%macro TRY16 1
        mov     word [RESUME], %%after
        %1
%%after:
%endmacro

start:
        REAL_START
        mov     es, ax
        PRINT   msg_start
        mov     word [6 * 4], ud_real
        mov     word [6 * 4 + 2], 0xF000
        TRY16   {sldt ax}
        TRY16   {arpl [SCRATCH], ax}
        TRY16   {verr ax}

        ; LGDT with a 16-bit operand size keeps 24 bits of the base; SGDT and SIDT store
        ; all 32 at either size
        lgdt    [cs:gdtr_odd]
        PRINT   msg_sgdt16
        sgdt    [SCRATCH]
        call    show_table16
        PRINT   msg_sgdt32
        o32 sgdt [SCRATCH]
        call    show_table16
        o32 lgdt [cs:gdtr_odd]
        PRINT   msg_sgdt32
        sgdt    [SCRATCH]
        call    show_table16
        PRINT   msg_sidt16
        sidt    [SCRATCH]
        call    show_table16

        ; the GDT and LDT go to RAM, where the CPU can set busy and accessed bits
        COPY_GDT
        mov     si, ldt_rom
        mov     di, LDT
        mov     cx, ldt_rom_end - ldt_rom
.copyl: mov     al, [cs:si]
        mov     [di], al
        inc     si
        inc     di
        loop    .copyl
        o32 lgdt [cs:gdtr]
        mov     eax, cr0
        or      al, 1
        mov     cr0, eax
        jmp     dword 0x08:(ROM + pm32)

ud_real:
        push    bp
        mov     bp, sp
        push    ax
        push    si
        mov     ax, [RESUME]
        mov     [bp + 2], ax
        PRINT   msg_ud
        pop     si
        pop     ax
        pop     bp
        iret

; the limit and base stored at SCRATCH
show_table16:
        mov     ax, [SCRATCH]
        call    hex16
        mov     al, ' '
        out     0xE9, al
        mov     ax, [SCRATCH + 4]
        call    hex16
        mov     ax, [SCRATCH + 2]
        call    hex16
        mov     al, 10
        out     0xE9, al
        ret

gdtr_odd:
        dw      0x1234
        dd      0x89ABCDEF
        GDTR_IDTR

        align   8
gdt_rom:
        GDT_FLAT_RINGS
        dq      0x0000890030000067      ; 28 available 32-bit TSS at 0x3000
        dq      0x0000820038000017      ; 30 LDT at 0x3800, three entries
        dq      0x00008B0031000067      ; 38 busy 32-bit TSS
        dq      0x008F93000000FFFF      ; 40 data, page granular, limit 0xFFFFF
        dq      0x00CF9C000000FFFF      ; 48 conforming execute-only code, DPL 0
        dq      0x00CF9E000000FFFF      ; 50 conforming readable code, DPL 0
        dq      0x00CF98000000FFFF      ; 58 execute-only code, DPL 0
        dq      0x00CFFA000000FFFF      ; 60 readable code, DPL 3
        dq      0x1234EC0200085678      ; 68 32-bit call gate, DPL 3
        dq      0x0000E40000085678      ; 70 16-bit call gate, DPL 3
        dq      0x0040F01000001234      ; 78 read-only data, DPL 3, limit 0x1234
        dq      0x00CFB2000000FFFF      ; 80 writable data, DPL 1
        dq      0x00CF12000000FFFF      ; 88 writable data, not present
        dq      0x0000E50000280000      ; 90 task gate, DPL 3
        dq      0x00008E0000080000      ; 98 32-bit interrupt gate
        dq      0x0000800000000000      ; A0 reserved system type 0
        dq      0x000081003200002B      ; A8 available 16-bit TSS
        dq      0x0000020038000017      ; B0 LDT, not present
gdt_rom_end:                            ; C0 and above: beyond the limit

ldt_rom:
        dq      0x0040F201234000FF      ; 04 data, DPL 3, base 0x12340, limit 0xFF
        dq      0x00CF93000000FFFF      ; 0C data, ring 0
        dq      0
ldt_rom_end:

        bits    32
%include "protect.inc"

; ZF as the digit 0 or 1, after a space
show_zf:
        pushfd
        push    eax
        setz    ah
        CHAR    ' '
        mov     al, ah
        add     al, '0'
        out     0xE9, al
        pop     eax
        popfd
        ret

; the fault handlers: print the vector and error code, go on at RESUME
ud_pm:  push    dword 0
        push    dword 6
        jmp     fault_common
np_pm:  push    dword 11
        jmp     fault_common
gp_pm:  push    dword 13
fault_common:
        push    eax
        push    ecx
        push    esi
        PRINT32 msg_fault
        HEX     [esp + 12], 2
        CHAR    '('
        HEX     [esp + 16], 4
        CHAR    ')'
        CHAR    10
        mov     eax, [RESUME]
        mov     [esp + 20], eax
        pop     esi
        pop     ecx
        pop     eax
        add     esp, 8
        iret

unexpected:
        PRINT32 msg_unexpected
.hang:  hlt
        jmp     .hang

; LAR, LSL, VERR and VERW of the selector in BX
probe:
        HEX     ebx, 4
        PRINT32 msg_lar
        mov     eax, 0xEEEEEEEE
        lar     eax, bx
        mov     ebp, eax
        call    show_zf
        CHAR    ' '
        HEX     ebp, 8
        PRINT32 msg_lsl
        mov     eax, 0xEEEEEEEE
        lsl     eax, bx
        mov     ebp, eax
        call    show_zf
        CHAR    ' '
        HEX     ebp, 8
        PRINT32 msg_verr
        verr    bx
        call    show_zf
        PRINT32 msg_verw
        verw    bx
        call    show_zf
        CHAR    10
        ret

; every selector of the table, each with RPL 0 and with the RPL in EDX
probe_table:
        xor     edi, edi
.next:  movzx   ebx, word [ROM + selectors + edi * 2]
        cmp     bx, 0xFFFF
        je      .done
        call    probe
        test    edx, edx
        jz      .skip
        or      ebx, edx
        call    probe
.skip:  inc     edi
        jmp     .next
.done:  ret

selectors:
        dw      0x00, 0x08, 0x10, 0x18, 0x28, 0x30, 0x38, 0x40, 0x48, 0x50, 0x58, 0x60, 0x68, 0x70
        dw      0x78, 0x80, 0x88, 0x90, 0x98, 0xA0, 0xA8, 0xB0, 0xC0, 0x04, 0x0C, 0x14, 0x1C
        dw      0xFFFF

pm32:
        FLAT_SEGMENTS 0x7000
        PRINT32 msg_pm
        mov     ecx, 256
        mov     edi, IDT
.gates: mov     eax, ROM + unexpected
        mov     [edi], ax
        mov     word [edi + 2], 0x08
        mov     word [edi + 4], 0x8E00
        shr     eax, 16
        mov     [edi + 6], ax
        add     edi, 8
        loop    .gates
        GATE    6, ud_pm, 0
        GATE    11, np_pm, 0
        GATE    13, gp_pm, 0
        GATE    0x31, back_to_ring0, 3
        lidt    [ROM + idtr]
        PRINT32 msg_sgdt16
        o16 sgdt [SCRATCH]
        HEX     [SCRATCH], 4
        CHAR    ' '
        HEX     [SCRATCH + 2], 8
        CHAR    10
        PRINT32 msg_sidt32
        sidt    [SCRATCH]
        HEX     [SCRATCH], 4
        CHAR    ' '
        HEX     [SCRATCH + 2], 8
        CHAR    10

        ; ---- LLDT and SLDT
        PRINT32 msg_lldt
        mov     ax, 0x0003
        lldt    ax                      ; a null selector: LDTR unusable, no fault
        sldt    eax
        HEX     eax, 8
        CHAR    10
        mov     bx, 0x0004
        call    probe                   ; the LDT is not usable
        mov     ax, 0x000C
        TRY     {mov fs, ax}
        TRY     {lldt [ROM + sel_tss]}  ; not an LDT
        mov     ax, 0x00B0
        TRY     {lldt ax}               ; not present
        mov     ax, 0x0034
        TRY     {lldt ax}               ; TI set
        mov     ax, 0x00C0
        TRY     {lldt ax}               ; beyond the GDT
        mov     ax, 0x0030
        lldt    ax
        mov     eax, 0x5A5A5A5A
        sldt    ax                      ; a 16-bit register store keeps the upper half
        HEX     eax, 8
        CHAR    ' '
        sldt    [SCRATCH]
        HEX     [SCRATCH], 8
        CHAR    10
        mov     ax, 0x000C
        mov     fs, ax
        mov     dword [0x12340], 0xCAFEF00D
        mov     ax, 0x0007
        mov     gs, ax                  ; LDT entry 0: base 0x12340
        HEX     [gs:0], 8
        CHAR    10

        ; ---- LTR and STR
        PRINT32 msg_ltr
        xor     eax, eax
        TRY     {ltr ax}                ; null
        mov     ax, 0x0038
        TRY     {ltr ax}                ; busy
        mov     ax, 0x0030
        TRY     {ltr ax}                ; an LDT
        mov     ax, 0x002C
        TRY     {ltr ax}                ; TI set
        mov     dword [TSS + 4], 0x6000   ; ESP0
        mov     dword [TSS + 8], 0x10     ; SS0
        mov     ax, 0x0028
        ltr     ax
        str     eax
        HEX     eax, 8
        CHAR    ' '
        HEX     [GDT + 0x28 + 4], 8     ; the busy bit is in the GDT now
        CHAR    10
        mov     ax, 0x0028
        TRY     {ltr ax}                ; now busy

        ; ---- ARPL
        PRINT32 msg_arpl
        mov     ax, 0x1230
        mov     bx, 0x0002
        arpl    ax, bx                  ; raised to RPL 2
        mov     ebp, eax
        call    show_zf
        CHAR    ' '
        HEX     ebp, 4
        mov     ax, 0x1233
        mov     bx, 0x0001
        arpl    ax, bx                  ; RPL 3 above 1: unchanged
        mov     ebp, eax
        call    show_zf
        CHAR    ' '
        HEX     ebp, 4
        mov     word [SCRATCH], 0x0011
        mov     bx, 0x0003
        arpl    [SCRATCH], bx
        call    show_zf
        CHAR    ' '
        HEX     [SCRATCH], 4
        CHAR    10

        ; ---- the protection tests at CPL 0
        PRINT32 msg_cpl0
        mov     edx, 3
        call    probe_table

        ; ---- at CPL 3 (IOPL 3 for the output port)
        mov     ax, 0x23
        mov     ds, ax
        mov     es, ax
        push    dword 0x23
        push    dword 0x9000
        push    dword 0x3002
        push    dword 0x1B
        push    dword ROM + ring3
        iret
ring3:
        PRINT32 msg_cpl3
        xor     edx, edx
        call    probe_table
        TRY     {lldt ax}
        TRY     {ltr ax}
        TRY     {stac}                  ; #UD at CPL 3 (whether or not the model has SMAP)
        TRY     {clac}
        str     eax
        HEX     eax, 4
        CHAR    10
        mov     dword [RESUME], ROM + after_ring3
        int     0x31

after_ring3:
        ; ---- CPL 3 with IOPL 0: POPF keeps IF and IOPL, CLI and STI fault
        PRINT32 msg_iopl0
        mov     dword [SAVED], 0
        mov     ax, 0x23
        mov     ds, ax
        mov     es, ax
        push    dword 0x23
        push    dword 0x9000
        push    dword 0x0002
        push    dword 0x1B
        push    dword ROM + ring3_iopl0
        iret
ring3_iopl0:
        push    dword 0x3202            ; IF and IOPL 3
        popfd
        pushfd
        pop     dword [SAVED]
        TRY     {cli}
        TRY     {sti}
        mov     dword [RESUME], ROM + after_iopl0
        int     0x31
after_iopl0:
        PRINT32 msg_popf
        HEX     [SAVED], 8
        CHAR    10

        ; ---- CPL 3, IOPL 0 with protected-mode virtual interrupts: CLI and STI change VIF
        PRINT32 msg_pvi
        mov     eax, cr4
        or      eax, 2                  ; PVI
        mov     cr4, eax
        mov     ax, 0x23
        mov     ds, ax
        mov     es, ax
        push    dword 0x23
        push    dword 0x9000
        push    dword 0x00080002        ; VIF
        push    dword 0x1B
        push    dword ROM + ring3_pvi
        iret
ring3_pvi:
        cli
        pushfd
        pop     dword [SAVED]
        sti
        pushfd
        pop     dword [SAVED + 4]
        mov     dword [RESUME], ROM + after_pvi
        int     0x31
after_pvi:
        mov     eax, cr4
        and     eax, ~2
        mov     cr4, eax
        HEX     [SAVED], 8
        CHAR    ' '
        HEX     [SAVED + 4], 8
        CHAR    10

        ; ---- SALC and BSWAP (the 16-bit form clears the low word)
        PRINT32 msg_salc
        mov     eax, 0x12345678
        stc
        salc
        mov     ebx, eax
        clc
        salc
        mov     ebp, eax
        HEX     ebx, 8
        CHAR    ' '
        HEX     ebp, 8
        CHAR    10
        PRINT32 msg_bswap
        mov     eax, 0x11223344
        bswap   eax
        HEX     eax, 8
        CHAR    ' '
        mov     eax, 0x11223344
        db      0x66, 0x0F, 0xC8        ; bswap ax
        HEX     eax, 8
        CHAR    10

        ; ---- virtual-8086 mode with VME at IOPL 0: CLI, STI, PUSHF and POPF work on VIF;
        ; POPF of TF or of IF while VIP is set, STI while VIP is set and the 32-bit forms
        ; fault (the #GP handler shows the interrupted EFLAGS' VIP, VIF, VM, IOPL, IF, TF)
        PRINT32 msg_v86
        GATE    13, gp_v86, 0
        mov     byte [SETVIP], 0
        mov     eax, cr4
        or      eax, 1                  ; VME
        mov     cr4, eax
        push    dword 0                 ; GS
        push    dword 0                 ; FS
        push    dword 0                 ; DS
        push    dword 0                 ; ES
        push    dword 0                 ; SS
        push    dword 0x8000            ; ESP
        push    dword 0x000A0002        ; VM, VIF, IOPL 0
        push    dword 0xF000            ; CS
        push    dword v86_code          ; IP
        iret
after_v86:
        mov     ax, 0x10
        mov     ds, ax
        mov     es, ax
        PRINT32 msg_pushf
        mov     ebx, 0x800
.words: HEX     [ebx], 4
        CHAR    ' '
        add     ebx, 2
        cmp     ebx, 0x808
        jb      .words
        CHAR    10

        PRINT32 msg_done
        jmp     shutdown32

; #GP from virtual-8086 mode: go on at the IP in RESUME (0: leave for after_v86); with
; SETVIP set, return with VIP set
gp_v86:
        push    eax
        push    ecx
        push    esi
        mov     ax, 0x10
        mov     ds, ax
        PRINT32 msg_fault
        HEX     [esp + 12], 4
        CHAR    ' '
        mov     eax, [esp + 24]
        and     eax, 0x001A3300
        mov     ecx, 8
        call    hexn
        CHAR    10
        cmp     byte [SETVIP], 0
        je      .vip_done
        or      dword [esp + 24], 0x100000
        mov     byte [SETVIP], 0
.vip_done:
        movzx   eax, word [RESUME]
        test    eax, eax
        jz      .leave
        mov     [esp + 16], eax
        pop     esi
        pop     ecx
        pop     eax
        add     esp, 4
        iret
.leave: mov     esp, 0x7000
        jmp     after_v86

        bits    16
v86_code:
        cli
        pushf
        pop     word [0x800]
        sti
        pushf
        pop     word [0x802]
        push    word 0
        popf
        pushf
        pop     word [0x804]
        mov     word [RESUME], .a
        push    word 0x0100             ; TF
        popf
.a:     add     sp, 2
        mov     word [RESUME], .b
        pushfd
.b:     mov     byte [SETVIP], 1
        mov     word [RESUME], .c
        popfd
.c:     mov     word [RESUME], .d
        sti
.d:     cli
        mov     word [RESUME], .e
        push    word 0x0200             ; IF while VIP is set
        popf
.e:     add     sp, 2
        pushf
        pop     word [0x806]
        mov     word [RESUME], 0
        pushfd
        bits    32

; INT 0x31 from ring 3: drop the frame and go on in ring 0 at RESUME
back_to_ring0:
        mov     ax, 0x10
        mov     ds, ax
        mov     es, ax
        mov     esp, 0x7000
        jmp     [RESUME]

sel_tss:        dw 0x28
msg_start:      db "protection instructions", 10, 0
msg_ud:         db "#UD", 10, 0
msg_sgdt16:     db "sgdt o16: ", 0
msg_sgdt32:     db "sgdt o32: ", 0
msg_sidt16:     db "sidt o16: ", 0
msg_sidt32:     db "sidt o32: ", 0
msg_pm:         db "protected mode", 10, 0
msg_fault:      db "  fault ", 0
msg_lar:        db " lar", 0
msg_lsl:        db " lsl", 0
msg_verr:       db " verr", 0
msg_verw:       db " verw", 0
msg_lldt:       db "lldt:", 10, 0
msg_ltr:        db "ltr:", 10, 0
msg_arpl:       db "arpl:", 0
msg_cpl0:       db "cpl 0:", 10, 0
msg_cpl3:       db "cpl 3:", 10, 0
msg_iopl0:      db "cpl 3, iopl 0: cli, sti", 10, 0
msg_popf:       db "popf: ", 0
msg_pvi:        db "cpl 3, iopl 0, pvi: pushfd after cli, sti: ", 0
msg_salc:       db "salc: ", 0
msg_bswap:      db "bswap: ", 0
msg_v86:        db "v86 with vme, iopl 0:", 10, 0
msg_pushf:      db "pushf after cli, sti, popf 0, at the end: ", 0
msg_done:       db "done", 10, 0
msg_unexpected: db "unexpected exception", 10, 0

        RESET_VECTOR
