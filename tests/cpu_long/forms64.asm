; Instruction forms of 64-bit mode for the length check against ndisasm: REX prefixes,
; RIP-relative and SIB addressing with R8-R15, 64-bit immediates and offsets, and the
; 64-bit members of each family.
bits 64
default abs
  add rax, rbx
  add r8, [rel label + 0x1234]
  add qword [r12], 5
  add qword [r13 + 8], -1
  add rax, 0x7FFFFFFF
  or r15d, [rsp + rbx*4 + 0x80]
  adc r9, [r8 + r9*8]
  sbb rcx, qword [rbp - 8]
  and qword [rel label], rax
  sub rsp, 0x28
  xor r10, r10
  cmp byte [rsi], sil
  cmp r11, 100000
  test rdi, rdi
  test qword [rax], 0x12345678
  test rax, -2
  inc r12
  dec qword [rbx]
  neg r13
  not qword [r14 + r15*2]
  xadd [rdi], r8
  cmpxchg [rdi], r9
  cmpxchg16b [rsi]
  lock cmpxchg16b [rsi + 16]
  cdqe
  cqo
  mov rax, 0x1122334455667788
  mov r15, -1
  mov eax, [rel label]
  mov [rel label + 0x10], r8b
  mov spl, 0x12
  mov ah, 0x12
  mov sil, dil
  mov al, [qword 0x1122334455667788]
  mov [qword 0x1122334455667788], rax
  mov eax, [qword 0x100]
  a32 mov eax, [dword 0x100]
  mov qword [rax], -5
  movzx r8, byte [rax]
  movzx rax, r9w
  movsx rbx, r10b
  movsx r11, word [rbx]
  movsxd rax, ebx
  movsxd r9, dword [rdi + 4]
  lea r8, [rel label + 0x100]
  lea eax, [r12 + r13*8 + 0x7F]
  xchg r8, rax
  xchg rcx, [rdx]
  cmovz rax, [rbx]
  cmovnle r9, r10
  push r12
  push qword [rax]
  push 0x1234
  push -1
  push fs
  pop gs
  pop r15
  pop qword [rsp + 8]
  enter 0x20, 1
  leave
  imul rax, rbx
  imul r8, [r9], 0x1000
  imul rcx, rdx, -3
  mul r10
  imul qword [rsi]
  div rcx
  idiv qword [rdi]
  shl rax, 5
  sar r9, cl
  rol qword [rax], 1
  shld rax, rbx, 3
  shrd [rdi], r8, cl
  bt rax, 63
  bts qword [rsi], rax
  bsf r8, r9
  bsr rax, [rbx]
  bswap r10
  movbe rax, [rdi]
  movbe [rdi], r9
  popcnt rax, rbx
  call near [rax]
  call qword [rel label + 0x40]
  jmp r11
  jmp qword [rsp]
  ret
  ret 8
  loop short_target
  jrcxz short_target
  a32 loop short_target
  jz label
  jnz near label
  call label
  jmp near label
  jmp short short_target
short_target:
  pushfq
  popfq
  iretq
  retfq
  syscall
  sysret
  swapgs
  nop
  pause
  xchg eax, r8d
  mov cr3, rax
  mov rax, cr0
  mov dr7, rax
  rdfsbase rax
  wrgsbase r9
  ; VEX and XOP forms
  vzeroupper
  vzeroall
  vmovdqa xmm0, xmm1
  vmovdqu ymm8, [rax + r9*4 + 0x40]
  vaddps ymm1, ymm2, [rel label]
  vpaddd xmm3, xmm4, xmm15
  vpshufd xmm0, [rax], 0x1B
  vfmadd231ps xmm0, xmm1, xmm2
  vfmadd132pd ymm0, ymm1, [rdi]
  vbroadcastss ymm0, [rax]
  vpbroadcastd xmm0, xmm1
  vinsertf128 ymm0, ymm1, xmm2, 1
  vperm2f128 ymm0, ymm1, [rax], 0x20
  vgatherdps xmm0, [rax + xmm1*4], xmm2
  vpblendvb xmm0, xmm1, xmm2, xmm3
  vmovq xmm0, rax
  vmovd eax, xmm1
  vpextrq rax, xmm1, 1
  vcvttss2si rax, xmm0
  andn eax, ebx, ecx
  andn rax, rbx, [rcx]
  blsr r9, r10
  bzhi eax, [rdi], ebx
  pdep rax, rbx, rcx
  mulx r8, r9, r10
  shlx eax, ebx, ecx
  rorx rax, rbx, 13
  vfmaddps xmm0, xmm1, xmm2, xmm3
  vpcmov xmm0, xmm1, xmm2, xmm3
  vprotd xmm0, xmm1, 5
  vpshlq xmm0, xmm1, xmm2
  vphaddbw xmm0, xmm1
  vfrczps xmm0, xmm1
label:
  hlt
