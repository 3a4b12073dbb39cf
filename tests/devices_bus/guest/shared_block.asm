; Two PCI windows in one 64 KB block, where a firmware puts them: the xHCI's 8 KB
; registers at 0xFEBF0000 and the Cirrus card's 4 KB register window right after them.
; Both must answer, in the running machine and in one restored from a state saved while
; the program waits: each register written before the wait reads back after it.
        org     0
%include "hostile.inc"

XHCI    equ 0xFEBF0000
MMIO    equ 0xFEBF2000          ; the Cirrus card's BAR 1
BLT_W   equ MMIO + 0x108        ; its BLT width register (16 bits)

        HOSTILE_START

; "xhci <CAPLENGTH..HCIVERSION> <CONFIG> cirrus <BLT width>"
show:
        SAY     "xhci "
        mov     eax, [XHCI]
        call    hex32
        SAY     " "
        movzx   ebx, byte [XHCI]
        mov     eax, [XHCI + ebx + 0x38]        ; CONFIG: the slots enabled
        call    hex32
        SAY     " cirrus "
        movzx   eax, word [BLT_W]
        call    hex32
        mov     al, 10
        out     0xE9, al
        ret

main:
        FIND_DEVICE 0x01941033, "xHCI"
        CONFIG  0x14, 0
        CONFIG  0x10, XHCI
        CONFIG  0x04, 0x06                              ; memory, bus master
        FIND_DEVICE 0x00B81013, "Cirrus"
        CONFIG  0x14, MMIO
        CONFIG  0x04, 0x03
        mov     dx, 0x3C4
        mov     ax, 0x1206                              ; the extensions unlocked
        out     dx, ax
        mov     ax, 0x0107                              ; extended modes on
        out     dx, ax
        movzx   ebx, byte [XHCI]
        mov     dword [XHCI + ebx + 0x38], 5
        mov     word [BLT_W], 0x1234
        SAY     "live: "
        call    show
        mov     ecx, 20000000                           ; the state is saved meanwhile
        call    delay
        SAY     "after the wait: "
        call    show
        FINISH  {"done", 10}

        RESET_VECTOR
