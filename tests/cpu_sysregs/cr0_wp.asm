; CR0.WP and the supervisor's writes to a read-only page: refused with WP set, allowed
; with it clear, and refused again the moment WP is set again, however often it changes
; (also through REP STOSD, whose fast path caches the page).
        org     0
%include "guest.inc"
%include "pm32.inc"

PD      equ 0x20000
PT      equ 0x21000
RO_PAGE equ 0x301000            ; read-only for everyone
FAULTS  equ 0x4100              ; page faults the counting handler took

%macro SET_WP 1                 ; 1 sets CR0.WP, 0 clears it
        mov     eax, cr0
%if %1
        or      eax, 0x10000
%else
        and     eax, ~0x10000
%endif
        mov     cr0, eax
%endmacro

        START_PM32 msg_start

        bits    32
main32:
        mov     edi, PD
        mov     ecx, 2048
        xor     eax, eax
        rep stosd
        mov     dword [PD], PT + 3
        mov     edi, PT
        mov     eax, 3
        mov     ecx, 1024
.pt:    mov     [edi], eax
        add     eax, 0x1000
        add     edi, 4
        loop    .pt
        mov     dword [PT + 0x301 * 4], RO_PAGE | 1
        mov     eax, PD
        mov     cr3, eax
        mov     eax, cr0
        or      eax, 0x80010000         ; PG and WP
        mov     cr0, eax

        ON_FAULT .after1
        mov     dword [RO_PAGE], 1
.after1:
        PRINT32 msg_wp0
        SET_WP  0
        mov     dword [RO_PAGE], 0x1234
        SHOW    msg_value, [RO_PAGE]
        SET_WP  1
        ON_FAULT .after2
        mov     dword [RO_PAGE], 2
.after2:
        SHOW    msg_value, [RO_PAGE]

        ; the string store, whose fast path holds the page
        SET_WP  0
        mov     edi, RO_PAGE + 0x100
        mov     eax, 0x5555
        mov     ecx, 4
        rep stosd
        SET_WP  1
        ON_FAULT .after3
        mov     edi, RO_PAGE + 0x100
        mov     eax, 0x6666
        mov     ecx, 4
        rep stosd
.after3:
        SHOW    msg_string, [RO_PAGE + 0x10C]

        ; a thousand changes of WP with a write after each: 500 faults
        mov     eax, ROM + count_pf
        mov     [IDT + 14 * 8], ax
        shr     eax, 16
        mov     [IDT + 14 * 8 + 6], ax
        mov     dword [FAULTS], 0
        mov     ebx, 500
.loop:  SET_WP  0
        mov     dword [RO_PAGE + 0x200], ebx
        mov     eax, [0x4000]           ; a page whose translation stays
        SET_WP  1
        mov     dword [RO_PAGE + 0x204], ebx
        dec     ebx
        jnz     .loop
        SHOW    msg_faults, [FAULTS]
        SHOW    msg_value, [RO_PAGE + 0x200]
        SHOW    msg_value, [RO_PAGE + 0x204]
        PRINT32 msg_done
        jmp     shutdown32

; A page fault of the loop: counted, the write skipped (its 6 bytes).
count_pf:
        inc     dword [FAULTS]
        add     dword [esp + 4], 6
        add     esp, 4                  ; the error code
        iret

msg_start:  db "cr0.wp", 10, 0
msg_wp0:    db "wp clear", 10, 0
msg_value:  db "value ", 0
msg_string: db "string store ", 0
msg_faults: db "faults ", 0
msg_done:   db "done", 10, 0

        RESET_VECTOR
