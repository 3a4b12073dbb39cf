; The APIC base MSR's enable bit and x2APIC mode: a globally disabled APIC leaves its
; page to memory and CPUID's APIC bit clear, and comes back enabled, in its power-up
; state, taking a self IPI; where the model has x2APIC, the states go only disabled <->
; xAPIC -> x2APIC -> disabled, and the x2APIC MSRs fault outside x2APIC mode.
        org     0
%include "smp.inc"

FAULTED equ 0x500               ; the vector of the last fault, or 0
RESUME  equ 0x504               ; where the program goes on after it
SAVED_ESP equ 0x508

; WRMSR ECX := EDX:EAX, with "ok" or the fault on the line
%macro TRY_WRMSR 3
        mov     ecx, %1
        mov     edx, %2
        mov     eax, %3
        call    try_wrmsr
%endmacro

start:  ENTER_PM32 pm
        bits    32
pm:     FLAT_SEGMENTS 0x7000
        GATE    13, gp_fault
        GATE    0x30, self_ipi
        lidt    [ROM + idtr]
        PRINT32 msg_start
        mov     dword [APIC + 0x80], 0x20               ; TPR, to see the reset
        mov     dword [APIC + 0xF0], 0x1FF              ; software enabled
        call    show_state

        PRINT32 msg_disable
        TRY_WRMSR 0x1B, 0, APIC | 0x100
        call    show_state

        PRINT32 msg_enable
        TRY_WRMSR 0x1B, 0, APIC | 0x900
        call    show_state
        ; the APIC starts over software-disabled: enable it and send itself an IPI
        mov     dword [APIC + 0xF0], 0x1FF
        mov     dword [APIC + 0x300], 0x00044030        ; fixed, to self, vector 0x30
        sti
        nop
        cli
        PRINT32 msg_after_ipi
        mov     eax, [APIC + 0x100 + 0x10]              ; ISR bits 32-63
        call    hex32
        call    nl32

        ; x2APIC, where the model has it
        mov     eax, 1
        cpuid
        bt      ecx, 21
        mov     ecx, 0                  ; the two programs' models differ in the rest
        jc      x2apic
        PRINT32 msg_no_x2apic
        jmp     shutdown32

x2apic: PRINT32 msg_x2apic_from_xapic
        mov     ecx, 0x802
        call    try_rdmsr
        PRINT32 msg_x2apic_on
        TRY_WRMSR 0x1B, 0, APIC | 0xD00
        mov     ecx, 0x803                              ; version
        call    try_rdmsr
        PRINT32 msg_x2apic_tpr
        TRY_WRMSR 0x808, 0, 0x30
        PRINT32 msg_to_xapic
        TRY_WRMSR 0x1B, 0, APIC | 0x900
        PRINT32 msg_invalid
        TRY_WRMSR 0x1B, 0, APIC | 0x500
        PRINT32 msg_x2apic_off
        TRY_WRMSR 0x1B, 0, APIC | 0x100
        PRINT32 msg_disabled_tpr
        TRY_WRMSR 0x808, 0, 0x30
        PRINT32 msg_disabled_id
        mov     ecx, 0x802
        call    try_rdmsr
        PRINT32 msg_disabled_to_x2apic
        TRY_WRMSR 0x1B, 0, APIC | 0xD00
        PRINT32 msg_disabled_to_xapic
        TRY_WRMSR 0x1B, 0, APIC | 0x900
        call    show_state
        jmp     shutdown32

; The APIC page's version and task priority, and CPUID's APIC bit.
show_state:
        PRINT32 msg_version
        mov     eax, [APIC + 0x30]
        call    hex32
        PRINT32 msg_tpr
        mov     eax, [APIC + 0x80]
        call    hex32
        PRINT32 msg_svr
        mov     eax, [APIC + 0xF0]
        call    hex32
        PRINT32 msg_cpuid
        mov     eax, 1
        cpuid
        shr     edx, 9
        and     edx, 1
        mov     eax, edx
        xor     ecx, ecx
        call    hex32
        call    nl32
        ret

try_wrmsr:
        mov     dword [FAULTED], 0
        mov     dword [RESUME], ROM + .done
        mov     [SAVED_ESP], esp
        wrmsr
.done:  jmp     outcome

; RDMSR ECX, with the value or the fault on the line
try_rdmsr:
        mov     dword [FAULTED], 0
        mov     dword [RESUME], ROM + .done
        mov     [SAVED_ESP], esp
        rdmsr
        call    hex32
        call    nl32
        ret
.done:  jmp     outcome

outcome:
        cmp     dword [FAULTED], 0
        jne     .fault
        PRINT32 msg_ok
        ret
.fault: PRINT32 msg_gp
        ret

gp_fault:
        mov     dword [FAULTED], 13
        mov     esp, [SAVED_ESP]
        jmp     [RESUME]

self_ipi:
        push    eax
        PRINT32 msg_ipi
        mov     eax, [APIC + 0x100 + 0x10]              ; in service while here
        call    hex32
        call    nl32
        mov     dword [APIC + 0xB0], 0                  ; EOI
        pop     eax
        iret

msg_start:      db "apic enable test", 10, 0
msg_disable:    db "disabled: ", 0
msg_enable:     db "enabled again: ", 0
msg_version:    db "version ", 0
msg_tpr:        db ", tpr ", 0
msg_svr:        db ", svr ", 0
msg_cpuid:      db ", cpuid apic bit ", 0
msg_ipi:        db "self ipi 30 taken, isr 63-32 ", 0
msg_after_ipi:  db "after the ipi: isr 63-32 ", 0
msg_no_x2apic:  db "no x2apic", 10, 0
msg_x2apic_from_xapic: db "x2apic id from xapic mode: ", 0
msg_x2apic_on:  db "xapic -> x2apic: ", 0
msg_x2apic_tpr: db "x2apic tpr write: ", 0
msg_to_xapic:   db "x2apic -> xapic: ", 0
msg_invalid:    db "x2apic without enable: ", 0
msg_x2apic_off: db "x2apic -> disabled: ", 0
msg_disabled_tpr: db "disabled, x2apic tpr write: ", 0
msg_disabled_id: db "disabled, x2apic id read: ", 0
msg_disabled_to_x2apic: db "disabled -> x2apic: ", 0
msg_disabled_to_xapic: db "disabled -> xapic: ", 0
msg_ok:         db "ok", 10, 0
msg_gp:         db "#GP", 10, 0

        RESET_VECTOR
