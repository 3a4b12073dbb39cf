; The time-stamp counter runs with the machine's clock: two RDTSC reads around a loop
; differ, RDMSR of the TSC agrees, and a WRMSR of the TSC moves it.
        org     0
%include "guest.inc"
%include "pm32.inc"

        bits    16
start:
        xor     ax, ax
        mov     ss, ax
        mov     sp, 0x7000
        mov     ds, ax
        mov     es, ax
        PRINT   msg_start
        jmp     enter_pm32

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
        jmp     .end
.stuck: PRINT32 msg_stuck
.end:   PRINT32 msg_done
        jmp     shutdown32

msg_start: db "tsc", 10, 0
msg_moves: db "the TSC moves", 10, 0
msg_set:   db "the TSC takes a new value", 10, 0
msg_stuck: db "the TSC is stuck", 10, 0
msg_done:  db "done", 10, 0

        times   0xFFF0 - ($ - $$) db 0xFF
        bits    16
        jmp     0xF000:start
        times   0x10000 - ($ - $$) db 0xFF
