; The decimal adjust instructions on this host's own CPU, in a 32-bit Linux process (the
; instructions do not exist in 64-bit mode). It runs every case of the sweep below and
; writes one 8-byte record per case to standard output:
;   +0 operation (0 DAA, 1 DAS, 2 AAA, 3 AAS, 4 AAM, 5 AAD)   +1 immediate
;   +2 AX before   +4 low byte of EFLAGS before   +5 AX after   +7 low byte of EFLAGS after
; Built with nasm -f elf32 and linked without a C library.
        bits    32

        section .bss
axv:    resd    1
buf:    resb    2 * 1024 * 1024

        section .data
ah_few:  db 0x00, 0x01, 0x7F, 0xFE, 0xFF
ah_one:  db 0x5A
ah_many: db 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x19, 0x7F, 0x80, 0xFE, 0xFF

        section .text
        global  _start

; SWEEP id, imm, AH table, AH count, instruction: every AL with every AH of the table and
; the four combinations of CF and AF.
%macro SWEEP 5
        xor     ebx, ebx
%%ah:   xor     ecx, ecx
%%al:   xor     edx, edx
%%fl:   movzx   eax, byte [%3 + ebx]
        shl     eax, 8
        or      eax, ecx
        mov     [axv], eax
        mov     byte [edi], %1
        mov     byte [edi + 1], %2
        mov     [edi + 2], ax
        mov     eax, edx                ; bit 0: CF, bit 1: AF
        and     eax, 1
        mov     ebp, edx
        and     ebp, 2
        shl     ebp, 3
        or      eax, ebp
        or      eax, 2
        mov     [edi + 4], al
        push    eax
        mov     eax, [axv]
        popfd
        %5
        pushfd
        mov     [edi + 5], ax
        pop     eax
        mov     [edi + 7], al
        add     edi, 8
        inc     edx
        cmp     edx, 4
        jb      %%fl
        inc     ecx
        cmp     ecx, 256
        jb      %%al
        inc     ebx
        cmp     ebx, %4
        jb      %%ah
%endmacro

_start:
        mov     edi, buf
        SWEEP   0, 0, ah_few, 5, daa
        SWEEP   1, 0, ah_few, 5, das
        SWEEP   2, 0, ah_few, 5, aaa
        SWEEP   3, 0, ah_few, 5, aas
%assign k 0
%rep 6
  %if k == 0
    %define IMM 10
  %elif k == 1
    %define IMM 16
  %elif k == 2
    %define IMM 1
  %elif k == 3
    %define IMM 0x80
  %elif k == 4
    %define IMM 0xFF
  %else
    %define IMM 7
  %endif
        SWEEP   4, IMM, ah_one, 1, {aam IMM}
  %if k != 2
        SWEEP   5, IMM, ah_many, 21, {aad IMM}
  %else
        SWEEP   5, 0, ah_many, 21, {aad 0}
  %endif
  %assign k k + 1
%endrep

        ; write(1, buf, edi - buf) until all of it is out
        mov     esi, buf
.write: mov     edx, edi
        sub     edx, esi
        jz      .exit
        mov     ecx, esi
        mov     ebx, 1
        mov     eax, 4
        int     0x80
        test    eax, eax
        js      .fail
        add     esi, eax
        jmp     .write
.exit:  xor     ebx, ebx
        mov     eax, 1
        int     0x80
.fail:  mov     ebx, 1
        mov     eax, 1
        int     0x80
