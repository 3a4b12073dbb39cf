; The IDE bus master with hostile descriptor tables: tables on the I/O APIC, in ROM,
; beyond RAM and at the top of 4 GB; buffers on another device's registers, beyond RAM
; and across 4 GB; byte counts of 0 (64 KB) and 2; tables without an end. The disk is a
; flat image on the primary channel's master.
        org     0
%include "hostile.inc"

BMBASE  equ 0xC040              ; the bus master's ports, primary channel
BMCMD   equ BMBASE + 0
BMSTS   equ BMBASE + 2
BMDTP   equ BMBASE + 4

PRD     equ 0x10000             ; the descriptor table
BUFFER  equ 0x20000

        HOSTILE_START

; Descriptor %1 of PRD: buffer %2, byte count %3 (0 = 64 KB), the last one when %4 is 1.
%macro PRD_ENTRY 4
        mov     dword [PRD + (%1) * 8], %2
        mov     dword [PRD + (%1) * 8 + 4], ((%3) & 0xFFFF) | ((%4) << 31)
%endmacro

; A DMA command %2 (0xC8 read, 0xCA write) of %3 sectors from sector 0, with the table at
; %1; the engine then stops.
%macro DMA 3
        mov     ebp, %1
        mov     bl, %2
        mov     cl, %3
        call    dma
%endmacro

dma:
        mov     dx, BMCMD
        xor     al, al
        out     dx, al                  ; stopped
        mov     dx, BMSTS
        mov     al, 6                   ; error and interrupt cleared
        out     dx, al
        mov     dx, BMDTP
        mov     eax, ebp
        out     dx, eax
        mov     dx, 0x1F6
        mov     al, 0xE0                ; master, LBA
        out     dx, al
        mov     dx, 0x1F2
        mov     al, cl
        out     dx, al
        xor     al, al
        mov     dx, 0x1F3
        out     dx, al
        inc     dx
        out     dx, al
        inc     dx
        out     dx, al
        mov     dx, 0x1F7
        mov     al, bl
        out     dx, al
        mov     dx, BMCMD
        mov     al, 0x09                ; start, towards memory
        cmp     bl, 0xC8
        je      .go
        mov     al, 0x01                ; start, from memory
.go:    out     dx, al
        mov     ecx, 300000
        call    delay
        mov     dx, BMCMD
        xor     al, al
        out     dx, al
        mov     dx, 0x1F7
        in      al, dx                  ; the drive's status, its interrupt taken
        test    al, 0x80                ; still busy: reset the channel
        jz      .done
        mov     dx, 0x3F6
        mov     al, 4
        out     dx, al
        mov     ecx, 1000
        call    delay
        xor     al, al
        out     dx, al
        mov     ecx, 20000
        call    delay
.done:  ret

main:
        SAY     {"ide bus master hostile", 10}
        FIND_DEVICE 0x70108086, "PCI IDE"
        CONFIG  0x20, BMBASE | 1
        CONFIG  0x04, 0x05                              ; ports, bus master

        PRD_ENTRY 0, BUFFER, 512, 1
        DMA     PRD, 0xC8, 1
        cmp     dword [BUFFER], 'kelv'                  ; the disk's first sector came
        jne     bad
        OK      "a plain read"

        ; ---- descriptor tables
        DMA     IOAPIC, 0xC8, 1
        OK      "table on another device's registers"
        DMA     NOWHERE, 0xC8, 1
        OK      "table beyond RAM"
        DMA     0xFFFFFFFC, 0xC8, 1
        OK      "table at the top of 4 GB"
        DMA     0xFFFFF000, 0xC8, 1
        OK      "table in the BIOS ROM"
        mov     edi, PRD                                ; 512 entries, none the last
        mov     ecx, 512
.noend: mov     dword [edi], BUFFER
        mov     dword [edi + 4], 2
        add     edi, 8
        loop    .noend
        DMA     PRD, 0xC8, 1
        OK      "table without an end"

        ; ---- buffers
        PRD_ENTRY 0, IOAPIC, 512, 1
        DMA     PRD, 0xC8, 1
        OK      "read into another device's registers"
        PRD_ENTRY 0, LFB, 512, 1
        DMA     PRD, 0xC8, 1
        OK      "read into the frame buffer"
        PRD_ENTRY 0, NOWHERE, 512, 1
        DMA     PRD, 0xC8, 1
        OK      "read beyond RAM"
        PRD_ENTRY 0, WRAP4G, 512, 1
        DMA     PRD, 0xC8, 1
        OK      "read across 4 GB"
        PRD_ENTRY 0, BUFFER, 0, 1
        DMA     PRD, 0xC8, 128
        OK      "a descriptor of 64 KB"
        PRD_ENTRY 0, BUFFER, 0, 1
        DMA     PRD, 0xC8, 1
        OK      "a descriptor longer than the transfer"
        PRD_ENTRY 0, BUFFER, 0x100, 1
        DMA     PRD, 0xC8, 2
        OK      "a descriptor shorter than the transfer"
        PRD_ENTRY 0, IOAPIC, 512, 1
        DMA     PRD, 0xCA, 1
        OK      "write from another device's registers"
        PRD_ENTRY 0, WRAP4G, 512, 1
        DMA     PRD, 0xCA, 1
        OK      "write from across 4 GB"
        PRD_ENTRY 0, BUFFER, 0, 1
        DMA     PRD, 0xCA, 0
        OK      "write of 256 sectors from 64 KB"

        FINISH  {"ide bus master hostile done", 10}

bad:
        FINISH  {"bad", 10}

        RESET_VECTOR
