// The CPU's state dump, the names of its modes and activity states, the consistency
// checks of its register state and its return from a saved state.
#include "cpu/cpu.h"

// Turns the processor's register state into log text, tests that state for contradictions and
// completes the reload of a saved one. After a restore the order is fixed: the CS privilege level
// is corrected, derived state is refreshed, prev_rip is set, and then the checks and the dump run
// on the result. The checks work out from CR0.PE, EFLAGS.VM, EFER.LMA and CS.L which mode the
// processor must be in and compare that with cpu_mode. The dump picks its 64-bit or 32-bit layout
// from EFER.LMA. Both name functions answer an out-of-range number with a fixed text.
const char* cpu_mode_name(unsigned mode) {
  static const char* const names[5] = {"real mode", "v8086 mode", "protected mode", "compatibility mode",
                                       "long mode"};
  return mode < 5 ? names[mode] : "unknown mode";
}

// The value indexes the table directly, so the strings must stay in the numbering of the activity
// states; 6 and above gets the fallback text instead of a read past the end.
const char* activity_state_name(unsigned state) {
  static const char* const names[6] = {"active",          "halted",
                                       "in shutdown",     "waiting for SIPI",
                                       "executing mwait", "executing mwait inhibit interrups"};
  return state < 6 ? names[state] : "unknown state";
}

void kv_processor_c::log_cpu_state() {
  sync_chain();
  // IOPL and the flag letters below are all taken from this one folded value.
  u32 f = fold_eflags();
  const bool lm = EFER & KV_EFER_LMA;
  KV_LOG_INFO(&log, "CPU is in %s (%s)", cpu_mode_name(cpu_mode), activity_state_name(activity_state));
  // D/B is consulted only outside 64-bit mode: a compatibility-mode CS with d_b = 1 prints 32,
  // with d_b = 0 it prints 16.
  KV_LOG_INFO(&log, "CS.mode = %u bit",
              cpu_mode == KV_MODE_LONG_64 ? 64u : (sregs[KV_SEG_REG_CS].cache.u.segment.d_b ? 32u : 16u));
  KV_LOG_INFO(&log, "SS.mode = %u bit",
              cpu_mode == KV_MODE_LONG_64 ? 64u : (sregs[KV_SEG_REG_SS].cache.u.segment.d_b ? 32u : 16u));
  KV_LOG_INFO(&log, "EFER   = 0x%08x", EFER);
#if KV_SUPPORT_X86_64
  // LMA decides here, not cpu_mode, so compatibility mode also gets the 64-bit rows. The else
  // before the #endif takes the braced block after it; without x86-64 support that block simply
  // runs unconditionally.
  if (lm) {
    static const char* const rows[8] = {"| RAX=%08x%08x  RBX=%08x%08x", "| RCX=%08x%08x  RDX=%08x%08x",
                                        "| RSP=%08x%08x  RBP=%08x%08x", "| RSI=%08x%08x  RDI=%08x%08x",
                                        "|  R8=%08x%08x   R9=%08x%08x", "| R10=%08x%08x  R11=%08x%08x",
                                        "| R12=%08x%08x  R13=%08x%08x", "| R14=%08x%08x  R15=%08x%08x"};
    // Parallel to the row texts: row r prints entries 2r and 2r + 1, so row 2 takes entries 4 and
    // 5, RSP and RBP. A change of order here needs the same change in the texts.
    static const unsigned regs[16] = {KV_RAX, KV_RBX, KV_RCX, KV_RDX, KV_RSP, KV_RBP, KV_RSI, KV_RDI,
                                      KV_R8,  KV_R9,  KV_R10, KV_R11, KV_R12, KV_R13, KV_R14, KV_R15};
    for (unsigned r = 0; r < 8; r++) {
      u64 a = gen_reg[regs[2 * r]], b = gen_reg[regs[2 * r + 1]];
      KV_LOG_INFO(&log, rows[r], u32(a >> 32), u32(a), u32(b >> 32), u32(b));
    }
  } else
#endif
  {
    KV_LOG_INFO(&log, "| EAX=%08x  EBX=%08x  ECX=%08x  EDX=%08x", get_reg32(KV_EAX), get_reg32(KV_EBX),
                get_reg32(KV_ECX), get_reg32(KV_EDX));
    KV_LOG_INFO(&log, "| ESP=%08x  EBP=%08x  ESI=%08x  EDI=%08x", get_reg32(KV_ESP), get_reg32(KV_EBP),
                get_reg32(KV_ESI), get_reg32(KV_EDI));
  }
  // Upper case means set, lower case clear: with f = 0x202, bit 9 is set and prints "IF", while
  // bit 6 is clear and prints "zf".
  auto flag = [f](unsigned bit, const char* up, const char* low) { return (f >> bit) & 1 ? up : low; };
  KV_LOG_INFO(&log, "| IOPL=%1u %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s", (f >> 12) & 3,
              flag(21, "ID", "id"), flag(20, "VIP", "vip"), flag(19, "VIF", "vif"), flag(18, "AC", "ac"),
              flag(17, "VM", "vm"), flag(16, "RF", "rf"), flag(14, "NT", "nt"), flag(11, "OF", "of"),
              flag(10, "DF", "df"), flag(9, "IF", "if"), flag(8, "TF", "tf"), flag(7, "SF", "sf"),
              flag(6, "ZF", "zf"), flag(4, "AF", "af"), flag(2, "PF", "pf"), flag(0, "CF", "cf"));
  KV_LOG_INFO(&log, "| SEG sltr(index|ti|rpl)     base    limit G D");
  // Runs in step with the row texts below, whose segment names are fixed in the format strings.
  static const unsigned order[6] = {KV_SEG_REG_CS, KV_SEG_REG_DS, KV_SEG_REG_SS,
                                    KV_SEG_REG_ES, KV_SEG_REG_FS, KV_SEG_REG_GS};
  static const char* const rows[6] = {
      "|  CS:%04x( %04x| %01u|  %1u) %08x %08x %1u %1u", "|  DS:%04x( %04x| %01u|  %1u) %08x %08x %1u %1u",
      "|  SS:%04x( %04x| %01u|  %1u) %08x %08x %1u %1u", "|  ES:%04x( %04x| %01u|  %1u) %08x %08x %1u %1u",
      "|  FS:%04x( %04x| %01u|  %1u) %08x %08x %1u %1u", "|  GS:%04x( %04x| %01u|  %1u) %08x %08x %1u %1u"};
  for (unsigned k = 0; k < 6; k++) {
    const seg_register_t& s = sregs[order[k]];
    // The table has room for the low 32 bits of each base; in long mode the full FS and GS bases
    // follow on lines of their own.
    KV_LOG_INFO(&log, rows[k], unsigned(s.selector.value), unsigned(s.selector.index),
                unsigned(s.selector.ti), unsigned(s.selector.rpl), u32(s.cache.u.segment.base),
                s.cache.u.segment.limit_scaled, unsigned(s.cache.u.segment.granularity),
                unsigned(s.cache.u.segment.d_b));
  }
#if KV_SUPPORT_X86_64
  if (lm) {
    u64 fs = sregs[KV_SEG_REG_FS].cache.u.segment.base, gs = sregs[KV_SEG_REG_GS].cache.u.segment.base;
    KV_LOG_INFO(&log, "|  MSR_FS_BASE:%08x%08x", u32(fs >> 32), u32(fs));
    KV_LOG_INFO(&log, "|  MSR_GS_BASE:%08x%08x", u32(gs >> 32), u32(gs));
    KV_LOG_INFO(&log, "| RIP=%08x%08x (%08x%08x)", u32(u64(RIP()) >> 32), u32(RIP()),
                u32(u64(prev_rip) >> 32), u32(prev_rip));
    KV_LOG_INFO(&log, "| CR0=0x%08x CR2=0x%08x%08x", CR0, u32(CR2 >> 32), u32(CR2));
  } else
#endif
  {
    (void)lm;
    KV_LOG_INFO(&log, "| EIP=%08x (%08x)", u32(RIP()), u32(prev_rip));
    KV_LOG_INFO(&log, "| CR0=0x%08x CR2=0x%08x", CR0, u32(CR2));
  }
  KV_LOG_INFO(&log, "| CR3=0x%08x CR4=0x%08x", u32(CR3), CR4);
}

void kv_processor_c::report_sanity_passed() { KV_LOG_DEBUG(&log, "#(%u)all sanity checks passed!", cpu_id); }

// The selector is corrected before the refresh, so that whatever the refresh derives from CS
// starts from the right privilege level. In protected mode outside virtual-8086 the restored RPL
// is kept as it is.
void kv_processor_c::resume_after_restore() {
  // The privilege level of real and virtual-8086 mode is fixed, whatever the selector's
  // low bits say.
  if (!(CR0 & KV_CR0_PE))
    sregs[KV_SEG_REG_CS].selector.rpl = 0;
  else if (EFLAGS & KV_EFLAGS_VM)
    sregs[KV_SEG_REG_CS].selector.rpl = 3;
  refresh_after_context_change();
#if KV_SUPPORT_VMX
  load_current_vmcs_pointer(vmcsptr);  // its host page belongs to this run
#endif
  sync_chain();
  // No instruction has run yet in this run, so the previous address is set to the current one and
  // the dump shows the same value twice.
  prev_rip = RIP();
  assert_checks();
  log_cpu_state();
}

// A state that arrives from outside (a restored run) may contradict itself: each
// contradiction is reported and left as it is.
void kv_processor_c::assert_checks() {
  const seg_descriptor_t& cs = sregs[KV_SEG_REG_CS].cache;
#if KV_SUPPORT_X86_64
  // LMA is tested first because it overrides the other mode bits: CS.L = 1 then demands 64-bit
  // mode and CS.L = 0 compatibility mode. Without LMA, PE = 0 means real mode, and with PE = 1 the
  // VM flag separates virtual-8086 from protected mode.
  if (EFER & KV_EFER_LMA) {
    if (!(CR0 & KV_CR0_PE)) log.log_panic("assert_checks: EFER.LMA is set when CR0.PE=0 !");
    if (cs.u.segment.l) {
      if (cpu_mode != KV_MODE_LONG_64)
        log.log_panic("assert_checks: unconsistent cpu_mode KV_MODE_LONG_64 !");
    } else if (cpu_mode != KV_MODE_LONG_COMPAT) {
      log.log_panic("assert_checks: unconsistent cpu_mode KV_MODE_LONG_COMPAT !");
    }
  } else
#endif
      if (CR0 & KV_CR0_PE) {
    if (EFLAGS & KV_EFLAGS_VM) {
      if (cpu_mode != KV_MODE_IA32_V8086)
        log.log_panic("assert_checks: unconsistent cpu_mode KV_MODE_IA32_V8086 !");
    } else if (cpu_mode != KV_MODE_IA32_PROTECTED) {
      log.log_panic("assert_checks: unconsistent cpu_mode KV_MODE_IA32_PROTECTED !");
    }
  } else if (cpu_mode != KV_MODE_IA32_REAL) {
    log.log_panic("assert_checks: unconsistent cpu_mode KV_MODE_IA32_REAL !");
  }
  if (!check_CR0(CR0)) log.log_panic("assert_checks: CR0 consistency checks failed !");
  if (!check_CR4(CR4)) log.log_panic("assert_checks: CR4 consistency checks failed !");
#if KV_SUPPORT_X86_64
  // The mode comparison above doesn't look at VM once LMA is set, so this combination needs a test
  // of its own.
  if ((EFER & KV_EFER_LMA) && (EFLAGS & KV_EFLAGS_VM))
    log.log_panic("assert_checks: VM is set in long mode !");
  // The architecture reserves L = 1 together with D = 1; a 64-bit code segment must have D clear.
  if (cs.u.segment.l && cs.u.segment.d_b) log.log_panic("assert_checks: CS.l and CS.d_b set together !");
#else
  (void)cs;
#endif
  // An LDTR whose cache is not valid passes, since running without an LDT is legal. Type 2 is the
  // system descriptor type of an LDT.
  if (LDTR.cache.valid && LDTR.cache.type != 2) log.log_panic("assert_checks: LDTR is not LDT type !");
  if (TR.cache.valid) {
    // Types 1 and 3 are the available and busy 16-bit TSS, 9 and 11 the available and busy 32-bit
    // or 64-bit one. The G and AVL tests apply to the 16-bit types.
    switch (TR.cache.type) {
      case 1:
      case 3:
        if (TR.cache.u.segment.granularity) log.log_panic("assert_checks: tss286.g != 0 !");
        if (TR.cache.u.segment.avl) log.log_panic("assert_checks: tss286.avl != 0 !");
        break;
      case 9:
      case 11: break;
      default: log.log_panic("assert_checks: TR is not TSS type !");
    }
  }
#if !KV_SUPPORT_X86_64
  // 0x4501 covers EFER bits 0, 8, 10 and 14: SCE, LME, LMA and FFXSR.
  if (efer_allow_mask & 0x4501) log.log_panic("assert_checks: EFER supports x86-64 specific bits !");
#endif
}
