; The fixed prologue of the CPU fuzz targets, run as the system ROM: it reads the block
; that the harness wrote at BLOCK, enters the mode it names, loads the x87 control word and
; the registers, and jumps to the fuzzed code at BLOCK_CODE. Every interrupt vector leads
; to a handler that logs vector, error code and return address at LOG, steps one byte
; past the return address and goes on; after MAX_LOG entries it halts for good.
;
; The block: +0 mode, +1 options, +2 code address, +4 x87 control word, +6 flags,
; +8 EAX ECX EDX EBX ESP EBP ESI EDI (ESP is unused: every mode starts on its own stack).
; Modes: 0 real, 1 ring 0 32-bit, 2 ring 0 16-bit, 3 ring 3 32-bit, 4 virtual-8086,
; 5 64-bit ring 0, 6 64-bit ring 3, 7 compatibility mode ring 0 (5-7 need long mode).
; Options: 1 paging, 2 a CS limit of 0x1FFF (ring 0 32-bit), 4 IOPL 3, 8 CR0.NE,
; 0x10 CR4.VME and PVI, 0x20 CR4.TSD.

ROM        equ 0xF0000
BLOCK      equ 0x600
BLOCK_CODE equ BLOCK + 2
GARBAGE    equ 0x3000           ; input bytes: copied into four GDT slots, a TSS, an LDT
LOG        equ 0xA00          ; dword count, then (vector, error code, return address)
MAX_LOG    equ 16
GDT        equ 0x900
IDT        equ 0x81000
TSS32      equ 0x82000
TSS64      equ 0x82200
PD32       equ 0x84000
PT32       equ 0x85000
PML4       equ 0x86000
PDPT       equ 0x87000
PD64       equ 0x88000
PT64       equ 0x89000
STACK0     equ 0x70000
STACK3     equ 0x68000

%include "rom.inc"

; The block's registers but ESP (DS addresses the block).
%macro LOAD_REGS 0
        mov     eax, [BLOCK + 8]
        mov     ecx, [BLOCK + 12]
        mov     edx, [BLOCK + 16]
        mov     ebx, [BLOCK + 20]
        mov     ebp, [BLOCK + 28]
        mov     esi, [BLOCK + 32]
        mov     edi, [BLOCK + 36]
%endmacro

; The block's flags with the allowed arithmetic bits, TF and DF, and the options' IOPL.
%macro BLOCK_FLAGS 0
        movzx   eax, word [BLOCK + 6]
        and     eax, 0x0DD5
        or      eax, 2
        test    byte [BLOCK + 1], 4
        jz      %%iopl0
        or      eax, 0x3000
%%iopl0:
%endmacro

; LOAD_REGS after DS takes selector %1.
%macro LOAD_REGS_DS 1
        mov     ax, %1
        mov     ds, ax
        LOAD_REGS
%endmacro

        bits    16
        org     0
start:
        REAL_START
        mov     es, ax
        COPY_GDT
        ; The input's garbage descriptors into GDT slots 0x58-0x70.
        mov     si, GARBAGE
        mov     di, GDT + 0x58
        mov     cx, 32
        rep movsb
        ; Real-mode vectors lead to the 16-bit handlers.
        xor     di, di
        mov     ax, handlers16
.ivt:   mov     [di], ax
        mov     word [di + 2], 0xF000
        add     ax, 8
        add     di, 4
        cmp     di, 0x400
        jne     .ivt
        mov     eax, 0x600      ; CR4.OSFXSR and OSXMMEXCPT: SSE instructions run
        test    byte [BLOCK + 1], 0x10
        jz      .novme
        or      al, 3
.novme: test    byte [BLOCK + 1], 0x20
        jz      .notsd
        or      al, 4
.notsd: mov     cr4, eax
        mov     eax, cr0
        and     eax, ~0x2C      ; EM, TS and NE off: the x87 runs
        test    byte [BLOCK + 1], 8
        jz      .none
        or      al, 0x20
.none:  mov     cr0, eax
        fninit
        fldcw   [BLOCK + 4]
        cmp     byte [BLOCK], 0
        jne     protected
        ; Real mode: IRET into the code with the block's flags.
        mov     ax, [BLOCK + 6]
        and     ax, 0x0DD5
        or      ax, 2
        push    ax
        push    word 0
        push    word [BLOCK_CODE]
        LOAD_REGS
        iret

protected:
        JUMP_PM32 pm32



; The 32- and 64-bit handlers' log entry: vector, error code and return address from the
; stack slots at ESP + %1 (slots of %2 bytes), and the return address one byte on. Jumps
; to the handler's .halt when the log is full. (32-bit addressing serves both modes: the
; stack and the log lie below 4 GB.)
%macro LOG_AND_STEP 2
        mov     ebx, [LOG]
        cmp     ebx, MAX_LOG
        jae     .halt
        inc     dword [LOG]
        imul    ebx, ebx, 12
        mov     eax, [esp + %1]
        mov     [LOG + 4 + ebx], eax
        mov     eax, [esp + %1 + %2]
        mov     [LOG + 8 + ebx], eax
        mov     eax, [esp + %1 + 2 * %2]
        mov     [LOG + 12 + ebx], eax
        inc     dword [esp + %1 + 2 * %2]
%endmacro

; 256 handler stubs of 16 bytes for 32- or 64-bit gates: the vector pushed as a %1 after
; the error code (a zero for the vectors without one), then a jump to %2.
%macro HANDLER_STUBS 2
%assign v 0
%rep 256
%if v == 8 || (v >= 10 && v <= 14) || v == 17 || v == 21
        push    %1 v
%else
        push    byte 0
        push    %1 v
%endif
        jmp     near %2
        align   16
%assign v v + 1
%endrep
%endmacro

; ---- 16-bit handlers: one 8-byte stub a vector
        align   8
handlers16:
%assign v 0
%rep 256
        push    word v
        jmp     near common16
        align   8
%assign v v + 1
%endrep

common16:
        push    ds
        push    bx
        push    ax
        push    bp
        mov     bp, sp
        xor     ax, ax
        mov     ds, ax
        mov     bx, [LOG]
        cmp     bx, MAX_LOG
        jae     .halt
        inc     word [LOG]
        imul    bx, bx, 12
        mov     ax, [bp + 8]
        mov     [LOG + 4 + bx], ax
        mov     word [LOG + 6 + bx], 0
        mov     dword [LOG + 8 + bx], 0
        mov     ax, [bp + 10]
        mov     [LOG + 12 + bx], ax
        mov     word [LOG + 14 + bx], 0
        inc     word [bp + 10]
        pop     bp
        pop     ax
        pop     bx
        pop     ds
        add     sp, 2
        iret
.halt:  cli
        hlt
        jmp     .halt

        bits    32
pm32:
        FLAT_SEGMENTS STACK0
        ; The IDT: 256 interrupt gates into the 32-bit handlers, DPL 3 from vector 3 on
        ; (INT3, INTO and INT n reach them from ring 3).
        mov     edi, IDT
        mov     eax, ROM + handlers32
        xor     ecx, ecx
.idt:   mov     edx, eax
        mov     [edi], dx
        mov     word [edi + 2], 0x08
        mov     word [edi + 4], 0x8E00
        cmp     ecx, 3
        jb      .dpl0
        mov     word [edi + 4], 0xEE00
.dpl0:  shr     edx, 16
        mov     [edi + 6], dx
        add     eax, 16
        add     edi, 8
        inc     ecx
        cmp     ecx, 256
        jne     .idt
        lidt    [ROM + idtr32]
        ; The TSS: ring-0 stack, an I/O bitmap that allows ports 0-0x3FF but 0x80-0x87.
        mov     dword [TSS32 + 4], STACK0
        mov     dword [TSS32 + 8], 0x10
        mov     word [TSS32 + 0x66], 0x68
        mov     edi, TSS32 + 0x68
        xor     eax, eax
        mov     ecx, 32
        rep stosd
        mov     byte [TSS32 + 0x68 + 0x10], 0xFF
        mov     dword [TSS32 + 0x68 + 0x80], 0xFFFFFFFF
        mov     ax, 0x30
        ltr     ax
        test    byte [BLOCK + 1], 1
        jz      .nopg
        ; Identity paging of 4 MB: 0x4000 supervisor only, 0x5000 absent, 0x6000 read only.
        mov     edi, PT32
        mov     eax, 7
.pt:    mov     [edi], eax
        add     eax, 0x1000
        add     edi, 4
        cmp     edi, PT32 + 4096
        jne     .pt
        mov     dword [PT32 + 4 * 4], 0x4003
        mov     dword [PT32 + 5 * 4], 0
        mov     dword [PT32 + 6 * 4], 0x6005
        mov     dword [PD32], PT32 + 7
        cmp     byte [BLOCK], 5
        jae     .nopg           ; long mode builds its own tables
        mov     eax, PD32
        mov     cr3, eax
        mov     eax, cr0
        or      eax, 0x80010000 ; PG and WP
        mov     cr0, eax
.nopg:
        movzx   ebx, byte [BLOCK]
        movzx   eax, word [BLOCK_CODE]
        cmp     bl, 5
        jae     long_mode
        cmp     bl, 1
        je      .ring0
        cmp     bl, 2
        je      .ring0_16
        cmp     bl, 3
        je      .ring3
        ; Virtual-8086 mode: GS FS DS ES SS ESP EFLAGS CS EIP, all segments 0.
        push    dword 0
        push    dword 0
        push    dword 0
        push    dword 0
        push    dword 0
        push    dword 0x8000
        BLOCK_FLAGS
        or      eax, 0x20000
        push    eax
        push    dword 0
        movzx   eax, word [BLOCK_CODE]
        push    eax
        LOAD_REGS
        iretd
.ring3: push    dword 0x23
        push    dword STACK3
        BLOCK_FLAGS
        push    eax
        push    dword 0x1B
        movzx   eax, word [BLOCK_CODE]
        push    eax
        mov     ax, 0x23
        mov     es, ax
        mov     fs, ax
        mov     gs, ax
        LOAD_REGS_DS 0x23
        iretd
.ring0_16:
        mov     edx, 0x28
        jmp     .iret0
.ring0: mov     edx, 0x08
        test    byte [BLOCK + 1], 2
        jz      .iret0
        mov     edx, 0x40
.iret0: BLOCK_FLAGS
        push    eax
        push    edx
        movzx   eax, word [BLOCK_CODE]
        push    eax
        LOAD_REGS
        iretd


; ---- 32-bit handlers: one 16-byte stub a vector; vectors 8, 10-14, 17 and 21 come
; with an error code, the others push a zero in its place.
        align   16
handlers32:
        HANDLER_STUBS dword, common32

common32:
        push    ds
        push    eax
        push    ebx
        mov     ax, 0x10
        mov     ds, ax
        LOG_AND_STEP 12, 4
        pop     ebx
        pop     eax
        pop     ds
        add     esp, 8
        iretd
.halt:  cli
        hlt
        jmp     .halt

long_mode:
        ; Four-level tables: the first 2 MB through the 4 KB table (the same holes as the
        ; 32-bit one when paging is asked for), the second as one large page.
        mov     edi, PT64
        mov     eax, 7
.pt:    mov     [edi], eax
        mov     dword [edi + 4], 0
        add     eax, 0x1000
        add     edi, 8
        cmp     edi, PT64 + 4096
        jne     .pt
        test    byte [BLOCK + 1], 1
        jz      .flat
        mov     dword [PT64 + 4 * 8], 0x4003
        mov     dword [PT64 + 5 * 8], 0
        mov     dword [PT64 + 6 * 8], 0x6005
.flat:  mov     dword [PML4], PDPT + 7
        mov     dword [PDPT], PD64 + 7
        mov     dword [PD64], PT64 + 7
        mov     dword [PD64 + 8], 0x200087
        ; The 64-bit TSS: RSP0.
        mov     dword [TSS64 + 4], STACK0
        mov     word [TSS64 + 0x66], 0x68
        LONG_MODE_ON 0x20, 0x100, long64, 0x48

        bits    64
long64:
        mov     rsp, STACK0
        ; 256 64-bit interrupt gates, DPL 3 from vector 3 on.
        mov     edi, IDT
        mov     eax, ROM + handlers64
        xor     ecx, ecx
.idt:   mov     [rdi], ax
        mov     word [rdi + 2], 0x48
        mov     word [rdi + 4], 0x8E00
        cmp     ecx, 3
        jb      .dpl0
        mov     word [rdi + 4], 0xEE00
.dpl0:  mov     edx, eax
        shr     edx, 16
        mov     [rdi + 6], dx
        mov     qword [rdi + 8], 0
        add     eax, 16
        add     rdi, 16
        inc     ecx
        cmp     ecx, 256
        jne     .idt
        lidt    [ROM + idtr64]
        mov     ax, 0x90
        ltr     ax
        BLOCK_FLAGS
        mov     ebx, eax
        movzx   edx, word [BLOCK_CODE]
        cmp     byte [BLOCK], 6
        je      .ring3
        ; Ring 0: IRETQ to the 64-bit or the compatibility-mode code.
        mov     eax, 0x48
        cmp     byte [BLOCK], 7
        jne     .r0
        mov     eax, 0x08
.r0:    push    qword 0x10
        push    qword STACK0
        push    rbx
        push    rax
        push    rdx
        jmp     .go
.ring3: push    qword 0x23
        push    qword STACK3
        push    rbx
        push    qword 0x53
        push    rdx
.go:    LOAD_REGS
        iretq

; ---- 64-bit handlers
        align   16
handlers64:
        HANDLER_STUBS qword, common64

common64:
        push    rax
        push    rbx
        LOG_AND_STEP 16, 8
        pop     rbx
        pop     rax
        add     rsp, 16
        iretq
.halt:  cli
        hlt
        jmp     .halt

        bits    16
gdtr:   dw      gdt_rom_end - gdt_rom - 1
        dd      GDT
idtr32: dw      256 * 8 - 1
        dd      IDT
idtr64: dw      256 * 16 - 1
        dq      IDT

        align   8
gdt_rom:
        GDT_FLAT_RINGS
        dq      0x00009B000000FFFF      ; 0x28 code, 16-bit, ring 0
        dq      0x00008908200000E8      ; 0x30 TSS (32-bit) at TSS32
        dq      0x0000890030000067      ; 0x38 TSS (32-bit) at GARBAGE
        dq      0x00409B0000001FFF      ; 0x40 code, 32-bit, limit 0x1FFF, ring 0
        dq      0x00AF9B000000FFFF      ; 0x48 code, 64-bit, ring 0
        dq      0x00AFFB000000FFFF      ; 0x50 code, 64-bit, ring 3
        dq      0, 0, 0, 0              ; 0x58-0x70: garbage from the input
        dq      0x0000810030000067      ; 0x78 TSS (16-bit) at GARBAGE
        dq      0x0000E20031000FFF      ; 0x80 LDT at GARBAGE + 0x100, DPL 3
        dq      0x0000820031000FFF      ; 0x88 LDT at GARBAGE + 0x100
        dq      0x0000890822000067      ; 0x90 TSS (64-bit) at TSS64
        dq      0
        dq      0x0000EC0000081000      ; 0xA0 call gate to 0x08:0x1000, DPL 3
        dq      0x0000E50000380000      ; 0xA8 task gate to the garbage TSS, DPL 3
gdt_rom_end:

        RESET_VECTOR
