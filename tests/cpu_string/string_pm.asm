; String instructions in flat 32-bit protected mode: long REP MOVSB/MOVSD/STOSB runs
; across pages (both directions, unaligned, overlapping), REPE CMPSD and REPNE SCASB,
; REP OUTSW and INSW; a segment whose base is not page-aligned faulting in the middle of
; a REP at its limit and below offset 0; a page fault in the middle of a REP MOVSD that
; resumes; and the I/O permission bitmap at CPL 3 with IOPL 0. kelvo takes its fast
; steps where kelvodbg moves element by element: both must print the same.
        org     0
%include "guest.inc"

GDT     equ 0x2000
IDT     equ 0x1000
TSS     equ 0x3000
IOMAP   equ TSS + 0x68
PD      equ 0x10000
PT      equ 0x11000
ODD_BASE equ 0x12345         ; base of selector 0x30, limit 0x1FFF
RESUME  equ 0x600            ; where the #GP and #PF handlers continue
SRC     equ 0x20000
DST     equ 0x30000
HOLE    equ 0x40000          ; not present until the page-fault handler maps it
PORT_FF equ 0x2A0            ; nobody answers: every read is all ones

start:
        REAL_START
        mov     es, ax
        PRINT   msg_start
        mov     si, gdt_rom
        mov     di, GDT
        mov     cx, gdt_rom_end - gdt_rom
        cld
        cs rep  movsb
        JUMP_PM32 pm32

        GDTR_IDTR

        align   8
gdt_rom:
        GDT_FLAT_RINGS
        dq      0x0000890030002069      ; 0x28 TSS at 0x3000 with its I/O bitmap
        dq      0x0040920123451FFF      ; 0x30 data at 0x12345, limit 0x1FFF
gdt_rom_end:

%include "pm32.inc"

%macro GATE 3                           ; vector, handler, type and DPL byte
        mov     eax, ROM + %2
        mov     [IDT + %1 * 8], ax
        mov     word [IDT + %1 * 8 + 2], 0x08
        mov     word [IDT + %1 * 8 + 4], %3 << 8
        mov     word [IDT + %1 * 8 + 6], 0x000F
%endmacro
%macro ON_FAULT 1                       ; where the next #GP or #PF continues
        mov     dword [RESUME], ROM + %1
%endmacro

pm32:
        FLAT_SEGMENTS 0x7000
        PRINT32 msg_pm
        GATE    13, gp_handler, 0x8E
        GATE    14, pf_handler, 0x8E
        GATE    0x30, back_to_ring0, 0xEE
        GATE    0x31, back_from_v86, 0xEE
        lidt    [ROM + idtr]

        ; ---- long runs (kelvo: fast steps page by page)
        mov     edi, SRC                ; a pattern of 0x4000 bytes
        mov     eax, 3
.fill:  mov     [edi], al
        add     eax, 7
        xor     al, ah
        inc     edi
        cmp     edi, SRC + 0x4000
        jne     .fill

        mov     esi, SRC + 3            ; unaligned, across three pages
        mov     edi, DST + 1
        mov     ecx, 10000
        rep     movsb
        SHOW    msg_movsb
        SUM     DST + 1, 10000

        mov     edi, DST + 0x4FF0       ; 16 bytes below a page end
        mov     ecx, 10000
        mov     al, 0xA5
        rep     stosb
        SHOW    msg_stosb
        SUM     DST + 0x4FF0, 10000

        std                             ; dwords downwards from page offset 0xFFE
        mov     esi, SRC + 0x2FFE
        mov     edi, DST + 0x8FFC
        mov     ecx, 1500
        rep     movsd
        cld
        SHOW    msg_movsd_down
        SUM     DST + 0x8FFC - 1499 * 4, 1500 * 4

        mov     byte [DST + 0xA000], 0x77 ; onto the next byte: the first byte repeats
        mov     esi, DST + 0xA000
        mov     edi, DST + 0xA001
        mov     ecx, 5000
        rep     movsb
        SHOW    msg_overlap
        SUM     DST + 0xA000, 5001

        mov     esi, SRC + 3            ; the first copy again, compared
        mov     edi, DST + 1
        mov     ecx, 2500
        repe    cmpsd
        SHOW    msg_cmpsd
        mov     byte [DST + 1 + 5000], 0
        mov     esi, SRC + 3
        mov     edi, DST + 1
        mov     ecx, 2500
        repe    cmpsd
        SHOW    msg_cmpsd
        mov     edi, DST + 0xA000
        mov     ecx, 6000
        mov     al, 0
        repne   scasb
        SHOW    msg_scasb

        mov     esi, ROM + outsw_text   ; words to port 0xE9: their low bytes print
        mov     ecx, (outsw_end - outsw_text) / 2
        mov     dx, 0xE9
        rep     outsw
        SHOW    msg_outsw
        mov     edi, DST + 0xBFFE       ; across a page end, then back down
        mov     ecx, 0x900
        mov     dx, PORT_FF
        rep     insw
        SHOW    msg_insw
        std
        mov     word [DST + 0xE000], 0x1234
        mov     edi, DST + 0xDFFE
        mov     ecx, 0x10
        rep     insw
        cld
        SHOW    msg_insw
        SUM     DST + 0xBFFC, 0x2008

        ; ---- a segment at 0x12345 with limit 0x1FFF: the run stops at the limit
        mov     byte [ODD_BASE + 0x2000], 0x5A
        mov     ax, 0x30
        mov     es, ax
        mov     edi, 0x1F00
        mov     ecx, 0x200
        mov     al, 0xEE
        ON_FAULT after_limit
        rep     stosb
        PRINT32 msg_fail
after_limit:
        mov     ax, 0x10
        mov     es, ax
        movzx   eax, byte [ODD_BASE + 0x2000]
        call    hex32
        call    newline
        SUM     ODD_BASE + 0x1F00, 0x100

        ; downwards through offset 0: the element at 0xFFFFFFFF faults
        mov     esi, SRC
        mov     edi, ODD_BASE
        mov     ecx, 0x81
        rep     movsb
        ON_FAULT after_zero
        mov     ax, 0x30
        mov     ds, ax
        mov     esi, 0x80
        mov     edi, DST + 0xF000
        mov     ecx, 0x100
        std
        rep     movsb
        PRINT32 msg_fail
after_zero:
        cld
        mov     ax, 0x10
        mov     ds, ax
        SUM     DST + 0xF000 - 0x80, 0x81

        ; ---- a page fault in the middle of REP MOVSD: the handler maps the page and the
        ; instruction goes on with the element that faulted
        mov     edi, PT                 ; 4 MB identity, HOLE not present
        mov     eax, 0x007
        mov     ecx, 1024
.pte:   mov     [edi], eax
        add     eax, 0x1000
        add     edi, 4
        loop    .pte
        mov     dword [PT + (HOLE >> 12) * 4], 0
        mov     dword [PD], PT + 7
        mov     eax, PD
        mov     cr3, eax
        mov     eax, cr0
        or      eax, 0x80000000
        mov     cr0, eax
        mov     esi, SRC
        mov     edi, HOLE - 0x100
        mov     ecx, 0x100
        rep     movsd
        SHOW    msg_after_pf
        mov     esi, SRC
        mov     edi, HOLE - 0x100
        mov     ecx, 0x100
        repe    cmpsd
        SHOW    msg_cmpsd

        ; ---- the I/O permission bitmap at CPL 3, IOPL 0: only 0xE9, 0xEA and 0xEF open
        mov     edi, IOMAP
        mov     ecx, 8193
        mov     al, 0xFF
        rep     stosb
        and     byte [IOMAP + 0xE9 / 8], 0xFF & ~((1 << (0xE9 & 7)) | (1 << (0xEA & 7)) | (1 << (0xEF & 7)))
        mov     word [TSS + 102], 0x68
        mov     dword [TSS + 4], 0x7000   ; ESP0
        mov     dword [TSS + 8], 0x10     ; SS0
        mov     ax, 0x28
        ltr     ax
        push    dword 0x23
        push    dword 0x9000
        push    dword 0x0002              ; IOPL 0
        push    dword 0x1B
        push    dword ROM + ring3
        iret

        bits    32
ring3:
        mov     ax, 0x23
        mov     ds, ax
        mov     es, ax
        PRINT32 msg_ring3               ; OUT to 0xE9 is allowed
        mov     dx, 0xE9
        mov     ax, 0x0A00 + '+'
        out     dx, ax                  ; 0xE9 and 0xEA both open
        mov     al, 10
        out     dx, al
        mov     esi, ROM + msg_outsb
        mov     ecx, msg_outsb_end - msg_outsb
        rep     outsb
        ON_FAULT denied1
        mov     al, 1
        out     0x80, al                ; closed
        PRINT32 msg_fail
denied1:
        ON_FAULT denied2
        mov     dx, 0xEF
        out     dx, ax                  ; 0xEF is open, 0xF0 is not
        PRINT32 msg_fail
denied2:
        ON_FAULT denied3
        mov     esi, ROM + msg_fail
        mov     ecx, 3
        mov     dx, 0x80
        rep     outsb                   ; refused before any register changes
        PRINT32 msg_fail
denied3:
        ON_FAULT denied4
        in      al, 0x21
        PRINT32 msg_fail
denied4:
        int     0x30

; ---- virtual-8086 mode with IOPL 3: IN and OUT still go by the bitmap
back_to_ring0:
        mov     ax, 0x10
        mov     ds, ax
        mov     es, ax
        push    dword 0                   ; GS, FS, DS, ES
        push    dword 0
        push    dword 0
        push    dword 0
        push    dword 0                   ; SS:SP
        push    dword 0x8000
        push    dword 0x23002             ; VM, IOPL 3
        push    dword 0xF000
        push    dword v86
        iret

back_from_v86:
        mov     ax, 0x10
        mov     ds, ax
        mov     es, ax
        PRINT32 msg_done
        jmp     shutdown32

; #GP and #PF print the error code and ESI, EDI and ECX at the fault
gp_handler:
        pushad
        push    ds
        mov     ax, 0x10
        mov     ds, ax
        PRINT32 msg_gp
        call    fault_regs
        mov     eax, [RESUME]
        mov     [esp + 4 + 32 + 4], eax
        pop     ds
        popad
        add     esp, 4
        iret

pf_handler:
        pushad
        push    ds
        mov     ax, 0x10
        mov     ds, ax
        PRINT32 msg_pf
        mov     eax, cr2
        call    hex32
        call    fault_regs
        mov     dword [PT + (HOLE >> 12) * 4], HOLE + 7
        invlpg  [HOLE]
        pop     ds
        popad
        add     esp, 4
        iret

; the error code and the saved ESI, EDI, ECX of a handler's frame (ds, pushad, error)
fault_regs:
        mov     eax, [esp + 4 + 4 + 32]
        call    hex32
        mov     eax, [esp + 4 + 4 + 4]
        call    hex32
        mov     eax, [esp + 4 + 4 + 0]
        call    hex32
        mov     eax, [esp + 4 + 4 + 24]
        call    hex32
        call    newline
        ret

        SHUTDOWN32_ROUTINE

        bits    16
v86:
        mov     si, msg_v86
.print: mov     al, [cs:si]
        out     0xE9, al                ; open
        inc     si
        cmp     al, 10
        jne     .print
        mov     word [RESUME], v86_denied
        in      al, 0x21                ; closed, whatever IOPL says
        mov     al, '!'
        out     0xE9, al
v86_denied:
        int     0x31
        bits    32

outsw_text:
        dw      'o', 'u', 't', 's', 'w', 10
outsw_end:
msg_start:      db "string pm", 10, 0
msg_pm:         db "protected", 10, 0
msg_movsb:      db "movsb ", 0
msg_stosb:      db "stosb ", 0
msg_movsd_down: db "movsd down ", 0
msg_overlap:    db "overlap ", 0
msg_cmpsd:      db "cmpsd ", 0
msg_scasb:      db "scasb ", 0
msg_outsw:      db "outsw ", 0
msg_insw:       db "insw ", 0
msg_after_pf:   db "after pf ", 0
msg_gp:         db "#GP ", 0
msg_pf:         db "#PF ", 0
msg_ring3:      db "ring 3", 10, 0
msg_outsb:      db "outsb at cpl 3", 10
msg_outsb_end:
msg_v86:        db "v86 out", 10
msg_done:       db "done", 10, 0
msg_fail:       db "FAIL", 10, 0

        RESET_VECTOR
