; VM entry with the entry-to-SMM control from outside SMM fails with an invalid control
; field. Then a VMX abort: the VM-exit MSR-store list of a guest that halts lies beyond
; RAM, so the exit cannot save the guest's MSRs. The CPU writes the abort indicator into
; the VMCS region and shuts down, as after a triple fault: with the reset on a triple
; fault the machine starts again and reports what it finds; with it off the CPU stays in
; the shutdown state (the CPU tests' board checks that case).
        org     0
%include "guest.inc"
%include "vmx.inc"

PD          equ 0x10000
VMXON_REG   equ 0x20000
VMCS_A      equ 0x21000
GUEST_IDT   equ 0x26000
GUEST_STACK equ 0x38000
OPERAND     equ 0x5000
NOWHERE     equ 0x7FFF0000

HOST_CR0    equ 0x80000031
HOST_CR4    equ 0x2010
PROC_CTRLS  equ 0x0401E172 | 0x80           ; HLT exiting

start:
        REAL_START
        mov     es, ax
        cmp     dword [MARKER], 'ABRT'
        jne     .cold
        mov     dword [MARKER], 0
        PRINT   msg_reset
        mov     ax, VMCS_A >> 4
        mov     fs, ax
        cmp     dword [fs:4], 1                 ; the abort indicator: MSR storing failed
        jne     .bad
        PRINT   msg_indicator
        jmp     shutdown16
.bad:   PRINT   msg_bad
        jmp     shutdown16
.cold:
        PRINT   msg_start
        COPY_GDT
        JUMP_PM32 pm32

msg_start:      db "vmx abort", 10, 0
msg_reset:      db "reset after the VMX abort", 10, 0
msg_indicator:  db "abort indicator 1", 10, 0
msg_bad:        db "FAIL: no abort indicator", 10, 0

        GDTR_IDTR
        align   8
gdt_rom:
        GDT_FLAT_RINGS
        dq      0x0000890030000067      ; 0x28 TSS at 0x3000
gdt_rom_end:

        bits    32
        HOST_PIECES

guest_hlt:
        hlt

        FLAT_GUEST_VMCS PROC_CTRLS, guest_hlt

pm32:
        HOST_SETUP
        mov     dword [PD], 0x83
        mov     eax, PD
        mov     cr3, eax
        mov     eax, cr4
        or      eax, 0x2010
        mov     cr4, eax
        mov     eax, HOST_CR0
        mov     cr0, eax
        mov     ax, 0x28
        ltr     ax
        mov     ecx, 0x3A
        mov     eax, 5
        xor     edx, edx
        wrmsr
        mov     dword [VMXON_REG], 16
        mov     dword [OPERAND], VMXON_REG
        mov     dword [OPERAND + 4], 0
        vmxon   [OPERAND]
        mov     dword [VMCS_A], 16
        mov     dword [OPERAND], VMCS_A
        vmptrld [OPERAND]
        call    fill_vmcs
        VMW     0x4012, 0x11FF | 1 << 10        ; entry to SMM, from outside SMM
        ENTER   vmlaunch
        cmp     dword [EXITED], 0
        jne     .entered
        VMR     0x4400                          ; the error: an invalid control field
        cmp     eax, 7
        jne     .entered
        mov     esi, ROM + msg_smm
        call    print32
        VMW     0x4012, 0x11FF
        VMW     0x400E, 1                       ; one MSR to store at each exit,
        VMW     0x2006, NOWHERE                 ; in a list beyond RAM
        VMW     0x2007, 0
        mov     dword [MARKER], 'ABRT'
        mov     esi, ROM + msg_launch
        call    print32
        ENTER   vmlaunch
        mov     esi, ROM + msg_back
        call    print32
        jmp     shutdown32

.entered:
        mov     esi, ROM + msg_entered
        call    print32
        jmp     shutdown32

msg_smm:        db "entry to SMM refused", 10, 0
msg_entered:    db "FAIL: entry to SMM taken", 10, 0
msg_launch:     db "launching", 10, 0
msg_back:       db "FAIL: the host resumed", 10, 0

        RESET_VECTOR
