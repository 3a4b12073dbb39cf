; Hardware breakpoints: an instruction breakpoint (a fault before the instruction, which
; then runs once with RF), a data write breakpoint (a trap after the write, reads pass),
; a 2-byte read/write breakpoint at an odd address (it covers the aligned pair), a
; disabled breakpoint that still reports its B bit while an enabled one fires, silence
; with every enable bit clear, an I/O breakpoint on a port, and a single step with TF. kelvo stores DR0-DR7 but never
; matches them, so only the single step reaches its #DB handler there. An instruction
; breakpoint on the target of a jump within its page that has run often (kelvodbg's trace
; end follows such a jump without a lookup) stops each of the two runs of that target
; that come after it is set.
        org     0
%include "guest.inc"
%include "pm32.inc"

VAR     equ 0x4200
VAR2    equ 0x4300

        START_PM32 msg_start

        bits    32
main32:
        mov     dword [LAST_DB], 0
        mov     eax, ROM + code_bp
        mov     dr0, eax
        mov     eax, 0x00000401         ; L0, instruction, 1 byte
        mov     dr7, eax
code_bp:
        nop
        SHOW    msg_at, [LAST_DB]

        mov     dword [LAST_DB], 0
        mov     ecx, 12
linked_bp:
        cmp     ecx, 3
        jne     .skip
        mov     eax, ROM + linked_bp
        mov     dr0, eax
        mov     eax, 0x00000401         ; L0, instruction, 1 byte
        mov     dr7, eax
.skip:  dec     ecx
        jnz     linked_bp
        xor     eax, eax
        mov     dr7, eax
        SHOW    msg_at, [LAST_DB]

        mov     dword [LAST_DB], 0
        mov     eax, VAR
        mov     dr1, eax
        mov     eax, 0x00D00404         ; L1, data write, 4 bytes
        mov     dr7, eax
        mov     eax, [VAR]
        mov     dword [VAR], 5
after_write:
        SHOW    msg_at, [LAST_DB]

        mov     eax, VAR2 + 1
        mov     dr2, eax
        mov     eax, VAR2 + 2
        mov     dr3, eax
        mov     eax, 0x07000420         ; G2, data read/write, 2 bytes
        mov     dr7, eax
        mov     al, [VAR2]
        mov     eax, 0x37000420         ; and breakpoint 3 (read/write, 1 byte) disabled
        mov     dr7, eax
        mov     eax, [VAR2]
        mov     eax, 0x37000400         ; nothing enabled: nothing recorded
        mov     dr7, eax
        mov     eax, [VAR2]
        mov     eax, dr6
        SHOW    msg_dr6, eax

        mov     eax, cr4
        or      eax, 8                  ; DE: I/O breakpoints
        mov     cr4, eax
        mov     eax, 0x80
        mov     dr3, eax
        mov     eax, 0x20000440         ; L3, I/O, 1 byte
        mov     dr7, eax
        in      al, 0x81
        out     0x80, al
        xor     eax, eax
        mov     dr7, eax

        pushfd
        or      dword [esp], 0x100      ; TF
        popfd
        nop
        PRINT32 msg_done
        jmp     shutdown32

msg_start: db "breakpoints", 10, 0
msg_at:    db "db at ", 0
msg_dr6:   db "dr6=", 0
msg_done:  db "done", 10, 0

        RESET_VECTOR
