; The floppy controller and its ISA DMA channel with hostile commands and transfers: the
; commands the image cannot carry out (sectors of 1,024 bytes, a format with N=3 or with
; 9 sectors on an 18-sector medium), a read with the DMA request held off by the DOR
; (it waits) and one in non-DMA mode (through the FIFO), transfers into the VGA window
; and the ROM, across a 64 KB DMA page and of 64 KB, a read whose DMA channel stays
; masked or has the illegal transfer type, a new command while one is pending, and a
; seek whose time runs out under another command. A 1.44 MB image is drive A.
        org     0
%include "hostile.inc"

DOR     equ 0x3F2
MSR     equ 0x3F4
FIFO    equ 0x3F5
BUFFER  equ 0x10000

        HOSTILE_START

; A byte into the FIFO once the controller asks for one (a bounded wait).
fdc_out:
        push    ecx
        push    eax
        mov     ecx, 100000
        mov     dx, MSR
.wait:  in      al, dx
        and     al, 0xC0
        cmp     al, 0x80
        je      .put
        loop    .wait
.put:   pop     eax
        mov     dx, FIFO
        out     dx, al
        pop     ecx
        ret

; The command bytes %1... into the FIFO.
%macro FDC 1-*
%rep %0
        mov     al, %1
        call    fdc_out
%rotate 1
%endrep
%endmacro

; Waits for the result phase (bounded) and reads it into RESULT; AL := ST0, or 0xFF when
; no result came.
RESULT  equ 0x600
results:
        mov     byte [RESULT], 0xFF
        mov     edi, RESULT
        mov     ecx, 2000000
        mov     dx, MSR
.wait:  in      al, dx
        and     al, 0xC0
        cmp     al, 0xC0
        je      .read
        loop    .wait
        jmp     .done
.read:  mov     dx, FIFO
        in      al, dx
        stosb
        mov     dx, MSR
        mov     ecx, 1000
.more:  in      al, dx
        and     al, 0xC0
        cmp     al, 0xC0
        je      .read
        loop    .more
.done:  mov     al, [RESULT]
        ret

; Channel 2 of the DMA controller: %1 address (24 bits), %2 bytes, mode %3 (0x46 to
; memory, 0x4A from memory); unmasked unless %4 is 1.
%macro DMA2 4
        mov     al, 0x06
        out     0x0A, al
        out     0x0C, al
        mov     al, %3
        out     0x0B, al
        mov     al, (%1) & 0xFF
        out     0x04, al
        mov     al, ((%1) >> 8) & 0xFF
        out     0x04, al
        mov     al, ((%1) >> 16) & 0xFF
        out     0x81, al
        mov     al, ((%2) - 1) & 0xFF
        out     0x05, al
        mov     al, (((%2) - 1) >> 8) & 0xFF
        out     0x05, al
        mov     al, 0x02 | ((%4) << 2)
        out     0x0A, al
%endmacro

; The controller reset, its four reset interrupts sensed, the drive's timing specified,
; drive 0 selected with its motor on and DMA on.
reset_fdc:
        mov     dx, DOR
        mov     al, 0x18
        out     dx, al
        mov     ecx, 1000
        call    delay
        mov     al, 0x1C
        out     dx, al
        mov     ecx, 20000
        call    delay
        mov     ebx, 4
.sense: FDC     0x08
        call    results
        dec     ebx
        jnz     .sense
        FDC     0x03, 0xAF, 0x02
        ret

; A read of C0 H0 S1 (N %1, the end of track %2) into channel 2's buffer.
%macro READ 2
        FDC     0x46, 0x00, 0, 0, 1, %1, %2, 0x1B, 0xFF
%endmacro

main:
        SAY     {"floppy hostile", 10}
        mov     al, 0x00
        out     0xD8, al                ; controller 2's flip-flop, then the cascade open
        mov     al, 0xC0
        out     0xD6, al
        mov     al, 0x00
        out     0xD4, al
        call    reset_fdc

        DMA2    BUFFER, 512, 0x46, 0
        READ    2, 1
        call    results
        test    al, 0xC0
        jnz     bad
        cmp     dword [BUFFER], 'kelv'
        jne     bad
        OK      "a plain read"

        ; ---- commands the image cannot carry out
        DMA2    BUFFER, 1024, 0x46, 0
        READ    3, 1
        call    results
        and     al, 0xC0
        cmp     al, 0x40
        jne     bad
        OK      "read data of 1,024-byte sectors fails"
        DMA2    BUFFER, 512, 0x4A, 0
        FDC     0x4D, 0x00, 3, 9, 0x54, 0xF6
        call    results
        and     al, 0xC0
        cmp     al, 0x40
        jne     bad
        OK      "format with N=3 fails"
        DMA2    BUFFER, 512, 0x4A, 0
        FDC     0x4D, 0x00, 2, 9, 0x54, 0xF6
        call    results
        and     al, 0xC0
        cmp     al, 0x40
        jne     bad
        OK      "format of 9 sectors on an 18-sector medium fails"

        ; ---- a read with the DMA request held off waits: no byte comes through the FIFO
        mov     dx, DOR
        mov     al, 0x14
        out     dx, al
        FDC     0x46, 0x04, 0, 1, 1, 2, 1, 0x1B, 0xFF
        mov     ecx, 200000
        mov     dx, MSR
.held:  in      al, dx
        and     al, 0xC0
        cmp     al, 0xC0
        je      bad
        loop    .held
        call    reset_fdc
        OK      "read with DMA held off waits"

        ; ---- a read in non-DMA mode: the bytes come through the FIFO
        FDC     0x03, 0xAF, 0x03
        FDC     0x46, 0x04, 0, 1, 1, 2, 1, 0x1B, 0xFF
        mov     edi, BUFFER + 0x1000
        mov     ebx, 512
.pio:   mov     ecx, 1000000
        mov     dx, MSR
.byte:  in      al, dx
        and     al, 0xC0
        cmp     al, 0xC0
        je      .take
        loop    .byte
        jmp     bad
.take:  mov     dx, FIFO
        in      al, dx
        stosb
        dec     ebx
        jnz     .pio
        cmp     dword [BUFFER + 0x1000], 'kelv'
        jne     bad
        call    reset_fdc
        OK      "read in non-DMA mode goes through the FIFO"

        ; ---- transfers
        DMA2    0xA0000, 512, 0x46, 0
        READ    2, 1
        call    results
        OK      "read into the VGA window"
        DMA2    0xF8000, 512, 0x46, 0
        READ    2, 1
        call    results
        OK      "read into the ROM"
        DMA2    0x1FF00, 1024, 0x46, 0
        READ    2, 2
        call    results
        OK      "read across a 64 KB DMA page"
        DMA2    0x20000, 0x10000, 0x46, 0
        READ    2, 18
        call    results
        OK      "read of a track into 64 KB"
        DMA2    BUFFER, 512, 0x4A, 0
        FDC     0x45, 0x00, 0, 0, 1, 2, 1, 0x1B, 0xFF
        call    results
        OK      "write of one sector"
        DMA2    BUFFER, 512, 0x4E, 0                    ; transfer type 3: illegal
        READ    2, 1
        call    results
        call    reset_fdc
        OK      "read on a channel of the illegal transfer type"
        DMA2    BUFFER, 512, 0x46, 1
        READ    2, 1
        mov     ecx, 200000
        call    delay
        FDC     0x10                    ; a new command while the read waits
        call    results
        call    reset_fdc
        OK      "read on a masked channel, then a new command"

        ; ---- a seek's time runs out under another command
        FDC     0x0F, 0x00, 40
        FDC     0x0E
        call    results
        mov     ecx, 500000
        call    delay
        FDC     0x08
        call    results
        OK      "seek overtaken by dump registers"

        FINISH  {"floppy hostile done", 10}

bad:
        FINISH  {"bad", 10}

        RESET_VECTOR
