; What the reset kinds keep. The program runs three times from the reset vector: cold,
; after an INIT it sends itself through the local APIC (a soft reset) and after a triple
; fault (a hardware reset). Each time it shows the x87 control word, SYSENTER_CS, the
; APIC's task priority and the SMBASE an SMI runs at; the SMI handler moves SMBASE to
; BASE2 every time. A soft reset keeps the x87 state and SMBASE and clears SYSENTER_CS
; and the APIC; a hardware reset starts all of them over.
        org     0
%include "guest.inc"

GDT      equ 0x2000
IDT      equ 0x1000
STAGE    equ 0x600          ; RAM survives the resets: which run this is
SMM_CS   equ 0x604          ; the CS the SMI handler ran with
BASE1    equ 0x30000
BASE2    equ 0x40000
REV64    equ 0x00020064     ; the revision of the x86-64 save map
APIC     equ 0xFEE00000
APIC_TPR equ APIC + 0x80
ICR_LO   equ APIC + 0x300
ICR_HI   equ APIC + 0x310
SYSENTER_CS equ 0x174

start:
        REAL_START
        mov     es, ax
        COPY_GDT
        JUMP_PM32 pm32

        GDTR_IDTR
no_idt: dw      0
        dd      0

        align   8
gdt_rom:
        GDT_FLAT_RINGS
gdt_rom_end:

        bits    32
%macro PRINT32 1
        mov     esi, ROM + %1
        call    print32
%endmacro

        PRINT32_ROUTINE
        HEX32_ROUTINE
        SHUTDOWN32_ROUTINE

; the message at ESI, then EAX and a newline
show:   call    print32
        call    hex32
        mov     al, 10
        out     0xE9, al
        ret

; an IPI to this processor (APIC ID 0) with the command EAX
self_ipi:
        mov     dword [ICR_HI], 0
        mov     [ICR_LO], eax
        ret

; what this run finds
report:
        fnstcw  [0x700]
        movzx   eax, word [0x700]
        mov     esi, ROM + msg_cw
        call    show
        mov     ecx, SYSENTER_CS
        rdmsr
        mov     esi, ROM + msg_sysenter
        call    show
        mov     eax, [APIC_TPR]
        mov     esi, ROM + msg_tpr
        call    show
        mov     dword [SMM_CS], 0
        mov     eax, 0x00004200         ; SMI, level assert
        call    self_ipi
        mov     ecx, 100000             ; taken at an instruction boundary soon after
.wait:  cmp     word [SMM_CS], 0
        jne     .taken
        loop    .wait
.taken:
        movzx   eax, word [SMM_CS]
        mov     esi, ROM + msg_smi
        call    show
        ret

pm32:
        FLAT_SEGMENTS 0x7000
        IDT_GATES32 256, unexpected
        lidt    [ROM + idtr]
        cmp     dword [STAGE], 'INIT'
        je      after_init
        cmp     dword [STAGE], 'HARD'
        je      after_hard

        PRINT32 msg_cold
        ; the SMI handler at both bases
        mov     esi, ROM + smm_handler
        mov     edi, BASE1 + 0x8000
        mov     ecx, smm_handler_end - smm_handler
        rep movsb
        mov     esi, ROM + smm_handler
        mov     edi, BASE2 + 0x8000
        mov     ecx, smm_handler_end - smm_handler
        rep movsb
        ; state a reset may keep or clear
        fninit
        fldcw   [ROM + control_word]
        mov     ecx, SYSENTER_CS
        mov     eax, 0x08
        xor     edx, edx
        wrmsr
        mov     dword [APIC_TPR], 0x20
        call    report
        mov     dword [STAGE], 'INIT'
        mov     eax, 0x00004500         ; INIT, level assert
        call    self_ipi
        mov     ecx, 100000
        loop    $
        PRINT32 msg_no_reset
        jmp     shutdown32

after_init:
        PRINT32 msg_init
        call    report
        mov     dword [STAGE], 'HARD'
        lidt    [ROM + no_idt]
        int3                            ; no IDT: #GP, #DF, then the triple fault
        PRINT32 msg_no_reset
        jmp     shutdown32

after_hard:
        PRINT32 msg_hard
        call    report
        mov     dword [STAGE], 0
        PRINT32 msg_done
        jmp     shutdown32

unexpected:
        PRINT32 msg_unexpected
        jmp     shutdown32

; ---- the SMI handler, position-independent: CS is SMBASE >> 4, DS base 0, 4 GB limits
        bits    16
smm_handler:
        mov     [SMM_CS], cs
        mov     edx, BASE2
        cmp     dword [cs:0xFEFC], REV64
        je      .wide
        mov     [cs:0xFEF8], edx
        rsm
.wide:  mov     [cs:0xFF00], edx
        rsm
smm_handler_end:

control_word:   dw 0x0272
msg_cold:       db "cold start", 10, 0
msg_init:       db "after INIT", 10, 0
msg_hard:       db "after the hardware reset", 10, 0
msg_cw:         db "  fpu control word ", 0
msg_sysenter:   db "  sysenter_cs ", 0
msg_tpr:        db "  apic tpr ", 0
msg_smi:        db "  smi cs ", 0
msg_no_reset:   db "no reset", 10, 0
msg_unexpected: db "unexpected exception", 10, 0
msg_done:       db "done", 10, 0

        RESET_VECTOR
