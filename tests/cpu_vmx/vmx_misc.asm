; More VMX exits from a 32-bit paged host: descriptor-table exiting with its instruction
; information, PAUSE-loop exiting, task switches and triple faults of a guest, the
; IDT-vectoring information of an exit during event delivery, NMI exiting, virtual NMIs
; with the NMI window, and VMFUNC's #UD. Where the model offers them also VMFUNC's EPTP
; switching, the #VE of a convertible EPT violation, INVPCID and GETSEC; a model without
; them leaves those sections out.
        org     0
%include "guest.inc"
%include "vmx.inc"

PD          equ 0x10000         ; 4 MB pages: the first 8 MB identity-mapped
VMXON_REG   equ 0x20000
VMCS_A      equ 0x21000
GUEST_IDT   equ 0x26000
EPT_PML4    equ 0x2A000         ; EPT tables A: 0-4 MB identity in 2 MB pages
EPT_PDPT    equ 0x2B000
EPT_PD      equ 0x2C000
EPT2_PML4   equ 0x2D000         ; EPT tables B: as A, and 4-6 MB at 2-4 MB
EPT2_PDPT   equ 0x2E000
EPT2_PD     equ 0x2F000
EPTP_LIST   equ 0x30000
VE_AREA     equ 0x31000
OPERAND     equ 0x5000
DESC        equ 0x5010          ; an INVPCID descriptor
MARK        equ 0x5020
ARG         equ 0x5028
TABLE_REG   equ 0x5040          ; what SGDT stores
GUEST_STACK equ 0x38000
TSS2        equ 0x3100
EPT_MARKER  equ 0x200000        ; host memory that only EPT tables B show the guest

HOST_CR0    equ 0x80000031      ; PE, ET, NE, PG
HOST_CR4    equ 0x2010          ; PSE, VMXE
PIN_CTRLS   equ 0x16                ; the default-1 bits, as FLAT_GUEST_VMCS has them
PROC_CTRLS  equ 0x0401E172 | 0x80 | 1 << 31     ; HLT exiting, secondary controls on

; The VMCS field %1 holds %2.
%macro EXPECT_FIELD 3
        VMR     %1
        cmp     eax, %2
        REPORT  e, %3
%endmacro
; A gate of the guest's IDT: vector %1 to the handler %2, present or not (%3).
%macro GUEST_GATE 3
        mov     eax, ROM + %2
        mov     [GUEST_IDT + %1 * 8], ax
        mov     word [GUEST_IDT + %1 * 8 + 2], 0x08
        mov     word [GUEST_IDT + %1 * 8 + 4], 0x0E00 | %3 << 15
        mov     word [GUEST_IDT + %1 * 8 + 6], 0x000F
%endmacro
; Jumps to %2 unless the secondary control bit %1 may be set.
%macro NEED_PROC2 2
        mov     ecx, 0x48B
        rdmsr
        test    edx, 1 << %1
        jz      %2
%endmacro

start:
        REAL_START
        mov     es, ax
        COPY_GDT
        JUMP_PM32 pm32

        GDTR_IDTR
null_idtr:
        dw      0
        dd      0

        align   8
gdt_rom:
        GDT_FLAT_RINGS
        dq      0x0000890030000067      ; 0x28 TSS at 0x3000
        dq      0x0000890031000067      ; 0x30 a second TSS, at 0x3100
gdt_rom_end:

        bits    32
        HOST_PIECES

; ---- guest pieces, each ending in an exit
guest_hlt:
        hlt
guest_sgdt:
        sgdt    [TABLE_REG]
        hlt
guest_lidt:
        lidt    [TABLE_REG]
        hlt
guest_sldt:
        sldt    ax
        hlt
guest_str:
        str     ebx
        hlt
guest_lldt:
        lldt    cx
        hlt
guest_ltr:
        ltr     dx
        hlt
; A spin of PAUSEs that gives up (and halts) long after the window.
guest_pause_loop:
        mov     ecx, 100000
.spin:  pause
        dec     ecx
        jnz     .spin
        hlt
; PAUSEs further apart than the gap: each starts a new loop.
guest_pause_spaced:
        mov     ebx, 20
.next:  pause
        mov     ecx, 100
.wait:  dec     ecx
        jnz     .wait
        dec     ebx
        jnz     .next
        hlt
guest_task_switch:
        jmp     0x30:0
guest_triple:
        lidt    [ROM + null_idtr]
        ud2
guest_int41:
        int     0x41
        hlt
; A fixed-destination NMI to itself through the local APIC (ID 0).
guest_self_nmi:
        mov     dword [0xFEE00310], 0
        mov     dword [0xFEE00300], 0x400
guest_self_nmi_hlt:
        hlt
; The guest's NMI handler: ARG 0 returns with IRET, 1 halts there, 2 returns with an
; IRET that faults (a CS selector past the GDT's limit).
guest_nmi:
        mov     dword [MARK], 2
        cmp     dword [ARG], 1
        je      guest_nmi_hlt
        jb      .ret
        mov     dword [esp + 4], 0x48
.ret:   iret
guest_nmi_hlt:
        hlt
guest_vmfunc:
        mov     eax, [ARG]
        mov     ecx, [ARG + 4]
        vmfunc
        mov     eax, [0x400000]
        mov     [MARK], eax
        hlt
guest_read_4m:
        mov     eax, [0x400000]
        hlt
; The guest's #VE handler: the information area's exit reason, then a halt.
guest_ve:
        mov     eax, [VE_AREA]
        mov     [MARK], eax
guest_ve_hlt:
        hlt
guest_invpcid:
        mov     edx, 2
        invpcid edx, [DESC]
        hlt
guest_getsec:
        getsec
        hlt

        FLAT_GUEST_VMCS PROC_CTRLS, guest_hlt

pm32:
        HOST_SETUP
        mov     dword [PD], 0x83
        mov     dword [PD + 4], 0x400083
        mov     dword [PD + 0x3FB * 4], 0xFEC00093      ; the APIC's page, uncached
        mov     eax, PD
        mov     cr3, eax
        mov     eax, cr4
        or      eax, 0x10
        mov     cr4, eax
        mov     eax, HOST_CR0
        mov     cr0, eax
        mov     ax, 0x28
        ltr     ax
        mov     dword [0xFEE000F0], 0x1FF               ; APIC software-enabled
        GUEST_GATE 2, guest_nmi, 1
        GUEST_GATE 20, guest_ve, 1
        GUEST_GATE 0x41, guest_hlt, 0                   ; not present
        mov     dword [TSS2 + 0x20], ROM + guest_hlt    ; the second task's EIP

        ; VMX operation and a launched VMCS whose guest halts at once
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
        VMW     0x401E, 0
        ENTER   vmlaunch
        EXPECT_EXIT 12, 0, "VMLAUNCH runs a guest that halts"

        EXPECT_FAULT {vmfunc}, 6, "VMFUNC in VMX root operation raises #UD"
        VMW     0x4004, 1 << 6
        mov     dword [ARG], 0
        mov     dword [ARG + 4], 0
        RUN_EXPECT guest_vmfunc, 0, 0, "VMFUNC in a guest without enable VM functions raises #UD"
        EXPECT_FIELD 0x4404, 0x80000306, "that #UD is reported as hardware exception 6"
        VMW     0x4004, 0

        call    descriptor_tables
        call    pause_loops
        call    events
        call    nmis
        call    vmfunc_cases
        call    ve_cases
        call    invpcid_cases
        call    getsec_cases
        jmp     shutdown32

; ---- LGDT, LIDT, SGDT, SIDT exit 46 and LLDT, LTR, SLDT, STR exit 47
descriptor_tables:
        NEED_PROC2 2, .done
        RUN_EXPECT guest_sgdt, 12, 0, "SGDT without descriptor-table exiting runs on"
        VMW     0x401E, 1 << 2
        RUN_EXPECT guest_sgdt, 46, TABLE_REG, "SGDT exits with its displacement"
        EXPECT_FIELD 0x440E, 0x08418080, "the SGDT exit reports a 32-bit DS operand and Reg2 0"
        RUN_EXPECT guest_lidt, 46, TABLE_REG, "LIDT exits with its displacement"
        EXPECT_FIELD 0x440E, 0x38418080, "the LIDT exit reports Reg2 3"
        RUN_EXPECT guest_sldt, 47, 0, "SLDT exits"
        EXPECT_FIELD 0x440E, 0x00000400, "the SLDT exit reports EAX and Reg2 0"
        RUN_EXPECT guest_str, 47, 0, "STR exits"
        EXPECT_FIELD 0x440E, 0x10000418, "the STR exit reports EBX and Reg2 1"
        RUN_EXPECT guest_lldt, 47, 0, "LLDT exits"
        EXPECT_FIELD 0x440E, 0x20000408, "the LLDT exit reports ECX and Reg2 2"
        RUN_EXPECT guest_ltr, 47, 0, "LTR exits"
        EXPECT_FIELD 0x440E, 0x30000410, "the LTR exit reports EDX and Reg2 3"
        VMW     0x401E, 0
.done:  ret

; ---- PAUSE-loop exiting: gap 50 and window 2000 ticks
pause_loops:
        NEED_PROC2 10, .done
        VMW     0x401E, 1 << 10
        VMW     0x4020, 50
        VMW     0x4022, 2000
        RUN_EXPECT guest_pause_loop, 40, 0, "a tight PAUSE loop exits once it spins past the window"
        RUN_EXPECT guest_pause_spaced, 12, 0, "PAUSEs further apart than the gap never exit"
        VMW     0x401E, 0
.done:  ret

; ---- task switches, triple faults and exits during event delivery
events:
        RUN_EXPECT guest_task_switch, 9, 0x80000030, "a JMP to a TSS exits with the selector and source 2"
        RUN_EXPECT guest_triple, 2, 0, "a triple fault in a guest exits with reason 2"
        EXPECT_FIELD 0x4408, 0, "the triple-fault exit reports no event in delivery"
        VMW     0x6818, GUEST_IDT
        VMW     0x4812, 0x7FF
        RUN_EXPECT guest_hlt, 12, 0, "a HLT exit"
        EXPECT_FIELD 0x4408, 0, "a HLT exit reports no event in delivery"
        VMW     0x4004, 1 << 11                         ; #NP exits
        VMW     0x6820, 0x202
        VMW     0x4016, 0x80000041                      ; external interrupt 0x41
        RUN_EXPECT guest_hlt, 0, 0, "an injected interrupt through a gate not present exits with #NP"
        EXPECT_FIELD 0x4404, 0x80000B0B, "the exit reports #NP with an error code"
        EXPECT_FIELD 0x4406, 0x20B, "the #NP error code names IDT entry 0x41 and EXT"
        EXPECT_FIELD 0x4408, 0x80000041, "IDT-vectoring information holds the injected interrupt"
        VMW     0x4016, 0
        VMW     0x6820, 2
        RUN_EXPECT guest_int41, 0, 0, "INT 0x41 through a gate not present exits with #NP"
        EXPECT_FIELD 0x4408, 0x80000441, "IDT-vectoring information holds the software interrupt"
        EXPECT_FIELD 0x4406, 0x20A, "the #NP error code of INT 0x41 has no EXT"
        VMW     0x4004, 0
        ret

; ---- NMIs: exiting, taken by the guest, virtual NMIs and the NMI window
nmis:
        VMW     0x4000, PIN_CTRLS | 1 << 3
        RUN_EXPECT guest_self_nmi, 0, 0, "an NMI exits with NMI exiting"
        EXPECT_FIELD 0x4404, 0x80000202, "the exit reports NMI 2"
        EXPECT_FIELD 0x681E, ROM + guest_self_nmi_hlt, "the NMI exit leaves the guest at its next instruction"
        VMW     0x4000, PIN_CTRLS
        mov     dword [MARK], 0
        mov     dword [ARG], 1
        RUN_EXPECT guest_self_nmi, 12, 0, "without NMI exiting the guest takes its NMI"
        cmp     dword [MARK], 2
        REPORT  e, "the guest's NMI handler ran"
        EXPECT_FIELD 0x4824, 8, "the guest is left blocking NMIs"
        VMW     0x4824, 0
        mov     ecx, 0x481                              ; virtual NMIs allowed?
        rdmsr
        test    edx, 1 << 5
        jz      .done
        VMW     0x4000, PIN_CTRLS | 1 << 3 | 1 << 5
        VMW     0x4002, PROC_CTRLS | 1 << 22
        RUN_EXPECT guest_hlt, 8, 0, "an open NMI window exits before the guest runs"
        VMW     0x4824, 8
        RUN_EXPECT guest_hlt, 12, 0, "virtual-NMI blocking keeps the NMI window shut"
        EXPECT_FIELD 0x4824, 8, "the exit saves the virtual-NMI blocking"
        VMW     0x4824, 0
        mov     dword [MARK], 0
        mov     dword [ARG], 0
        VMW     0x4016, 0x80000202                      ; a virtual NMI
        RUN_EXPECT guest_hlt, 8, 0, "the NMI window opens at the IRET of an injected virtual NMI"
        cmp     dword [MARK], 2
        REPORT  e, "the injected NMI ran the guest's handler"
        EXPECT_FIELD 0x681E, ROM + guest_hlt, "the NMI-window exit comes right after that IRET"
        VMW     0x4002, PROC_CTRLS
        mov     dword [ARG], 1
        VMW     0x4016, 0x80000202
        RUN_EXPECT guest_hlt, 12, 0, "an injected virtual NMI whose handler halts"
        EXPECT_FIELD 0x4824, 8, "blocks virtual NMIs"
        VMW     0x4824, 0
        mov     dword [ARG], 2
        VMW     0x4004, 1 << 13
        VMW     0x4016, 0x80000202
        RUN_EXPECT guest_hlt, 0, 0, "a #GP of the IRET that ends a virtual NMI exits"
        EXPECT_FIELD 0x4404, 0x80001B0D, "the exit reports NMI unblocking by that IRET"
        VMW     0x4004, 0
        VMW     0x4000, PIN_CTRLS
.done:  ret

; ---- VMFUNC 0: EPTP switching through the list
vmfunc_cases:
        NEED_PROC2 13, .done
        call    ept_tables
        mov     dword [EPT_MARKER], 0x5A5A
        mov     dword [EPTP_LIST], EPT_PML4 | 0x1E
        mov     dword [EPTP_LIST + 8], EPT2_PML4 | 0x1E
        mov     dword [EPTP_LIST + 16], EPT2_PML4 | 0x19          ; write-combining: refused
        mov     dword [EPTP_LIST + 511 * 8], EPT2_PML4 | 0x1E
        VMW     0x201A, EPT_PML4 | 0x1E
        VMW     0x201B, 0
        VMW     0x2024, EPTP_LIST
        VMW     0x2025, 0
        VMW     0x2018, 1
        VMW     0x2019, 0
        VMW     0x401E, 2 | 1 << 13
        mov     dword [ARG], 0
        mov     dword [ARG + 4], 1
        mov     dword [MARK], 0
        RUN_EXPECT guest_vmfunc, 12, 0, "VMFUNC 0 switches to EPTP list entry 1 without an exit"
        cmp     dword [MARK], 0x5A5A
        REPORT  e, "the guest reads through the new EPT tables"
        EXPECT_FIELD 0x201A, EPT2_PML4 | 0x1E, "the EPT pointer field holds the list entry"
        VMW     0x201A, EPT_PML4 | 0x1E
        mov     dword [ARG + 4], 511
        RUN_EXPECT guest_vmfunc, 12, 0, "VMFUNC 0 with the last list entry, 511"
        mov     dword [ARG + 4], 512
        RUN_EXPECT guest_vmfunc, 59, 0, "VMFUNC 0 with entry 512 exits with reason 59"
        mov     dword [ARG + 4], 2
        RUN_EXPECT guest_vmfunc, 59, 0, "VMFUNC 0 with an invalid EPT pointer in the list exits"
        mov     dword [ARG], 1
        RUN_EXPECT guest_vmfunc, 59, 0, "VMFUNC 1, not enabled, exits with reason 59"
        mov     dword [ARG], 64
        VMW     0x4004, 1 << 6
        RUN_EXPECT guest_vmfunc, 0, 0, "VMFUNC 64 raises #UD"
        VMW     0x4004, 0
        VMW     0x401E, 0
        VMW     0x201A, EPT_PML4 | 0x1E
.done:  ret

; EPT tables A and B (B adds guest-physical 4 MB at host 2 MB).
ept_tables:
        EPT_IDENTITY_4MB 6
        mov     dword [EPT2_PML4], EPT2_PDPT | 7
        mov     dword [EPT2_PDPT], EPT2_PD | 7
        mov     dword [EPT2_PD], 0x000000 | 0xB7
        mov     dword [EPT2_PD + 8], 0x200000 | 0xB7
        mov     dword [EPT2_PD + 16], 0x200000 | 0xB7
        ret

; ---- the #VE of a convertible EPT violation
ve_cases:
        NEED_PROC2 18, .done
        call    ept_tables
        mov     edi, VE_AREA
        mov     ecx, 16
        xor     eax, eax
        rep stosd
        VMW     0x201A, EPT_PML4 | 0x1E
        VMW     0x201B, 0
        VMW     0x202A, VE_AREA
        VMW     0x202B, 0
        VMW     0x0004, 3                               ; EPTP index
        VMW     0x401E, 2 | 1 << 18
        mov     dword [MARK], 0
        RUN_EXPECT guest_read_4m, 12, 0, "a convertible EPT violation goes to the guest's #VE handler"
        cmp     dword [MARK], 48
        REPORT  e, "the #VE information holds exit reason 48"
        EXPECT_FIELD 0x681E, ROM + guest_ve_hlt, "the guest halted in its #VE handler"
        cmp     dword [VE_AREA + 4], 0xFFFFFFFF
        REPORT  e, "the #VE information area is marked in use"
        cmp     dword [VE_AREA + 8], 0x181
        REPORT  e, "the #VE information holds the qualification"
        cmp     dword [VE_AREA + 16], 0x400000
        REPORT  e, "the #VE information holds the guest-linear address"
        cmp     dword [VE_AREA + 24], 0x400000
        REPORT  e, "the #VE information holds the guest-physical address"
        cmp     dword [VE_AREA + 32], 3
        REPORT  e, "the #VE information holds the EPTP index"
        RUN_EXPECT guest_read_4m, 48, 0x181, "while the area is in use the violation exits"
        mov     dword [VE_AREA + 4], 0
        mov     dword [EPT_PD + 16 + 4], 0x80000000     ; suppress #VE
        RUN_EXPECT guest_read_4m, 48, 0x181, "a violation with suppress #VE set exits"
        VMW     0x401E, 0
.done:  ret

; ---- INVPCID in the host and in a guest
invpcid_cases:
        NEED_PROC2 12, .done
        mov     dword [DESC], 5
        mov     dword [DESC + 4], 0
        mov     dword [DESC + 8], 0
        mov     dword [DESC + 12], 0
        mov     eax, 1
        EXPECT_FAULT {invpcid eax, [DESC]}, 13, "INVPCID of PCID 5 with CR4.PCIDE clear raises #GP"
        mov     eax, 2
        EXPECT_FAULT {invpcid eax, [DESC]}, 0xFF, "INVPCID of all contexts succeeds"
        mov     eax, 4
        EXPECT_FAULT {invpcid eax, [DESC]}, 13, "INVPCID of type 4 raises #GP"
        mov     dword [DESC], 0x1000
        mov     eax, 2
        EXPECT_FAULT {invpcid eax, [DESC]}, 13, "INVPCID with reserved descriptor bits raises #GP"
        mov     dword [DESC], 0
        VMW     0x4004, 1 << 6
        RUN_EXPECT guest_invpcid, 0, 0, "INVPCID in a guest without enable INVPCID raises #UD"
        VMW     0x4004, 0
        VMW     0x401E, 1 << 12
        RUN_EXPECT guest_invpcid, 12, 0, "INVPCID in a guest with enable INVPCID runs on"
        VMW     0x4002, PROC_CTRLS | 1 << 9
        RUN_EXPECT guest_invpcid, 58, DESC, "INVPCID with INVLPG exiting exits with its displacement"
        EXPECT_FIELD 0x440E, 0x28418080, "the INVPCID exit reports EDX in Reg2"
        VMW     0x4002, PROC_CTRLS
        VMW     0x401E, 0
.done:  ret

; ---- GETSEC: #UD without CR4.SMXE; with it an exit in a guest and #UD in the host
getsec_cases:
        EXPECT_FAULT {getsec}, 6, "GETSEC with CR4.SMXE clear raises #UD"
        mov     eax, cr4
        or      eax, 1 << 14
        TRY     {mov cr4, eax}
        cmp     dword [FAULT_VEC], 0xFF
        jne     .done
        EXPECT_FAULT {getsec}, 6, "GETSEC in the host raises #UD"
        VMW     0x6804, HOST_CR4 | 1 << 14
        RUN_EXPECT guest_getsec, 11, 0, "GETSEC in a guest exits with reason 11"
        VMW     0x6804, HOST_CR4
        mov     eax, HOST_CR4
        mov     cr4, eax
.done:  ret

        RESET_VECTOR
