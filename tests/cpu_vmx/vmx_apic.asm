; The virtual APIC of a VMX guest, from a 32-bit paged host: accesses to the APIC-access
; page served from the virtual-APIC page or leaving with exit 44 (qualification offset |
; access type << 12), TPR virtualization with its threshold exit 43, APIC-register
; virtualization with the APIC-write exit 56 and the ICR-high trap, virtual-interrupt
; delivery of a self IPI through the guest's IDT with the virtual EOI and its EOI-exit
; bitmap (exit 45), and "virtualize x2APIC mode" for the TPR, EOI and self-IPI MSRs.
        org     0
%include "guest.inc"
%include "vmx.inc"

PD          equ 0x10000         ; one 4 MB page: the first 4 MB identity-mapped
VMXON_REG   equ 0x20000
VMCS        equ 0x21000
MSRBMP      equ 0x22000         ; all clear: no MSR exits
GUEST_IDT   equ 0x23000
VAPIC       equ 0x30000         ; the virtual-APIC page
APIC_ACC    equ 0x31000         ; the APIC-access page the guest addresses
OPERAND     equ 0x5000
MARK        equ 0x5020          ; what the guest last did
ARG         equ 0x5028          ; the guest's operands: address or MSR, then value
GUEST_STACK equ 0x38000

HOST_CR0    equ 0x80000031      ; PE, ET, NE, PG
HOST_CR4    equ 0x2010          ; PSE, VMXE
; the default-1 bits, HLT exiting, TPR shadow, MSR bitmaps, secondary controls
PROC_CTRLS  equ 0x0401E172 | 0x80 | 1 << 21 | 1 << 28 | 1 << 31
VIRT_ACCESS equ 1               ; secondary: virtualize APIC accesses
VIRT_X2APIC equ 0x10            ; virtualize x2APIC mode
REG_VIRT    equ 0x100           ; APIC-register virtualization
VID         equ 0x200           ; virtual-interrupt delivery

; The guest runs from %1 with RFLAGS %2 until a VM exit; EXITED 1 once the host is back.
%macro RUN 2
        VMW     0x681E, ROM + %1
        VMW     0x6820, %2
        VMW     0x681C, GUEST_STACK
        mov     dword [EXITED], 0
        VMW     0x6C14, esp
        VMW     0x6C16, ROM + %%exit
        vmresume
        jmp     %%done
%%exit: mov     dword [EXITED], 1
%%done:
%endmacro
; The dword at %1 is %2.
%macro EXPECT_MEM 3
        cmp     dword [%1], %2
        REPORT  e, %3
%endmacro
; The guest's operands.
%macro ARGS 2
        mov     dword [ARG], %1
        mov     dword [ARG + 4], %2
%endmacro
; A guest interrupt gate for vector %1 to %2.
%macro GUEST_GATE 2
        mov     eax, ROM + %2
        mov     [GUEST_IDT + %1 * 8], ax
        mov     word [GUEST_IDT + %1 * 8 + 2], 0x08
        mov     word [GUEST_IDT + %1 * 8 + 4], 0x8E00
        mov     word [GUEST_IDT + %1 * 8 + 6], 0x000F
%endmacro

        HOST32_START TSS

; ---- the guest's pieces, each ending in a HLT that exits
guest_hlt:
        hlt
guest_write81:
        mov     ax, 0x1234
        mov     [APIC_ACC + 0x81], ax
        hlt
guest_read:                             ; the dword at [ARG] into MARK
        mov     eax, [ARG]
        mov     eax, [eax]
        mov     [MARK], eax
        hlt
guest_read7e:
        mov     eax, [APIC_ACC + 0x7E]
        hlt
guest_write:                            ; the dword [ARG + 4] to the address [ARG]
        mov     eax, [ARG]
        mov     ebx, [ARG + 4]
        mov     [eax], ebx
guest_write_done:
        hlt
guest_rdmsr:
        mov     ecx, [ARG]
        rdmsr
        mov     [MARK], eax
        hlt
guest_wrmsr:
        mov     ecx, [ARG]
        mov     eax, [ARG + 4]
        xor     edx, edx
        wrmsr
guest_wrmsr_done:
        nop
        hlt
; vector 0x50 ends with an EOI through the APIC-access page, 0x60 through MSR 0x80B
guest_vector50:
        mov     dword [MARK], 0x50
        mov     dword [APIC_ACC + 0xB0], 0
guest_eoi_done:
        hlt
guest_vector60:
        mov     dword [MARK], 0x60
        mov     ecx, 0x80B
        xor     eax, eax
        xor     edx, edx
        wrmsr
        hlt
; a self IPI while IF is clear, then STI; HLT: the interrupt must wake the halted guest,
; whose vector 0x70 handler leaves through CPUID
guest_sti_hlt:
        mov     dword [APIC_ACC + 0x300], 0x40070
        sti
        hlt
        hlt
guest_vector70:
        mov     dword [MARK], 0x70
        mov     dword [APIC_ACC + 0xB0], 0
        cpuid
guest_gp:
        mov     dword [MARK], 0x0D
        hlt

; (host field, guest field, value): the guest starts with the host's flat segments,
; control registers and tables.
host_and_guest:
        dd      0x6C00, 0x6800, HOST_CR0
        dd      0x6C02, 0x6802, PD
        dd      0x6C04, 0x6804, HOST_CR4
        dd      0x0C00, 0x0800, 0x10    ; ES
        dd      0x0C02, 0x0802, 0x08    ; CS
        dd      0x0C04, 0x0804, 0x10    ; SS
        dd      0x0C06, 0x0806, 0x10    ; DS
        dd      0x0C0C, 0x080E, 0x28    ; TR
        dd      0x6C0A, 0x6814, TSS
        dd      0x6C0C, 0x6816, GDT
        dd      0xFFFFFFFF
; (field, value) of the controls and the rest of the guest state.
controls_and_guest:
        dd      0x4000, 0x16 | 1                ; pin: external-interrupt exiting
        dd      0x4002, PROC_CTRLS
        dd      0x401E, VIRT_ACCESS
        dd      0x400C, 0x36DFF
        dd      0x4012, 0x11FF
        dd      0x2004, MSRBMP
        dd      0x2012, VAPIC
        dd      0x2014, APIC_ACC
        dd      0x6C0E, IDT
        dd      0x681A, 0x400                   ; DR7
        dd      0x4800, 0xFFFFFFFF              ; ES, CS, SS, DS limits
        dd      0x4802, 0xFFFFFFFF
        dd      0x4804, 0xFFFFFFFF
        dd      0x4806, 0xFFFFFFFF
        dd      0x480E, 0x67
        dd      0x4810, gdt_rom_end - gdt_rom - 1
        dd      0x4812, 0x7FF
        dd      0x4814, 0xC093
        dd      0x4816, 0xC09B
        dd      0x4818, 0xC093
        dd      0x481A, 0xC093
        dd      0x481C, 0x10000                 ; FS, GS, LDTR unusable
        dd      0x481E, 0x10000
        dd      0x4820, 0x10000
        dd      0x4822, 0x8B                    ; busy 32-bit TSS
        dd      0x6818, GUEST_IDT
        dd      0x6820, 2
        dd      0x2800, 0xFFFFFFFF              ; no VMCS link pointer
        dd      0x2801, 0xFFFFFFFF
        dd      0xFFFFFFFF

fill_vmcs:
        mov     esi, ROM + host_and_guest
.both:  mov     ecx, [esi]
        cmp     ecx, 0xFFFFFFFF
        je      .rest
        mov     eax, [esi + 8]
        vmwrite ecx, eax
        mov     ecx, [esi + 4]
        vmwrite ecx, eax
        add     esi, 12
        jmp     .both
.rest:  mov     esi, ROM + controls_and_guest
.next:  mov     ecx, [esi]
        cmp     ecx, 0xFFFFFFFF
        je      .done
        mov     eax, [esi + 4]
        vmwrite ecx, eax
        add     esi, 8
        jmp     .next
.done:  ret

pm32:
        HOST_SETUP
        HOST_PAGING_ON
        mov     edi, MSRBMP
        mov     ecx, 1024
        xor     eax, eax
        rep stosd
        mov     edi, VAPIC
        mov     ecx, 1024
        rep stosd
        GUEST_GATE 0x50, guest_vector50
        GUEST_GATE 0x60, guest_vector60
        GUEST_GATE 0x70, guest_vector70
        GUEST_GATE 13, guest_gp
        mov     ecx, 0x3A                       ; feature control: locked, VMX on
        mov     eax, 5
        xor     edx, edx
        wrmsr
        mov     dword [VMXON_REG], 16
        mov     dword [VMCS], 16
        mov     dword [OPERAND], VMXON_REG
        mov     dword [OPERAND + 4], 0
        vmxon   [OPERAND]
        mov     dword [OPERAND], VMCS
        vmptrld [OPERAND]
        call    fill_vmcs
        mov     dword [EXITED], 0
        VMW     0x6C14, esp
        VMW     0x6C16, ROM + .launched
        VMW     0x681E, ROM + guest_hlt
        VMW     0x681C, GUEST_STACK
        vmlaunch
        jmp     .failed
.launched:
        mov     dword [EXITED], 1
.failed:
        EXPECT_EXIT 12, 0, "a guest with the TPR shadow and virtualized APIC accesses runs"

        ; ---- virtualize APIC accesses with the TPR shadow alone
        mov     dword [VAPIC + 0x80], 0x50
        RUN     guest_write81, 2
        EXPECT_EXIT 44, 0x1081, "a 2-byte write at offset 0x81 exits 44 with qualification 0x1081"
        ARGS    APIC_ACC + 0x80, 0
        RUN     guest_read, 2
        EXPECT_EXIT 12, 0, "a TPR read through the APIC-access page does not exit"
        EXPECT_MEM MARK, 0x50, "the TPR read comes from the virtual-APIC page"
        ARGS    APIC_ACC + 0x20, 0
        RUN     guest_read, 2
        EXPECT_EXIT 44, 0x020, "an APIC ID read without APIC-register virtualization exits 44"
        RUN     guest_read7e, 2
        EXPECT_EXIT 44, 0x07E, "a 4-byte read at offset 0x7E crosses a dword and exits"
        VMW     0x401C, 3                       ; TPR threshold
        ARGS    APIC_ACC + 0x80, 0x12345620
        RUN     guest_write, 2
        EXPECT_EXIT 43, 0, "a TPR write below the threshold exits 43"
        VMR     0x681E
        cmp     eax, ROM + guest_write_done
        REPORT  e, "the TPR-threshold exit is a trap after the write"
        EXPECT_MEM VAPIC + 0x80, 0x20, "the virtual TPR keeps the written low byte only"
        RUN     guest_hlt, 2
        EXPECT_EXIT 43, 0, "an entry with the virtual TPR below the threshold exits 43 at once"
        mov     dword [VAPIC + 0x80], 0x30
        ARGS    APIC_ACC + 0x80, 0x40
        RUN     guest_write, 2
        EXPECT_EXIT 12, 0, "a TPR write at the threshold does not exit"
        VMW     0x401C, 0
        VMW     0x4002, PROC_CTRLS & ~(1 << 21)
        ARGS    APIC_ACC + 0x80, 0
        RUN     guest_read, 2
        EXPECT_EXIT 44, 0x080, "without the TPR shadow even a TPR read exits 44"
        VMW     0x4002, PROC_CTRLS

        ; ---- virtualize x2APIC mode
        VMW     0x401E, VIRT_X2APIC
        VMW     0x401C, 3
        mov     dword [VAPIC + 0x80], 0x30
        ARGS    0x808, 0
        RUN     guest_rdmsr, 2
        EXPECT_EXIT 12, 0, "RDMSR of the x2APIC TPR does not exit"
        EXPECT_MEM MARK, 0x30, "RDMSR 0x808 reads the virtual TPR"
        ARGS    0x808, 0x20
        RUN     guest_wrmsr, 2
        EXPECT_EXIT 43, 0, "WRMSR 0x808 below the threshold exits 43 with x2APIC virtualization alone"
        VMR     0x681E
        cmp     eax, ROM + guest_wrmsr_done
        REPORT  e, "the WRMSR TPR-threshold exit is a trap after the WRMSR"
        mov     dword [VAPIC + 0x80], 0x30      ; back at the threshold for the entry
        ARGS    0x808, 0x100
        mov     dword [MARK], 0
        RUN     guest_wrmsr, 2
        EXPECT_MEM MARK, 0x0D, "WRMSR 0x808 of a value above 0xFF raises #GP"
        ARGS    0x80B, 0
        mov     dword [MARK], 0
        RUN     guest_wrmsr, 2
        EXPECT_MEM MARK, 0x0D, "WRMSR 0x80B without virtual-interrupt delivery takes the normal path (#GP)"
        ; ---- the rest needs APIC-register virtualization and virtual-interrupt delivery,
        ; which a model may not offer (allowed-1 bits 8 and 9 of the secondary controls)
        VMW     0x401C, 0
        mov     ecx, 0x48B
        rdmsr
        and     edx, 0x300
        cmp     edx, 0x300
        jne     .done
        ; ---- APIC-register virtualization
        VMW     0x401E, VIRT_ACCESS | REG_VIRT
        mov     dword [VAPIC + 0x80], 0x50
        RUN     guest_write81, 2
        EXPECT_EXIT 56, 0x81, "with APIC-register virtualization a write at 0x81 is an APIC write, exit 56"
        EXPECT_MEM VAPIC + 0x80, 0x123450, "that write reached the virtual-APIC page"
        mov     dword [VAPIC + 0x30], 0x50014
        ARGS    APIC_ACC + 0x30, 0
        RUN     guest_read, 2
        EXPECT_EXIT 12, 0, "an APIC version read is virtualized"
        EXPECT_MEM MARK, 0x50014, "the version comes from the virtual-APIC page"
        ARGS    APIC_ACC + 0x104, 0
        RUN     guest_read, 2
        EXPECT_EXIT 44, 0x104, "a read inside an ISR slot at 0x104 exits 44"
        ARGS    APIC_ACC + 0xA0, 0
        RUN     guest_read, 2
        EXPECT_EXIT 44, 0x0A0, "a PPR read exits 44"
        ARGS    APIC_ACC + 0x310, 0xFFFFFFFF
        RUN     guest_write, 2
        EXPECT_EXIT 12, 0, "an ICR-high write takes no VM exit"
        EXPECT_MEM VAPIC + 0x310, 0xFF000000, "the ICR-high write keeps only the destination"
        ARGS    APIC_ACC + 0x300, 0x40050
        RUN     guest_write, 2
        EXPECT_EXIT 56, 0x300, "an ICR-low write without virtual-interrupt delivery exits 56"
        ARGS    APIC_ACC + 0x3A0, 0
        RUN     guest_write, 2
        EXPECT_EXIT 44, 0x13A0, "a write to an unvirtualized register exits 44 as a write"

        ; ---- virtual-interrupt delivery: a self IPI through ICR low, taken by the guest
        VMW     0x401E, VIRT_ACCESS | REG_VIRT | VID
        VMW     0x0810, 0                       ; RVI, SVI
        mov     dword [VAPIC + 0x80], 0x20
        mov     dword [MARK], 0
        ARGS    APIC_ACC + 0x300, 0x40050       ; fixed, self, vector 0x50
        RUN     guest_write, 0x202
        EXPECT_EXIT 12, 0, "a virtualized self IPI and its EOI take no VM exit"
        EXPECT_MEM MARK, 0x50, "the guest's handler took virtual interrupt 0x50"
        VMR     0x0810
        cmp     eax, 0
        REPORT  e, "after the virtual EOI RVI and SVI are 0"
        EXPECT_MEM VAPIC + 0x120, 0, "the virtual EOI cleared the ISR bit"
        EXPECT_MEM VAPIC + 0x220, 0, "the delivery cleared the IRR bit"
        EXPECT_MEM VAPIC + 0xA0, 0x20, "with an empty ISR the virtual PPR follows the TPR"
        VMW     0x201E, 0x10000                 ; EOI-exit bitmap: vector 0x50
        RUN     guest_write, 0x202
        EXPECT_EXIT 45, 0x50, "an EOI of a vector in the EOI-exit bitmap exits 45 with the vector"
        VMR     0x681E
        cmp     eax, ROM + guest_eoi_done
        REPORT  e, "the virtualized-EOI exit is a trap after the EOI write"
        VMW     0x201E, 0
        mov     dword [VAPIC + 0x80], 0x60
        mov     dword [MARK], 0
        RUN     guest_write, 0x202
        EXPECT_EXIT 12, 0, "a self IPI below the virtual TPR stays pending"
        EXPECT_MEM MARK, 0, "the masked virtual interrupt was not delivered"
        VMR     0x0810
        cmp     eax, 0x50
        REPORT  e, "RVI holds the pending vector 0x50"
        mov     dword [VAPIC + 0x80], 0
        RUN     guest_hlt, 0x202
        EXPECT_EXIT 12, 0, "the pending virtual interrupt is delivered once the TPR allows it"
        EXPECT_MEM MARK, 0x50, "the entry's TPR evaluation delivered vector 0x50"

        VMW     0x4002, PROC_CTRLS & ~0x80      ; no HLT exiting
        mov     dword [MARK], 0
        RUN     guest_sti_hlt, 2
        EXPECT_EXIT 10, 0, "a virtual interrupt wakes a guest halted after STI"
        EXPECT_MEM MARK, 0x70, "the woken guest's handler took virtual interrupt 0x70"
        VMW     0x4002, PROC_CTRLS

        ; ---- virtualize x2APIC mode with virtual-interrupt delivery
        VMW     0x401E, VIRT_X2APIC | REG_VIRT | VID
        mov     dword [VAPIC + 0x80], 0
        ARGS    0x83F, 15
        RUN     guest_wrmsr, 0x202
        EXPECT_EXIT 56, 0x3F0, "a self IPI of vector 15 through MSR 0x83F exits 56 at 0x3F0"
        EXPECT_MEM VAPIC + 0x3F0, 15, "the self-IPI register holds vector 15"
        ARGS    0x83F, 0x60
        mov     dword [MARK], 0
        RUN     guest_wrmsr, 0x202
        EXPECT_EXIT 12, 0, "a self IPI of vector 0x60 and the EOI by MSR 0x80B take no VM exit"
        EXPECT_MEM MARK, 0x60, "the guest's handler took virtual interrupt 0x60"
        EXPECT_MEM VAPIC + 0x160, 0, "the x2APIC EOI cleared the ISR bit"
        mov     dword [VAPIC + 0x3E0], 0xB
        ARGS    0x83E, 0
        RUN     guest_rdmsr, 2
        EXPECT_EXIT 12, 0, "RDMSR of an x2APIC register with APIC-register virtualization does not exit"
        EXPECT_MEM MARK, 0xB, "that RDMSR reads the virtual-APIC page"

.done:  vmxoff
        jmp     shutdown32

        RESET_VECTOR
