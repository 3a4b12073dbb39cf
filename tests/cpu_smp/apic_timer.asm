; The local APIC timer through the APIC page: the divide configuration after reset (it
; reads 0, divide by 2, and the timer runs at that rate), one-shot (one interrupt, then
; the count stays 0) and periodic (interrupts keep coming until the count is cleared).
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
        PRINT32 msg_dcr
        mov     eax, [APIC + 0x3E0]
        call    hex32
        call    nl32
        mov     dword [APIC + 0xF0], 0x1FF      ; software enabled, spurious vector 0xFF
        sti

        ; the same one-shot count at the reset rate and at divide by 1, timed by a loop
        call    time_one_shot
        mov     ebp, ecx
        mov     dword [APIC + 0x3E0], 0xB       ; divide by 1
        call    time_one_shot
        PRINT32 msg_reset_rate
        lea     eax, [ecx + ecx * 2]            ; reset loops / divide-1 loops above 1.5
        lea     edx, [ebp + ebp]
        PRINT32 msg_by2
        cmp     edx, eax
        ja      .rate_shown
        PRINT32 msg_by1
.rate_shown:
        call    nl32

        ; one-shot: one interrupt, then the count stays 0
        mov     dword [COUNT], 0
        mov     dword [APIC + 0x320], TVEC
        mov     dword [APIC + 0x380], 5000
        mov     eax, [APIC + 0x390]
        call    in_range
.wait1: hlt
        cmp     dword [COUNT], 0
        je      .wait1
        mov     ecx, 20000
.idle:  loop    .idle
        PRINT32 msg_one_shot
        mov     eax, [COUNT]
        call    hex32
        PRINT32 msg_current
        mov     eax, [APIC + 0x390]
        call    hex32
        call    nl32

        ; periodic: five interrupts, the count reloads between them
        mov     dword [COUNT], 0
        mov     dword [APIC + 0x320], TVEC | 0x20000
        mov     dword [APIC + 0x380], 3000
.wait5: hlt
        cmp     dword [COUNT], 5
        jb      .wait5
        mov     eax, [APIC + 0x390]
        call    in_range
        mov     dword [APIC + 0x380], 0         ; stops the timer
        mov     ebx, [COUNT]
        mov     ecx, 20000
.idle2: loop    .idle2
        PRINT32 msg_periodic
        mov     eax, ebx
        call    hex32
        PRINT32 msg_after_stop
        mov     eax, [COUNT]
        sub     eax, ebx
        call    hex32
        call    nl32
        cli
        xor     ecx, ecx                        ; the loop counts differ by the build
        xor     ebp, ebp
        jmp     shutdown32

; a one-shot count of 30000; ECX := the loops until its interrupt
time_one_shot:
        mov     dword [COUNT], 0
        mov     dword [APIC + 0x320], TVEC
        xor     ecx, ecx
        mov     dword [APIC + 0x380], 30000
.spin:  inc     ecx
        cmp     dword [COUNT], 0
        je      .spin
        ret

; prints "count in range" when 0 < EAX <= the initial count, else the value
in_range:
        test    eax, eax
        jz      .bad
        cmp     eax, [APIC + 0x380]
        ja      .bad
        PRINT32 msg_in_range
        ret
.bad:   PRINT32 msg_out_of_range
        call    hex32
        jmp     nl32

timer_isr:
        inc     dword [COUNT]
        mov     dword [APIC + 0xB0], 0          ; EOI
        iret

msg_start:        db "apic timer test", 10, 0
msg_dcr:          db "divide configuration after reset ", 0
msg_reset_rate:   db "the reset rate is divide ", 0
msg_by2:          db "by 2", 0
msg_by1:          db " (no: by 1)", 0
msg_one_shot:     db "one-shot interrupts ", 0
msg_current:      db ", current count ", 0
msg_periodic:     db "periodic interrupts ", 0
msg_after_stop:   db ", after the stop ", 0
msg_in_range:     db "current count in range", 10, 0
msg_out_of_range: db "current count out of range ", 0

        bits    16
        RESET_VECTOR
