; FS and GS bases written behind the segment registers' backs: a flat FS and GS are read
; once (so the cache knows them as flat), then their bases change by WRMSR (in protected
; mode and in long mode), by WRFSBASE and WRGSBASE and by SWAPGS, and each change is read
; back through the segment in 32-bit code, where a stale cache would still read as flat.
; Each line on port 0xE9 is one dword read through FS or GS.
        org     0
%include "guest.inc"

GDT     equ 0x2000
PML4    equ 0x10000
PDPT    equ 0x11000
PD      equ 0x12000
DATA    equ 0x20000             ; four dwords, 4 KB apart, that tell the bases apart
STACK   equ 0x7000

%macro SHOW 2                           ; label, then the read that leaves its dword in EAX
        mov     esi, ROM + %1
        call    print32
        %2
        call    hex32
        mov     al, 10
        out     0xE9, al
%endmacro

%macro WRMSR_BASE 2                     ; MSR, value (32-bit or 64-bit code)
        mov     ecx, %1
        mov     eax, %2
        xor     edx, edx
        wrmsr
%endmacro

; 64-bit code: a far jump to the compatibility-mode code at the label %1, selector 0x08.
%macro TO_COMPAT 1
        jmp     dword far [rel %%target]
%%target:
        dd      ROM + %1
        dw      0x08
%endmacro

start:
        REAL_START STACK
        mov     es, ax
        COPY_GDT
        JUMP_PM32 pm32

gdtr:   dw      gdt_rom_end - gdt_rom - 1
        dd      GDT

        align   8
gdt_rom:
        dq      0
        dq      0x00CF9B000000FFFF      ; 0x08 32-bit code (compatibility mode in long mode)
        dq      0x00CF93000000FFFF      ; 0x10 flat data
        dq      0x00209B0000000000      ; 0x18 64-bit code
gdt_rom_end:

        bits    32
        PRINT32_ROUTINE
        HEX32_ROUTINE
        SHUTDOWN32_ROUTINE

pm32:
        FLAT_SEGMENTS STACK
        mov     fs, ax
        mov     gs, ax
        mov     dword [DATA], 0x11111111
        mov     dword [DATA + 0x1000], 0x22222222
        mov     dword [DATA + 0x2000], 0x33333333
        mov     dword [DATA + 0x3000], 0x44444444
        SHOW    msg_fs_flat, {mov eax, [fs:DATA]}
        SHOW    msg_gs_flat, {mov eax, [gs:DATA]}
        WRMSR_BASE 0xC0000100, 0x1000
        SHOW    msg_fs_msr, {mov eax, [fs:DATA]}
        WRMSR_BASE 0xC0000100, 0
        SHOW    msg_fs_msr0, {mov eax, [fs:DATA]}
        IDENTITY_MAP_4MB 3, 3
        LONG_MODE_ON 0x10020, 0x100, lm64     ; CR4.PAE and CR4.FSGSBASE, EFER.LME

        bits    64
lm64:
        mov     eax, 0x2000
        wrfsbase rax
        mov     eax, [fs:DATA]          ; the 64-bit path, shown from compatibility mode
        mov     [DATA + 0x800], eax
        TO_COMPAT compat1

        bits    32
compat1:
        SHOW    msg_fs_wrfsbase64, {mov eax, [DATA + 0x800]}
        SHOW    msg_fs_wrfsbase, {mov eax, [fs:DATA]}
        jmp     0x18:(ROM + lm64_swapgs)

        bits    64
lm64_swapgs:
        WRMSR_BASE 0xC0000102, 0x3000   ; KERNEL_GS_BASE, then into GS.base
        swapgs
        TO_COMPAT compat2

        bits    32
compat2:
        SHOW    msg_gs_swapgs, {mov eax, [gs:DATA]}
        jmp     0x18:(ROM + lm64_wrgsbase)

        bits    64
lm64_wrgsbase:
        mov     eax, 0x1000
        wrgsbase rax
        TO_COMPAT compat3

        bits    32
compat3:
        SHOW    msg_gs_wrgsbase, {mov eax, [gs:DATA]}
        jmp     0x18:(ROM + lm64_gsmsr)

        bits    64
lm64_gsmsr:
        WRMSR_BASE 0xC0000101, 0x2000   ; GS_BASE
        TO_COMPAT compat4

        bits    32
compat4:
        SHOW    msg_gs_msr, {mov eax, [gs:DATA]}
        mov     esi, ROM + msg_done
        call    print32
        jmp     shutdown32

msg_fs_flat:            db "fs flat ", 0
msg_gs_flat:            db "gs flat ", 0
msg_fs_msr:             db "fs after wrmsr fs_base=0x1000 ", 0
msg_fs_msr0:            db "fs after wrmsr fs_base=0 ", 0
msg_fs_wrfsbase64:      db "fs after wrfsbase 0x2000, 64-bit read ", 0
msg_fs_wrfsbase:        db "fs after wrfsbase 0x2000 ", 0
msg_gs_swapgs:          db "gs after swapgs with kernel_gs_base=0x3000 ", 0
msg_gs_wrgsbase:        db "gs after wrgsbase 0x1000 ", 0
msg_gs_msr:             db "gs after wrmsr gs_base=0x2000 ", 0
msg_done:               db "done", 10, 0

        RESET_VECTOR
