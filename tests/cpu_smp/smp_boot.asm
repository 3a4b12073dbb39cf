; Two CPUs (cpu: count=2): the bootstrap processor wakes the application processor with
; INIT, start-up, start-up. The second start-up finds it running and changes nothing.
; Each CPU reads its own APIC id at the same address, and the application processor
; prints while the bootstrap processor waits for it. Then an INIT sends the halted
; application processor back to its wait, and one start-up runs its code again.
        org     0
%include "smp.inc"

AP_RUNS equ 0x600               ; times the application processor's code began
AP_DONE equ 0x604               ; set when it has printed
SIPI_VECTOR equ 0xF1            ; it starts at F100:0000, ap_start below

start:  ENTER_PM32 bsp
        bits    32
bsp:    FLAT_SEGMENTS 0x7000
        mov     dword [AP_RUNS], 0
        mov     dword [AP_DONE], 0
        PRINT32 msg_start
        PRINT32 msg_bsp
        mov     eax, [APIC + 0x20]
        shr     eax, 24
        call    hex32
        call    nl32
        mov     dword [APIC + 0xF0], 0x1FF
        mov     dword [APIC + 0x310], 1 << 24   ; to APIC id 1
        mov     dword [APIC + 0x300], 0x4500    ; INIT, level asserted
        mov     ecx, 1000
.w1:    loop    .w1
        mov     dword [APIC + 0x300], 0x4600 | SIPI_VECTOR
        mov     ecx, 1000
.w2:    loop    .w2
        mov     dword [APIC + 0x300], 0x4600 | SIPI_VECTOR
.wait:  cmp     dword [AP_DONE], 1
        jne     .wait
        mov     ecx, 20000
.w3:    loop    .w3
        PRINT32 msg_runs
        mov     eax, [AP_RUNS]
        call    hex32
        PRINT32 msg_times
        call    nl32
        PRINT32 msg_esr
        mov     dword [APIC + 0x280], 0
        mov     eax, [APIC + 0x280]
        call    hex32
        call    nl32
        ; INIT brings the halted processor back to its wait, and a start-up runs it again
        mov     dword [AP_DONE], 0
        mov     dword [APIC + 0x300], 0x4500
        mov     ecx, 1000
.w4:    loop    .w4
        mov     dword [APIC + 0x300], 0x4600 | SIPI_VECTOR
.wait2: cmp     dword [AP_DONE], 1
        jne     .wait2
        PRINT32 msg_runs
        mov     eax, [AP_RUNS]
        call    hex32
        PRINT32 msg_times
        call    nl32
        jmp     shutdown32

        bits    16
        times   0x1000 - ($ - $$) db 0x90
ap_start:                               ; real mode, CS = F100, IP = 0
        xor     ax, ax
        mov     ds, ax
        inc     dword [AP_RUNS]
        ENTER_PM32 ap_pm
        bits    32
ap_pm:  FLAT_SEGMENTS 0x6000
        PRINT32 msg_ap
        mov     eax, [APIC + 0x20]
        shr     eax, 24
        call    hex32
        call    nl32
        mov     dword [AP_DONE], 1
.halt:  cli
        hlt
        jmp     .halt

msg_start:  db "smp start-up test", 10, 0
msg_bsp:    db "bootstrap processor, APIC id ", 0
msg_ap:     db "application processor up, APIC id ", 0
msg_runs:   db "its code began ", 0
msg_times:  db " times", 0
msg_esr:    db "error status ", 0

        bits    16
        RESET_VECTOR
