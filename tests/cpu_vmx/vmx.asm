; VMX in kelvodbg, from a 32-bit paged host: the rules of VMXON, the VMfail outcomes of
; the VMX instructions with their VM-instruction errors, VM-entry failures with their
; exit reasons and qualifications, a VMLAUNCH into a guest whose HLT exits and the
; VMRESUME after it, the VM-entry and VM-exit MSR lists, the injection of an external
; interrupt and of an exception with an error code, the access-rights format of the
; VMCS fields, and the VM exits the controls ask for: I/O and MSR bitmaps, CR0/CR4 masks
; and read shadows, CLTS, LMSW, CR3 targets, the exception bitmap with the page-fault
; mask and match, RDTSC, INVLPG, MOV DR, PAUSE, MWAIT, INVD, WBINVD, the VMX
; instructions' operand information, external interrupts, EPT and its violation, and the
; preemption timer; last a guest that runs long enough for a save and restore.
        org     0
%include "guest.inc"
%include "vmx.inc"

PD          equ 0x10000         ; one 4 MB page: the first 4 MB identity-mapped
VMXON_REG   equ 0x20000
VMCS_A      equ 0x21000
VMCS_B      equ 0x22000
OPERAND         equ 0x5000          ; the 64-bit operand of VMXON, VMPTRLD and VMCLEAR
STORED      equ 0x5008          ; what VMPTRST stores
DESC        equ 0x5010          ; an INVEPT descriptor
MARK        equ 0x5020          ; what the guest last did
ENTRY_MSRS  equ 0x23000
STORE_MSRS  equ 0x24000
LOAD_MSRS   equ 0x25000
GUEST_IDT   equ 0x26000
IOBMP_A     equ 0x27000         ; I/O bitmaps A and B, then the MSR bitmap
IOBMP_B     equ 0x28000
MSRBMP      equ 0x29000
EPT_PML4    equ 0x2A000         ; EPT tables: 0-4 MB identity-mapped in 2 MB pages
EPT_PDPT    equ 0x2B000
EPT_PD      equ 0x2C000
ARG         equ 0x5028          ; an operand the guest loads
GUEST_STACK equ 0x38000

HOST_CR0    equ 0x80000031      ; PE, ET, NE, PG
HOST_CR4    equ 0x2010          ; PSE, VMXE
PROC_CTRLS  equ 0x0401E172 | 0x80   ; the default-1 bits and HLT exiting

; The instruction %1 with the 64-bit operand at OPERAND holding %2; its flags into FLAGS.
%macro WITH_PTR 2
        mov     dword [OPERAND], %2
        mov     dword [OPERAND + 4], 0
        %1      [OPERAND]
        SAVE_FLAGS
%endmacro
; FLAGS is %1 (0 VMsucceed, 1 VMfailInvalid).
%macro EXPECT_FLAGS 2
        cmp     dword [FLAGS], %1
        REPORT  e, %2
%endmacro
; FLAGS says VMfailValid and the VM-instruction error field holds %1.
%macro EXPECT_VMFAIL 2
        cmp     dword [FLAGS], 0x40
        jne     %%check
        VMR     0x4400
        cmp     eax, %1
%%check:
        REPORT  e, %2
%endmacro
; RDMSR %1 gives %2 in EAX.
%macro EXPECT_MSR 3
        mov     ecx, %1
        rdmsr
        cmp     eax, %2
        REPORT  e, %3
%endmacro
; One 16-byte MSR-list entry.
%macro MSR_ENTRY 3
        mov     dword [%1], %2
        mov     dword [%1 + 4], 0
        mov     dword [%1 + 8], %3
        mov     dword [%1 + 12], 0
%endmacro

        HOST32_START TSS

; The guest: marks what it ran and halts, which exits to the host.
guest_code:
        mov     dword [MARK], 0x600D
guest_hlt1:
        hlt
        mov     dword [MARK], 0x600E
guest_hlt2:
        hlt
guest_cpuid:
        cpuid
        hlt
guest_int40:
        mov     dword [MARK], 0x40
guest_int40_hlt:
        hlt
guest_gp:
        pop     eax                     ; the error code
        mov     [MARK], eax
        hlt
; Guest pieces of the exit triggers, each ending in a HLT that exits.
guest_out80:
        out     0x80, al
        hlt
guest_out_7fff:
        mov     dx, 0x7FFF
        out     dx, ax
        hlt
guest_in_7ffe:
        mov     dx, 0x7FFE
        in      ax, dx
        hlt
guest_rdmsr:
        mov     ecx, [ARG]
        rdmsr
        hlt
guest_wrmsr:
        mov     ecx, [ARG]
        mov     eax, 0x806
        xor     edx, edx
        wrmsr
        hlt
guest_read_cr0:
        mov     eax, cr0
        mov     [MARK], eax
        hlt
guest_write_cr0:
        mov     ebx, [ARG]
        mov     cr0, ebx
        hlt
guest_clts:
        clts
        hlt
guest_lmsw:
        mov     ax, [ARG]
        lmsw    ax
        hlt
guest_cr4_round:
        mov     eax, cr4
        mov     [MARK], eax
        mov     cr4, eax
        hlt
guest_write_cr4:
        mov     ebx, [ARG]
        mov     cr4, ebx
        hlt
guest_read_cr3:
        mov     edx, cr3
        hlt
guest_write_cr3:
        mov     ebx, [ARG]
        mov     cr3, ebx
        hlt
guest_ud2:
        ud2
guest_int3:
        int3
        hlt
guest_touch:
        mov     eax, [0x800000]         ; not mapped
        hlt
guest_rdtsc:
        rdtsc
        hlt
guest_invlpg:
        invlpg  [0x1234]
        hlt
guest_read_dr7:
        mov     eax, dr7
        hlt
guest_pause:
        pause
        hlt
guest_invd:
        invd
        hlt
guest_wbinvd:
        wbinvd
        hlt
guest_mwait:
        xor     ecx, ecx
        mwait
        hlt
; About 1.5 emulated seconds of loop before its CPUID exits: long enough for a save
; and restore of the whole machine while the guest runs.
guest_long:
        mov     ecx, 3000000
.loop:  dec     ecx
        jnz     .loop
        mov     dword [MARK], 0x1006
        cpuid
guest_ept:
        mov     eax, [0x400000]         ; mapped by the guest's tables, not by EPT
        hlt
guest_vmread:
        mov     eax, 0x681E
        vmread  ebx, eax
        hlt
guest_vmptrst:
        vmptrst [0x5040]
        hlt

        FLAT_GUEST_VMCS PROC_CTRLS, guest_code

; The VM-entry checks, one field at a time: (encoding, bad value, good value, outcome:
; the VM-instruction error 7 or 8, or 33 for the failed entry 0x80000021), then the name.
%macro CASE 5
        dd      %1, %2, %3, %4
        db      %5, 0
%endmacro
check_table:
        CASE    0x4000, 0x07, 0x16, 7, "pin-based controls without a default-1 bit"
        CASE    0x4000, 0x80000016, 0x16, 7, "pin-based controls with a reserved bit"
        CASE    0x4002, PROC_CTRLS & ~2, PROC_CTRLS, 7, "processor controls without a default-1 bit"
        CASE    0x4002, PROC_CTRLS | 1, PROC_CTRLS, 7, "processor controls with a reserved bit"
        CASE    0x400A, 5, 0, 7, "five CR3 targets"
        CASE    0x400C, 0x36DFE, 0x36DFF, 7, "VM-exit controls without a default-1 bit"
        CASE    0x4012, 0x11FE, 0x11FF, 7, "VM-entry controls without a default-1 bit"
        CASE    0x4012, 0x19FF, 0x11FF, 7, "dual-monitor treatment outside SMM"
        CASE    0x4014, 513, 0, 7, "a VM-entry MSR-load list of 513 entries"
        CASE    0x4016, 0x80000100, 0, 7, "an injected event of type 1"
        CASE    0x4016, 0x80001020, 0, 7, "injection information with a reserved bit"
        CASE    0x4016, 0x8000030E, 0, 7, "an injected #PF without its error code"
        CASE    0x4016, 0x80000420, 0, 7, "a software interrupt of length 0"
        CASE    0x6C00, 0x31, HOST_CR0, 8, "a host CR0 without PG"
        CASE    0x6C04, 0x10, HOST_CR4, 8, "a host CR4 without VMXE"
        CASE    0x0C02, 0x0B, 0x08, 8, "a host CS selector with RPL 3"
        CASE    0x0C02, 0, 0x08, 8, "a null host CS selector"
        CASE    0x0C04, 0, 0x10, 8, "a null host SS selector in a 32-bit host"
        CASE    0x6820, 0x8002, 2, 33, "a guest RFLAGS with a reserved bit"
        CASE    0x6800, 0x31, HOST_CR0, 33, "a guest CR0 without PG"
        CASE    0x6804, 0x10, HOST_CR4, 33, "a guest CR4 without VMXE"
        CASE    0x4816, 0xC093, 0xC09B, 33, "a guest CS of data type"
        CASE    0x4818, 0xC09B, 0xC093, 33, "a guest SS of code type"
        CASE    0x4814, 0xC092, 0xC093, 33, "a guest ES not accessed"
        CASE    0x4804, 0xFFFFF000, 0xFFFFFFFF, 33, "a guest SS limit that does not fit G"
        CASE    0x4822, 0x89, 0x8B, 33, "a guest TR that is not busy"
        CASE    0x4822, 0x10000, 0x8B, 33, "an unusable guest TR"
        CASE    0x4820, 0x83, 0x10000, 33, "a guest LDTR of type 3"
        CASE    0x4810, 0x10000, gdt_rom_end - gdt_rom - 1, 33, "a guest GDTR limit above 0xFFFF"
        CASE    0x4826, 4, 0, 33, "guest activity state 4"
        CASE    0x4824, 3, 0, 33, "blocking by STI and by MOV SS"
        CASE    0x4824, 1, 0, 33, "blocking by STI with IF clear"
        CASE    0x6822, 0x10, 0, 33, "pending debug exceptions with a reserved bit"
        dd      0xFFFFFFFF
pass_check: db "PASS: entry check: ", 0
fail_check: db "FAIL: entry check: ", 0
newline:    db 10, 0

entry_checks:
        mov     ebx, ROM + check_table
.next:  cmp     dword [ebx], 0xFFFFFFFF
        je      .done
        mov     ecx, [ebx]
        mov     eax, [ebx + 4]
        vmwrite ecx, eax
        ENTER   vmlaunch
        mov     edx, [ebx + 12]
        cmp     edx, 33
        je      .guest
        cmp     dword [FLAGS], 0x40
        jne     .fail
        VMR     0x4400
        cmp     eax, edx
        jne     .fail
        jmp     .pass
.guest: cmp     dword [EXITED], 1
        jne     .fail
        VMR     0x4402
        cmp     eax, 0x80000021
        jne     .fail
.pass:  mov     esi, ROM + pass_check
        jmp     .name
.fail:  mov     esi, ROM + fail_check
.name:  call    print32
        lea     esi, [ebx + 16]
        call    print32
        push    esi
        mov     esi, ROM + newline
        call    print32
        pop     esi
        mov     ecx, [ebx]
        mov     eax, [ebx + 8]
        vmwrite ecx, eax
        lea     ebx, [esi + 1]
        jmp     .next
.done:  ret

pm32:
        HOST_SETUP
        ; paging on a 4 MB page, as VMX operation needs
        mov     dword [PD], 0x83
        mov     eax, PD
        mov     cr3, eax
        mov     eax, cr4
        or      eax, 0x10
        mov     cr4, eax
        mov     eax, HOST_CR0
        mov     cr0, eax
        mov     ax, 0x28
        ltr     ax
        ; the guest's IDT: vector 0x40 and #GP
        mov     eax, ROM + guest_int40
        mov     [GUEST_IDT + 0x40 * 8], ax
        mov     word [GUEST_IDT + 0x40 * 8 + 2], 0x08
        mov     word [GUEST_IDT + 0x40 * 8 + 4], 0x8E00
        mov     word [GUEST_IDT + 0x40 * 8 + 6], 0x000F
        mov     eax, ROM + guest_gp
        mov     [GUEST_IDT + 13 * 8], ax
        mov     word [GUEST_IDT + 13 * 8 + 2], 0x08
        mov     word [GUEST_IDT + 13 * 8 + 4], 0x8E00
        mov     word [GUEST_IDT + 13 * 8 + 6], 0x000F

        EXPECT_MSR 0x480, 0x10, "VMX basic MSR reports revision 16"
        mov     ecx, 0x482
        rdmsr
        test    edx, 0x80
        REPORT  nz, "HLT exiting may be 1"

        ; ---- the rules of VMXON
        mov     dword [VMXON_REG], 16
        mov     dword [OPERAND], VMXON_REG
        mov     dword [OPERAND + 4], 0
        EXPECT_FAULT {vmxon [OPERAND]}, 6, "VMXON with CR4.VMXE clear raises #UD"
        mov     eax, cr4
        or      eax, 0x2000
        mov     cr4, eax
        EXPECT_FAULT {vmxon [OPERAND]}, 13, "VMXON with IA32_FEATURE_CONTROL unlocked raises #GP"
        mov     ecx, 0x3A
        mov     eax, 5                  ; locked, VMX outside SMX
        xor     edx, edx
        wrmsr
        in      al, 0x92
        and     al, 0xFC
        out     0x92, al
        TRY     {vmxon [OPERAND]}
        in      al, 0x92
        or      al, 2
        and     al, 0xFE
        out     0x92, al
        cmp     dword [FAULT_VEC], 13
        REPORT  e, "VMXON with the A20 line masked raises #GP"
        mov     dword [VMXON_REG], 17
        WITH_PTR vmxon, VMXON_REG
        EXPECT_FLAGS 1, "VMXON with a wrong revision fails with CF"
        mov     dword [VMXON_REG], 16
        WITH_PTR vmxon, VMXON_REG
        EXPECT_FLAGS 0, "VMXON succeeds"
        WITH_PTR vmxon, VMXON_REG
        EXPECT_FLAGS 1, "VMXON in VMX operation without a current VMCS fails with CF"
        mov     eax, HOST_CR4 & ~0x2000
        EXPECT_FAULT {mov cr4, eax}, 13, "clearing CR4.VMXE in VMX operation raises #GP"
        mov     eax, HOST_CR0 & ~0x20
        EXPECT_FAULT {mov cr0, eax}, 13, "clearing CR0.NE in VMX operation raises #GP"
        vmlaunch
        SAVE_FLAGS
        EXPECT_FLAGS 1, "VMLAUNCH without a current VMCS fails with CF"

        ; ---- the current VMCS and the VMfail numbers
        mov     dword [VMCS_A], 16
        mov     dword [VMCS_B], 0x55
        WITH_PTR vmptrld, VMCS_A
        EXPECT_FLAGS 0, "VMPTRLD succeeds"
        vmptrst [STORED]
        cmp     dword [STORED], VMCS_A
        REPORT  e, "VMPTRST stores the current VMCS pointer"
        WITH_PTR vmxon, VMXON_REG
        EXPECT_VMFAIL 15, "VMXON in VMX operation fails with error 15"
        WITH_PTR vmptrld, VMCS_A + 8
        EXPECT_VMFAIL 9, "VMPTRLD of an unaligned address fails with error 9"
        WITH_PTR vmptrld, VMCS_B
        EXPECT_VMFAIL 11, "VMPTRLD of a wrong revision fails with error 11"
        mov     ecx, 0x12000
        vmread  eax, ecx
        SAVE_FLAGS
        EXPECT_VMFAIL 12, "VMREAD of an unsupported field fails with error 12"
        VMW     0x4402, 1
        SAVE_FLAGS
        EXPECT_VMFAIL 13, "VMWRITE of a read-only field fails with error 13"
        xor     eax, eax
        invept  eax, [DESC]
        SAVE_FLAGS
        EXPECT_VMFAIL 28, "INVEPT of an unsupported type fails with error 28"

        ; access rights: VMX format through VMREAD/VMWRITE, rotated by 8 bits in memory
        VMW     0x4814, 0x1C09B
        VMR     0x4814
        cmp     eax, 0x1C09B
        REPORT  e, "access rights read back as written"
        cmp     dword [VMCS_A + 16 + 10 * 256 + 0x14 * 4], 0x01C09B00
        REPORT  e, "access rights are stored rotated by 8 bits"
        VMW     0x2000, 0x12345000              ; I/O bitmap A: the high half is its own field
        VMW     0x2001, 0xAB
        VMR     0x2001
        cmp     eax, 0xAB
        REPORT  e, "the high half of a 64-bit field reads back"

        ; ---- entry failures on a clear VMCS
        call    fill_vmcs
        ENTER   vmresume
        EXPECT_VMFAIL 5, "VMRESUME of a clear VMCS fails with error 5"
        VMW     0x6C14, esp
        VMW     0x6C16, ROM + exited_on_mov_ss
        mov     ax, ss
        mov     ss, ax
        vmlaunch
exited_on_mov_ss:
        SAVE_FLAGS
        EXPECT_VMFAIL 26, "VMLAUNCH after MOV SS fails with error 26"
        VMW     0x4000, 0x06                    ; a default-1 pin control clear
        ENTER   vmlaunch
        EXPECT_VMFAIL 7, "VMLAUNCH with a bad control field fails with error 7"
        VMW     0x4000, 0x16
        VMW     0x0C0C, 0                       ; no host TR
        ENTER   vmlaunch
        EXPECT_VMFAIL 8, "VMLAUNCH with a bad host state fails with error 8"
        VMW     0x0C0C, 0x28
        VMW     0x6820, 0                       ; RFLAGS bit 1 clear
        ENTER   vmlaunch
        EXPECT_EXIT 0x80000021, 0, "a bad guest RFLAGS exits with 0x80000021, qualification 0"
        VMW     0x6820, 2
        VMW     0x2800, 0x1234                  ; a VMCS link pointer off a page boundary
        VMW     0x2801, 0
        ENTER   vmlaunch
        EXPECT_EXIT 0x80000021, 4, "a bad VMCS link pointer exits with 0x80000021, qualification 4"
        VMW     0x2800, 0xFFFFFFFF
        VMW     0x2801, 0xFFFFFFFF
        call    entry_checks
        ; the third entry of the MSR-load list names FS.base, which no list may load
        MSR_ENTRY ENTRY_MSRS, 0x277, 0x00070406
        MSR_ENTRY ENTRY_MSRS + 16, 0x2FF, 0x806
        MSR_ENTRY ENTRY_MSRS + 32, 0xC0000100, 0
        VMW     0x200A, ENTRY_MSRS
        VMW     0x200B, 0
        VMW     0x4014, 3
        ENTER   vmlaunch
        EXPECT_EXIT 0x80000022, 3, "a bad third MSR-load entry exits with 0x80000022, qualification 3"
        EXPECT_MSR 0x277, 0x00070406, "the first MSR-load entry stays loaded"
        EXPECT_MSR 0x2FF, 0x806, "the second MSR-load entry stays loaded"

        ; ---- a guest that halts: entry MSR load, exit MSR store and load
        MSR_ENTRY ENTRY_MSRS, 0x2FF, 0xC06
        MSR_ENTRY STORE_MSRS, 0x2FF, 0
        MSR_ENTRY LOAD_MSRS, 0x2FF, 0x806
        VMW     0x4014, 1
        VMW     0x2006, STORE_MSRS
        VMW     0x2007, 0
        VMW     0x400E, 1
        VMW     0x2008, LOAD_MSRS
        VMW     0x2009, 0
        VMW     0x4010, 1
        mov     dword [MARK], 0
        ENTER   vmlaunch
        EXPECT_EXIT 12, 0, "VMLAUNCH runs the guest until its HLT exits"
        cmp     dword [MARK], 0x600D
        REPORT  e, "the guest ran"
        VMR     0x681E
        cmp     eax, ROM + guest_hlt1
        REPORT  e, "the exit saves the guest RIP of the HLT"
        VMR     0x440C
        cmp     eax, 1
        REPORT  e, "the exit saves the instruction length"
        VMR     0x4816
        cmp     eax, 0xC09B
        REPORT  e, "the exit saves the guest CS access rights in VMX format"
        cmp     dword [STORE_MSRS + 8], 0xC06
        REPORT  e, "the exit MSR-store list holds the guest's MSR"
        EXPECT_MSR 0x2FF, 0x806, "the exit MSR-load list restores the host's MSR"
        ENTER   vmlaunch
        EXPECT_VMFAIL 4, "a second VMLAUNCH fails with error 4"
        VMW     0x681E, ROM + guest_hlt1 + 1    ; past the HLT
        VMW     0x4014, 0
        VMW     0x400E, 0
        VMW     0x4010, 0
        ENTER   vmresume
        EXPECT_EXIT 12, 0, "VMRESUME goes on with the guest until its next HLT"
        cmp     dword [MARK], 0x600E
        REPORT  e, "the resumed guest ran on"

        VMW     0x681E, ROM + guest_cpuid
        ENTER   vmresume
        EXPECT_EXIT 10, 0, "CPUID in a guest exits"
        VMR     0x440C
        cmp     eax, 2
        REPORT  e, "the CPUID exit saves its instruction length"

        ; ---- event injection
        VMW     0x6820, 0x202                   ; IF set
        VMW     0x4016, 0x80000040              ; external interrupt 0x40
        ENTER   vmresume
        EXPECT_EXIT 12, 0, "a guest with an injected external interrupt exits"
        cmp     dword [MARK], 0x40
        REPORT  e, "the injected external interrupt ran the guest's handler"
        VMR     0x681E
        cmp     eax, ROM + guest_int40_hlt
        REPORT  e, "the guest halted in its interrupt handler"
        VMR     0x4016
        test    eax, 0x80000000
        REPORT  z, "the exit clears the valid bit of the injected event"
        VMW     0x6820, 2
        VMW     0x4016, 0x80000B0D              ; #GP with an error code
        VMW     0x4018, 0x1234
        ENTER   vmresume
        EXPECT_EXIT 12, 0, "a guest with an injected #GP exits"
        cmp     dword [MARK], 0x1234
        REPORT  e, "the injected #GP pushed its error code"

        ; an open interrupt window exits before the guest's first instruction
        VMW     0x4016, 0
        VMW     0x6820, 0x202
        VMW     0x681E, ROM + guest_code
        VMW     0x4002, PROC_CTRLS | 4
        mov     dword [MARK], 0
        ENTER   vmresume
        EXPECT_EXIT 7, 0, "interrupt-window exiting exits before the guest runs"
        VMR     0x681E
        cmp     eax, ROM + guest_code
        REPORT  e, "the interrupt-window exit leaves the guest at its first instruction"

        call    exit_triggers

        ; ---- a guest that runs long (the restore test saves the machine meanwhile)
        VMW     0x4002, PROC_CTRLS
        VMW     0x6820, 2
        mov     dword [MARK], 0
        RUN_EXPECT guest_long, 10, 0, "a long-running guest exits with CPUID at its end"
        cmp     dword [MARK], 0x1006
        REPORT  e, "the long-running guest counted down to its end"

        ; ---- leaving
        WITH_PTR vmclear, VMCS_A
        EXPECT_FLAGS 0, "VMCLEAR of the current VMCS succeeds"
        vmlaunch
        SAVE_FLAGS
        EXPECT_FLAGS 1, "VMLAUNCH after VMCLEAR of the current VMCS fails with CF"
        vmxoff
        SAVE_FLAGS
        EXPECT_FLAGS 0, "VMXOFF succeeds"
        EXPECT_FAULT {vmlaunch}, 6, "VMLAUNCH outside VMX operation raises #UD"
        jmp     shutdown32

; The VM exits of a guest's instructions and exceptions, each control on its own.
exit_triggers:
        VMW     0x4002, PROC_CTRLS
        VMW     0x6820, 2
        mov     edi, IOBMP_A
        mov     ecx, 3 * 1024
        xor     eax, eax
        rep stosd
        mov     eax, [GUEST_IDT + 13 * 8]       ; the guest's #PF goes to its #GP handler
        mov     [GUEST_IDT + 14 * 8], eax
        mov     eax, [GUEST_IDT + 13 * 8 + 4]
        mov     [GUEST_IDT + 14 * 8 + 4], eax
        VMW     0x2000, IOBMP_A
        VMW     0x2001, 0
        VMW     0x2002, IOBMP_B
        VMW     0x2003, 0
        VMW     0x2004, MSRBMP
        VMW     0x2005, 0

        ; ---- I/O
        VMW     0x4002, PROC_CTRLS | 1 << 24
        RUN_EXPECT guest_out80, 30, 0x00800040, "unconditional I/O exiting: OUT 0x80 exits with port and size"
        VMW     0x4002, PROC_CTRLS | 1 << 24 | 1 << 25
        RUN_EXPECT guest_out80, 12, 0, "an OUT to a port clear in the I/O bitmap runs on"
        mov     byte [IOBMP_A + 0x10], 1
        RUN_EXPECT guest_out80, 30, 0x00800040, "an OUT to a port set in I/O bitmap A exits"
        mov     byte [IOBMP_A + 0x10], 0
        mov     byte [IOBMP_B], 1               ; port 0x8000
        RUN_EXPECT guest_out_7fff, 30, 0x7FFF0001, "a 2-byte OUT at 0x7FFF exits on the bit of 0x8000 in bitmap B"
        RUN_EXPECT guest_in_7ffe, 12, 0, "a 2-byte IN at 0x7FFE does not reach bitmap B"
        mov     byte [IOBMP_B], 0
        mov     byte [IOBMP_A + 0xFFF], 0x80    ; port 0x7FFF
        RUN_EXPECT guest_out_7fff, 30, 0x7FFF0001, "a 2-byte OUT at 0x7FFF exits on its own bit in bitmap A"
        mov     byte [IOBMP_A + 0xFFF], 0

        ; ---- MSRs
        VMW     0x4002, PROC_CTRLS | 1 << 28
        mov     dword [ARG], 0xC0000080
        RUN_EXPECT guest_rdmsr, 12, 0, "RDMSR of EFER with its bitmap bit clear runs on"
        mov     byte [MSRBMP + 0x410], 1
        RUN_EXPECT guest_rdmsr, 31, 0, "RDMSR of EFER exits on bit 0 of byte 0x410 of the MSR bitmap"
        mov     dword [ARG], 0x40000000
        RUN_EXPECT guest_rdmsr, 31, 0, "RDMSR of an MSR outside the bitmap ranges exits"
        mov     dword [ARG], 0x2FF
        RUN_EXPECT guest_wrmsr, 12, 0, "WRMSR with its write-bitmap bit clear runs on"
        mov     byte [MSRBMP + 0x800 + 0x5F], 0x80
        RUN_EXPECT guest_wrmsr, 32, 0, "WRMSR exits on its bit in the write bitmap"
        VMW     0x4002, PROC_CTRLS
        RUN_EXPECT guest_wrmsr, 32, 0, "WRMSR without MSR bitmaps exits"

        ; ---- CR0: TS belongs to the host
        VMW     0x6800, HOST_CR0 | 8
        VMW     0x6000, 8
        VMW     0x6004, 0
        RUN_EXPECT guest_read_cr0, 12, 0, "MOV from CR0 does not exit"
        cmp     dword [MARK], HOST_CR0
        REPORT  e, "a guest reads an owned CR0 bit from its read shadow"
        RUN_EXPECT guest_clts, 12, 0, "CLTS with TS owned and clear in the shadow runs on"
        VMR     0x6800
        test    eax, 8
        REPORT  nz, "that CLTS leaves the guest's CR0.TS set"
        VMW     0x6004, 8
        RUN_EXPECT guest_clts, 28, 0x20, "CLTS with TS owned and set in the shadow exits"
        VMW     0x6004, 0
        mov     dword [ARG], HOST_CR0 | 8
        RUN_EXPECT guest_write_cr0, 28, 0x300, "MOV to CR0 changing an owned bit against the shadow exits"
        mov     dword [ARG], HOST_CR0
        RUN_EXPECT guest_write_cr0, 12, 0, "MOV to CR0 matching the shadow runs on"
        VMR     0x6800
        cmp     eax, HOST_CR0 | 8
        REPORT  e, "that MOV to CR0 keeps the owned bit"
        mov     dword [ARG], 9
        RUN_EXPECT guest_lmsw, 28, 0x90030, "LMSW setting an owned TS against the shadow exits"
        mov     dword [ARG], 1
        RUN_EXPECT guest_lmsw, 12, 0, "LMSW matching the shadow runs on"
        VMR     0x6800
        cmp     eax, HOST_CR0 | 8
        REPORT  e, "that LMSW keeps the owned bit"
        VMW     0x6000, 0
        VMW     0x6800, HOST_CR0

        ; ---- CR4: VMXE belongs to the host
        VMW     0x6002, 0x2000
        VMW     0x6006, 0
        RUN_EXPECT guest_cr4_round, 12, 0, "CR4 read and written back unchanged runs on"
        cmp     dword [MARK], HOST_CR4 & ~0x2000
        REPORT  e, "a guest reads an owned CR4 bit from its read shadow"
        VMR     0x6804
        cmp     eax, HOST_CR4
        REPORT  e, "writing the shadowed CR4 back keeps the owned bit"
        mov     dword [ARG], HOST_CR4
        RUN_EXPECT guest_write_cr4, 28, 0x304, "MOV to CR4 setting an owned bit clear in the shadow exits"
        VMW     0x6002, 0

        ; ---- CR3: CR3-load and CR3-store exiting are default-1 controls here
        RUN_EXPECT guest_read_cr3, 28, 0x213, "MOV from CR3 exits"
        VMW     0x400A, 1
        VMW     0x6008, PD
        mov     dword [ARG], PD
        RUN_EXPECT guest_write_cr3, 12, 0, "MOV to CR3 of a CR3-target value runs on"
        VMW     0x400A, 0
        RUN_EXPECT guest_write_cr3, 28, 0x303, "MOV to CR3 without a matching target exits"

        ; ---- the exception bitmap
        VMW     0x4004, 1 << 6
        RUN_EXPECT guest_ud2, 0, 0, "#UD in the exception bitmap exits"
        VMR     0x4404
        cmp     eax, 0x80000306
        REPORT  e, "the #UD exit reports a valid hardware exception 6"
        VMW     0x4004, 1 << 3
        RUN_EXPECT guest_int3, 0, 0, "INT3 in the exception bitmap exits"
        VMR     0x4404
        cmp     eax, 0x80000603
        REPORT  e, "the INT3 exit reports a software exception 3"
        VMR     0x440C
        cmp     eax, 1
        REPORT  e, "the INT3 exit saves its instruction length"
        VMW     0x4004, 1 << 14                 ; error code 0 AND mask 0 = match 0
        RUN_EXPECT guest_touch, 0, 0x800000, "a page fault matching mask and match exits with bit 14 set"
        VMR     0x4404
        cmp     eax, 0x80000B0E
        REPORT  e, "the page-fault exit reports exception 14 with an error code"
        VMW     0x4006, 1
        VMW     0x4008, 1
        mov     dword [MARK], 0xFFFF
        RUN_EXPECT guest_touch, 12, 0, "a page fault not matching goes to the guest with bit 14 set"
        cmp     dword [MARK], 0
        REPORT  e, "the guest's page-fault handler took error code 0"
        VMW     0x4004, 0
        RUN_EXPECT guest_touch, 0, 0x800000, "a page fault not matching exits with bit 14 clear"
        VMW     0x4006, 0
        VMW     0x4008, 0

        ; ---- instructions of one control each
        VMW     0x4002, PROC_CTRLS | 1 << 12
        RUN_EXPECT guest_rdtsc, 16, 0, "RDTSC exiting"
        VMW     0x4002, PROC_CTRLS | 1 << 9
        RUN_EXPECT guest_invlpg, 14, 0x1234, "INVLPG exiting reports the linear address"
        VMW     0x4002, PROC_CTRLS | 1 << 23
        RUN_EXPECT guest_read_dr7, 29, 0x17, "MOV from DR7 exits with MOV-DR exiting"
        VMW     0x4002, PROC_CTRLS | 1 << 30
        RUN_EXPECT guest_pause, 40, 0, "PAUSE exiting"
        VMW     0x4002, PROC_CTRLS | 1 << 10
        RUN_EXPECT guest_mwait, 36, 0, "MWAIT exiting with no MONITOR armed"
        VMW     0x4002, PROC_CTRLS
        RUN_EXPECT guest_pause, 12, 0, "PAUSE without PAUSE exiting runs on"
        RUN_EXPECT guest_invd, 13, 0, "INVD always exits"
        RUN_EXPECT guest_wbinvd, 12, 0, "WBINVD without WBINVD exiting runs on"
        VMW     0x4002, PROC_CTRLS | 1 << 31
        VMW     0x401E, 1 << 6
        RUN_EXPECT guest_wbinvd, 54, 0, "WBINVD exiting, a secondary control"
        VMW     0x401E, 0
        VMW     0x4002, PROC_CTRLS

        ; ---- VMX instructions: the operand in the qualification and instruction information
        RUN_EXPECT guest_vmread, 23, 0, "VMREAD in a guest exits"
        VMR     0x440E
        cmp     eax, 0x418
        REPORT  e, "the VMREAD exit reports EBX in Reg1 and EAX in Reg2"
        RUN_EXPECT guest_vmptrst, 22, 0x5040, "VMPTRST in a guest exits with its displacement"
        VMR     0x440E
        cmp     eax, 0x08418080
        REPORT  e, "the VMPTRST exit reports a 32-bit DS operand without base or index"

        ; ---- external interrupts: a self-IPI waits in the local APIC while the host has
        ; IF clear, and the guest has it set
        mov     dword [PD + 0x3FB * 4], 0xFEC00093      ; the APIC's page, uncached
        mov     eax, cr3
        mov     cr3, eax
        mov     dword [0xFEE000F0], 0x1FF               ; APIC software-enabled
        VMW     0x4002, PROC_CTRLS
        VMW     0x6820, 0x202
        VMW     0x4000, 0x16 | 1                        ; external-interrupt exiting
        mov     dword [0xFEE00300], 0x44040             ; fixed self-IPI, vector 0x40
        RUN_EXPECT guest_code, 1, 0, "a pending interrupt exits with external-interrupt exiting"
        VMR     0x4404
        cmp     eax, 0
        REPORT  e, "without acknowledge on exit the interrupt stays at the APIC"
        VMW     0x400C, 0x36DFF | 1 << 15
        RUN_EXPECT guest_code, 1, 0, "with acknowledge on exit the exit takes the interrupt"
        VMR     0x4404
        cmp     eax, 0x80000040
        REPORT  e, "the acknowledged exit reports external interrupt 0x40"
        mov     dword [0xFEE000B0], 0                   ; EOI
        VMW     0x400C, 0x36DFF
        VMW     0x4000, 0x16
        mov     dword [0xFEE00300], 0x44040
        mov     dword [MARK], 0
        RUN_EXPECT guest_code, 12, 0, "without external-interrupt exiting the guest takes the interrupt"
        cmp     dword [MARK], 0x40
        REPORT  e, "the interrupt ran the guest's handler"
        mov     dword [0xFEE000B0], 0
        VMW     0x6820, 2

        ; ---- EPT
        EPT_IDENTITY_4MB 3
        mov     dword [PD + 4], 0x400083                ; the second 4 MB for the guest
        mov     eax, cr3
        mov     cr3, eax
        VMW     0x201A, EPT_PML4 | 0x1E                 ; 4 levels, write-back
        VMW     0x201B, 0
        VMW     0x4002, PROC_CTRLS | 1 << 31
        VMW     0x401E, 2                               ; enable EPT
        mov     dword [MARK], 0
        RUN_EXPECT guest_code, 12, 0, "a guest runs through identity EPT tables"
        cmp     dword [MARK], 0x600D
        REPORT  e, "the guest's write went through EPT"
        RUN_EXPECT guest_ept, 48, 0x181, "a read outside the EPT tables exits with an EPT violation"
        VMR     0x2400
        cmp     eax, 0x400000
        REPORT  e, "the EPT violation reports its guest-physical address"
        VMR     0x640A
        cmp     eax, 0x400000
        REPORT  e, "the EPT violation reports its guest-linear address"
        VMW     0x401E, 0
        VMW     0x4002, PROC_CTRLS

        ; ---- the preemption timer
        VMW     0x4000, 0x16 | 1 << 6
        VMW     0x482E, 0
        RUN_EXPECT guest_code, 52, 0, "the preemption timer at 0 exits before the guest runs"
        VMW     0x4000, 0x16
        ret

        RESET_VECTOR
