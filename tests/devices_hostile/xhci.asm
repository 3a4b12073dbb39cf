; The xHCI controller with hostile rings: event rings on its own doorbells and runtime
; registers, on the I/O APIC, beyond RAM and across 4 GB; segment tables of size 0 and
; 0xFFFF; command rings on its own registers and in link loops; device contexts on its
; own registers; transfers to and from its own registers and across 4 GB, of lengths 0
; and beyond its buffer; transfer rings that loop. A tablet sits on root port 3.
        org     0
%include "hostile.inc"

BASE    equ 0xD0000000          ; the controller's registers
CAP     equ BASE
USBCMD  equ BASE + 0x20
USBSTS  equ BASE + 0x24
CRCR    equ BASE + 0x38
DCBAAP  equ BASE + 0x50
CONFIGR equ BASE + 0x58
IMAN    equ BASE + 0x620
ERSTSZ  equ BASE + 0x628
ERSTBA  equ BASE + 0x630
ERDP    equ BASE + 0x638
PORTSC3 equ BASE + 0x440
DOORBELL equ BASE + 0x800

ERST    equ 0x10000             ; the event ring segment table
EVRING  equ 0x11000             ; an event ring in RAM, 256 TRBs
CMDRING equ 0x12000
DCBAA   equ 0x13000
OUTCTX  equ 0x14000
INCTX   equ 0x15000
EP0RING equ 0x16000
BUFFER  equ 0x17000

TRB_NORMAL   equ 1 << 10
TRB_SETUP    equ 2 << 10
TRB_DATA     equ 3 << 10
TRB_STATUS   equ 4 << 10
TRB_LINK     equ 6 << 10
TRB_ENABLE   equ 9 << 10
TRB_ADDRESS  equ 11 << 10
TRB_NOOP_CMD equ 23 << 10
IDT_BIT      equ 1 << 6
DIR_IN       equ 1 << 16

        HOSTILE_START

; A TRB at EDI: parameter low, parameter high, status, control (with cycle 1); EDI moves on.
%macro TRB 4
        mov     dword [edi], %1
        mov     dword [edi + 4], %2
        mov     dword [edi + 8], %3
        mov     dword [edi + 12], (%4) | 1
        add     edi, 16
%endmacro

; The controller reset and running with its event ring on the segment table at ERST,
; whose one entry says base %1 (low, high) and size %3; commands come from CMDRING.
%macro RESTART 3
        mov     dword [USBCMD], 2       ; host controller reset
        mov     dword [ERST], %1
        mov     dword [ERST + 4], %2
        mov     dword [ERST + 8], %3
        mov     dword [ERST + 12], 0
        call    restart
%endmacro

restart:
        mov     dword [CONFIGR], 8
        mov     dword [DCBAAP], DCBAA
        mov     dword [DCBAAP + 4], 0
        mov     dword [ERSTSZ], 1
        mov     dword [ERDP], EVRING
        mov     dword [ERDP + 4], 0
        mov     dword [ERSTBA + 4], 0
        mov     dword [ERSTBA], ERST
        mov     dword [CRCR + 4], 0
        mov     dword [CRCR], CMDRING | 1
        mov     dword [IMAN], 2
        mov     dword [USBCMD], 5       ; run, interrupts on
        ret

; Clears the rings and contexts in RAM.
clear_ram:
        mov     edi, ERST
        mov     ecx, 0x8000
        xor     eax, eax
        rep stosb
        ret

; The command ring holds one no-op command; the command doorbell rings.
noop_command:
        call    clear_ram
        mov     edi, CMDRING
        TRB     0, 0, 0, TRB_NOOP_CMD
        mov     dword [DOORBELL], 0
        ret

; Slot 1 enabled and addressed for the tablet on root port 3, its default endpoint's
; ring at %1 (low, high).
%macro ADDRESS_TABLET 2
        call    clear_ram
        mov     dword [PORTSC3], (1 << 9) | (1 << 4)    ; powered, reset
        mov     dword [DCBAA + 8], OUTCTX
        mov     dword [INCTX + 4], 3                    ; add the slot and endpoint 0
        mov     dword [INCTX + 0x20], 1 << 27           ; slot: one entry
        mov     dword [INCTX + 0x24], 3 << 16           ; root port 3
        mov     dword [INCTX + 0x44], (4 << 3) | (8 << 16) | (3 << 1)  ; control, 8 bytes
        mov     dword [INCTX + 0x48], (%1) | 1          ; ring, cycle 1
        mov     dword [INCTX + 0x4C], %2
        mov     edi, CMDRING
        TRB     0, 0, 0, TRB_ENABLE
        TRB     INCTX, 0, 0, TRB_ADDRESS | (1 << 24)
        mov     dword [DOORBELL], 0
%endmacro

; A GET_DESCRIPTOR(device) of %2 bytes into %1 (low, high in %3) on the default
; endpoint's ring at EP0RING, with a data stage of %4 bytes; the endpoint's doorbell rings.
%macro GET_DESCRIPTOR 4
        mov     edi, EP0RING
        TRB     0x01000680, (%2) << 16, 8, TRB_SETUP | IDT_BIT | (3 << 16)
        TRB     %1, %3, %4, TRB_DATA | DIR_IN
        TRB     0, 0, 0, TRB_STATUS | (1 << 5)
        mov     dword [DOORBELL + 4], 1
        mov     ecx, 20000
        call    delay
%endmacro

main:
        SAY     {"xhci hostile", 10}
        FIND_DEVICE 0x01941033, "xHCI"
        CONFIG  0x10, BASE
        CONFIG  0x04, 0x06                              ; memory, bus master

        ; ---- event rings
        RESTART DOORBELL, 0, 16
        call    noop_command
        OK      "event ring on the command doorbell"
        RESTART IMAN, 0, 16
        call    noop_command
        cmp     dword [ERSTBA], ERST                    ; the event did not land there
        jne     bad
        OK      "event ring on the interrupter's registers"
        RESTART CAP, 0, 16
        call    noop_command
        OK      "event ring on the capability registers"
        RESTART IOAPIC, 0, 16
        call    noop_command
        OK      "event ring on another device's registers"
        RESTART LFB, 0, 16
        call    noop_command
        OK      "event ring in the frame buffer"
        RESTART NOWHERE, 0, 16
        call    noop_command
        OK      "event ring beyond RAM"
        RESTART WRAP4G, 0, 16
        call    noop_command
        call    noop_command
        OK      "event ring across 4 GB"
        RESTART 0xFFFFF000, 0xFFFFFFFF, 16
        call    noop_command
        OK      "event ring at the top of the 64-bit space"
        RESTART EVRING, 0, 0
        call    noop_command
        OK      "event ring segment of size 0"
        RESTART EVRING, 0, 0xFFFF
        call    noop_command
        OK      "event ring segment of size 0xFFFF"
        RESTART EVRING, 0, 2
        mov     dword [ERSTSZ], 0xFFFF
        mov     dword [ERSTBA], ERST
        call    noop_command
        call    noop_command
        call    noop_command
        OK      "segment table of 0xFFFF entries"

        ; ---- command rings
        RESTART EVRING, 0, 256
        mov     dword [CRCR], (DOORBELL & 0xFFFFFFC0) | 1
        mov     dword [DOORBELL], 0
        OK      "command ring on the doorbells"
        RESTART EVRING, 0, 256
        mov     dword [CRCR], NOWHERE | 1
        mov     dword [DOORBELL], 0
        OK      "command ring beyond RAM"
        RESTART EVRING, 0, 256
        call    clear_ram
        mov     edi, CMDRING
        TRB     CMDRING + 16, 0, 0, TRB_LINK
        TRB     CMDRING, 0, 0, TRB_LINK
        mov     dword [DOORBELL], 0
        OK      "command ring of links in a loop"
        RESTART EVRING, 0, 256
        call    clear_ram
        mov     edi, CMDRING
        TRB     CMDRING, 0, 0, TRB_LINK | 2             ; to itself, toggling the cycle
        mov     dword [DOORBELL], 0
        OK      "command ring linked to itself"

        ; ---- device contexts
        RESTART EVRING, 0, 256
        mov     dword [DCBAAP], DOORBELL
        call    clear_ram
        mov     edi, CMDRING
        TRB     0, 0, 0, TRB_ENABLE
        TRB     BASE, 0, 0, TRB_ADDRESS | (1 << 24)
        mov     dword [DOORBELL], 0
        OK      "device contexts on the doorbells"
        RESTART EVRING, 0, 256
        call    clear_ram
        mov     dword [DCBAA + 8], WRAP4G & ~0x3F
        mov     edi, CMDRING
        TRB     0, 0, 0, TRB_ENABLE
        TRB     WRAP4G, 0, 0, TRB_ADDRESS | (1 << 24)
        mov     dword [DOORBELL], 0
        OK      "device contexts across 4 GB"

        ; ---- transfers on the tablet's default endpoint
        RESTART EVRING, 0, 256
        ADDRESS_TABLET EP0RING, 0
        GET_DESCRIPTOR BUFFER, 18, 0, 18
        cmp     word [BUFFER], 0x0112                   ; a device descriptor came
        jne     bad
        OK      "a plain transfer"
        RESTART EVRING, 0, 256
        ADDRESS_TABLET EP0RING, 0
        GET_DESCRIPTOR DOORBELL, 18, 0, 18
        OK      "transfer into the doorbells"
        RESTART EVRING, 0, 256
        ADDRESS_TABLET EP0RING, 0
        GET_DESCRIPTOR IOAPIC, 18, 0, 18
        OK      "transfer into another device's registers"
        RESTART EVRING, 0, 256
        ADDRESS_TABLET EP0RING, 0
        GET_DESCRIPTOR WRAP4G, 18, 0, 18
        OK      "transfer across 4 GB"
        RESTART EVRING, 0, 256
        ADDRESS_TABLET EP0RING, 0
        GET_DESCRIPTOR BUFFER, 0xFFFF, 0, 0x1FFFF
        OK      "transfer longer than the buffer"
        RESTART EVRING, 0, 256
        ADDRESS_TABLET EP0RING, 0
        GET_DESCRIPTOR BUFFER, 0, 0, 0
        OK      "transfer of 0 bytes"
        RESTART EVRING, 0, 256
        ADDRESS_TABLET DOORBELL, 0
        mov     dword [DOORBELL + 4], 1
        OK      "transfer ring on the doorbells"
        RESTART EVRING, 0, 256
        ADDRESS_TABLET EP0RING, 0
        mov     edi, EP0RING
        TRB     EP0RING + 16, 0, 0, TRB_LINK
        TRB     EP0RING, 0, 0, TRB_LINK
        mov     dword [DOORBELL + 4], 1
        mov     ecx, 20000
        call    delay
        OK      "transfer ring of links in a loop"
        RESTART EVRING, 0, 256
        ADDRESS_TABLET EP0RING, 0
        mov     edi, EP0RING
        mov     ecx, 255
.normals:
        TRB     BUFFER, 0, 8, TRB_NORMAL
        loop    .normals
        TRB     EP0RING, 0, 0, TRB_LINK
        mov     dword [DOORBELL + 4], 1
        mov     ecx, 50000
        call    delay
        OK      "transfer ring that never ends"

        mov     dword [USBCMD], 2
        FINISH  {"xhci hostile done", 10}

bad:
        FINISH  {"bad", 10}

        RESET_VECTOR
