; A guest that writes sectors to the first ATA disk as a control sector tells it, then
; optionally flushes the drive's cache, and reports every result on port 0xE9.
;
; The control sector is LBA 0 of the slave disk on the same channel:
;   bytes 0-3  "KVDW"
;   u16 at 4   number of LBAs that follow (at most 126)
;   u8 at 6    how the run ends: 1 the shutdown port, otherwise halted for good
;   u8 at 7    the flush command sent after the writes (0xE7 or 0xEA), 0 for none
;   u32 at 8   the LBAs, in the order they are written
; Every dword of a sector written to LBA n is n XOR 0xA5A5A5A5. Lines printed:
; "W n" (written), "E n" (the drive reported an error), "FLUSH ok" / "FLUSH err",
; then "DONE".
        org     0
%include "guest.inc"

BUF     equ 0x1000          ; sector buffer (DS = ES = 0)
CTL     equ 0x2000          ; the control sector
MASTER  equ 0xE0            ; drive/head register: LBA, master
SLAVE   equ 0xF0

start:
        REAL_START
        mov     es, ax
        cld
        mov     dx, 0x3F6           ; no interrupts: the status is polled
        mov     al, 0x02
        out     dx, al
        mov     bl, SLAVE
        xor     eax, eax
        mov     di, CTL
        call    read_sector
        jc      .bad
        cmp     dword [CTL], 'KVDW'
        jne     .bad
        mov     cx, [CTL + 4]
        mov     bp, CTL + 8
.write: jcxz    .flush
        push    cx
        mov     eax, [bp]
        mov     edx, eax
        xor     edx, 0xA5A5A5A5
        mov     di, BUF
        mov     cx, 128
.fill:  mov     [di], edx
        add     di, 4
        loop    .fill
        mov     bl, MASTER
        mov     si, BUF
        call    write_sector
        mov     si, msg_w
        jnc     .said
        mov     si, msg_e
.said:  call    print16
        mov     eax, [bp]
        call    hex32
        mov     si, msg_nl
        call    print16
        add     bp, 4
        pop     cx
        dec     cx
        jmp     .write
.flush: mov     al, [CTL + 7]
        test    al, al
        jz      .done
        mov     ah, al
        call    wait_ready
        mov     dx, 0x1F6
        mov     al, MASTER
        out     dx, al
        mov     dx, 0x1F7
        mov     al, ah
        out     dx, al
        call    wait_ready
        mov     si, msg_flush_ok
        test    al, 0x01
        jz      .fl_said
        mov     si, msg_flush_err
.fl_said:
        call    print16
.done:  mov     si, msg_done
        call    print16
        cmp     byte [CTL + 6], 1
        jne     .halt
        jmp     shutdown16
.bad:   mov     si, msg_bad
        call    print16
.halt:  cli
        hlt
        jmp     .halt

; AL = the status once BSY is clear
wait_ready:
        mov     dx, 0x1F7
.poll:  in      al, dx
        test    al, 0x80
        jnz     .poll
        ret

; The task file for one sector at LBA EAX of the drive BL, then the command AL' = CL.
issue:
        push    eax
        call    wait_ready
        pop     eax
        push    eax
        mov     dx, 0x1F2
        mov     al, 1
        out     dx, al
        pop     eax
        push    eax
        mov     dx, 0x1F3
        out     dx, al
        shr     eax, 8
        mov     dx, 0x1F4
        out     dx, al
        shr     eax, 8
        mov     dx, 0x1F5
        out     dx, al
        shr     eax, 8
        and     al, 0x0F
        or      al, bl
        mov     dx, 0x1F6
        out     dx, al
        mov     dx, 0x1F7
        mov     al, cl
        out     dx, al
        pop     eax
        ret

; Reads the sector at LBA EAX of drive BL to ES:DI; CF set on an error.
read_sector:
        mov     cl, 0x20
        call    issue
        call    wait_ready
        test    al, 0x01
        jnz     .fail
        mov     cx, 256
        mov     dx, 0x1F0
        rep     insw
        clc
        ret
.fail:  stc
        ret

; Writes the sector at DS:SI to LBA EAX of drive BL; CF set when the drive reports an
; error, before the data or after it.
write_sector:
        mov     cl, 0x30
        call    issue
        call    wait_ready
        test    al, 0x01
        jnz     .fail
        test    al, 0x08
        jz      .fail
        mov     cx, 256
        mov     dx, 0x1F0
        rep     outsw
        call    wait_ready
        test    al, 0x01
        jnz     .fail
        clc
        ret
.fail:  stc
        ret

; EAX as eight hex digits
hex32:
        push    eax
        shr     eax, 16
        call    hex16
        pop     eax
        call    hex16
        ret

msg_w:          db "W ", 0
msg_e:          db "E ", 0
msg_nl:         db 10, 0
msg_flush_ok:   db "FLUSH ok", 10, 0
msg_flush_err:  db "FLUSH err", 10, 0
msg_done:       db "DONE", 10, 0
msg_bad:        db "no control sector", 10, 0

        RESET_VECTOR
