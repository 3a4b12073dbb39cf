; The SB16 and its ISA DMA channels with hostile transfers: 8-bit and 16-bit playback
; and recording of 0xFFFF samples and of one, from and into the VGA window, the ROM and
; across a DMA page; auto-initialised transfers with a block of one byte; transfers whose
; DMA channel stays masked; the exit and stop commands in the middle; sample rates of 0
; and 0xFFFF. The card sits at 0x220 with DMA 1 and 5.
        org     0
%include "hostile.inc"

SB      equ 0x220
RESET   equ SB + 0x6
READ    equ SB + 0xA
WRITE   equ SB + 0xC
STATUS  equ SB + 0xE
ACK16   equ SB + 0xF

        HOSTILE_START

; A byte to the DSP once it takes one (a bounded wait).
dsp_out:
        push    ecx
        push    eax
        mov     ecx, 100000
        mov     dx, WRITE
.wait:  in      al, dx
        test    al, 0x80
        jz      .put
        loop    .wait
.put:   pop     eax
        out     dx, al
        pop     ecx
        ret

; The DSP bytes %1...
%macro DSP 1-*
%rep %0
        mov     al, %1
        call    dsp_out
%rotate 1
%endrep
%endmacro

; The DSP reset; AL := what it answers (0xAA).
dsp_reset:
        mov     dx, RESET
        mov     al, 1
        out     dx, al
        mov     ecx, 100
        call    delay
        xor     al, al
        out     dx, al
        mov     ecx, 100000
        mov     dx, STATUS
.wait:  in      al, dx
        test    al, 0x80
        jnz     .read
        loop    .wait
.read:  mov     dx, READ
        in      al, dx
        ret

; Channel 1: %1 address (24 bits), %2 bytes, mode %3 (0x48 single from memory, 0x58
; auto-initialised, 0x44 to memory); unmasked unless %4 is 1.
%macro DMA1 4
        mov     al, 0x05
        out     0x0A, al
        out     0x0C, al
        mov     al, %3 | 1
        out     0x0B, al
        mov     al, (%1) & 0xFF
        out     0x02, al
        mov     al, ((%1) >> 8) & 0xFF
        out     0x02, al
        mov     al, ((%1) >> 16) & 0xFF
        out     0x83, al
        mov     al, ((%2) - 1) & 0xFF
        out     0x03, al
        mov     al, (((%2) - 1) >> 8) & 0xFF
        out     0x03, al
        mov     al, 0x01 | ((%4) << 2)
        out     0x0A, al
%endmacro

; Channel 5: %1 address (even, 24 bits), %2 words, mode %3.
%macro DMA5 3
        mov     al, 0x05
        out     0xD4, al
        out     0xD8, al
        mov     al, %3 | 1
        out     0xD6, al
        mov     al, ((%1) >> 1) & 0xFF
        out     0xC4, al
        mov     al, ((%1) >> 9) & 0xFF
        out     0xC4, al
        mov     al, ((%1) >> 16) & 0xFE
        out     0x8B, al
        mov     al, ((%2) - 1) & 0xFF
        out     0xC6, al
        mov     al, (((%2) - 1) >> 8) & 0xFF
        out     0xC6, al
        mov     al, 0x01
        out     0xD4, al
%endmacro

; Time for the card to move its bytes, then its interrupts taken and the DSP reset.
settle:
        mov     ecx, 300000
        call    delay
        mov     dx, STATUS
        in      al, dx
        mov     dx, ACK16
        in      al, dx
        call    dsp_reset
        ret

main:
        SAY     {"sb16 hostile", 10}
        mov     al, 0x00                ; controller 2: the cascade open
        out     0xD8, al
        mov     al, 0xC0
        out     0xD6, al
        mov     al, 0x00
        out     0xD4, al
        call    dsp_reset
        cmp     al, 0xAA
        jne     bad
        DSP     0xD1                    ; speaker on
        DSP     0x41, 0xAC, 0x44        ; 44.1 kHz
        OK      "the DSP answers"

        ; ---- 8-bit transfers
        DMA1    0x10000, 256, 0x48, 0
        DSP     0x14, 0xFF, 0x00
        call    settle
        OK      "a plain 8-bit playback"
        DMA1    0xA0000, 0x10000, 0x48, 0
        DSP     0x14, 0xFF, 0xFF
        call    settle
        OK      "8-bit playback of 0xFFFF samples from the VGA window"
        DMA1    0xF0000, 0x10000, 0x48, 0
        DSP     0x14, 0x00, 0x00
        call    settle
        OK      "8-bit playback of one sample from the ROM"
        DMA1    0x1FF00, 1024, 0x48, 0
        DSP     0xC0, 0x00, 0xFF, 0x03
        call    settle
        OK      "8-bit playback across a DMA page"
        DMA1    0xA0000, 4096, 0x44, 0
        DSP     0x24, 0xFF, 0x0F
        call    settle
        OK      "8-bit recording into the VGA window"
        DMA1    0xF8000, 4096, 0x44, 0
        DSP     0xC8, 0x00, 0xFF, 0x0F
        call    settle
        OK      "8-bit recording into the ROM"
        DMA1    0x10000, 256, 0x58, 0
        DSP     0x48, 0x00, 0x00        ; a block of one byte
        DSP     0x1C
        mov     ecx, 200000
        call    delay
        DSP     0xDA                    ; exit auto-initialised mode
        call    settle
        OK      "auto-initialised blocks of one byte"
        DMA1    0x10000, 256, 0x58, 0
        DSP     0x48, 0xFF, 0xFF
        DSP     0x90                    ; high speed
        mov     ecx, 100000
        call    delay
        DSP     0xD0                    ; pause
        call    settle
        OK      "high-speed transfer paused"
        DMA1    0x10000, 256, 0x48, 1
        DSP     0x14, 0xFF, 0x00
        call    settle
        OK      "8-bit playback on a masked channel"

        ; ---- 16-bit transfers
        DMA5    0x20000, 0x8000, 0x48
        DSP     0xB0, 0x30, 0xFF, 0xFF
        call    settle
        OK      "16-bit stereo playback of 0xFFFF samples"
        DMA5    0xA0000, 4096, 0x44
        DSP     0xB8, 0x10, 0xFF, 0x0F
        call    settle
        OK      "16-bit recording into the VGA window"
        DMA5    0x3FF00, 1024, 0x48
        DSP     0xB6, 0x10, 0x00, 0x00
        mov     ecx, 100000
        call    delay
        DSP     0xD9                    ; exit 16-bit auto-initialised mode
        call    settle
        OK      "16-bit auto-initialised blocks of one sample"

        ; ---- rates
        DSP     0x41, 0x00, 0x00
        DMA1    0x10000, 256, 0x48, 0
        DSP     0x14, 0xFF, 0x00
        call    settle
        OK      "sample rate 0"
        DSP     0x41, 0xFF, 0xFF
        DMA1    0x10000, 256, 0x48, 0
        DSP     0x14, 0xFF, 0x00
        call    settle
        OK      "sample rate 0xFFFF"
        DSP     0x40, 0xFF
        DMA1    0x10000, 256, 0x48, 0
        DSP     0x14, 0xFF, 0x00
        call    settle
        OK      "time constant 0xFF"

        FINISH  {"sb16 hostile done", 10}

bad:
        FINISH  {"bad", 10}

        RESET_VECTOR
