; A compare followed by a conditional jump, the pair that kelvo runs as one step: every
; condition after CMP and TEST at 8, 16 and 32 bits (register, immediate and memory
; forms) over a table of operand pairs, each branch checked against SETcc after the same
; compare and the flags after the branch against those after the compare alone;
; arithmetic and shifts whose flags the next compare overwrites (which kelvo then skips)
; against the same with a NOP between. Then what the guest can see between two such
; instructions: single steps with the flags at each, a #GP raised by the jump (its EIP
; is the jump's) and one raised by a memory compare (its EIP is the compare's), and a
; pair whose jump starts a trace of its own. Last, pairs of instructions whose first record
; kelvo gives a form that goes on to the second directly: single steps through them (each
; instruction must trap on its own, with the registers of that point), and a stack fault
; in the second of a pair (its EIP is the second's, and the first has retired).
        org     0
%include "guest.inc"

GDT     equ 0x2000
IDT     equ 0x1000
STEPS   equ 0x4000              ; EIPs seen by the single-step handler
SCR     equ 0x4800              ; the memory operands: the pair's two values
FLAGS   equ 0x08D5              ; OF, SF, ZF, AF, PF, CF

start:
        REAL_START
        mov     es, ax
        PRINT   msg_start
        COPY_GDT
        JUMP_PM32 pm32

        GDTR_IDTR

        align   8
gdt_rom:
        GDT_FLAT_RINGS
        dq      0x004F9B000000FFFF      ; 0x28 code, ring 0, base 0, limit 0xFFFFF
        dq      0x004093000000FFFF      ; 0x30 data, ring 0, base 0, limit 0xFFFF
gdt_rom_end:

        bits    32
%macro PRINT32 1
        mov     esi, ROM + %1
        call    print32
%endmacro

; %2 (a compare) then J%1, against the same compare then SET%1; the flags after the jump
; (on either path) against those after the compare.
%macro ONE 2
        %2
        j%1     %%taken
        pushfd
        mov     dl, 0
        jmp     %%join
%%taken:
        pushfd
        mov     dl, 1
%%join:
        pop     ecx
        %2
        set%1   dh
        pushfd
        pop     edi
        call    verify
%endmacro

%macro ALL16 1
        ONE     o, {%1}
        ONE     no, {%1}
        ONE     b, {%1}
        ONE     nb, {%1}
        ONE     z, {%1}
        ONE     nz, {%1}
        ONE     be, {%1}
        ONE     nbe, {%1}
        ONE     s, {%1}
        ONE     ns, {%1}
        ONE     p, {%1}
        ONE     np, {%1}
        ONE     l, {%1}
        ONE     nl, {%1}
        ONE     le, {%1}
        ONE     nle, {%1}
%endmacro

; %2 (arithmetic on EAX, after %1 sets or clears CF) right before a compare, against the
; same with a NOP between: the same EAX.
%macro DEAD 2
        mov     esi, eax
        %1
        %2
        cmp     edx, edx
        mov     edi, eax
        mov     eax, esi
        %1
        %2
        nop
        cmp     edx, edx
        mov     ecx, eax
        mov     eax, esi
        call    verify_eq
%endmacro

%macro DEAD_CF 1
        DEAD    stc, {%1}
        DEAD    clc, {%1}
%endmacro

; %2 (on EAX, after %1 sets or clears CF) right before %3 (on EDX, which starts as EBX),
; which overwrites the flags (or keeps them, by a shift count of 0), against the same with
; a NOP between: the same EAX and the same six flags after %3.
%macro DEAD_BY 3
        mov     esi, eax
        mov     edx, ebx
        %1
        %2
        %3
        pushfd
        pop     dword [SCR + 8]
        mov     edi, eax
        mov     eax, esi
        mov     edx, ebx
        %1
        %2
        nop
        %3
        pushfd
        pop     dword [SCR + 12]
        mov     ecx, eax
        mov     eax, esi
        call    verify_eq
        mov     edi, [SCR + 8]
        mov     ecx, [SCR + 12]
        and     edi, 0x8D5
        and     ecx, 0x8D5
        call    verify_eq
%endmacro

%macro DEAD_BY_CF 2
        DEAD_BY stc, {%1}, {%2}
        DEAD_BY clc, {%1}, {%2}
%endmacro

pm32:
        FLAT_SEGMENTS 0x7000
        IDT_GATES32 32, unexpected
        mov     eax, ROM + on_db
        mov     [IDT + 1 * 8], ax
        mov     eax, ROM + on_gp
        mov     [IDT + 13 * 8], ax
        mov     eax, ROM + on_ss
        mov     [IDT + 12 * 8], ax
        lidt    [ROM + idtr]

        ; ---- every condition over the operand table
        mov     dword [checks], 0
        mov     dword [bad], 0
        mov     ebp, ROM + pairs
.pair:  cmp     ebp, ROM + pairs_end
        jae     .table_done
        mov     eax, [ebp]
        mov     ebx, [ebp + 4]
        mov     [SCR], eax
        mov     [SCR + 4], ebx
        ALL16   {cmp eax, ebx}
        ALL16   {cmp ax, bx}
        ALL16   {cmp al, bl}
        ALL16   {cmp ah, bh}
        ALL16   {test eax, ebx}
        ALL16   {test ax, bx}
        ALL16   {test al, bl}
        ALL16   {cmp eax, 0x80000000}
        ALL16   {cmp ebx, byte -1}
        ALL16   {cmp ax, 0x7FFF}
        ALL16   {cmp al, 0x80}
        ALL16   {cmp bl, 1}
        ALL16   {test eax, 0x80000001}
        ALL16   {test ax, 0x8000}
        ALL16   {test al, 0x81}
        ALL16   {cmp [SCR], ebx}
        ALL16   {cmp eax, [SCR + 4]}
        ALL16   {cmp dword [SCR], 0x7FFFFFFF}
        ALL16   {cmp dword [SCR], byte -2}
        ALL16   {cmp word [SCR], bx}
        ALL16   {cmp ax, [SCR + 4]}
        ALL16   {cmp byte [SCR], 0x80}
        ALL16   {cmp bh, [SCR + 1]}
        ALL16   {test [SCR], ebx}
        ALL16   {test word [SCR + 2], 0x8001}
        ALL16   {test byte [SCR + 1], 0x81}
        DEAD_CF {add eax, ebx}
        DEAD_CF {adc eax, ebx}
        DEAD_CF {sbb eax, ebx}
        DEAD_CF {sub ax, bx}
        DEAD_CF {adc ax, bx}
        DEAD_CF {and al, bl}
        DEAD_CF {or ah, bh}
        DEAD_CF {xor eax, ebx}
        DEAD_CF {adc al, 0x7F}
        DEAD_CF {sbb ah, 0x80}
        DEAD_CF {sbb eax, 1}
        DEAD_CF {or eax, 0x80000000}
        DEAD_CF {inc eax}
        DEAD_CF {dec ax}
        DEAD_CF {inc ah}
        DEAD_CF {dec al}
        DEAD_CF {shl eax, 3}
        DEAD_CF {shr ax, 1}
        DEAD_CF {sar al, 7}
        DEAD_CF {shr eax, cl}
        DEAD_CF {imul eax, ebx}
        DEAD_CF {imul ax, bx}
        DEAD_CF {imul eax, ebx, -3}
        DEAD_CF {imul ax, bx, 0x1234}
        DEAD_BY_CF {imul eax, ebx}, {imul edx, ebx}
        DEAD_BY_CF {add eax, ebx}, {imul dx, bx, 7}
        DEAD_BY_CF {adc eax, ebx}, {shl edx, 5}
        DEAD_BY_CF {sub al, bl}, {shr dx, 17}
        DEAD_BY_CF {add eax, ebx}, {shl edx, 0}
        DEAD_BY_CF {sbb ax, bx}, {sar dl, 32}
        DEAD_BY_CF {shl eax, 3}, {sar edx, 2}
        add     ebp, 8
        jmp     .pair
.table_done:
        PRINT32 msg_checks
        mov     eax, [checks]
        call    hex32
        PRINT32 msg_bad
        mov     eax, [bad]
        call    hex32
        PRINT32 msg_nl

        ; ---- single steps: the trap after the compare shows the jump's EIP
        mov     dword [nsteps], 0
        mov     eax, 5
        mov     ebx, 7
        pushfd
        or      dword [esp], 0x100
        popfd
        nop
step_cmp:
        cmp     eax, ebx
step_jcc:
        jb      step_taken
        nop
step_taken:
        test    eax, eax
step_jcc2:
        jz      step_taken
        mov     ecx, -1
        inc     ecx
        cmp     eax, ebx
        sub     eax, ebx
        add     eax, ebx
        shr     eax, 1
        cmp     eax, ebx
step_last:
        pushfd
        and     dword [esp], ~0x100
        popfd
        PRINT32 msg_steps
        mov     ecx, [nsteps]
        mov     edi, STEPS
        jecxz   .shown
.show:  mov     eax, [edi]
        sub     eax, ROM + step_cmp
        call    hex32
        PRINT32 msg_slash
        mov     eax, [edi + 4]
        and     eax, FLAGS
        call    hex32
        PRINT32 msg_sp
        add     edi, 8
        loop    .show
.shown: PRINT32 msg_nl

        ; ---- a jump past the CS limit: #GP at the jump, after the compare retired
        mov     dword [gp_resume], ROM + gp_back
        jmp     0x28:(ROM + gp_test)
gp_test:
        mov     eax, 3
        cmp     eax, 3
gp_jcc:
        db      0x0F, 0x84                      ; je to 0x100010, past the limit
        dd      0x100010 - (ROM + $ + 4)
        PRINT32 msg_no_gp
gp_back:
        jmp     0x08:(ROM + gp_done)
gp_done:
        mov     esi, ROM + msg_gp
        mov     ebx, ROM + gp_jcc
        call    show_gp

        ; ---- a memory compare past the FS limit: #GP at the compare, the flags those
        ; before it
        mov     ax, 0x30
        mov     fs, ax
        mov     dword [gp_resume], ROM + gp_mem_back
        mov     eax, 1
        cmp     eax, 2
gp_mem_cmp:
        cmp     eax, [fs:0x20000]
        je      gp_mem_back
        PRINT32 msg_no_gp
gp_mem_back:
        mov     esi, ROM + msg_gp_mem
        mov     ebx, ROM + gp_mem_cmp
        call    show_gp

        ; ---- the jump of a pair heads a trace of its own: the first pass jumps to it, the
        ; second runs into it from the compare
        xor     ecx, ecx
        mov     eax, 1
        mov     ebx, 2
        cmp     eax, eax
        jmp     join_jcc
join_cmp:
        cmp     eax, ebx
join_jcc:
        jz      join_taken
        or      ecx, 0x10
        jmp     join_done
join_taken:
        inc     ecx
        cmp     ecx, 4
        jb      join_cmp
join_done:
        PRINT32 msg_join
        mov     eax, ecx
        call    hex32
        PRINT32 msg_nl

        ; ---- single steps through pairs: one trap and one EIP per instruction, and the
        ; sum of the registers at each
        mov     dword [nsteps], 0
        mov     dword [regsum], 0
        mov     ebp, esp
        push    dword 0x11112222
        push    dword 0x33334444
        mov     ebx, 0x10203040
        mov     edx, 0x0000F00D
        mov     esi, 5
        mov     edi, 7
        mov     byte [sum_steps], 1
        pushfd
        or      dword [esp], 0x100
        popfd
        nop
pair_first:
        mov     eax, ebx
        movzx   ecx, dx
        add     esi, edi
        mov     eax, [ebp - 8]
        mov     ebx, [ebp - 4]
        mov     ecx, [ebp - 8]
        cmp     eax, ebx
        mov     edx, eax
        pushfd
        and     dword [esp], ~0x100
        popfd
        mov     byte [sum_steps], 0
        mov     esp, ebp
        PRINT32 msg_pair_steps
        mov     ecx, [nsteps]
        mov     edi, STEPS
        jecxz   .pair_shown
.pair_show:
        mov     eax, [edi]
        sub     eax, ROM + pair_first
        call    hex32
        PRINT32 msg_sp
        add     edi, 8
        loop    .pair_show
.pair_shown:
        PRINT32 msg_regsum
        mov     eax, [regsum]
        call    hex32
        PRINT32 msg_nl

        ; ---- a stack fault in the second of a pair: the ADD has retired, the load has not
        mov     [saved_esp], esp
        mov     ax, 0x30                        ; limit 0xFFFF
        mov     ss, ax
        mov     esp, 0x7000
        mov     ebp, 0x20000
        mov     eax, 0x100
        mov     ebx, 0x23
        mov     ecx, 0x5A5A5A5A
        mov     dword [gp_resume], ROM + ss_back
        add     eax, ebx
ss_load:
        mov     ecx, [ebp - 8]
        PRINT32 msg_no_gp
ss_back:
        mov     dx, 0x10
        mov     ss, dx
        mov     esp, [saved_esp]
        mov     [ss_eax], eax
        mov     [ss_ecx], ecx
        PRINT32 msg_ss
        mov     eax, [gp_eip]
        sub     eax, ROM + ss_load
        call    hex32
        PRINT32 msg_eax
        mov     eax, [ss_eax]
        call    hex32
        PRINT32 msg_ecx
        mov     eax, [ss_ecx]
        call    hex32
        PRINT32 msg_nl

        PRINT32 msg_done
        jmp     shutdown32

; DL: the branch taken, DH: SETcc; ECX: flags after the branch, EDI: after the compare.
verify:
        inc     dword [checks]
        and     ecx, FLAGS
        and     edi, FLAGS
        cmp     dl, dh
        jne     .bad
        cmp     ecx, edi
        jne     .bad
        ret
.bad:   inc     dword [bad]
        push    eax
        PRINT32 msg_mismatch
        mov     eax, [checks]
        call    hex32
        PRINT32 msg_nl
        pop     eax
        ret

; The #GP seen: the message at ESI, then its EIP less EBX and its flags.
show_gp:
        call    print32
        mov     eax, [gp_eip]
        sub     eax, ebx
        call    hex32
        PRINT32 msg_gp_flags
        mov     eax, [gp_flags]
        and     eax, FLAGS
        call    hex32
        PRINT32 msg_nl
        ret

; ECX and EDI the same.
verify_eq:
        inc     dword [checks]
        cmp     ecx, edi
        jne     verify.bad
        ret

on_db:
        push    eax
        push    esi
        mov     esi, [nsteps]
        mov     eax, [esp + 8]
        mov     [STEPS + esi * 8], eax
        mov     eax, [esp + 16]                 ; EFLAGS
        mov     [STEPS + esi * 8 + 4], eax
        inc     dword [nsteps]
        cmp     byte [sum_steps], 0
        je      .out
        ; the registers at this step, each weighted by the step's number
        inc     esi
        mov     eax, [esp + 4]                  ; the guest's EAX
        add     eax, ebx
        add     eax, ecx
        add     eax, edx
        add     eax, [esp]                      ; ESI
        add     eax, edi
        imul    eax, esi
        add     [regsum], eax
.out:   pop     esi
        pop     eax
        iretd

; #SS: its EIP, then on at gp_resume with the registers as the fault found them.
on_ss:
        push    eax
        mov     eax, [esp + 8]                  ; past EAX and the error code: EIP
        mov     [gp_eip], eax
        mov     eax, [gp_resume]
        mov     [esp + 8], eax
        pop     eax
        add     esp, 4
        iretd

on_gp:
        mov     eax, [esp + 4]                  ; past the error code: EIP
        mov     [gp_eip], eax
        mov     eax, [esp + 12]                 ; EFLAGS
        mov     [gp_flags], eax
        mov     ecx, [gp_resume]
        mov     dword [esp + 4], ecx
        add     esp, 4
        iretd

unexpected:
        PRINT32 msg_unexpected
        jmp     shutdown32

        PRINT32_ROUTINE
        HEX32_ROUTINE
        SHUTDOWN32_ROUTINE

        align   4
pairs:  dd      0, 0
        dd      1, 2
        dd      2, 1
        dd      0x7FFFFFFF, 0x80000000
        dd      0x80000000, 0x7FFFFFFF
        dd      0xFFFFFFFF, 1
        dd      0xFFFFFFFF, 0xFFFFFFFF
        dd      0x12348001, 0x00017FFF
        dd      0x00FF7F80, 0x00017F7F
        dd      0x80000001, 0x80000001
pairs_end:

checks  equ 0x5000
bad     equ 0x5004
nsteps  equ 0x5008
gp_eip  equ 0x500C
gp_flags equ 0x5010
gp_resume equ 0x5014
regsum  equ 0x5018
sum_steps equ 0x501C
saved_esp equ 0x5020
ss_eax  equ 0x5024
ss_ecx  equ 0x5028

msg_start:      db "compare and branch", 10, 0
msg_checks:     db "checks ", 0
msg_bad:        db " mismatches ", 0
msg_mismatch:   db "mismatch at check ", 0
msg_steps:      db "steps ", 0
msg_no_gp:      db "no #GP", 10, 0
msg_gp:         db "#GP at jump+", 0
msg_gp_flags:   db " flags ", 0
msg_gp_mem:     db "#GP at compare+", 0
msg_join:       db "joined trace ", 0
msg_unexpected: db "unexpected exception", 10, 0
msg_sp:         db " ", 0
msg_slash:      db "/", 0
msg_nl:         db 10, 0
msg_pair_steps: db "pair steps ", 0
msg_regsum:     db "sum ", 0
msg_ss:         db "#SS at load+", 0
msg_eax:        db " eax ", 0
msg_ecx:        db " ecx ", 0
msg_done:       db "done", 10, 0

        RESET_VECTOR
