; SYSCALL and SYSRET outside long mode, on a processor that has them: SYSRET to ring 3
; with the selectors from STAR bits 48-63, SYSCALL back to ring 0 at STAR's EIP with the
; return address in ECX and the selectors from bits 32-47; with EFER.SCE clear both are
; #UD.
        org     0
%include "guest.inc"
%include "pm32.inc"

        START_PM32 msg_start

        bits    32
main32:
        ON_FAULT .no_sce
        syscall
.no_sce:
        mov     ecx, 0xC0000080
        rdmsr
        or      eax, 1                  ; SCE
        wrmsr
        mov     ecx, 0xC0000081
        mov     eax, ROM + kernel_entry
        mov     edx, 0x00180008         ; SYSRET selectors from 0x18, SYSCALL from 0x08
        wrmsr
        pushfd
        or      dword [esp], 0x3000     ; IOPL 3: ring 3 may print
        popfd
        mov     ecx, ROM + user_code
        sysret

user_code:
        mov     ax, 0x23
        mov     ds, ax
        mov     es, ax
        SHOW_SEG msg_cs, cs
        mov     esp, USER_SP
        SHOW_SEG msg_ss, ss
        syscall
after_syscall:

kernel_entry:
        mov     ebx, ecx
        SHOW_SEG msg_cs, cs
        SHOW_SEG msg_ss, ss
        cmp     ebx, ROM + after_syscall
        jne     .bad
        PRINT32 msg_ecx
.bad:   PRINT32 msg_done
        jmp     shutdown32

msg_start: db "syscall", 10, 0
msg_cs:    db "cs=", 0
msg_ss:    db "ss=", 0
msg_ecx:   db "ecx holds the return address", 10, 0
msg_done:  db "done", 10, 0

        RESET_VECTOR
