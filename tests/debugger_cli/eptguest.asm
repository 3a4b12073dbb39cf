; A hypervisor's shortest run: a 32-bit paged host enters VMX operation and launches one
; guest through EPT tables that map the first 4 MB in 2 MB pages (with the tables'
; accessed and dirty flags when the model offers them); the guest stores a mark and halts,
; which exits to the host. The debugger's watchpoints on the EPT entries meet the walks of
; the guest's first accesses.
        org     0
%include "guest.inc"
%include "vmx.inc"

PD          equ 0x10000         ; the host's one 4 MB page
VMXON_REG   equ 0x20000
VMCS        equ 0x21000
OPERAND     equ 0x5000          ; the 64-bit operand of VMXON, VMCLEAR and VMPTRLD
MARK        equ 0x5020          ; what the guest stored
GUEST_IDT   equ 0x26000
EPT_PML4    equ 0x2A000
EPT_PDPT    equ 0x2B000
EPT_PD      equ 0x2C000
GUEST_STACK equ 0x38000

HOST_CR0    equ 0x80000031      ; PE, ET, NE, PG
HOST_CR4    equ 0x2010          ; PSE, VMXE
PROC_CTRLS  equ 0x0401E172 | 0x80 | 1 << 31     ; HLT exiting, the secondary controls

        HOST32_START TSS

guest_code:
        mov     dword [MARK], 0x600D
        hlt

        FLAT_GUEST_VMCS PROC_CTRLS, guest_code

%macro WITH_PTR 2
        mov     dword [OPERAND], %2
        mov     dword [OPERAND + 4], 0
        %1      [OPERAND]
%endmacro

pm32:
        HOST_SETUP
        HOST_PAGING_ON
        mov     ecx, 0x3A               ; IA32_FEATURE_CONTROL: locked, VMX outside SMX
        mov     eax, 5
        xor     edx, edx
        wrmsr
        mov     dword [VMXON_REG], 16
        mov     dword [VMCS], 16
        WITH_PTR vmxon, VMXON_REG
        WITH_PTR vmclear, VMCS
        WITH_PTR vmptrld, VMCS
        call    fill_vmcs

        EPT_IDENTITY_4MB 3
        mov     ebx, EPT_PML4 | 0x1E                    ; 4 levels, write-back
        mov     ecx, 0x48C                              ; EPT capabilities: bit 21 A/D flags
        rdmsr
        test    eax, 1 << 21
        jz      .plain
        or      ebx, 0x40
.plain: VMW     0x201A, ebx
        VMW     0x201B, 0
        VMW     0x401E, 2                               ; enable EPT
        ENTER   vmlaunch
        EXPECT_EXIT 12, 0, "the guest's HLT exits"
        cmp     dword [MARK], 0x600D
        REPORT  e, "the guest's store went through EPT"
        jmp     shutdown32

        RESET_VECTOR
