; The APIC timer's TSC-deadline mode (a model that has it): a deadline a little ahead
; raises the timer interrupt once, and IA32_TSC_DEADLINE then reads 0; a deadline that
; is disarmed by writing 0 raises nothing.
        org     0
%include "smp.inc"

COUNT   equ 0x600               ; timer interrupts taken
TVEC    equ 0x40

start:  ENTER_PM32 pm
        bits    32
pm:     FLAT_SEGMENTS 0x7000
        GATE    TVEC, timer_isr
        lidt    [ROM + idtr]
        PRINT32 msg_start
        mov     dword [APIC + 0xF0], 0x1FF      ; software enabled
        mov     dword [APIC + 0x320], TVEC | 0x40000    ; TSC-deadline mode
        mov     dword [COUNT], 0
        rdtsc
        add     eax, 20000
        adc     edx, 0
        mov     ecx, 0x6E0
        wrmsr
        PRINT32 msg_armed
        rdmsr
        test    eax, eax
        setnz   al
        movzx   eax, al
        call    hex32
        call    nl32
        sti
.wait:  hlt
        cmp     dword [COUNT], 0
        je      .wait
        mov     ecx, 20000
.idle:  loop    .idle
        cli
        PRINT32 msg_fired
        mov     eax, [COUNT]
        call    hex32
        PRINT32 msg_deadline
        mov     ecx, 0x6E0
        rdmsr
        call    hex32
        mov     eax, edx
        call    hex32
        call    nl32

        ; armed, then disarmed by a 0
        mov     dword [COUNT], 0
        rdtsc
        add     eax, 5000
        adc     edx, 0
        mov     ecx, 0x6E0
        wrmsr
        xor     eax, eax
        xor     edx, edx
        wrmsr
        sti
        mov     ecx, 100000
.idle2: loop    .idle2
        cli
        PRINT32 msg_disarmed
        mov     eax, [COUNT]
        call    hex32
        call    nl32
        xor     eax, eax                        ; the TSC differs from run to run
        xor     edx, edx
        jmp     shutdown32

timer_isr:
        inc     dword [COUNT]
        mov     dword [APIC + 0xB0], 0          ; EOI
        iret

msg_start:    db "tsc deadline test", 10, 0
msg_armed:    db "armed, deadline set: ", 0
msg_fired:    db "fired: interrupts ", 0
msg_deadline: db ", deadline now ", 0
msg_disarmed: db "disarmed by 0: interrupts ", 0

        RESET_VECTOR
