; The time-stamp counter runs with the machine's clock: two RDTSC reads around a loop
; differ, RDMSR of the TSC agrees, a WRMSR of the TSC moves it, and in kelvodbg two reads
; eight instructions apart differ by eight.
        org     0
%include "guest.inc"
%include "pm32.inc"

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
        ; In kelvodbg each instruction is one tick, in the middle of a trace too: the
        ; second read counts the first, the MOV and six INCs. kelvo advances its clock
        ; where a trace ends, so its reads differ by less. Four times, in case a timer
        ; falls due.
        mov     ebp, 4
.each:  xor     edi, edi
        add     edi, 2
        rdtsc
        mov     ebx, eax
        inc     edi
        inc     edi
        inc     edi
        inc     edi
        inc     edi
        inc     edi
        rdtsc
        sub     eax, ebx
        cmp     eax, 8
        jne     .uneven
        dec     ebp
        jnz     .each
        PRINT32 msg_each
        jmp     .end
.uneven:
        PRINT32 msg_uneven
        call    hex32
        call    newline
        jmp     .end
.stuck: PRINT32 msg_stuck
.end:   PRINT32 msg_done
        jmp     shutdown32

msg_start: db "tsc", 10, 0
msg_moves: db "the TSC moves", 10, 0
msg_set:   db "the TSC takes a new value", 10, 0
msg_stuck: db "the TSC is stuck", 10, 0
msg_each:  db "the TSC counts each instruction", 10, 0
msg_uneven: db "eight instructions took ", 0
msg_done:  db "done", 10, 0

        RESET_VECTOR
