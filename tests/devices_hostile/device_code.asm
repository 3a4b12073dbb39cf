; Code run from device memory: a routine in the standard VGA's linear frame buffer is
; called, changed there and called again (the CPU must see the new bytes), one whose
; instruction crosses from one page of the frame buffer to the next, one in the VGA
; window at 0xA0000, and a jump where nothing answers, which reads all ones and raises
; the invalid-opcode fault as on a real machine.
        org     0
%include "hostile.inc"

IDT     equ 0x1000
VBE_LFB equ 0xE0000000

        HOSTILE_START

; VBE register %1 := %2.
%macro VBE 2
        mov     dx, 0x1CE
        mov     ax, %1
        out     dx, ax
        inc     dx
        mov     ax, %2
        out     dx, ax
%endmacro

; The routine "mov eax, %2; ret" at %1.
%macro ROUTINE 2
        mov     byte [%1], 0xB8
        mov     dword [%1 + 1], %2
        mov     byte [%1 + 5], 0xC3
%endmacro

; Calls %1 and checks that EAX came back as %2.
%macro CALL_CHECK 2
        xor     eax, eax
        mov     ebx, %1
        call    ebx
        cmp     eax, %2
        jne     bad
%endmacro

; The invalid-opcode fault: back to the address at RESUME.
RESUME  equ 0x600
ud_handler:
        mov     eax, [RESUME]
        mov     [esp], eax
        mov     dword [RESUME + 4], 1
        iretd

any_fault:
        FINISH  {"unexpected fault", 10}

idtr:   dw      256 * 8 - 1
        dd      IDT

main:
        SAY     {"device code", 10}
        IDT_GATES32 256, any_fault
        mov     eax, ROM + ud_handler
        mov     [IDT + 6 * 8], ax
        lidt    [ROM + idtr]
        ; On a PCI board the frame buffer sits where its BAR says: put it there, as the
        ; firmware would.
        FIND_DEVICE 0x11111234, "PCI VGA"
        CONFIG  0x10, VBE_LFB
        CONFIG  0x04, 0x03                              ; ports, memory
        VBE     4, 0                                    ; disabled while set
        VBE     1, 640
        VBE     2, 480
        VBE     3, 8
        VBE     4, 0x41                                 ; enabled, linear frame buffer

        ROUTINE VBE_LFB + 0x100, 0x12345678
        CALL_CHECK VBE_LFB + 0x100, 0x12345678
        OK      "a routine in the frame buffer"
        ROUTINE VBE_LFB + 0x100, 0x9ABCDEF0
        CALL_CHECK VBE_LFB + 0x100, 0x9ABCDEF0
        OK      "the routine changed in place"
        mov     ecx, 1000                               ; the same call many times
.again: push    ecx
        CALL_CHECK VBE_LFB + 0x100, 0x9ABCDEF0
        pop     ecx
        loop    .again
        OK      "the routine called a thousand times"
        ROUTINE VBE_LFB + 0x1FFE, 0x0BADC0DE
        CALL_CHECK VBE_LFB + 0x1FFE, 0x0BADC0DE
        OK      "an instruction across two pages of the frame buffer"
        VBE     4, 0
        VBE     4, 0x01                                 ; enabled, banked
        VBE     5, 0                                    ; bank 0 in the window
        ROUTINE 0xA0000 + 0x40, 0xA000C0DE
        CALL_CHECK 0xA0000 + 0x40, 0xA000C0DE
        OK      "a routine in the VGA window"

        mov     dword [RESUME], ROM + .resumed
        mov     dword [RESUME + 4], 0
        mov     ebx, NOWHERE
        jmp     ebx
.resumed:
        cmp     dword [RESUME + 4], 1
        jne     bad
        OK      "a jump where nothing answers faults"

        FINISH  {"device code done", 10}

bad:
        FINISH  {"bad", 10}

        RESET_VECTOR
