; Two CPUs (cpu: count=2) share a spin lock. The bootstrap processor releases it and takes
; it back with its next instructions, over and over, so that it holds the lock wherever
; its loop branches; the application processor spins for it (LOCK BTS, PAUSE) and must
; get it 100 times while the bootstrap processor goes round at most 2^22 times. Without
; fairness between the two, the waiting processor never finds the lock free.
        org     0
%include "smp.inc"

LOCKW   equ 0x600               ; bit 0: the lock
AP_GOT  equ 0x604               ; times the application processor held it
AP_DONE equ 0x608
SIPI_VECTOR equ 0xF1            ; it starts at F100:0000, ap_start below

start:  ENTER_PM32 bsp
        bits    32
bsp:    FLAT_SEGMENTS 0x7000
        xor     eax, eax
        mov     [AP_GOT], eax
        mov     [AP_DONE], eax
        mov     dword [LOCKW], 1         ; held from the start
        PRINT32 msg_start
        START_AP SIPI_VECTOR
        mov     ecx, 1 << 22
.again: mov     dword [LOCKW], 0         ; release ...
.take:  lock bts dword [LOCKW], 0        ; ... and take it back at once
        jc      .spin
        cmp     dword [AP_DONE], 1
        je      .done
        dec     ecx
        jnz     .again
        PRINT32 msg_starved
        jmp     .report
.spin:  pause
        jmp     .take
.done:  PRINT32 msg_shared
.report:
        mov     eax, [AP_GOT]
        call    hex32
        PRINT32 msg_times
        call    nl32
        xor     ecx, ecx                ; the turns decide how far the loop went
        jmp     shutdown32

        AP_ENTRY_PM32
.try:   lock bts dword [LOCKW], 0
        jnc     .got
        pause
        jmp     .try
.got:   inc     dword [AP_GOT]
        mov     dword [LOCKW], 0
        cmp     dword [AP_GOT], 100
        jb      .try
        mov     dword [AP_DONE], 1
.halt:  cli
        hlt
        jmp     .halt

msg_start:   db "lock hand-off test", 10, 0
msg_shared:  db "the application processor held the lock ", 0
msg_starved: db "starved: the application processor held the lock ", 0
msg_times:   db " times", 0

        bits    16
        RESET_VECTOR
