; What Linux's KVM asks of VMX that the other images do not: a 64-bit host runs a
; virtual-8086 guest (KVM's real-mode vCPU without unrestricted guest), whose CPUID exits
; back to the host in long mode; the host then resumes it. With external-interrupt
; exiting, an interrupt waiting at the local APIC leaves a guest that runs with IF clear.
        org     0
%include "guest.inc"
%include "vmx64.inc"

PD_HIGH     equ 0x14000         ; the host's 2 MB page of the local APIC
GUEST_PD    equ 0x13000         ; the guest's own 32-bit tables: one 4 MB page

; An exit with basic reason %1 and the guest RIP at ROM offset %2, reported as %3.
%macro EXPECT_EXIT 3
        cmp     dword [EXITED], 1
        jne     %%check
        VMR     0x4402
        cmp     eax, %1
        jne     %%check
        VMR     0x681E
        cmp     rax, %2
%%check:
        REPORT  e, %3
%endmacro

        HOST64_START 'VMXK'

; The virtual-8086 guest: CS 0xF000, so its IP is the offset in this ROM.
        bits    16
guest_v86:
        mov     word [MARK], 0x86
        cpuid
guest_v86_again:
        mov     word [MARK], 0x87
        cpuid
guest_v86_end:
        jmp     guest_v86_end
guest_v86_spin:
        mov     cx, 1000
.spin:  loop    .spin
        cpuid                           ; reached only when the interrupt did not exit

        bits    32
pm32:
        FLAT_SEGMENTS STACK
        lidt    [ROM + idtr]
        IDENTITY_MAP_4MB 5, 3
        mov     dword [PDPT + 3 * 8], PD_HIGH | 3
        mov     dword [PD_HIGH + 0x1F7 * 8], 0xFEE00093 ; uncached
        mov     dword [GUEST_PD], 0x000087
        mov     eax, cr0
        or      eax, 0x20               ; NE, as VMX operation needs
        mov     cr0, eax
        LONG_MODE_ON 0x20, 0x100, lm64

        bits    64
        PRINT64_ROUTINE

vmcs_table:
        dq      0x4000, 0x16
        dq      0x4002, 0x0401E172
        dq      0x400C, 0x36DFF | 0x200         ; 64-bit host
        dq      0x4012, 0x11FF                  ; not an IA-32e guest
        dq      0x6C00, HOST_CR0
        dq      0x6C02, PML4
        dq      0x6C04, HOST_CR4
        dq      0x0C00, 0x10
        dq      0x0C02, 0x18
        dq      0x0C04, 0x10
        dq      0x0C06, 0x10
        dq      0x0C0C, 0x20
        dq      0x6C0A, TSS
        dq      0x6C0C, GDT
        dq      0x6C0E, IDT
        dq      0x6800, 0x80000031              ; protected mode with paging, as VMX needs
        dq      0x6802, GUEST_PD
        dq      0x6804, 0x2010                  ; PSE, VMXE
        dq      0x681A, 0x400
        dq      0x0802, 0xF000                  ; CS; the other selectors stay 0
        dq      0x6808, 0xF0000                 ; CS base
        dq      0x4800, 0xFFFF
        dq      0x4802, 0xFFFF
        dq      0x4804, 0xFFFF
        dq      0x4806, 0xFFFF
        dq      0x4808, 0xFFFF
        dq      0x480A, 0xFFFF
        dq      0x4814, 0xF3
        dq      0x4816, 0xF3
        dq      0x4818, 0xF3
        dq      0x481A, 0xF3
        dq      0x481C, 0xF3
        dq      0x481E, 0xF3
        dq      0x080E, 0x20
        dq      0x480E, 0x67
        dq      0x4822, 0x8B
        dq      0x4820, 0x10000                 ; no LDT
        dq      0x6814, TSS
        dq      0x6816, GDT
        dq      0x4810, gdt_rom_end - gdt_rom - 1
        dq      0x6818, IDT
        dq      0x681C, 0x6000
        dq      0x681E, guest_v86
        dq      0x6820, 0x20002                 ; VM
        dq      0x2800, -1
        dq      -1

lm64:
        mov     ax, 0x10
        mov     ds, ax
        mov     es, ax
        mov     ss, ax
        mov     rsp, STACK
        mov     ax, 0x20
        ltr     ax
        mov     rax, cr4
        or      eax, 0x2000
        mov     cr4, rax
        mov     ecx, 0x3A
        mov     eax, 5
        xor     edx, edx
        wrmsr
        mov     dword [VMXON_REG], 16
        mov     dword [VMCS], 16
        mov     qword [OPERAND], VMXON_REG
        vmxon   [OPERAND]
        mov     qword [OPERAND], VMCS
        vmptrld [OPERAND]
        mov     rsi, ROM + vmcs_table
.fill:  mov     rcx, [rsi]
        cmp     rcx, -1
        je      .filled
        mov     rax, [rsi + 8]
        vmwrite rcx, rax
        add     rsi, 16
        jmp     .fill
.filled:
        mov     dword [MARK], 0
        ENTER   vmlaunch
        EXPECT_EXIT 10, guest_v86 + 6, "a virtual-8086 guest's CPUID exits to the 64-bit host"
        cmp     dword [MARK], 0x86
        REPORT  e, "the virtual-8086 guest ran"
        mov     rcx, 0x6820
        vmread  rax, rcx
        test    eax, 0x20000
        REPORT  nz, "the exit saves the guest's EFLAGS.VM"
        mov     ecx, 0xC0000080
        rdmsr
        and     eax, 0x500
        cmp     eax, 0x500
        REPORT  e, "the host is back in long mode"
        mov     rcx, 0x681E
        mov     rax, guest_v86_again
        vmwrite rcx, rax
        ENTER   vmresume
        EXPECT_EXIT 10, guest_v86_again + 6, "VMRESUME goes on with the virtual-8086 guest"
        cmp     dword [MARK], 0x87
        REPORT  e, "the resumed virtual-8086 guest ran on"
        ; A self-IPI waits at the APIC (the host has IF clear); the guest's IF is clear too.
        mov     edi, 0xFEE00000                         ; zero-extended: below 4 GB
        mov     dword [rdi + 0xF0], 0x1FF               ; APIC software-enabled
        mov     dword [rdi + 0x300], 0x44040            ; fixed self-IPI, vector 0x40
        mov     rcx, 0x4000
        mov     rax, 0x16 | 1                           ; external-interrupt exiting
        vmwrite rcx, rax
        mov     rcx, 0x681E
        mov     rax, guest_v86_spin
        vmwrite rcx, rax
        ENTER   vmresume
        cmp     dword [EXITED], 1
        jne     .ext_checked
        mov     rcx, 0x4402
        vmread  rax, rcx
        cmp     eax, 1
.ext_checked:
        REPORT  e, "an external interrupt exits from a guest with IF clear"
        vmxoff
        mov     dword [MARKER], 0
        mov     dx, 0x8900
        mov     rsi, ROM + shutdown_word
.word:  mov     al, [rsi]
        test    al, al
        jz      .hang
        out     dx, al
        inc     rsi
        jmp     .word
.hang:  cli
        hlt
        jmp     .hang

        RESET_VECTOR
