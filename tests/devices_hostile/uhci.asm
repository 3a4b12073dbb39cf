; The UHCI controller with a hostile schedule: frame lists, queue heads and transfer
; descriptors on the I/O APIC, in ROM, beyond RAM; buffers on another device's registers,
; beyond RAM and across 4 GB; the longest and the invalid lengths; descriptors and queue
; heads linked to themselves. A tablet sits on port 1.
        org     0
%include "hostile.inc"

IOBASE  equ 0xC000              ; the controller's ports
USBCMD  equ IOBASE + 0x00
USBSTS  equ IOBASE + 0x02
FRNUM   equ IOBASE + 0x06
FLBASE  equ IOBASE + 0x08
PORTSC1 equ IOBASE + 0x10

FRAMES  equ 0x10000             ; the frame list, 1024 entries
QH      equ 0x11000
TDS     equ 0x11100             ; transfer descriptors, 32 bytes apart
SETUPB  equ 0x12000             ; the setup packet
BUFFER  equ 0x12100

T_BIT   equ 1
Q_BIT   equ 2
VF_BIT  equ 4
ACTIVE  equ 1 << 23
PID_SETUP equ 0x2D
PID_IN    equ 0x69
PID_OUT   equ 0xE1

        HOSTILE_START

; Every entry of the frame list := EAX.
fill_frames:
        push    ecx
        push    edi
        mov     edi, FRAMES
        mov     ecx, 1024
        rep stosd
        pop     edi
        pop     ecx
        ret

; The schedule runs from the frame list at EAX for a few frames, then stops.
run_frames:
        mov     dx, FLBASE
        out     dx, eax
        mov     dx, FRNUM
        xor     eax, eax
        out     dx, ax
        mov     dx, USBCMD
        mov     ax, 0x81                ; run, 64-byte packets
        out     dx, ax
        mov     ecx, 100000
        call    delay
        mov     dx, USBCMD
        xor     ax, ax
        out     dx, ax
        mov     dx, USBSTS
        mov     ax, 0x3F
        out     dx, ax
        mov     ecx, 5000
        call    delay
        ret

; Transfer descriptor %1 (index into TDS): link %2, token %3 (PID, address 0, endpoint 0,
; maximum length %4 - 1 in bits 21-31), buffer %5; active.
%macro TD 5
        mov     dword [TDS + (%1) * 32], %2
        mov     dword [TDS + (%1) * 32 + 4], ACTIVE | (3 << 27)
        mov     dword [TDS + (%1) * 32 + 8], (%3) | ((((%4) - 1) & 0x7FF) << 21)
        mov     dword [TDS + (%1) * 32 + 12], %5
%endmacro

; The queue head's element := the first TD; every frame holds the queue.
schedule_queue:
        mov     dword [QH], T_BIT
        mov     dword [QH + 4], TDS
        mov     eax, QH | Q_BIT
        call    fill_frames
        mov     eax, FRAMES
        call    run_frames
        ret

; A GET_DESCRIPTOR(device) of 18 bytes: setup, data IN of %2 bytes into %1, status OUT.
%macro GET_DESCRIPTOR 2
        TD      0, (TDS + 32) | VF_BIT, PID_SETUP, 8, SETUPB
        TD      1, (TDS + 64) | VF_BIT, PID_IN | (1 << 19), %2, %1
        TD      2, T_BIT, PID_OUT | (1 << 19), 0, 0
        call    schedule_queue
%endmacro

; The tablet's port reset and enabled.
reset_port:
        mov     dx, PORTSC1
        mov     ax, 0x200
        out     dx, ax
        mov     ecx, 1000
        call    delay
        xor     ax, ax
        out     dx, ax
        mov     ax, 0x0E                ; enabled, changes cleared
        out     dx, ax
        ret

main:
        SAY     {"uhci hostile", 10}
        FIND_DEVICE 0x70208086, "UHCI"
        CONFIG  0x20, IOBASE | 1
        CONFIG  0x04, 0x05                              ; ports, bus master
        mov     dword [SETUPB], 0x01000680
        mov     dword [SETUPB + 4], 18 << 16
        call    reset_port

        GET_DESCRIPTOR BUFFER, 18
        cmp     word [BUFFER], 0x0112                   ; a device descriptor came
        jne     bad
        OK      "a plain transfer"

        ; ---- frame lists
        mov     eax, IOAPIC
        call    run_frames
        OK      "frame list on another device's registers"
        mov     eax, LFB
        call    run_frames
        OK      "frame list in the frame buffer"
        mov     eax, NOWHERE
        call    run_frames
        OK      "frame list beyond RAM"
        mov     eax, 0xFFFFF000
        call    run_frames
        OK      "frame list in the BIOS ROM"

        ; ---- buffers
        call    reset_port
        GET_DESCRIPTOR IOAPIC, 18
        OK      "buffer on another device's registers"
        call    reset_port
        GET_DESCRIPTOR NOWHERE, 18
        OK      "buffer beyond RAM"
        call    reset_port
        GET_DESCRIPTOR WRAP4G, 18
        OK      "buffer across 4 GB"
        call    reset_port
        GET_DESCRIPTOR BUFFER, 0x500
        OK      "the longest buffer"
        call    reset_port
        GET_DESCRIPTOR BUFFER, 0x7FF
        OK      "a length the controller refuses"
        call    reset_port
        TD      0, T_BIT, PID_OUT, 0x500, WRAP4G
        call    schedule_queue
        OK      "an out buffer across 4 GB"

        ; ---- schedules that loop or lie elsewhere
        TD      0, TDS | VF_BIT, PID_IN | (5 << 8), 8, BUFFER
        call    schedule_queue
        OK      "a descriptor linked to itself"
        TD      0, (TDS + 32) | VF_BIT, PID_IN, 8, BUFFER
        TD      1, TDS | VF_BIT, PID_IN, 8, BUFFER
        mov     dword [TDS + 4], 0                      ; both inactive
        mov     dword [TDS + 36], 0
        call    schedule_queue
        OK      "inactive descriptors in a loop"
        mov     dword [QH], QH | Q_BIT                  ; the queue's head links to itself
        mov     dword [QH + 4], QH | Q_BIT              ; and so does its element
        mov     eax, QH | Q_BIT
        call    fill_frames
        mov     eax, FRAMES
        call    run_frames
        OK      "a queue head linked to itself"
        mov     eax, IOAPIC | Q_BIT
        call    fill_frames
        mov     eax, FRAMES
        call    run_frames
        OK      "a queue head on another device's registers"
        mov     eax, NOWHERE
        call    fill_frames
        mov     eax, FRAMES
        call    run_frames
        OK      "a descriptor beyond RAM"
        mov     eax, (WRAP4G + 8) & ~0xF
        call    fill_frames
        mov     eax, FRAMES
        call    run_frames
        OK      "a descriptor at the top of 4 GB"

        FINISH  {"uhci hostile done", 10}

bad:
        FINISH  {"bad", 10}

        RESET_VECTOR
