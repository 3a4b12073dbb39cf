; VMX from a 64-bit host: VMXON, a VMCS written with the 64-bit VMWRITE, a VMLAUNCH into
; a 64-bit guest whose HLT exits back to the 64-bit host, a VMRESUME, and the 64-bit
; VMREAD's refusal of an encoding above 32 bits, and CR8 through the TPR shadow with its
; TPR-below-threshold exit.
        org     0
%include "guest.inc"
%include "vmx64.inc"

GUEST_STACK equ 0x38000
VAPIC       equ 0x22000         ; the virtual-APIC page

%macro EXPECT_EXIT 2
        cmp     dword [EXITED], 1
        jne     %%check
        VMR     0x4402
        cmp     eax, %1
%%check:
        REPORT  e, %2
%endmacro

        HOST64_START 'VMX6'

        bits    32
pm32:
        FLAT_SEGMENTS STACK
        lidt    [ROM + idtr]
        IDENTITY_MAP_4MB 3, 3
        mov     eax, cr0
        or      eax, 0x20               ; NE, as VMX operation needs
        mov     cr0, eax
        LONG_MODE_ON 0x20, 0x100, lm64

        bits    64
        PRINT64_ROUTINE

guest64:
        mov     dword [MARK], 0x64
guest64_hlt:
        hlt
        mov     dword [MARK], 0x65
        hlt
guest64_cr8:
        mov     rbx, cr8
        mov     [MARK], ebx
        mov     eax, 2
        mov     cr8, rax                ; below the threshold: exits after the MOV
guest64_after_cr8:
        hlt

vmcs_table:
        dq      0x4000, 0x16
        dq      0x4002, 0x0401E172 | 0x80       ; HLT exiting
        dq      0x400C, 0x36DFF | 0x200         ; 64-bit host
        dq      0x4012, 0x11FF | 0x200          ; 64-bit guest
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
        dq      0x6800, HOST_CR0
        dq      0x6802, PML4
        dq      0x6804, HOST_CR4
        dq      0x681A, 0x400
        dq      0x0800, 0x10
        dq      0x0802, 0x18
        dq      0x0804, 0x10
        dq      0x0806, 0x10
        dq      0x080E, 0x20
        dq      0x4800, 0xFFFFFFFF
        dq      0x4802, 0xFFFFFFFF
        dq      0x4804, 0xFFFFFFFF
        dq      0x4806, 0xFFFFFFFF
        dq      0x480E, 0x67
        dq      0x4810, gdt_rom_end - gdt_rom - 1
        dq      0x4814, 0xC093
        dq      0x4816, 0xA09B                  ; L and G
        dq      0x4818, 0xC093
        dq      0x481A, 0xC093
        dq      0x481C, 0x10000
        dq      0x481E, 0x10000
        dq      0x4820, 0x10000
        dq      0x4822, 0x8B
        dq      0x6814, TSS
        dq      0x6816, GDT
        dq      0x6818, IDT
        dq      0x681C, GUEST_STACK
        dq      0x681E, ROM + guest64
        dq      0x6820, 2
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
        SAVE_FLAGS
        cmp     dword [FLAGS], 0
        REPORT  e, "VMXON in 64-bit mode succeeds"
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
        mov     rcx, 0x100004400
        vmread  rax, rcx
        SAVE_FLAGS
        cmp     dword [FLAGS], 0x40
        jne     .upper_checked
        VMR     0x4400
        cmp     eax, 12
.upper_checked:
        REPORT  e, "64-bit VMREAD of an encoding above 32 bits fails with error 12"
        mov     dword [MARK], 0
        ENTER   vmlaunch
        EXPECT_EXIT 12, "VMLAUNCH runs the 64-bit guest until its HLT exits"
        cmp     dword [MARK], 0x64
        REPORT  e, "the 64-bit guest ran"
        VMR     0x681E
        mov     rdx, ROM + guest64_hlt
        cmp     rax, rdx
        REPORT  e, "the exit saves the 64-bit guest RIP"
        VMR     0x4816
        cmp     eax, 0xA09B
        REPORT  e, "the exit saves the 64-bit code segment's access rights"
        VMR     0x4012
        test    eax, 0x200
        REPORT  nz, "the exit keeps IA-32e mode guest in the entry controls"
        mov     ecx, 0xC0000080
        rdmsr
        and     eax, 0x500
        cmp     eax, 0x500
        REPORT  e, "the host is back in long mode"
        VMR     0x681E
        inc     rax
        mov     rcx, 0x681E
        vmwrite rcx, rax
        ENTER   vmresume
        EXPECT_EXIT 12, "VMRESUME goes on with the 64-bit guest"
        cmp     dword [MARK], 0x65
        REPORT  e, "the resumed 64-bit guest ran on"
        ; CR8 through the TPR shadow: VTPR 0x50, threshold 3
        mov     dword [VAPIC + 0x80], 0x50
        VMW     0x2012, VAPIC
        VMW     0x401C, 3
        VMW     0x4002, 0x0401E172 | 0x80 | 1 << 21
        VMW     0x681E, ROM + guest64_cr8
        mov     dword [MARK], 0
        ENTER   vmresume
        EXPECT_EXIT 43, "MOV to CR8 below the TPR threshold exits after the instruction"
        cmp     dword [MARK], 5
        REPORT  e, "MOV from CR8 reads bits 7:4 of the virtual TPR"
        cmp     dword [VAPIC + 0x80], 0x20
        REPORT  e, "MOV to CR8 writes the virtual TPR"
        VMR     0x681E
        mov     rdx, ROM + guest64_after_cr8
        cmp     rax, rdx
        REPORT  e, "the TPR-below-threshold exit leaves the guest after its MOV"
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
