; A system BIOS of a few instructions: programs the colour text mode 80 x 25 through the
; VGA's ports as a VGA BIOS does, writes two rows of text at 0xB8000 and halts.
bits 16
org 0

start:
  cli
  xor ax, ax
  mov ss, ax
  mov sp, 0x7000
  mov ax, cs
  mov ds, ax

  mov dx, 0x3C2
  mov al, 0x67
  out dx, al

  mov dx, 0x3C4           ; sequencer, index in AL and data in AH
  mov si, seq_regs
  mov cx, 5
  call index_data

  mov dx, 0x3D4
  mov ax, 0x0E11          ; unlock CRTC registers 0-7
  out dx, ax
  mov si, crtc_regs
  mov cx, 25
  call index_data

  mov dx, 0x3CE
  mov si, gc_regs
  mov cx, 9
  call index_data

  mov dx, 0x3DA           ; attribute controller back to its index state
  in al, dx
  mov dx, 0x3C0
  mov si, attr_regs
  xor bx, bx
.attr:
  mov al, bl
  out dx, al
  mov al, [si]
  out dx, al
  inc si
  inc bx
  cmp bx, 21
  jne .attr
  mov al, 0x20            ; palette on
  out dx, al

  mov ax, 0xB800
  mov es, ax
  xor di, di
  mov si, line1
  call put_text
  mov di, 2 * 80 * 2 + 8  ; row 2, column 4
  mov si, line2
  call put_text

halt:
  hlt
  jmp halt

; Writes CX index/data pairs from [SI] to the port pair at DX as one word each.
index_data:
  xor bx, bx
.next:
  mov al, bl
  mov ah, [si]
  out dx, ax
  inc si
  inc bx
  loop .next
  ret

; Writes the zero-terminated text at [SI] to ES:DI, grey on black.
put_text:
  mov al, [si]
  test al, al
  jz .done
  mov ah, 0x07
  mov [es:di], ax
  add di, 2
  inc si
  jmp put_text
.done:
  ret

seq_regs:  db 0x03, 0x00, 0x03, 0x00, 0x02
crtc_regs: db 0x5F, 0x4F, 0x50, 0x82, 0x55, 0x81, 0xBF, 0x1F, 0x00, 0x4F, 0x0D, 0x0E, 0x00
           db 0x00, 0x00, 0x00, 0x9C, 0x8E, 0x8F, 0x28, 0x1F, 0x96, 0xB9, 0xA3, 0xFF
gc_regs:   db 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x0E, 0x00, 0xFF
attr_regs: db 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07, 0x38, 0x39, 0x3A
           db 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x0C, 0x00, 0x0F, 0x08, 0x00
line1:     db "Kelvo text mode test ROM", 0
line2:     db "second row   ", 0

  times 0xFFF0 - ($ - $$) db 0
reset:
  jmp 0xF000:start
  times 0x10000 - ($ - $$) db 0
