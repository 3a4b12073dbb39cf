; Virtual-8086 mode: entry by IRET from ring 0 with all six segments from the frame, INT
; through the IDT to ring 0 and the IRET back (the data segments come back from the
; frame), the IOPL-sensitive CLI and INT n raising #GP(0) at IOPL 0, and with CR4.VME an
; INT redirected through the real-mode vector table (FLAGS pushed with IOPL 3 and IF
; from VIF) while a vector whose bitmap bit is set still raises #GP(0), and a 16-bit
; IRET that would set IF while VIP is pending raises #GP(0) with SP unchanged.
; The program runs its virtual-8086 code from this ROM (segment 0xF000); that code has
; no ports at IOPL 0, so ring 0 prints what it left in memory.
%include "far.inc"

TSS     equ 0x3000
NEXT    equ 0x904           ; ring 0 goes on here when a #GP finds [RESUME] = 0
IMAGE   equ 0xA00           ; the FLAGS image the redirected INT 0x21 saw
SP_SEEN equ 0xA04           ; SP before and after the refused IRET

gdt_rom:
        GDT_FLAT
        dq      0x0000890030000088      ; 0x28 TSS with room for the redirection bitmap
gdt_rom_end:

; into virtual-8086 mode at F000:entry with the given EFLAGS
%macro ENTER_V86 2
        mov     esp, 0x7000
        push    dword 0x0600                    ; GS
        push    dword 0x0500                    ; FS
        push    dword 0xF000                    ; DS
        push    dword 0x0400                    ; ES
        push    dword 0x0900                    ; SS
        push    dword 0x0800                    ; ESP
        push    dword %2
        push    dword 0xF000
        push    dword %1
        iret
%endmacro

main:
        mov     dword [TSS + 4], 0x6000
        mov     dword [TSS + 8], DATA0
        mov     word [TSS + 102], 0x88          ; I/O map base, the bitmap 32 bytes below
        mov     edi, TSS + 0x68
        mov     ecx, 32
.bits:  mov     byte [edi], 0xFF
        inc     edi
        loop    .bits
        and     byte [TSS + 0x68 + 0x21 / 8], ~(1 << (0x21 % 8))
        mov     ax, 0x28
        ltr     ax
        mov     word [0x21 * 4], v86_int21
        mov     word [0x21 * 4 + 2], 0xF000
        GATE    13, gp_v86, 0x8E00
        GATE    0x41, int41, 0xEE00

        mov     dword [NEXT], ROM + phase2
        ENTER_V86 v86_iopl3, 0x23002           ; VM, IOPL 3

phase2:
        PRINT32 msg_iopl0
        mov     dword [NEXT], ROM + phase3
        ENTER_V86 v86_iopl0, 0x20002           ; VM, IOPL 0

phase3:
        PRINT32 msg_vme
        mov     eax, cr4
        or      eax, 1                          ; VME
        mov     cr4, eax
        mov     dword [NEXT], ROM + phase4
        ENTER_V86 v86_vme, 0xA0002             ; VM, VIF, IOPL 0

phase4:
        ; the frame of the last #GP is still on the ring-0 stack, error code popped
        movzx   eax, word [IMAGE]
        and     eax, 0xF200
        SHOW    msg_image
        mov     eax, [esp + 8]
        shr     eax, 19
        and     eax, 1
        SHOW    msg_vif
        call    newline
        PRINT32 msg_vip
        mov     dword [NEXT], ROM + finish
        ENTER_V86 v86_vip, 0x120002            ; VM, VIP, IOPL 0

finish:
        movzx   eax, word [SP_SEEN]
        SHOW    msg_sp
        movzx   eax, word [SP_SEEN + 2]
        SHOW    msg_space
        call    newline
        PRINT32 msg_done
        jmp     shutdown32

; INT 0x41 from virtual-8086 mode: the frame holds all the segments; DS is null here
int41:
        SHOW    msg_int41
        mov     eax, esp
        SHOW    msg_esp
        mov     eax, [esp + 8]
        shr     eax, 17
        and     eax, 1
        SHOW    msg_vm
        call    newline
        SHOWAT  msg_cs, 4
        SHOWAT  msg_ss, 16
        SHOWAT  msg_es, 20
        SHOWAT  msg_ds, 24
        SHOWAT  msg_fs, 28
        SHOWAT  msg_gs, 32
        SHOWSEG msg_ds_now, ds
        call    newline
        iret

; #GP from virtual-8086 mode: resume there at [RESUME], or with 0 go on in ring 0 at [NEXT]
gp_v86:
        mov     eax, [esp]
        SHOW    msg_gp
        call    newline
        add     esp, 4
        mov     eax, [cs:RESUME]
        cmp     eax, 0
        je      .next
        mov     [esp], eax
        iret
.next:  mov     ax, DATA0
        mov     ds, ax
        mov     es, ax
        jmp     [cs:NEXT]

        bits    16
v86_iopl3:
        mov     eax, 0x1234
        int     0x41
        ; the segments came back from the IRET frame
        mov     ax, es
        cmp     ax, 0x0400
        jne     .bad
        mov     ax, gs
        cmp     ax, 0x0600
        jne     .bad
        cli
        xor     ax, ax
        mov     ds, ax
        mov     dword [RESUME], 0
        hlt
.bad:   mov     ax, 0
        mov     ds, ax
        mov     dword [RESUME], 0
        mov     dword [NEXT], ROM + fail32
        hlt

v86_iopl0:
        xor     ax, ax
        mov     ds, ax
        mov     dword [RESUME], .after_cli
        cli
.after_cli:
        mov     dword [RESUME], .after_int
        int     0x41
.after_int:
        mov     dword [RESUME], 0
        hlt

v86_vme:
        xor     ax, ax
        mov     ds, ax
        int     0x21
        mov     dword [RESUME], .after_int
        int     0x22
.after_int:
        mov     dword [RESUME], 0
        hlt

v86_vip:
        xor     ax, ax
        mov     ds, ax
        push    word 0x0200                     ; FLAGS with IF
        push    cs
        push    word .after_iret
        mov     [SP_SEEN], sp
        mov     dword [RESUME], .refused
        iret
.after_iret:
        mov     dword [NEXT], ROM + fail32
.refused:
        mov     [SP_SEEN + 2], sp
        mov     dword [RESUME], 0
        hlt

v86_int21:
        mov     bp, sp
        mov     ax, [bp + 4]
        mov     [IMAGE], ax
        iret

        bits    32
msg_start:  db "virtual-8086 test", 10, 0
msg_int41:  db "int 41 eax=", 0
msg_esp:    db " esp=", 0
msg_vm:     db " vm=", 0
msg_cs:     db "  cs=", 0
msg_ss:     db " ss=", 0
msg_es:     db " es=", 0
msg_ds:     db " ds=", 0
msg_fs:     db " fs=", 0
msg_gs:     db " gs=", 0
msg_ds_now: db " ds now=", 0
msg_iopl0:  db "iopl 0", 10, 0
msg_vme:    db "vme", 10, 0
msg_image:  db "int 21 redirected, flags image iopl/if=", 0
msg_vif:    db " vif=", 0
msg_done:   db "done", 10, 0
msg_vip:    db "vip", 10, 0
msg_sp:     db "iret refused, sp before/after: ", 0
msg_space:  db " ", 0

        ROM_END
