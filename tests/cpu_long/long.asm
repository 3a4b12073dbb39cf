; 64-bit mode: the guest enters long mode (PAE page tables, EFER.LME, CR0.PG, a far jump to
; a 64-bit code segment) and shows RIP-relative addressing, the REX byte registers, 64-bit
; moves and arithmetic, near branches and the stack, IRETQ from its exception handlers,
; canonical-address #GP and #SS (loads, stores and read-modify-writes, through FS's base
; too), accesses that cross into the next page (a fault there leaves the first page as it
; was), the CMPXCHG16B alignment #GP, an IST stack, and SYSCALL/SYSRET. Each line on port
; 0xE9 is one result.
        org     0
%include "guest.inc"

GDT     equ 0x2000
IDT     equ 0x4000              ; 256 16-byte gates
TSS     equ 0x3000              ; the 64-bit TSS: RSP0 and IST1
PML4    equ 0x10000
PDPT    equ 0x11000
PD      equ 0x12000
PD_HIGH equ 0x13000
PT      equ 0x14000             ; 4 KB pages at linear 0x400000: CROSS and the page after it
CROSS   equ 0x440000            ; (its TLB entry shares no index with the pages used here)
CROSS_E equ PT + 0x40 * 8       ; CROSS's page table entry
CROSS_P equ 0x30000             ; CROSS's physical page; the page after it is put at NEXT_P,
NEXT_P  equ 0x38000             ; not the physical page after CROSS_P
DATA    equ 0x20000             ; scratch memory, 16-byte aligned
RESUME  equ 0x600               ; where a handler returns to after printing the fault
IST1TOP equ 0x9000              ; the IST1 stack of the #SS handler
IDT32   equ 0x5000              ; the protected-mode IDT of the check for long mode
STACK   equ 0x7000

start:
        REAL_START STACK
        mov     es, ax
        PRINT   msg_start
        COPY_GDT
        JUMP_PM32 pm32

gdtr:   dw      gdt_rom_end - gdt_rom - 1
        dd      GDT
idtr:   dw      256 * 16 - 1
        dd      IDT
idtr32: dw      32 * 8 - 1
        dd      IDT32

        align   8
gdt_rom:
        dq      0
        dq      0x00CF9B000000FFFF      ; 0x08 32-bit code
        dq      0x00CF93000000FFFF      ; 0x10 data
        dq      0x00209B0000000000      ; 0x18 64-bit code, ring 0
        dq      0x0000890030000067      ; 0x20 TSS at 0x3000 (16 bytes in long mode)
        dq      0
        ; SYSRET to ring 3 takes STAR[63:48] + 16 for CS and + 8 for SS
        dq      0x00CFF3000000FFFF      ; 0x30 ring-3 data (SYSRET's SS)
        dq      0x0020FB0000000000      ; 0x38 64-bit code, ring 3 (SYSRET's CS)
gdt_rom_end:

        bits    32
pm32:
        FLAT_SEGMENTS STACK
        ; without long mode (kelvo) setting EFER.LME is refused with #GP
        mov     eax, ROM + gp32
        mov     [IDT32 + 13 * 8], ax
        mov     word [IDT32 + 13 * 8 + 2], 0x08
        mov     word [IDT32 + 13 * 8 + 4], 0x8E00
        shr     eax, 16
        mov     [IDT32 + 13 * 8 + 6], ax
        lidt    [ROM + idtr32]
        mov     eax, 0x80000001
        cpuid
        bt      edx, 29
        jc      .long_mode
        mov     esi, ROM + msg_no_lm
        call    print32
        mov     ecx, 0xC0000080
        rdmsr
        or      eax, 0x100
        wrmsr
        mov     esi, ROM + msg_lme_taken
        call    print32
        jmp     shutdown32
.long_mode:
        IDENTITY_MAP_4MB 4, 7          ; user-accessible
        ; and linear 4 GB onwards onto physical 2 MB, for an address that needs all 64 bits
        mov     dword [PDPT + 4 * 8], PD_HIGH | 7
        mov     dword [PD_HIGH], 0x200087
        ; the TSS: RSP0 and IST1
        mov     dword [TSS + 4], STACK
        mov     dword [TSS + 0x24], IST1TOP
        mov     ax, 0x20
        ltr     ax
        ; 64-bit interrupt gates for #UD, #SS (on IST1), #GP, #PF and the CMPXCHG16B test
        mov     edi, IDT
        mov     ecx, 256 * 4
        xor     eax, eax
        rep stosd
%macro GATE64 3                         ; vector, handler, IST
        mov     eax, ROM + %2
        mov     [IDT + %1 * 16], ax
        mov     word [IDT + %1 * 16 + 2], 0x18
        mov     word [IDT + %1 * 16 + 4], 0x8E00 | %3
        shr     eax, 16
        mov     [IDT + %1 * 16 + 6], ax
%endmacro
        GATE64  6, ud_handler, 0
        GATE64  12, ss_handler, 1
        GATE64  13, gp_handler, 0
        GATE64  14, pf_handler, 0
        lidt    [ROM + idtr]
        ; long mode: PAE, CR3, EFER.LME and SCE, then paging
        LONG_MODE_ON 0x20, 0x101, lm64

print32:
        mov     al, [esi]
        test    al, al
        jz      .done
        out     0xE9, al
        inc     esi
        jmp     print32
.done:  ret

gp32:
        mov     esi, ROM + msg_gp32
        call    print32
        SHUTDOWN32_ROUTINE

        bits    64
; ---- output helpers
        PRINT64_ROUTINE         ; the string at RSI

hex64:                                  ; RAX as sixteen hex digits and a newline
        push    rax
        push    rcx
        push    rdx
        mov     rdx, rax
        mov     ecx, 16
.digit: rol     rdx, 4
        mov     eax, edx
        and     eax, 15
        cmp     al, 10
        jb      .dec
        add     al, 'a' - 10 - '0'
.dec:   add     al, '0'
        out     0xE9, al
        loop    .digit
        mov     al, 10
        out     0xE9, al
        pop     rdx
        pop     rcx
        pop     rax
        ret

%macro SHOW 2                           ; label, value in RAX after the second argument ran
        lea     rsi, [rel %1]
        call    print64
        %2
        call    hex64
%endmacro

; ---- exception handlers: print, then IRETQ to the address in RESUME
fault_common:                           ; RSI: the name; the error code at [rsp + 8]
        call    print64
        mov     rax, [rsp + 8]
        call    hex64
        mov     rax, [RESUME]
        mov     [rsp + 16], rax         ; the frame's RIP, past the error code
        pop     rax                     ; (return address of this call)
        add     rsp, 8                  ; the error code
        iretq
gp_handler:
        lea     rsi, [rel msg_gp]
        call    fault_common
ss_handler:
        mov     rax, rsp                ; on IST1: show which stack the frame is on
        and     rax, ~0xFFF
        mov     [DATA + 0x80], rax
        lea     rsi, [rel msg_ss]
        call    fault_common
pf_handler:
        lea     rsi, [rel msg_pf]
        call    fault_common
ud_handler:
        lea     rsi, [rel msg_ud]
        call    print64
        mov     rax, [RESUME]
        mov     [rsp], rax
        iretq

%macro EXPECT_FAULT 1                   ; the instruction after which execution resumes
        lea     rax, [rel %%after]
        mov     [RESUME], rax
        %1
%%after:
%endmacro

lm64:
        mov     ax, 0x10
        mov     ds, ax
        mov     ss, ax
        mov     rsp, STACK
        lea     rsi, [rel msg_long]
        call    print64
        ; RIP-relative addressing: a load and LEA against the absolute address
        SHOW    msg_riprel, {mov rax, [rel rip_data]}
        lea     rax, [rel rip_data]
        mov     rbx, ROM + rip_data
        sub     rax, rbx
        SHOW    msg_ripdiff, {}
        ; REX byte registers: 40 B4 writes SPL, B4 writes AH
        mov     rbx, rsp
        mov     rsp, 0x1111111111111100
        db      0x40, 0xB4, 0x12        ; mov spl, 0x12
        mov     rcx, rsp
        mov     rsp, rbx
        SHOW    msg_spl, {mov rax, rcx}
        xor     eax, eax
        db      0xB4, 0x34              ; mov ah, 0x34
        SHOW    msg_ah, {}
        mov     rax, 0x8877665544332211
        mov     sil, 0xAA
        mov     dil, al
        movzx   eax, dil
        SHOW    msg_dil, {}
        ; 64-bit moves, and a 32-bit write clearing bits 63-32
        mov     rax, 0x0123456789ABCDEF
        mov     [DATA], rax
        mov     r9, [DATA]
        SHOW    msg_mov64, {mov rax, r9}
        mov     rax, -1
        mov     eax, 0x5A5A5A5A
        SHOW    msg_zext, {}
        mov     ebx, 0x80000000
        SHOW    msg_movsxd, {movsxd rax, ebx}
        mov     rax, [qword ROM + rip_data]
        SHOW    msg_moffs, {}
        ; XLAT with a table above 4 GB (physical 0x220000; 0x20000 holds other bytes)
        mov     dword [0x220000], 0x00302010
        mov     rbx, 0x100020000
        mov     eax, 0xFFFFFF02
        xlatb
        SHOW    msg_xlat, {}
        ; 64-bit arithmetic: a carry chain, MUL into RDX:RAX, DIV back
        mov     rax, 0xFFFFFFFFFFFFFFFF
        mov     rdx, 1
        add     rax, 1
        adc     rdx, 0
        SHOW    msg_adc, {mov rax, rdx}
        mov     rax, 0x123456789
        mov     rbx, 0x987654321
        mul     rbx
        mov     r8, rax
        SHOW    msg_mulhi, {mov rax, rdx}
        SHOW    msg_mullo, {mov rax, r8}
        mov     rax, r8
        mov     rdx, 0x0A
        mov     rcx, 0x987654321
        div     rcx
        SHOW    msg_div, {}
        mov     rax, 0x8000000000000000
        cqo
        SHOW    msg_cqo, {mov rax, rdx}
        mov     r12, 1
        shl     r12, 40
        SHOW    msg_shl, {mov rax, r12}
        ; near branches and the stack in 64 bits
        mov     rcx, 5
        xor     eax, eax
.loop:  add     rax, rcx
        loop    .loop
        SHOW    msg_loop, {}
        call    sub64
.ret_here:
        SHOW    msg_call, {}
        push    -0x12345678
        pop     rax
        SHOW    msg_push, {}
        enter   0x20, 0
        mov     rax, rsp
        leave
        sub     rax, rsp
        SHOW    msg_enter, {}
        ; canonical addresses: #GP for a DS access, #SS through RBP, with IRETQ back
        mov     rbx, 0x0000800000000000
        EXPECT_FAULT {mov rax, [rbx]}
        mov     rbp, 0xFFFF7FFFFFFFFFF0
        EXPECT_FAULT {mov rax, [rbp]}
        SHOW    msg_ist, {mov rax, [DATA + 0x80]}
        ; the same through the other accessors: a store, a read-modify-write, a byte load,
        ; and FS's base carrying a canonical offset past the canonical range. Page 0 was
        ; just written, so an address cut to 32 bits would hit its TLB entry.
        EXPECT_FAULT {mov [rbx], eax}
        EXPECT_FAULT {add dword [rbx], 1}
        EXPECT_FAULT {movzx eax, byte [rbx]}
        mov     ecx, 0xC0000100         ; FS.base := 0x00007FFFFFFFF000
        mov     eax, 0xFFFFF000
        mov     edx, 0x7FFF
        wrmsr
        EXPECT_FAULT {mov rax, [fs:0x1000]}
        mov     ecx, 0xC0000100
        xor     eax, eax
        xor     edx, edx
        wrmsr
        ; accesses that cross from CROSS's page, its TLB entry warm, into the next: first
        ; with the next page not present (#PF, CR2 on it, nothing written), then present
        ; at a physical page of its own
        mov     dword [PD + 2 * 8], PT | 7
        mov     dword [CROSS_E], CROSS_P | 3
        mov     dword [CROSS_E + 8], 0
        mov     qword [CROSS + 0xFF8], 0x1111
        EXPECT_FAULT {mov [CROSS + 0xFFC], rax}
        SHOW    msg_cr2, {mov rax, cr2}
        SHOW    msg_unchanged, {mov rax, [CROSS + 0xFF8]}
        mov     dword [CROSS_E + 8], NEXT_P | 3
        invlpg  [CROSS + 0x1000]
        mov     dword [CROSS + 0x1000], 0
        mov     rax, 0x1122334455667788
        mov     [CROSS + 0xFFC], rax
        SHOW    msg_cross_lo, {mov rax, [CROSS + 0xFF8]}
        SHOW    msg_cross_hi, {mov eax, [NEXT_P]}
        add     qword [CROSS + 0xFFC], 0x01010101
        SHOW    msg_cross_rmw, {mov rax, [CROSS + 0xFFC]}
        add     dword [CROSS + 0xFFE], 0x10000
        movzx   eax, word [CROSS + 0xFFF]
        SHOW    msg_cross_word, {}
        ; CMPXCHG16B: misaligned #GP(0), aligned compares and exchanges
        mov     rsi, DATA + 0x48
        EXPECT_FAULT {cmpxchg16b [rsi]}
        mov     qword [DATA + 0x40], 1
        mov     qword [DATA + 0x48], 2
        mov     rax, 1
        mov     rdx, 2
        mov     rbx, 0x33
        mov     rcx, 0x44
        lock cmpxchg16b [DATA + 0x40]
        mov     eax, 0
        jnz     .cx16_nz
        mov     eax, 1
.cx16_nz:
        SHOW    msg_cx16, {}
        SHOW    msg_cx16hi, {mov rax, [DATA + 0x48]}
        ; with FS the segment base takes part in the alignment test
        mov     ecx, 0xC0000100         ; FS.base := 8
        mov     eax, 8
        xor     edx, edx
        wrmsr
        mov     rsi, DATA + 0x38        ; FS:RSI is DATA + 0x40, aligned
        mov     rax, 0x33
        mov     rdx, 0x44
        mov     rbx, 0x55
        mov     rcx, 0x66
        fs cmpxchg16b [rsi]
        mov     eax, 0
        jnz     .cx16fs_nz
        mov     eax, 1
.cx16fs_nz:
        SHOW    msg_cx16fs, {}
        mov     rsi, DATA + 0x40        ; FS:RSI is DATA + 0x48
        EXPECT_FAULT {fs cmpxchg16b [rsi]}
        mov     ecx, 0xC0000100
        xor     eax, eax
        xor     edx, edx
        wrmsr
        ; an undefined opcode: #UD and back
        EXPECT_FAULT {ud2}
        ; SYSCALL and SYSRET: STAR, LSTAR and FMASK, to ring 3 and back
        mov     ecx, 0xC0000081         ; STAR: SYSCALL CS 0x18, SYSRET base 0x28 | 3
        xor     eax, eax
        mov     edx, 0x002B0018
        wrmsr
        mov     ecx, 0xC0000082         ; LSTAR
        lea     rax, [rel syscall_entry]
        mov     rdx, rax
        shr     rdx, 32
        wrmsr
        mov     ecx, 0xC0000084         ; FMASK: clear IF and DF
        mov     eax, 0x600
        xor     edx, edx
        wrmsr
        lea     rcx, [rel ring3]
        mov     r11, 0x202
        o64 sysret
ring3:
        mov     ax, cs
        movzx   r13, ax
        syscall                         ; back to ring 0 at syscall_entry
syscall_entry:
        mov     rsp, STACK
        mov     ax, cs
        movzx   eax, ax
        shl     rax, 16
        or      rax, r13
        SHOW    msg_sysret, {}
        lea     rsi, [rel msg_done]
        call    print64
        jmp     shutdown64

sub64:
        mov     rax, [rsp]              ; the return address
        sub     rax, ROM + lm64.ret_here
        ret

rip_data:       dq 0x1122334455667788
shutdown64:
        mov     dx, 0x8900
        lea     rsi, [rel shutdown_word]
.next:  mov     al, [rsi]
        test    al, al
        jz      .hang
        out     dx, al
        inc     rsi
        jmp     .next
.hang:  hlt
        jmp     .hang

msg_start:      db "real mode", 10, 0
msg_long:       db "long mode", 10, 0
msg_riprel:     db "rip-relative load ", 0
msg_ripdiff:    db "rip-relative lea - absolute ", 0
msg_spl:        db "40 b4 12 (spl) ", 0
msg_ah:         db "b4 34 (ah) ", 0
msg_dil:        db "dil ", 0
msg_mov64:      db "48 mov ", 0
msg_zext:       db "32-bit write ", 0
msg_movsxd:     db "movsxd ", 0
msg_moffs:      db "moffs64 ", 0
msg_xlat:       db "xlat ", 0
msg_adc:        db "adc carry ", 0
msg_mulhi:      db "mul high ", 0
msg_mullo:      db "mul low ", 0
msg_div:        db "div ", 0
msg_cqo:        db "cqo ", 0
msg_shl:        db "shl r12 ", 0
msg_loop:       db "loop sum ", 0
msg_call:       db "call: return address - label ", 0
msg_push:       db "push imm32 ", 0
msg_enter:      db "enter frame ", 0
msg_ist:        db "#SS frame page ", 0
msg_cr2:        db "cr2 ", 0
msg_unchanged:  db "first page after the fault ", 0
msg_cross_lo:   db "crossing store, first page ", 0
msg_cross_hi:   db "crossing store, next page ", 0
msg_cross_rmw:  db "crossing add ", 0
msg_cross_word: db "crossing word ", 0
msg_cx16:       db "cmpxchg16b zf ", 0
msg_cx16hi:     db "cmpxchg16b high ", 0
msg_cx16fs:     db "fs cmpxchg16b at an aligned linear address, zf ", 0
msg_sysret:     db "cs after syscall : after sysret ", 0
msg_gp:         db "#GP err=", 0
msg_ss:         db "#SS err=", 0
msg_pf:         db "#PF err=", 0
msg_ud:         db "#UD", 10, 0
msg_done:       db "done", 10, 0
msg_no_lm:      db "no long mode", 10, 0
msg_lme_taken:  db "EFER.LME taken", 10, 0
msg_gp32:       db "#GP on setting EFER.LME", 10, 0

        RESET_VECTOR
