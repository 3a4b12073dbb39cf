; The local APIC's page: the registers answer at the APIC base, in words and bytes; moved
; by the APIC base MSR, the page answers at its new base, covering the RAM there, and
; the old base no longer reaches the APIC; moved back, the RAM under it is unchanged.
        org     0
%include "smp.inc"

NEW_BASE equ 0x00800000         ; inside the 32 MB of RAM

start:  ENTER_PM32 pm
        bits    32
pm:     FLAT_SEGMENTS 0x7000
        PRINT32 msg_start
        mov     dword [NEW_BASE + 0x20], 0xCAFE0020     ; RAM, and a TLB entry for it
        mov     dword [NEW_BASE + 0x80], 0xCAFE0080
        PRINT32 msg_version
        mov     eax, [APIC + 0x30]
        call    hex32
        PRINT32 msg_bytes
        movzx   eax, word [APIC + 0x30]
        call    hex32
        PRINT32 msg_comma
        movzx   eax, byte [APIC + 0x32]
        call    hex32
        call    nl32
        mov     dword [APIC + 0x80], 0x20               ; TPR

        mov     ecx, 0x1B
        rdmsr
        PRINT32 msg_msr
        call    hex32
        call    nl32
        mov     eax, NEW_BASE | 0x900
        wrmsr
        PRINT32 msg_moved
        mov     eax, [NEW_BASE + 0x80]                  ; the TPR, not the RAM
        call    hex32
        PRINT32 msg_comma
        mov     eax, [NEW_BASE + 0x30]
        call    hex32
        PRINT32 msg_old
        mov     eax, [APIC + 0x80]
        call    hex32
        call    nl32

        mov     eax, APIC | 0x900
        wrmsr
        PRINT32 msg_back
        mov     eax, [NEW_BASE + 0x20]
        call    hex32
        PRINT32 msg_comma
        mov     eax, [NEW_BASE + 0x80]
        call    hex32
        PRINT32 msg_comma
        mov     eax, [APIC + 0x80]
        call    hex32
        call    nl32
        jmp     shutdown32

msg_start:   db "apic page test", 10, 0
msg_version: db "version ", 0
msg_bytes:   db ", as word and byte ", 0
msg_msr:     db "APIC base MSR ", 0
msg_moved:   db "moved: TPR and version at the new base ", 0
msg_old:     db ", the old base reads ", 0
msg_back:    db "moved back: the RAM there ", 0
msg_comma:   db ", ", 0

        bits    16
        RESET_VECTOR
