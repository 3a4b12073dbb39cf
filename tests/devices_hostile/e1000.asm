; The e1000 with hostile rings: transmit and receive rings on its own registers (where a
; written-back descriptor rings the transmit tail), on the I/O APIC, beyond RAM and
; across 4 GB; buffers there too; lengths of 0 and 0xFFFF; ring lengths of 0 and the
; largest; heads and tails outside the ring. Frames come back from the built-in network:
; each case sends an ARP request for its host, whose answer the receive ring takes.
        org     0
%include "hostile.inc"

BASE    equ 0xD0000000          ; the card's registers
ICR     equ BASE + 0x00C0
RCTL    equ BASE + 0x0100
TCTL    equ BASE + 0x0400
RDBAL   equ BASE + 0x2800
RDBAH   equ BASE + 0x2804
RDLEN   equ BASE + 0x2808
RDH     equ BASE + 0x2810
RDT     equ BASE + 0x2818
TDBAL   equ BASE + 0x3800
TDBAH   equ BASE + 0x3804
TDLEN   equ BASE + 0x3808
TDH     equ BASE + 0x3810
TDT     equ BASE + 0x3818

TXRING  equ 0x10000
RXRING  equ 0x11000
FRAME   equ 0x12000             ; the ARP request
RXBUF   equ 0x13000             ; 16 receive buffers of 2 KB

EOP_RS_IFCS equ 0x0B000000

        HOSTILE_START

; The transmit ring at %1 (low, high %2) of %3 bytes, head and tail at 0, transmit on.
%macro TX_RING 3
        mov     dword [TCTL], 0
        mov     dword [TDBAL], %1
        mov     dword [TDBAH], %2
        mov     dword [TDLEN], %3
        mov     dword [TDH], 0
        mov     dword [TDT], 0
        mov     dword [TCTL], 0x0A      ; enable, pad short frames
%endmacro

; The receive ring at %1 (low, high %2) of %3 bytes, head 0 and tail %4, receive on for
; every frame, 2 KB buffers.
%macro RX_RING 4
        mov     dword [RCTL], 0
        mov     dword [RDBAL], %1
        mov     dword [RDBAH], %2
        mov     dword [RDLEN], %3
        mov     dword [RDH], 0
        mov     dword [RDT], %4
        mov     dword [RCTL], 0x0400801A  ; enable, promiscuous, broadcast, strip the CRC
%endmacro

; Transmit descriptor %1 of TXRING: buffer %2 (low, high %3), %4 bytes.
%macro TX_DESC 4
        mov     dword [TXRING + (%1) * 16], %2
        mov     dword [TXRING + (%1) * 16 + 4], %3
        mov     dword [TXRING + (%1) * 16 + 8], EOP_RS_IFCS | (%4)
        mov     dword [TXRING + (%1) * 16 + 12], 0
%endmacro

; Receive descriptor %1 of RXRING: buffer %2 (low, high %3).
%macro RX_DESC 3
        mov     dword [RXRING + (%1) * 16], %2
        mov     dword [RXRING + (%1) * 16 + 4], %3
        mov     dword [RXRING + (%1) * 16 + 8], 0
        mov     dword [RXRING + (%1) * 16 + 12], 0
%endmacro

; The transmit tail moves to %1; then time for the answer to come back.
%macro SEND 1
        mov     dword [TDT], %1
        call    wait_answer
%endmacro

wait_answer:
        mov     ecx, 400000
        call    delay
        mov     eax, [ICR]              ; clear the causes
        ret

; A receive ring in RAM with buffers in RAM, and a transmit ring in RAM whose first
; descriptor sends the ARP request.
plain_rings:
        mov     ecx, 16
        xor     ebx, ebx
.rx:    mov     eax, ebx
        shl     eax, 11
        add     eax, RXBUF
        mov     edx, ebx
        shl     edx, 4
        mov     [RXRING + edx], eax
        mov     dword [RXRING + edx + 4], 0
        mov     dword [RXRING + edx + 8], 0
        mov     dword [RXRING + edx + 12], 0
        inc     ebx
        loop    .rx
        RX_RING RXRING, 0, 256, 15
        TX_DESC 0, FRAME, 0, 42
        TX_RING TXRING, 0, 256
        ret

main:
        SAY     {"e1000 hostile", 10}
        FIND_DEVICE 0x100E8086, "e1000"
        CONFIG  0x10, BASE
        CONFIG  0x04, 0x06                              ; memory, bus master
        ; the ARP request: who has 192.168.10.1, tell 192.168.10.2
        mov     esi, ROM + arp_request
        mov     edi, FRAME
        mov     ecx, arp_request_end - arp_request
        rep movsb

        call    plain_rings
        SEND    1
        cmp     word [RXBUF + 12], 0x0608               ; an ARP answer came back
        jne     bad
        OK      "a plain request and answer"

        ; ---- transmit
        call    plain_rings
        TX_RING TDBAL & ~0xF, 0, 256
        SEND    2
        OK      "transmit ring on its own registers"
        call    plain_rings
        TX_RING TDH & ~0xF, 0, 256
        SEND    1
        OK      "transmit ring on its own head and tail"
        call    plain_rings
        TX_RING IOAPIC, 0, 256
        SEND    1
        OK      "transmit ring on another device's registers"
        call    plain_rings
        TX_RING NOWHERE, 0, 256
        SEND    4
        OK      "transmit ring beyond RAM"
        call    plain_rings
        TX_RING WRAP4G, 0, 256
        SEND    3
        OK      "transmit ring across 4 GB"
        call    plain_rings
        TX_RING TXRING, 0, 0
        SEND    1
        OK      "transmit ring of length 0"
        call    plain_rings
        TX_RING TXRING, 0, 0xFFF80
        SEND    0xFFF7
        OK      "transmit ring of the largest length"
        call    plain_rings
        mov     dword [TDT], 200
        call    wait_answer
        OK      "transmit tail outside the ring"
        call    plain_rings
        TX_DESC 0, TDBAL, 0, 64
        SEND    1
        OK      "transmit buffer on its own registers"
        call    plain_rings
        TX_DESC 0, IOAPIC, 0, 64
        SEND    1
        OK      "transmit buffer on another device's registers"
        call    plain_rings
        TX_DESC 0, WRAP4G, 0, 64
        SEND    1
        OK      "transmit buffer across 4 GB"
        call    plain_rings
        TX_DESC 0, 0xFFFFFFF0, 0xFFFFFFFF, 64
        SEND    1
        OK      "transmit buffer at the top of the 64-bit space"
        call    plain_rings
        TX_DESC 0, FRAME, 0, 0
        SEND    1
        OK      "transmit buffer of 0 bytes"
        call    plain_rings
        TX_DESC 0, FRAME, 0, 0xFFFF
        SEND    1
        OK      "transmit buffer of 0xFFFF bytes"
        call    plain_rings
        mov     ecx, 15                                 ; one frame over 15 descriptors
        xor     ebx, ebx
.frags: mov     eax, ebx
        shl     eax, 4
        mov     dword [TXRING + eax], FRAME
        mov     dword [TXRING + eax + 4], 0
        mov     dword [TXRING + eax + 8], 0xFFFF | 0x02000000
        mov     dword [TXRING + eax + 12], 0
        inc     ebx
        loop    .frags
        SEND    15
        OK      "frame longer than the card takes"

        ; ---- receive
        call    plain_rings
        RX_RING RDBAL & ~0xF, 0, 256, 15
        SEND    1
        OK      "receive ring on its own registers"
        call    plain_rings
        RX_RING TDH & ~0xF, 0, 256, 15
        SEND    1
        OK      "receive ring on its own transmit tail"
        call    plain_rings
        RX_RING IOAPIC, 0, 256, 15
        SEND    1
        OK      "receive ring on another device's registers"
        call    plain_rings
        RX_RING NOWHERE, 0, 256, 15
        SEND    1
        OK      "receive ring beyond RAM"
        call    plain_rings
        RX_RING WRAP4G, 0, 256, 15
        SEND    1
        OK      "receive ring across 4 GB"
        call    plain_rings
        RX_RING RXRING, 0, 0, 0
        SEND    1
        OK      "receive ring of length 0"
        call    plain_rings
        RX_RING RXRING, 0, 256, 300
        SEND    1
        OK      "receive tail outside the ring"
        call    plain_rings
        RX_DESC 0, TDH & ~0xF, 0
        SEND    1
        OK      "receive buffer on its own transmit tail"
        call    plain_rings
        RX_DESC 0, IOAPIC, 0
        SEND    1
        OK      "receive buffer on another device's registers"
        call    plain_rings
        RX_DESC 0, WRAP4G, 0
        SEND    1
        OK      "receive buffer across 4 GB"
        call    plain_rings
        RX_DESC 0, 0, 0
        SEND    1
        OK      "receive buffer at address 0"

        mov     dword [RCTL], 0
        mov     dword [TCTL], 0
        FINISH  {"e1000 hostile done", 10}

bad:
        FINISH  {"bad", 10}

arp_request:
        db      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56
        db      0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01
        db      0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 192, 168, 10, 2
        db      0, 0, 0, 0, 0, 0, 192, 168, 10, 1
arp_request_end:

        RESET_VECTOR
