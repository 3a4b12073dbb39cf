; The TSC-deadline timer against the CPU's own time-stamp counter, under any clock, on
; each CPU in turn (the bootstrap processor, then an application processor when there is
; one). A deadline in the past raises its interrupt before the next instruction, also
; when the TSC was moved far ahead of the clock; a deadline ahead is raised once the TSC
; has reached it, never before, also when the TSC was moved back. Each line ends with 1
; where the check holds.
        org     0
%include "smp.inc"

COUNT   equ 0x600               ; timer interrupts taken
FIRED   equ 0x608               ; the TSC the last one read (8 bytes)
DEADLN  equ 0x610               ; the deadline last armed (8 bytes)
AP_UP   equ 0x618               ; the application processor has started
AP_DONE equ 0x61C
TVEC    equ 0x40
AHEAD   equ 300000              ; ticks to a deadline ahead
SIPI_VECTOR equ 0xF1            ; it starts at F100:0000, ap_start below

start:  ENTER_PM32 bsp
        bits    32
bsp:    FLAT_SEGMENTS 0x7000
        GATE    TVEC, timer_isr
        mov     dword [AP_UP], 0
        mov     dword [AP_DONE], 0
        PRINT32 msg_start
        call    checks
        ; a second CPU, if there is one, starts within a few of its turns
        START_AP SIPI_VECTOR
        mov     ecx, 1000000
.w2:    cmp     dword [AP_UP], 0
        jne     .ap
        loop    .w2
        jmp     .end
.ap:    cmp     dword [AP_DONE], 0
        je      .ap
.end:   xor     eax, eax                        ; the TSC differs from run to run
        xor     edx, edx
        xor     ebx, ebx
        jmp     shutdown32

; Arms the deadline EDX:EAX with interrupts open: the next instruction reads COUNT into
; EBX.
arm:    mov     dword [COUNT], 0
        mov     [DEADLN], eax
        mov     [DEADLN + 4], edx
        mov     ecx, 0x6E0
        sti
        wrmsr
        mov     ebx, [COUNT]
        cli
        ret

; A deadline in the past, EDX:EAX: prints whether its interrupt came at once.
%macro PAST 1
        call    arm
        PRINT32 %1
        cmp     ebx, 1
        call    zf_line32
%endmacro

; A deadline AHEAD ticks from the TSC: prints whether it came once the TSC had reached it.
%macro FUTURE 1
        rdtsc
        add     eax, AHEAD
        adc     edx, 0
        call    arm
%%wait: sti
        hlt
        cli
        cmp     dword [COUNT], 0
        je      %%wait
        PRINT32 %1
        mov     eax, [FIRED]
        mov     edx, [FIRED + 4]
        sub     eax, [DEADLN]
        sbb     edx, [DEADLN + 4]
        cmp     edx, 0
        setge   al
        cmp     al, 1
        call    zf_line32
%endmacro

; The checks of one CPU.
checks:
        lidt    [ROM + idtr]
        PRINT32 msg_cpu
        mov     eax, [APIC + 0x20]
        shr     eax, 24
        call    hex32
        call    nl32
        mov     dword [APIC + 0xF0], 0x1FF              ; software enabled
        mov     dword [APIC + 0x320], TVEC | 0x40000    ; TSC-deadline mode
        xor     edx, edx
        mov     eax, 1
        PAST    msg_past_one
        rdtsc
        PAST    msg_past_now
        FUTURE  msg_future
        mov     ecx, 0x10                               ; the TSC far ahead of the clock
        xor     eax, eax
        mov     edx, 0x100
        wrmsr
        rdtsc
        PAST    msg_past_moved
        mov     ecx, 0x10                               ; the TSC back behind the clock
        xor     eax, eax
        xor     edx, edx
        wrmsr
        FUTURE  msg_future_moved
        ret

        ZF_LINE32_ROUTINE

timer_isr:
        push    eax
        push    edx
        rdtsc
        mov     [FIRED], eax
        mov     [FIRED + 4], edx
        inc     dword [COUNT]
        mov     dword [APIC + 0xB0], 0          ; EOI
        pop     edx
        pop     eax
        iret

msg_start:        db "tsc deadline against the tsc", 10, 0
msg_cpu:          db "cpu ", 0
msg_past_one:     db "deadline 1, taken at once: ", 0
msg_past_now:     db "deadline now, taken at once: ", 0
msg_future:       db "deadline ahead, taken once reached: ", 0
msg_past_moved:   db "tsc moved ahead, deadline now, taken at once: ", 0
msg_future_moved: db "tsc moved back, deadline ahead, taken once reached: ", 0

        bits    16
        times   0x1000 - ($ - $$) db 0x90
ap_start:                               ; real mode, CS = F100, IP = 0
        xor     ax, ax
        mov     ds, ax
        mov     dword [AP_UP], 1
        ENTER_PM32 ap_pm
        bits    32
ap_pm:  FLAT_SEGMENTS 0x6000
        call    checks
        mov     dword [AP_DONE], 1
.halt:  cli
        hlt
        jmp     .halt

        bits    16
        RESET_VECTOR
