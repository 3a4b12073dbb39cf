; Two CPUs (cpu: count=2, a model with MONITOR and MWAIT): the application processor arms
; MONITOR on a line and waits in MWAIT with interrupts off, so that only a write to the
; line wakes it. The bootstrap processor arms a monitor of its own on another line, then
; writes the first one: the other CPU's MONITOR must leave its monitor armed, and the
; write must wake it.
        org     0
%include "smp.inc"

LINE_AP equ 0x800               ; the line the application processor waits on
LINE_BSP equ 0x900              ; the bootstrap processor's own line
AP_ARMED equ 0x604
AP_WOKE equ 0x608
SIPI_VECTOR equ 0xF1            ; it starts at F100:0000, ap_start below

start:  ENTER_PM32 bsp
        bits    32
bsp:    FLAT_SEGMENTS 0x7000
        xor     eax, eax
        mov     [AP_ARMED], eax
        mov     [AP_WOKE], eax
        mov     [LINE_AP], eax
        PRINT32 msg_start
        START_AP SIPI_VECTOR
.armed: pause
        cmp     dword [AP_ARMED], 1
        jne     .armed
        mov     ecx, 2000                       ; the other CPU is in MWAIT by now
.w:     loop    .w
        mov     eax, LINE_BSP
        xor     ecx, ecx
        xor     edx, edx
        monitor
        mov     dword [LINE_AP], 1              ; the write that wakes the other CPU
        mov     ecx, 1000000
.woke:  cmp     dword [AP_WOKE], 1
        je      .done
        loop    .woke
.done:  PRINT32 msg_woke
        cmp     dword [AP_WOKE], 1
        call    zf_line32
        xor     eax, eax
        xor     ecx, ecx
        jmp     shutdown32

        ZF_LINE32_ROUTINE

msg_start: db "mwait wake-up test", 10, 0
msg_woke:  db "woken by the write to its line: ", 0

        AP_ENTRY_PM32
        mov     eax, LINE_AP
        xor     ecx, ecx
        xor     edx, edx
        monitor
        mov     dword [AP_ARMED], 1
.wait:  cmp     dword [LINE_AP], 0
        jne     .woken
        xor     eax, eax
        xor     ecx, ecx
        mwait
        jmp     .wait
.woken: mov     dword [AP_WOKE], 1
.halt:  cli
        hlt
        jmp     .halt

        bits    16
        RESET_VECTOR
