// Virtual-8086 mode: the entry by IRET from CPL 0, IRET inside the mode (IOPL 3, or the
// 16-bit form with the virtual-mode extensions), and INT n, which the extensions'
// redirection bitmap may send to the real-mode vector table instead of the IDT.
#include "cpu/cpu.h"

namespace {

// A segment register as virtual-8086 mode sees it: base selector x 16, a 64 KB
// read/write data segment at privilege 3 whose accesses need no further checks.
void load_v86_segment(seg_register_t& r, u16 selector) {
  kv_processor_c::split_selector(selector, &r.selector);
  r.selector.rpl = 3;
  r.cache.valid = KV_SEG_VALID_CACHE | KV_SEG_READ_FAST | KV_SEG_WRITE_FAST;
  r.cache.p = true;
  r.cache.dpl = 3;
  r.cache.segment = true;
  r.cache.type = 3;
  r.cache.u.segment.base = u64(selector) << 4;
  r.cache.u.segment.limit_scaled = 0xFFFF;
  r.cache.u.segment.granularity = r.cache.u.segment.d_b = r.cache.u.segment.l = r.cache.u.segment.avl = false;
}

inline unsigned iopl(const kv_processor_c* cpu) { return (cpu->EFLAGS >> 12) & 3; }

}  // namespace

void kv_processor_c::return_to_v86_from_iret(u32 eip, u16 cs, u32 flags) {
  const u64 sp = stack32() ? u64(u32(gen_reg[KV_ESP])) : u64(u16(gen_reg[KV_ESP]));
  auto slot = [&](unsigned k) { return stack32() ? u64(u32(sp + k)) : u64(u16(sp + k)); };
  const u32 new_esp = stack_read_dword(slot(12));
  const u16 ss = u16(stack_read_dword(slot(16)));
  const u16 es = u16(stack_read_dword(slot(20)));
  const u16 ds = u16(stack_read_dword(slot(24)));
  const u16 fs = u16(stack_read_dword(slot(28)));
  const u16 gs = u16(stack_read_dword(slot(32)));
  store_eflags_masked(flags, 0x3F7FD5);
  load_v86_segment(sregs[KV_SEG_REG_CS], cs);
  load_v86_segment(sregs[KV_SEG_REG_SS], ss);
  load_v86_segment(sregs[KV_SEG_REG_ES], es);
  load_v86_segment(sregs[KV_SEG_REG_DS], ds);
  load_v86_segment(sregs[KV_SEG_REG_FS], fs);
  load_v86_segment(sregs[KV_SEG_REG_GS], gs);
  RIP() = eip & 0xFFFF;
  gen_reg[KV_ESP] = kv_reg_t(new_esp);
  change_cpu_mode();
  recompute_alignment_check();
  stack_window_size = 0;
}

void kv_processor_c::iret16_stack_return_from_v86(const kv_decoded_insn_t* i) {
  (void)i;
  const bool vme = CR4 & KV_CR4_VME;
  if (iopl(this) != 3 && !vme) {
    KV_LOG_DEBUG(&log, "IRET in vm86 with IOPL != 3, VME = 0");
    exception(13, 0);
  }
  const u16 ip = pop_16();
  const u16 cs = pop_16();
  const u16 flags = pop_16();
  if (vme && iopl(this) != 3) {
    if (((flags & KV_EFLAGS_IF) && (EFLAGS & KV_EFLAGS_VIP)) || (flags & KV_EFLAGS_TF)) {
      KV_LOG_DEBUG(&log, "iret16_stack_return_from_v86(): #GP(0) in VME mode");
      exception(13, 0);
    }
    load_seg_reg(KV_SEG_REG_CS, cs);
    RIP() = ip;
    // IF and IOPL stay; the popped IF lands in VIF.
    store_eflags_masked(u32(flags) | (u32(flags & KV_EFLAGS_IF) << 10), 0x84DD5);
    return;
  }
  load_seg_reg(KV_SEG_REG_CS, cs);
  RIP() = ip;
  store_flags16(flags, false, true);
}

void kv_processor_c::iret32_return_from_v86(const kv_decoded_insn_t* i) {
  (void)i;
  if (iopl(this) != 3) {
    // The extensions serve only the 16-bit IRET.
    KV_LOG_DEBUG(&log, "IRET in vm86 with IOPL != 3, VME = 0");
    exception(13, 0);
  }
  const u32 eip = pop_32();
  const u16 cs = u16(pop_32());
  const u32 flags = pop_32();
  load_seg_reg(KV_SEG_REG_CS, cs);
  RIP() = eip;
  store_eflags_masked(flags, 0x254FD5);
}

bool kv_processor_c::v86_redirect_interrupt(unsigned vector) {
  if (CR4 & KV_CR4_VME) {
    const seg_descriptor_t& tr = TR.cache;
    if (tr.u.segment.limit_scaled < 103) {
      log.log_error("v86_redirect_interrupt(): TR.limit < 103 in VME");
      exception(13, 0);
    }
    const u32 io_base = system_read_word(tr.u.segment.base + 102);
    const u32 at = io_base - 32 + (vector >> 3);
    if (at > tr.u.segment.limit_scaled) {
      log.log_error("v86_redirect_interrupt(): failed to fetch VME redirection bitmap");
      exception(13, 0);
    }
    const u8 bits = system_read_byte(tr.u.segment.base + at);
    if (!(bits & (1u << (vector & 7)))) {
      // Through the guest's own real-mode vector table at linear 0.
      const u16 ip = system_read_word(vector * 4);
      const u16 cs = system_read_word(vector * 4 + 2);
      u16 flags = u16(fold_eflags());
      const bool iopl3 = iopl(this) == 3;
      if (!iopl3) {
        flags = u16((flags | KV_EFLAGS_IOPL) & ~KV_EFLAGS_IF);
        if (EFLAGS & KV_EFLAGS_VIF) flags |= KV_EFLAGS_IF;
      }
      push_16(flags);
      push_16(sregs[KV_SEG_REG_CS].selector.value);
      push_16(u16(RIP()));
      load_seg_reg(KV_SEG_REG_CS, cs);
      RIP() = ip;
      EFLAGS &= ~u32(KV_EFLAGS_TF | KV_EFLAGS_RF);
      if (iopl3) {
        EFLAGS &= ~u32(KV_EFLAGS_IF);
        update_interrupt_mask();
      } else {
        EFLAGS &= ~u32(KV_EFLAGS_VIF);
      }
      return true;
    }
  }
  if (iopl(this) == 3) return false;
  KV_LOG_DEBUG(&log, "v86_redirect_interrupt(): interrupt cannot be redirected, generate #GP(0)");
  exception(13, 0);
}
