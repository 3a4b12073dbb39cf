// kelvo has no VMX unit: no CPU model there offers VMX, so the VMX opcodes reach these
// handlers only through a table that binds them anyway, and each raises #UD. INVEPT and
// INVVPID keep their handlers in every model (see init_FetchDecodeTables), so that a
// guest that tries them learns from the log which program has them.
#include "cpu/cpu.h"

#if !KV_SUPPORT_VMX

#define KV_VMX_ABSENT(name) \
  KV_HANDLER(name) {        \
    (void)i;                \
    cpu->exception(6, 0);   \
  }

KV_VMX_ABSENT(VMXON_Mq)
KV_VMX_ABSENT(VMXOFF)
KV_VMX_ABSENT(VMCALL)
KV_VMX_ABSENT(VMLAUNCH)
KV_VMX_ABSENT(VMCLEAR_Mq)
KV_VMX_ABSENT(VMPTRLD_Mq)
KV_VMX_ABSENT(VMPTRST_Mq)
KV_VMX_ABSENT(VMREAD_EdGd)
KV_VMX_ABSENT(VMWRITE_GdEd)

KV_HANDLER(INVEPT) {
  (void)i;
  KV_LOG_INFO(&cpu->log, "INVEPT: required VMXx2 support, use --enable-vmx=2 option");
  cpu->exception(6, 0);
}

KV_HANDLER(INVVPID) {
  (void)i;
  KV_LOG_INFO(&cpu->log, "INVVPID: required VMXx2 support, use --enable-vmx=2 option");
  cpu->exception(6, 0);
}

#endif  // !KV_SUPPORT_VMX
