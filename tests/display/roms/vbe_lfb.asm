; A system BIOS that drives the display extension as a guest driver does: it places the
; standard VGA's frame buffer with BAR0 through the PCI configuration mechanism, sets
; 1024 x 768 x 32 with the linear frame buffer through 0x1CE/0x1CF, then fills the
; frame buffer from protected mode (dword i of the screen holds i) and halts.
bits 16
org 0

LFB equ 0xFD000000
ROM equ 0xF0000

start:
  cli
  mov ax, cs
  mov ds, ax

  mov dx, 0xCF8                ; bus 0, device 2 (PCI slot 1), register 0x10
  mov eax, 0x80001010
  out dx, eax
  mov dx, 0xCFC
  mov eax, LFB
  out dx, eax

  mov si, vbe_regs
.vbe:
  mov ax, [si]
  cmp ax, 0xFFFF
  je .vbe_done
  mov dx, 0x1CE
  out dx, ax
  mov ax, [si + 2]
  mov dx, 0x1CF
  out dx, ax
  add si, 4
  jmp .vbe
.vbe_done:

  lgdt [gdt_desc]
  mov eax, cr0
  or al, 1
  mov cr0, eax
  jmp dword 0x08:(ROM + pm32)

bits 32
pm32:
  mov ax, 0x10
  mov ds, ax
  mov es, ax
  mov ss, ax
  mov edi, LFB
  xor eax, eax
  mov ecx, 1024 * 768
.fill:
  mov [edi], eax
  add edi, 4
  inc eax
  dec ecx
  jnz .fill
.halt:
  hlt
  jmp .halt

align 4
vbe_regs:
  dw 4, 0                      ; disabled while the mode is set
  dw 1, 1024
  dw 2, 768
  dw 3, 32
  dw 4, 0x41                   ; enabled, linear frame buffer
  dw 0xFFFF
align 8
gdt:
  dq 0
  dq 0x00CF9A000000FFFF        ; flat 32-bit code
  dq 0x00CF92000000FFFF        ; flat data
gdt_desc:
  dw 23
  dd ROM + gdt

bits 16
  times 0xFFF0 - ($ - $$) db 0
reset:
  jmp 0xF000:start
  times 0x10000 - ($ - $$) db 0
