; A guest for the inspection commands in protected mode: it builds a GDT (with a TSS, an
; LDT and a 16-bit data segment at an odd base), an LDT, an IDT of interrupt and trap
; gates, a task state and two-level page tables (the first 4 MB mapped to themselves,
; linear 0x400000-0x402FFF to physical 0x200000-0x202FFF, the last page read-only), turns
; paging on and reaches `ready` (linear 0xF1000) inside two nested stack frames, where it
; stays. The transcripts stop there and look at what it built.
        org     0
%include "guest.inc"

GDT     equ 0x2000
IDT     equ 0x1000
TSS     equ 0x3000
LDT     equ 0x3800
PD      equ 0x10000
PT0     equ 0x11000
PT1     equ 0x12000
DATA    equ 0x200000            ; the physical pages behind linear 0x400000
NO_PAGE equ 0x800000            ; no page table maps this

start:
        REAL_START
        mov     es, ax
        COPY_GDT
        JUMP_PM32 pm32

gdtr:   dw      gdt_rom_end - gdt_rom - 1
        dd      GDT
idtr:   dw      0x30 * 8 - 1
        dd      IDT

        align   8
gdt_rom:
        GDT_FLAT_RINGS
        dq      0x0000890030000067      ; 0x28 TSS at 0x3000, 104 bytes
        dq      0x000082003800000F      ; 0x30 LDT at 0x3800, two entries
        dq      0x0000920123450FFF      ; 0x38 16-bit data, base 0x12345, limit 0xFFF
gdt_rom_end:

        bits    32
pm32:
        FLAT_SEGMENTS 0x7000
        ; the LDT: a flat data segment and a 16-bit code segment at 0x10000
        mov     dword [LDT], 0x0000FFFF
        mov     dword [LDT + 4], 0x00CF9300
        mov     dword [LDT + 8], 0x0000FFFF
        mov     dword [LDT + 12], 0x00009B01
        mov     ax, 0x30
        lldt    ax
        ; the IDT: interrupt gates to `trap` for vectors 0-0x2F, a trap gate for 0x21
        mov     ecx, 0x30
        mov     edi, IDT
.gates: mov     eax, ROM + trap
        mov     [edi], ax
        mov     word [edi + 2], 0x08
        mov     word [edi + 4], 0x8E00
        shr     eax, 16
        mov     [edi + 6], ax
        add     edi, 8
        loop    .gates
        mov     word [IDT + 0x21 * 8 + 4], 0x8F00
        lidt    [ROM + idtr]
        ; the task state: ring-0 stack 0x10:0x6000
        mov     dword [TSS + 4], 0x6000
        mov     dword [TSS + 8], 0x10
        mov     word [TSS + 102], 0x68
        mov     ax, 0x28
        ltr     ax
        ; the page tables
        mov     edi, PT0
        mov     eax, 0x003
        mov     ecx, 1024
.ident: mov     [edi], eax
        add     eax, 0x1000
        add     edi, 4
        loop    .ident
        mov     dword [PT1], DATA + 0x003
        mov     dword [PT1 + 4], DATA + 0x1003
        mov     dword [PT1 + 8], DATA + 0x2001
        mov     dword [PD], PT0 + 0x003
        mov     dword [PD + 4], PT1 + 0x007
        mov     dword [DATA], 0xCAFEBABE
        mov     dword [DATA + 4], 0x12345678
        mov     eax, PD
        mov     cr3, eax
        mov     eax, cr0
        or      eax, 0x80000000
        mov     cr0, eax
        ; two stack frames, the outer one linked to a page that is not mapped
        mov     ebp, NO_PAGE
        call    outer
.hang:  hlt
        jmp     .hang

outer:  push    ebp
        mov     ebp, esp
        call    inner
        pop     ebp
        ret

inner:  push    ebp
        mov     ebp, esp
        jmp     ready

trap:   iret

        times   0x1000 - ($ - $$) db 0x90
ready:  mov     eax, 0x11223344
        jmp     ready

        RESET_VECTOR
