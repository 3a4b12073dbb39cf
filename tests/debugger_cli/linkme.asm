; A guest for a stop at a trace end that kelvodbg follows by the branch's link: a loop of
; 32-bit CALLs by displacement (to a routine in the same page) runs ten times, which
; links each CALL to the routine's trace, then comes a magic breakpoint, then the same
; loop again. The transcript watches the stack slot the CALL writes once the magic
; breakpoint stops the run.
        org     0
%include "guest.inc"

start:
        REAL_START
        PRINT   msg_start
        call    calls
        xchg    bx, bx                  ; the magic breakpoint
        call    calls
        PRINT   msg_done
        jmp     shutdown16

; ten 32-bit calls of `tick`, which push the return address at 0x6ffa
calls:
        mov     cx, 10
.again: call    dword tick
        dec     cx
        jnz     near dword .again
        ret

tick:
        mov     al, '.'
        out     0xE9, al
        o32 ret

msg_start:    db "start", 10, 0
msg_done:     db "done", 10, 0

        RESET_VECTOR
