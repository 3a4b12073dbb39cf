; The guest state a VM entry loads and a VM exit saves beyond the registers, from a
; 32-bit paged host on a model with the preemption timer and IA32_PERF_GLOBAL_CTRL and
; without the monitor trap flag: the HLT activity state in both directions and the
; interrupt window that ends a halt, the pending debug exceptions (a #DB after entry, the
; host's DR6 untouched), the reserved event type 7, the TSC the VM-exit MSR-store list
; takes, IA32_PERF_GLOBAL_CTRL loaded by the entry and by the exit, and
; IA32_VMX_VMCS_ENUM's highest field index.
        org     0
%include "guest.inc"
%include "vmx.inc"

PD          equ 0x10000         ; 4 MB pages: the first 8 MB identity-mapped
VMXON_REG   equ 0x20000
VMCS_A      equ 0x21000
MSR_BITMAP  equ 0x22000         ; all zero: no RDMSR or WRMSR exits
STORE_LIST  equ 0x23000         ; the VM-exit MSR-store list
GUEST_IDT   equ 0x26000
GUEST_STACK equ 0x38000
OPERAND     equ 0x5000
MARK        equ 0x5020
SAVED       equ 0x5028          ; what the guest read
TSC_BEFORE  equ 0x5030
TSC_AFTER   equ 0x5038

HOST_CR0    equ 0x80000031      ; PE, ET, NE, PG
HOST_CR4    equ 0x2010          ; PSE, VMXE
PROC_CTRLS  equ 0x0401E172 | 0x80 | 1 << 28     ; HLT exiting, MSR bitmaps

; The VMCS field %1 holds %2.
%macro EXPECT_FIELD 3
        VMR     %1
        cmp     eax, %2
        REPORT  e, %3
%endmacro

        HOST32_START TSS

; ---- guest pieces, each ending in an exit
guest_hlt:
        hlt
guest_mark:
        mov     dword [MARK], 1
        hlt
; HLT with HLT exiting off: the guest sleeps until the preemption timer exits.
guest_sleep:
        hlt
guest_after_sleep:
        hlt
; STI; HLT with HLT exiting off: the guest halts with IF set.
guest_sti_hlt:
        sti
        hlt
guest_after_sti_hlt:
        hlt
guest_read_perf:
        mov     ecx, 0x38F
        rdmsr
        mov     [SAVED], eax
        hlt

        FLAT_GUEST_VMCS PROC_CTRLS, guest_hlt

pm32:
        HOST_SETUP
        mov     dword [PD], 0x83
        mov     dword [PD + 4], 0x400083
        mov     eax, PD
        mov     cr3, eax
        mov     eax, cr4
        or      eax, 0x10
        mov     cr4, eax
        mov     eax, HOST_CR0
        mov     cr0, eax
        mov     ax, 0x28
        ltr     ax

        mov     eax, cr4
        or      eax, 0x2000
        mov     cr4, eax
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
        VMW     0x2004, MSR_BITMAP
        VMW     0x2005, 0
        ENTER   vmlaunch
        EXPECT_EXIT 12, 0, "VMLAUNCH runs a guest that halts"

        call    vmcs_enum
        call    activity_state
        call    pending_debug
        call    event_type_7
        call    msr_store_tsc
        call    perf_global_ctrl
        jmp     shutdown32

; ---- IA32_VMX_VMCS_ENUM: the highest index is the preemption timer value's, 0x17
vmcs_enum:
        mov     ecx, 0x48A
        rdmsr
        cmp     eax, 0x17 << 1
        REPORT  e, "IA32_VMX_VMCS_ENUM names index 0x17 the highest"
        ret

; ---- the HLT activity state
activity_state:
        VMW     0x4000, 0x16 | 0x40                     ; the preemption timer
        VMW     0x400C, 0x36DFF | 1 << 22               ; saving its value
        VMW     0x482E, 50
        VMW     0x4826, 1                               ; HLT
        mov     dword [MARK], 0
        RUN_EXPECT guest_mark, 52, 0, "a guest entered halted sleeps until the preemption timer exits"
        cmp     dword [MARK], 0
        REPORT  e, "the halted guest ran no instruction"
        EXPECT_FIELD 0x4826, 1, "the exit saves the HLT activity state"
        VMR     0x681E
        cmp     eax, ROM + guest_mark
        REPORT  e, "the guest's RIP is where it was entered"
        ; woken by an injected interrupt, it runs its handler at once
        VMW     0x4826, 1
        VMW     0x482E, 1000000
        VMW     0x4016, 0x80000040                      ; external interrupt 0x40
        mov     eax, ROM + guest_mark
        mov     [GUEST_IDT + 0x40 * 8], ax
        mov     word [GUEST_IDT + 0x40 * 8 + 2], 0x08
        mov     word [GUEST_IDT + 0x40 * 8 + 4], 0x8E00
        mov     word [GUEST_IDT + 0x40 * 8 + 6], 0x000F
        VMW     0x6820, 0x202                           ; IF, as an injected interrupt needs
        mov     dword [MARK], 0
        RUN_EXPECT guest_hlt, 12, 0, "a halted guest woken by an injected interrupt runs"
        cmp     dword [MARK], 1
        REPORT  e, "it ran the interrupt's handler"
        EXPECT_FIELD 0x4826, 0, "and is active at its HLT exit"
        VMW     0x6820, 2
        ; an HLT the guest runs itself, with HLT exiting off
        VMW     0x4002, PROC_CTRLS & ~0x80
        VMW     0x482E, 2000
        RUN_EXPECT guest_sleep, 52, 0, "a guest's own HLT sleeps until the preemption timer exits"
        EXPECT_FIELD 0x4826, 1, "that exit saves the HLT activity state"
        VMR     0x681E
        cmp     eax, ROM + guest_after_sleep
        REPORT  e, "with the RIP after the HLT"
        ; an open interrupt window ends a guest's halt: at once for a guest entered halted
        ; with IF set, and after the HLT of STI; HLT
        VMW     0x4002, PROC_CTRLS | 1 << 2             ; interrupt-window exiting
        VMW     0x482E, 1000000
        VMW     0x4826, 1
        VMW     0x6820, 0x202
        RUN_EXPECT guest_mark, 7, 0, "a guest entered halted with IF set leaves at its interrupt window"
        VMR     0x681E
        cmp     eax, ROM + guest_mark
        REPORT  e, "before it ran an instruction"
        VMW     0x4002, (PROC_CTRLS & ~0x80) | 1 << 2
        VMW     0x4826, 0
        VMW     0x6820, 2
        VMW     0x482E, 1000000
        RUN_EXPECT guest_sti_hlt, 7, 0, "a guest halted after STI leaves at its interrupt window"
        VMR     0x681E
        cmp     eax, ROM + guest_after_sti_hlt
        REPORT  e, "with the RIP after the HLT"
        VMW     0x6820, 2
        VMW     0x4002, PROC_CTRLS
        VMW     0x4826, 0
        VMW     0x4000, 0x16
        VMW     0x400C, 0x36DFF
        ; the states this processor does not have fail the entry
        VMW     0x4826, 2                               ; shutdown
        VMW     0x681E, ROM + guest_hlt
        ENTER   vmresume
        VMR     0x4402
        cmp     eax, 0x80000021
        REPORT  e, "activity state shutdown fails the entry"
        VMW     0x4826, 0
        ret

; ---- pending debug exceptions: a #DB right after the entry, DR6 left to its delivery
pending_debug:
        mov     eax, 0xFFFF0FF0
        mov     dr6, eax
        VMW     0x4004, 1 << 1                          ; #DB exits
        VMW     0x6822, 0x1001                          ; B0, an enabled breakpoint
        RUN_EXPECT guest_mark, 0, 1, "pending debug exceptions give a #DB after the entry"
        EXPECT_FIELD 0x4404, 0x80000301, "reported as hardware exception 1"
        mov     eax, dr6
        cmp     eax, 0xFFFF0FF0
        REPORT  e, "the host's DR6 is untouched"
        VMW     0x4004, 0
        VMW     0x6822, 0
        ret

; ---- event type 7 is reserved without the monitor trap flag
event_type_7:
        VMW     0x4016, 0x80000700
        VMW     0x681E, ROM + guest_hlt
        ENTER   vmresume
        cmp     dword [EXITED], 0
        jne     .fail
        VMR     0x4400                                  ; the VM-instruction error
        cmp     eax, 7
.fail:  REPORT  e, "injecting event type 7 fails as an invalid control field"
        VMW     0x4016, 0
        ret

; ---- the VM-exit MSR-store list takes the processor's TSC, not the guest's offset one
msr_store_tsc:
        mov     dword [STORE_LIST], 0x10                ; IA32_TSC
        mov     dword [STORE_LIST + 4], 0
        VMW     0x400E, 1                               ; one entry
        VMW     0x2006, STORE_LIST
        VMW     0x2007, 0
        VMW     0x4002, PROC_CTRLS | 1 << 3             ; TSC offsetting
        VMW     0x2010, 0
        VMW     0x2011, 0x100                           ; offset 2^40
        rdtsc
        mov     [TSC_BEFORE], eax
        mov     [TSC_BEFORE + 4], edx
        RUN_EXPECT guest_hlt, 12, 0, "a guest with a TSC offset halts"
        rdtsc
        mov     [TSC_AFTER], eax
        mov     [TSC_AFTER + 4], edx
        mov     eax, [STORE_LIST + 12]
        cmp     eax, [TSC_BEFORE + 4]
        jb      .bad
        cmp     eax, [TSC_AFTER + 4]
        ja      .bad
        cmp     eax, 0x100
        jb      .ok
.bad:   cmp     eax, 0                                  ; CF clear: the report fails
.ok:    REPORT  b, "the stored IA32_TSC lies between the host's reads"
        VMW     0x400E, 0
        VMW     0x4002, PROC_CTRLS
        ret

; ---- IA32_PERF_GLOBAL_CTRL, loaded by the entry and by the exit
perf_global_ctrl:
        mov     ecx, 0x38F
        rdmsr
        cmp     eax, 0xF
        REPORT  e, "IA32_PERF_GLOBAL_CTRL enables the four counters at reset"
        VMW     0x4012, 0x11FF | 1 << 13
        VMW     0x2808, 0x3
        VMW     0x2809, 0
        VMW     0x400C, 0x36DFF | 1 << 12
        VMW     0x2C04, 0x5
        VMW     0x2C05, 0x2                             ; fixed counter 1
        mov     dword [SAVED], 0xFFFFFFFF
        RUN_EXPECT guest_read_perf, 12, 0, "a guest reads IA32_PERF_GLOBAL_CTRL"
        cmp     dword [SAVED], 3
        REPORT  e, "the entry loaded the guest's value"
        mov     ecx, 0x38F
        rdmsr
        cmp     eax, 5
        jne     .host
        cmp     edx, 2
.host:  REPORT  e, "the exit loaded the host's value"
        VMW     0x2809, 0x100                           ; bit 40: no such counter
        VMW     0x681E, ROM + guest_hlt
        ENTER   vmresume
        VMR     0x4402
        cmp     eax, 0x80000021
        REPORT  e, "a guest value with a reserved bit fails the entry"
        VMW     0x2809, 0
        VMW     0x2C05, 0x8                             ; bit 35: no such counter
        ENTER   vmresume
        cmp     dword [EXITED], 0
        jne     .fail
        VMR     0x4400
        cmp     eax, 8
.fail:  REPORT  e, "a host value with a reserved bit fails as invalid host state"
        VMW     0x2C05, 0
        VMW     0x4012, 0x11FF
        VMW     0x400C, 0x36DFF
        ret

        RESET_VECTOR
