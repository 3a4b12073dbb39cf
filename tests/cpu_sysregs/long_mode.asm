; Long-mode activation: with CR4.PAE, four-level tables and EFER.LME, setting CR0.PG turns
; EFER.LMA on (the code goes on in compatibility mode); clearing PG turns it off again;
; PG with LME but without PAE is refused with #GP(0) and changes nothing. kelvo has no
; long mode: its EFER refuses LME.
        org     0
%include "guest.inc"
%include "pm32.inc"

        START_PM32 msg_start

        bits    32
main32:
        LONG_MODE_TABLES 0x20           ; PAE
        ON_FAULT lme_refused
        mov     ecx, 0xC0000080
        rdmsr
        or      eax, 0x100              ; LME
        wrmsr
        mov     eax, cr0
        or      eax, 0x80000000
        mov     cr0, eax                ; compatibility mode from here
        mov     ecx, 0xC0000080
        rdmsr
        SHOW    msg_efer, eax
        mov     eax, cr0
        and     eax, 0x7FFFFFFF
        mov     cr0, eax                ; protected mode again
        rdmsr
        SHOW    msg_efer, eax
        mov     eax, cr4
        and     eax, ~0x20
        mov     cr4, eax
        ON_FAULT no_pae_done
        mov     eax, cr0
        or      eax, 0x80000000
        mov     cr0, eax
no_pae_done:
        mov     ecx, 0xC0000080
        rdmsr
        SHOW    msg_efer, eax
        mov     eax, cr0
        SHOW    msg_cr0, eax
        jmp     finish
lme_refused:
        PRINT32 msg_refused
finish:
        PRINT32 msg_done
        jmp     shutdown32

msg_start:   db "long mode", 10, 0
msg_efer:    db "efer=", 0
msg_cr0:     db "cr0=", 0
msg_refused: db "EFER.LME refused", 10, 0
msg_done:    db "done", 10, 0

        RESET_VECTOR
