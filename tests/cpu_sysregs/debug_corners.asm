; Debug exceptions held by a MOV SS: a data breakpoint hit by the MOV SS itself outlives
; the INT1 or INT3 in its shadow (INT1's own #DB reports it in DR6; after INT3 it comes
; at the #BP handler's first instruction), and a general-detect fault on the instruction
; in the shadow of a single-stepped MOV SS reports BD alone, the single step gone with
; it. kelvo never matches breakpoints, so there only INT1, INT3 and the general detect
; reach their handlers.
        org     0
%include "guest.inc"
%include "pm32.inc"

SS_VAR  equ 0x4200

        START_PM32 msg_start

        bits    32
main32:
        mov     dword [SS_VAR], 0x10
        mov     eax, SS_VAR
        mov     dr0, eax
        mov     eax, 0x000F0401         ; L0, data read/write, 4 bytes
        mov     dr7, eax

        PRINT32 msg_int1
        mov     dword [LAST_DB], 0
        mov     ss, [SS_VAR]
        int1
after_int1:
        SHOW    msg_at, [LAST_DB]

        PRINT32 msg_int3
        mov     dword [LAST_DB], 0
        ON_FAULT after_int3
        mov     ss, [SS_VAR]
        int3
after_int3:
        SHOW    msg_at, [LAST_DB]

        PRINT32 msg_gd
        xor     eax, eax
        mov     dr7, eax
        mov     dr6, eax
        mov     dword [LAST_DB], 0
        mov     eax, 0x2400             ; GD
        mov     dr7, eax
        pushfd
        or      dword [esp], 0x100      ; TF, from the instruction after the POPF
        popfd
        mov     ss, [SS_VAR]
gd_at:  mov     eax, dr6                ; general detect; the handler's IRET clears GD
        SHOW    msg_at, [LAST_DB]
        PRINT32 msg_done
        jmp     shutdown32

msg_start: db "debug corners", 10, 0
msg_int1:  db "mov ss, int1", 10, 0
msg_int3:  db "mov ss, int3", 10, 0
msg_gd:    db "single-stepped mov ss, general detect", 10, 0
msg_at:    db "db at ", 0
msg_done:  db "done", 10, 0

        RESET_VECTOR
