; Outside VMX operation (and in kelvo, which has no VMX at all) every VMX instruction
; raises #UD: VMXON because CR4.VMXE is clear, the others because no VMXON ran.
        org     0
%include "guest.inc"
%include "vmx.inc"

        HOST32_START

pm32:
        HOST_SETUP
        mov     ebx, 0x5000
        mov     dword [ebx], 0x6000
        mov     dword [ebx + 4], 0
        xor     eax, eax
        xor     ecx, ecx
        EXPECT_FAULT {vmxon [ebx]}, 6, "VMXON raises #UD"
        EXPECT_FAULT {vmxoff}, 6, "VMXOFF raises #UD"
        EXPECT_FAULT {vmcall}, 6, "VMCALL raises #UD"
        EXPECT_FAULT {vmlaunch}, 6, "VMLAUNCH raises #UD"
        EXPECT_FAULT {vmresume}, 6, "VMRESUME raises #UD"
        EXPECT_FAULT {vmclear [ebx]}, 6, "VMCLEAR raises #UD"
        EXPECT_FAULT {vmptrld [ebx]}, 6, "VMPTRLD raises #UD"
        EXPECT_FAULT {vmptrst [ebx]}, 6, "VMPTRST raises #UD"
        EXPECT_FAULT {vmread eax, ecx}, 6, "VMREAD raises #UD"
        EXPECT_FAULT {vmwrite ecx, eax}, 6, "VMWRITE raises #UD"
        EXPECT_FAULT {invept eax, [ebx]}, 6, "INVEPT raises #UD"
        EXPECT_FAULT {invvpid eax, [ebx]}, 6, "INVVPID raises #UD"
        EXPECT_FAULT {vmfunc}, 6, "VMFUNC raises #UD"
        jmp     shutdown32

        RESET_VECTOR
