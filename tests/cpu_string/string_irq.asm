; Long REP MOVSD, STOSB, INSW and OUTSW in the whole machine while the 8254 raises IRQ 0
; every 256 counts (about 215 instructions at "cpu: ips=1000000"): each instruction is
; interrupted between elements as often as the timer falls due, also where kelvo moves
; whole pages at a time, and resumes with the data intact.
        org     0
%include "guest.inc"

IRQS    equ 0x610            ; interrupts taken
PORT_FF equ 0x2A0            ; nobody answers: every read is all ones
; 64 KB runs are about 16384 or 32768 instructions long: 76 or 152 timer periods. Fewer
; than two thirds of them means runs went past timer events.
%macro EXPECT_IRQS 2                    ; label, least number
        PRINT   %1
        mov     ax, [IRQS]
        cmp     ax, %2
        jae     %%many
        PRINT   msg_few
        jmp     %%done
%%many: PRINT   msg_many
%%done:
%endmacro

start:
        REAL_START
        mov     word [8 * 4], irq0
        mov     word [8 * 4 + 2], 0xF000
        PRINT   msg_start
        PIC_INIT 0xFE, 0xFF             ; the 8259s: vectors 8 and 0x70, only IRQ 0 open
        mov     al, 0x34                ; counter 0, rate generator, a period of 256
        out     0x43, al
        mov     al, 0x00
        out     0x40, al
        mov     al, 0x01
        out     0x40, al

        mov     ax, 0x2000              ; a pattern in 0x20000-0x2FFFF
        mov     es, ax
        xor     di, di
        xor     ax, ax
.fill:  mov     [es:di], al
        add     al, 13
        xor     al, ah
        inc     ax
        inc     di
        jnz     .fill

        mov     ax, 0x2000
        mov     ds, ax
        mov     ax, 0x3000
        mov     es, ax
        cld
        call    irq_reset
        xor     esi, esi
        xor     edi, edi
        mov     ecx, 0x4000
        sti
        a32 rep movsd
        cli
        xor     ax, ax
        mov     ds, ax
        EXPECT_IRQS msg_movsd, 50
        mov     ax, 0x2000
        mov     ds, ax
        xor     esi, esi
        xor     edi, edi
        mov     ecx, 0x4000
        a32 repe cmpsd
        call    show_ecx

        call    irq_reset
        xor     edi, edi
        mov     ecx, 0xFFFF
        mov     al, 0x5A
        sti
        a32 rep stosb
        cli
        xor     ax, ax
        mov     ds, ax
        EXPECT_IRQS msg_stosb, 50
        mov     ax, 0x3000
        mov     ds, ax
        xor     esi, esi
        mov     ecx, 0xFFFF
.check: a32 lodsb
        cmp     al, 0x5A
        loope   .check
        call    show_ecx

        call    irq_reset
        xor     edi, edi
        mov     ecx, 0x7FFF
        mov     dx, PORT_FF
        sti
        a32 rep insw
        cli
        xor     ax, ax
        mov     ds, ax
        EXPECT_IRQS msg_insw, 100
        mov     ax, 0x3000
        mov     ds, ax
        xor     esi, esi
        mov     ecx, 0x7FFF
.ones:  a32 lodsw
        cmp     ax, 0xFFFF
        loope   .ones
        call    show_ecx

        call    irq_reset
        mov     ax, 0x2000
        mov     ds, ax
        xor     esi, esi
        mov     ecx, 0x7FFF
        mov     dx, PORT_FF
        sti
        a32 rep outsw
        cli
        push    esi
        xor     ax, ax
        mov     ds, ax
        EXPECT_IRQS msg_outsw, 100
        pop     eax
        call    hex32_16
        PRINT   msg_done
        jmp     shutdown16

irq_reset:
        push    ds
        push    ax
        xor     ax, ax
        mov     ds, ax
        mov     word [IRQS], 0
        pop     ax
        pop     ds
        ret

irq0:
        push    ax
        push    ds
        xor     ax, ax
        mov     ds, ax
        inc     word [IRQS]
        mov     al, 0x20
        out     0x20, al
        pop     ds
        pop     ax
        iret

; ECX after a check loop: 0 when every element matched
show_ecx:
        push    ds
        push    eax
        xor     ax, ax
        mov     ds, ax
        mov     eax, ecx
        call    hex32_16
        pop     eax
        pop     ds
        ret

; EAX as eight hex digits and a newline
hex32_16:
        ror     eax, 16
        call    hex16
        ror     eax, 16
        call    hex16
        mov     al, 10
        out     0xE9, al
        ret

msg_start:  db "string irq", 10, 0
msg_movsd:  db "movsd ", 0
msg_stosb:  db "stosb ", 0
msg_insw:   db "insw ", 0
msg_outsw:  db "outsw ", 0
msg_many:   db "interrupted", 10, 0
msg_few:    db "ran past timer events", 10, 0
msg_done:   db "done", 10, 0

        RESET_VECTOR
