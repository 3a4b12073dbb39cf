; Every port and every PCI function's configuration space, as a guest that knows nothing
; of the machine might touch them: each port 0-0xFFFF read and written with a spread of
; values at 8, 16 and 32 bits, then each register of each function on bus 0 read,
; written with the same spread at each width and given its first value back. The run
; must reach its end: no device may stop the machine for what a guest asked. Last, each
; PIRQ is routed through the PCI-to-ISA bridge to each ISA line in turn.
;
; Left out: the writes that reset or power off the machine by design (the fast reset bit
; of port 0x92, the reset control at 0xCF9, the word "Shutdown" at 0x8900), the ports
; this program itself reports through (0xE9) and the firmware's message and panic ports
; (0x400-0x403, 0x500-0x503), the configuration mechanism's own ports (0xCF8-0xCFF: the
; second half drives them), and the host bridge's shadow registers 0x59-0x5F, which would
; take away the ROM this program runs from.
;
; The spread holds no value that places a memory window over the ROM at 0xF0000-0xFFFFF;
; while a register holds a test value the program touches no memory (a window may sit
; over low RAM for that moment).
        org     0
%include "hostile.inc"

        HOSTILE_START

values: dd      0x00000000, 0x55555555, 0xAAAAAAAA, 0xFFFFFFFF
VALUES  equ     4

; CF set when port DX is left out of the writes.
left_out:
        cmp     dx, 0x92
        je      .yes
        cmp     dx, 0xE9
        je      .yes
        cmp     dx, 0x8900
        je      .yes
        cmp     dx, 0xCF8
        jb      .firmware
        cmp     dx, 0xCFF
        jbe     .yes
.firmware:
        mov     ax, dx
        and     ax, 0xFCFC
        cmp     ax, 0x0400
        je      .yes
        cmp     ax, 0x0500
        je      .yes
        clc
        ret
.yes:   stc
        ret

; The port pass at one width: %1 is the accumulator of that width.
%macro PORT_PASS 1
        xor     edx, edx
%%port: in      %1, dx
        call    left_out
        jc      %%next
        xor     esi, esi
%%value:
        mov     eax, [values + ROM + esi * 4]
        out     dx, %1
        inc     esi
        cmp     esi, VALUES
        jb      %%value
%%next: inc     dx
        jnz     %%port
%endmacro

; The configuration pass at one width over the function in EBX: %1 is the accumulator
; of that width, %2 its size in bytes. Each register is read, written with each value
; and given its first value back, with nothing but registers in use.
%macro CONFIG_PASS 2
        xor     esi, esi                        ; the register
%%reg:  cmp     ebx, 0x80000000                 ; the host bridge's shadow registers
        jne     %%take
        lea     eax, [esi + %2 - 1]
        cmp     eax, 0x59
        jb      %%take
        cmp     esi, 0x5F
        jbe     %%next
%%take: mov     eax, esi
        and     eax, 0xFC
        or      eax, ebx
        mov     dx, 0xCF8
        out     dx, eax
        mov     edx, esi
        and     edx, 3
        add     edx, 0xCFC
        in      %1, dx
        mov     edi, eax                        ; the first value
        xor     ebp, ebp
%%value:
        mov     eax, [values + ROM + ebp * 4]
        out     dx, %1
        inc     ebp
        cmp     ebp, VALUES
        jb      %%value
        mov     eax, edi
        out     dx, %1
%%next: add     esi, %2
        cmp     esi, 0x100
        jb      %%reg
%endmacro

main:
        SAY     {"port and configuration sweep", 10}
        cli
        PORT_PASS al
        OK      "8-bit ports"
        PORT_PASS ax
        OK      "16-bit ports"
        PORT_PASS eax
        OK      "32-bit ports"

        mov     ebx, 0x80000000                 ; bus 0, device 0, function 0
.function:
        mov     eax, ebx
        mov     dx, 0xCF8
        out     dx, eax
        mov     dx, 0xCFC
        in      eax, dx
        cmp     ax, 0xFFFF
        je      .absent
        CONFIG_PASS al, 1
        CONFIG_PASS ax, 2
        CONFIG_PASS eax, 4
.absent:
        add     ebx, 0x100
        cmp     ebx, 0x80010000
        jb      .function
        OK      "configuration spaces"

        ; Every PIRQ routed to every ISA line in turn (those the ISA devices hold among
        ; them), then disabled again.
        mov     eax, 0x80000860                 ; the PIIX3's route registers
        mov     dx, 0xCF8
        out     dx, eax
        mov     dx, 0xCFC
.route: mov     ecx, 16
        xor     eax, eax
.line:  out     dx, al
        inc     eax
        loop    .line
        mov     al, 0x80
        out     dx, al
        inc     dx
        cmp     dx, 0xD00
        jb      .route
        OK      "every PIRQ on every line"

        FINISH  {"sweep done", 10}

        RESET_VECTOR
