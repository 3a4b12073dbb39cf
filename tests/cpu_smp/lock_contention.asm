; Two CPUs (cpu: count=2) take one spin lock ROUNDS times each, as a kernel's or a
; program's lock is taken: an exchange, and while it fails a PAUSE loop that reads the
; lock until it looks free. Inside the lock each adds one to a shared total with a plain
; load and store, and works a while: not at all in the first round, WORK_LONG iterations
; in the second. The total must come out exact, and the lock must change hands at least
; once in every 1,000 acquisitions: with no fairness a waiter finds the lock free only
; in the moment between the holder's release and its next exchange, and never gets it.
        org     0
%include "smp.inc"

LOCKV   equ 0x600               ; the lock: 0 free
TOTAL   equ 0x604               ; acquisitions, counted inside the lock
CHANGES equ 0x608               ; acquisitions by another CPU than the one before
OWNER   equ 0x60C               ; the CPU that took the lock last
WORK    equ 0x610               ; iterations inside the lock
ENDED   equ 0x614               ; CPUs through with the round
GO      equ 0x618               ; the round the application processor may start
AP_UP   equ 0x61C
ROUNDS  equ 5000
WORK_LONG equ 200
SIPI_VECTOR equ 0xF1            ; it starts at F100:0000, ap_start below

start:  ENTER_PM32 bsp
        bits    32
bsp:    FLAT_SEGMENTS 0x7000
        xor     eax, eax
        mov     [LOCKV], eax
        mov     [GO], eax
        mov     [AP_UP], eax
        PRINT32 msg_start
        START_AP SIPI_VECTOR
.w2:    pause
        cmp     dword [AP_UP], 1
        jne     .w2
        PRINT32 msg_short
        xor     eax, eax
        mov     edx, 1
        call    round
        PRINT32 msg_long
        mov     eax, WORK_LONG
        mov     edx, 2
        call    round
        xor     eax, eax                        ; the interleaving differs between the programs
        xor     ebx, ebx
        xor     ecx, ecx
        xor     edx, edx
        xor     esi, esi
        xor     edi, edi
        xor     ebp, ebp
        jmp     shutdown32

; One round with EAX iterations of work inside the lock, the application processor's
; start in it told by GO := EDX: prints whether the total is exact and whether the lock
; changed hands often enough.
round:  mov     [WORK], eax
        xor     eax, eax
        mov     [TOTAL], eax
        mov     [CHANGES], eax
        mov     [OWNER], eax
        mov     [ENDED], eax
        mov     [GO], edx
        xor     edi, edi
        call    contend
.wait:  pause
        cmp     dword [ENDED], 2
        jne     .wait
        PRINT32 msg_exact
        cmp     dword [TOTAL], 2 * ROUNDS
        call    zf_line32
        PRINT32 msg_changes
        cmp     dword [CHANGES], 2 * ROUNDS / 1000
        setae   al
        cmp     al, 1
        call    zf_line32
        ret

; ROUNDS acquisitions by CPU EDI.
contend:
        mov     ebp, ROUNDS
.take:  mov     eax, 1
        xchg    [LOCKV], eax
        test    eax, eax
        jz      .got
.spin:  pause
        cmp     dword [LOCKV], 0
        jne     .spin
        jmp     .take
.got:   cmp     [OWNER], edi
        je      .same
        inc     dword [CHANGES]
        mov     [OWNER], edi
.same:  mov     ecx, [WORK]
        jecxz   .add
.work:  loop    .work
.add:   mov     eax, [TOTAL]
        inc     eax
        mov     [TOTAL], eax
        mov     dword [LOCKV], 0                ; release
        dec     ebp
        jnz     .take
        lock inc dword [ENDED]
        ret

        ZF_LINE32_ROUTINE

msg_start:   db "lock contention test", 10, 0
msg_short:   db "short critical section", 10, 0
msg_long:    db "long critical section", 10, 0
msg_exact:   db "total exact: ", 0
msg_changes: db "changed hands once per 1000 acquisitions: ", 0

        AP_ENTRY_PM32
        mov     dword [AP_UP], 1
        mov     edi, 1
        mov     ebx, 1
.next:  pause
        cmp     [GO], ebx
        jne     .next
        call    contend
        inc     ebx
        cmp     ebx, 3
        jne     .next
        xor     eax, eax
        xor     ebx, ebx
        xor     ecx, ecx
.halt:  cli
        hlt
        jmp     .halt

        bits    16
        RESET_VECTOR
