; System management mode through the chipset: the APM control port 0xB2 raises an SMI
; once the ACPI function's DEVACTB register (bus 0, device 1, function 3, register 0x5B)
; enables it. The handler at SMBASE + 0x8000 edits the state-save area; the program then
; checks what the area held, what RSM restored, an SMBASE relocation, an SMI raised
; inside SMM that waits for RSM, and RSM outside SMM (#UD).
        org     0
%include "guest.inc"

SCRATCH   equ 0x600     ; [0] SMI count, [4] SMBASE the handler writes, [8] the handler's CS,
                        ; [12] set: raise another SMI inside the handler, [16] the revision
BASE1     equ 0x30000
BASE2     equ 0x40000
REV64     equ 0x00020064

start:
        REAL_START
        mov     word [6 * 4], on_ud
        mov     word [6 * 4 + 2], 0xF000
        PRINT   msg_start

        ; the handler at both bases
        mov     ax, (BASE1 + 0x8000) >> 4
        call    copy_handler
        mov     ax, (BASE2 + 0x8000) >> 4
        call    copy_handler

        APM_SMI_ON

        ; ---- the first SMI, at the reset SMBASE; the handler moves SMBASE to BASE2
        mov     dword [SCRATCH + 4], BASE2
        mov     eax, 0x11223344
        mov     ebx, 0x55667788
        mov     ebp, 0x99AABBCC
        stc
        out     0xB2, al
after_smi1:
        jnc     fail                    ; the flags came back
        cmp     eax, 0x11223345         ; the handler added 1 to the saved EAX
        jne     fail
        cmp     ebx, 0x55667788
        jne     fail
        mov     cx, cs
        cmp     cx, 0xF000
        jne     fail
        PRINT   msg_restored

        ; what the area at BASE1 held
        mov     ax, BASE1 >> 4
        mov     es, ax
        PRINT   msg_rev
        mov     eax, [es:0xFEFC]
        call    hex32
        mov     [SCRATCH + 16], eax
        PRINT   msg_nl
        cmp     eax, REV64
        je      .wide
        mov     eax, [es:0xFFD0]        ; EAX
        mov     ebx, [es:0xFFF0]        ; EIP
        mov     cx, [es:0xFFAC]         ; CS selector
        mov     edx, [es:0xFEF8]        ; SMBASE (as the handler left it)
        mov     edi, [es:0xFFDC]        ; EBX
        jmp     .show
.wide:  mov     eax, [es:0xFFF8]
        cmp     dword [es:0xFFFC], 0    ; RAX's high half
        jne     fail
        mov     ebx, [es:0xFF78]
        mov     cx, [es:0xFE10]
        mov     edx, [es:0xFF00]
        mov     edi, [es:0xFFE0]        ; RBX
.show:  cmp     eax, 0x11223345
        jne     fail
        cmp     edi, 0x55667788
        jne     fail
        cmp     ebx, after_smi1
        jne     fail
        cmp     cx, 0xF000
        jne     fail
        cmp     edx, BASE2
        jne     fail
        PRINT   msg_area

        ; ---- the second SMI runs at the relocated base
        mov     dword [SCRATCH + 8], 0
        out     0xB2, al
        PRINT   msg_cs
        mov     ax, [SCRATCH + 8]
        call    hex16
        PRINT   msg_nl
        mov     ax, BASE2 >> 4
        mov     es, ax
        mov     eax, [es:0xFEFC]
        cmp     eax, [SCRATCH + 16]     ; the area moved with SMBASE
        jne     fail

        ; ---- an SMI raised inside the handler waits for RSM, then runs at once
        mov     dword [SCRATCH + 12], 1
        out     0xB2, al
        PRINT   msg_count
        mov     ax, [SCRATCH]
        call    hex16
        PRINT   msg_nl

        ; ---- RSM outside SMM
        rsm
        PRINT   msg_done
        jmp     shutdown16

fail:
        PRINT   msg_fail
        jmp     shutdown16

; #UD: step over the two-byte RSM
on_ud:
        PRINT   msg_ud
        push    bp
        mov     bp, sp
        add     word [bp + 2], 2
        pop     bp
        iret

; copies the handler to AX:0
copy_handler:
        push    ds
        mov     es, ax
        mov     ax, cs
        mov     ds, ax
        mov     si, smm_handler
        xor     di, di
        mov     cx, smm_handler_end - smm_handler
.byte:  mov     bl, [si]
        mov     [es:di], bl
        inc     si
        inc     di
        loop    .byte
        pop     ds
        ret

%include "hex32.inc"

; ---- the SMI handler, position-independent: CS is SMBASE >> 4, DS base 0, 4 GB limits
smm_handler:
        inc     dword [SCRATCH]
        mov     [SCRATCH + 8], cs
        mov     edx, [SCRATCH + 4]
        cmp     dword [cs:0xFEFC], REV64
        je      .wide
        inc     dword [cs:0xFFD0]       ; saved EAX
        mov     [cs:0xFEF8], edx        ; new SMBASE
        jmp     .more
.wide:  inc     dword [cs:0xFFF8]
        mov     [cs:0xFF00], edx
.more:  cmp     dword [SCRATCH + 12], 0
        je      .done
        mov     dword [SCRATCH + 12], 0
        out     0xB2, al                ; pending until RSM
.done:  rsm
smm_handler_end:

msg_start:    db "smm", 10, 0
msg_restored: db "rsm restored", 10, 0
msg_rev:      db "rev ", 0
msg_area:     db "save area ok", 10, 0
msg_cs:       db "second smi cs ", 0
msg_count:    db "smi count ", 0
msg_ud:       db "#UD at rsm", 10, 0
msg_done:     db "done", 10, 0
msg_fail:     db "FAIL", 10, 0
msg_nl:       db 10, 0

        RESET_VECTOR
