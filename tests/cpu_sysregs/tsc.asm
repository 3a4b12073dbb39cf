; The time-stamp counter runs with the machine's clock: two RDTSC reads around a loop
; differ, RDMSR of the TSC agrees, a WRMSR of the TSC moves it, and the clock moves by one
; at each instruction (in kelvodbg; at trace ends in kelvo).
        org     0
%include "guest.inc"
%include "pm32.inc"

APIC    equ 0xFEE00000

        START_PM32 msg_start

        bits    32
main32:
        rdtsc
        mov     ebx, eax
        mov     esi, edx
        mov     ecx, 1000
.spin:  loop    .spin
        rdtsc
        sub     eax, ebx
        sbb     edx, esi
        jnz     .moved
        test    eax, eax
        jz      .stuck
.moved: PRINT32 msg_moves
        mov     ecx, 0x10
        xor     eax, eax
        mov     edx, 0x100              ; TSC := 2^40
        wrmsr
        rdmsr
        cmp     edx, 0x100
        jne     .stuck
        rdtsc
        cmp     edx, 0x100
        jne     .stuck
        PRINT32 msg_set
        ; In kelvodbg each instruction is one tick, in the middle of a trace too: two
        ; reads of a clock eight instructions apart differ by eight, on the TSC and on
        ; the local APIC timer's count (arming the timer reads the clock as well).
        ; kelvo advances its clock where a trace ends, so its reads differ by less.
        ; Four rounds, at different times of the board's timers.
        mov     dword [APIC + 0xF0], 0x1FF      ; software enabled
        mov     dword [APIC + 0x3E0], 0x0B      ; the timer divides by 1
        mov     dword [APIC + 0x320], 0x10020   ; one-shot and masked
        mov     ebp, 4
.round: xor     edi, edi
        add     edi, 2
        rdtsc
        mov     ebx, eax
%rep 6
        inc     edi
%endrep
        rdtsc
        sub     eax, ebx
        PRINT32 msg_tsc_span
        call    span
        mov     dword [APIC + 0x380], 0x10000000
        mov     ebx, [APIC + 0x390]
%rep 7
        inc     edi
%endrep
        mov     eax, [APIC + 0x390]
        sub     ebx, eax                        ; the count falls
        PRINT32 msg_apic_span
        mov     eax, ebx
        call    span
        call    newline
        dec     ebp
        jnz     .round
        jmp     .end
.stuck: PRINT32 msg_stuck
.end:   PRINT32 msg_done
        jmp     shutdown32

; EAX ticks for eight instructions: one each, fewer, or (wrong for both programs) more
span:   cmp     eax, 8
        jne     .not8
        PRINT32 msg_each
        ret
.not8:  ja      .more
        PRINT32 msg_fewer
        ret
.more:  call    hex32
        ret

msg_start: db "tsc", 10, 0
msg_moves: db "the TSC moves", 10, 0
msg_set:   db "the TSC takes a new value", 10, 0
msg_stuck: db "the TSC is stuck", 10, 0
msg_tsc_span:  db "eight instructions: TSC ", 0
msg_apic_span: db ", APIC timer ", 0
msg_each:  db "one tick each", 0
msg_fewer: db "fewer ticks", 0
msg_done:  db "done", 10, 0

        RESET_VECTOR
