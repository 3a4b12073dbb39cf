// Exceptions and interrupt delivery: classification, double and triple faults, and the
// delivery of every event through the real-mode vector table or the protected-mode IDT.
// exception() never returns: it delivers and jumps back to the execution loop, which
// discards the frames of the handler that faulted.
#include <csetjmp>
#include <initializer_list>

#include "cpu/cpu.h"
#include "cpu/cpu_services.h"
#include "framework/debug_guard.h"

namespace {

// BENIGN doubles as the idle value: current_fault_class is set back to 0 once an exception is
// delivered, so a later one finds nothing to combine with.
enum : u8 { BENIGN = 0, CONTRIBUTORY = 1, PAGE_FAULT = 2, DOUBLE_FAULT = 10 };
// Only FAULT moves RIP back to prev_rip, so the saved address restarts the instruction; the other
// kinds leave RIP where it is.
enum : u8 { TRAP = 0, FAULT = 1, ABORT = 2 };

struct exception_info_t {
  u8 fault_class, kind, has_error;
};

const exception_info_t exception_table[32] = {
    {CONTRIBUTORY, FAULT, 0},  // 0 #DE
    {BENIGN, FAULT, 0},        // 1 #DB
    {BENIGN, FAULT, 0},        // 2 NMI
    {BENIGN, TRAP, 0},         // 3 #BP
    {BENIGN, TRAP, 0},         // 4 #OF
    {BENIGN, FAULT, 0},        // 5 #BR
    {BENIGN, FAULT, 0},        // 6 #UD
    {BENIGN, FAULT, 0},        // 7 #NM
    {DOUBLE_FAULT, FAULT, 1},  // 8 #DF
    {BENIGN, FAULT, 0},        // 9
    {CONTRIBUTORY, FAULT, 1},  // 10 #TS
    {CONTRIBUTORY, FAULT, 1},  // 11 #NP
    {CONTRIBUTORY, FAULT, 1},  // 12 #SS
    {CONTRIBUTORY, FAULT, 1},  // 13 #GP
    {PAGE_FAULT, FAULT, 1},    // 14 #PF
    {BENIGN, FAULT, 0},        // 15
    {BENIGN, FAULT, 0},        // 16 #MF
    {BENIGN, FAULT, 1},        // 17 #AC
    {BENIGN, ABORT, 0},        // 18 #MC
    {BENIGN, FAULT, 0},        // 19 #XM
    {PAGE_FAULT, FAULT, 0},    // 20 #VE
    {BENIGN, FAULT, 0},       {BENIGN, FAULT, 0}, {BENIGN, FAULT, 0}, {BENIGN, FAULT, 0},
    {BENIGN, FAULT, 0},       {BENIGN, FAULT, 0}, {BENIGN, FAULT, 0}, {BENIGN, FAULT, 0},
    {BENIGN, FAULT, 0},       {BENIGN, FAULT, 0}, {BENIGN, FAULT, 0},
};

// Whether a new exception of a class is delivered while one of the current class is
// (1), or becomes a double fault (0).
bool deliver_directly(unsigned current, unsigned next) {
  // A page fault during a #GP is delivered on its own, but a #GP or a second page fault during a
  // page fault becomes a double fault.
  if (current == CONTRIBUTORY) return next != CONTRIBUTORY;
  if (current == PAGE_FAULT) return next == BENIGN;
  return true;
}

}  // namespace

unsigned kv_exception_class(unsigned vector) { return vector < 32 ? exception_table[vector].fault_class : 0; }

// Rewinds a fault to its instruction, merges it with one already in delivery, hands it to
// interrupt() and jumps to the execution loop. A fault during that delivery re-enters here with
// current_fault_class still set, which is how double and triple faults are found. Because longjmp
// skips C++ destructors, a caller must not hold an object that needs one.
void kv_processor_c::exception(unsigned vector, u32 error_code) {
  KV_LOG_DEBUG(&log, "exception(0x%02x): error_code=%04x", vector, unsigned(error_code));
  sync_chain();  // the faulting instruction's start and count
  exception_info_t info{BENIGN, FAULT, 0};
  if (vector < 32)
    info = exception_table[vector];
  else
    log.log_panic("exception(%u): bad vector", vector);
  // Bit 0 is the EXT flag: a bad gate for vector 13 gives 0x6A, or 0x6B while ext_flag is set. A
  // page fault's code has its own meaning for bit 0, and a double fault's code is 0.
  if (vector != 8 && vector != 14) error_code = ((error_code & 0xFFFE) | ext_flag) & 0xFFFF;
  last_exception_vector = vector;
  last_exception_error = error_code;
#if KV_DEBUGGER
  kv_dbg_note_exception(this, vector, error_code);
#endif
  if (fault_restore_ac_valid) {
    set_alignment_check_mask(fault_restore_ac_mask);
    if (alignment_check_mask) stack_window_size = 0;  // its hits check no alignment
    fault_restore_ac_valid = 0;
  }
#if KV_SUPPORT_VMX
  // A page fault asks before CR2 changes (cpu/paging.cc).
  if (in_vmx_guest && vector != 14)
    vmexit_event(KV_EVENT_HARDWARE_EXCEPTION, vector, error_code,
                 cpu_mode != KV_MODE_IA32_REAL && info.has_error, 0);
#endif

  if (info.kind == FAULT) {
    RIP() = prev_rip;
    // interrupt() saves ESP before it pushes. If real-mode delivery faults after three words, ESP
    // has gone from 0x100 to 0xFA; it goes back to 0x100 here, so the next frame starts where the
    // first one did.
    if (fault_restore_rsp_valid) {
      gen_reg[KV_ESP] = kv_reg_t(fault_restore_rsp);
      fault_restore_rsp_valid = 0;
    }
    // The class is DOUBLE_FAULT only while a double fault is being delivered, so a fault at this
    // point is the third.
    if (current_fault_class == DOUBLE_FAULT) triple_fault(vector);
    if (vector == 1) {
      // Bits 0-3, 12 and 15 are replaced, while bits 13 and 14 are only added to, so software has
      // to clear them. DR6=0xFFFF0FF0 with debug_trap=0x4001 gives 0xFFFF4FF1.
      DR6 = (DR6 & 0xFFFF6FF0u) | (debug_trap & 0xE00F);
      DR7 &= ~u32(0x2000);
    } else {
      invalidate_fetch_window();
      // The pushed flags carry RF, so the restarted instruction does not hit its own code
      // breakpoint again.
      EFLAGS |= KV_EFLAGS_RF;
    }
  } else if (vector == 1) {
    DR6 = (DR6 & 0xFFFF6FF0u) | (debug_trap & 0xE00F);
    DR7 &= ~u32(0x2000);
  }
  // Set after this exception's own error code was built: only faults raised during its delivery
  // report EXT=1 because of it.
  ext_flag = 1;
  if (info.fault_class != DOUBLE_FAULT && !deliver_directly(current_fault_class, info.fault_class))
    exception(8, 0);
  // Has to be set before interrupt(). With an IDT limit of 0, a divide error fails with #GP, two
  // contributory classes make a #DF, and its delivery fails with #GP again, which ends in
  // triple_fault().
  current_fault_class = info.fault_class;
  const bool pm = cpu_mode != KV_MODE_IA32_REAL;
  interrupt(vector, KV_EVENT_HARDWARE_EXCEPTION, pm && info.has_error, pm ? u16(error_code) : 0);
  current_fault_class = 0;
  std::longjmp(exception_jump, 1);
}

// Ends in a VM exit, a machine reset or the shutdown state; the last two leave through longjmp,
// not by returning.
void kv_processor_c::triple_fault(unsigned vector) {
#if KV_SUPPORT_VMX
  // A guest's triple fault goes to its hypervisor, not to the machine.
  if (in_vmx_guest) vmexit_for_triple_fault();
#endif
  log_cpu_state();
  // The interrupt() call that faulted does not get to its own clean-up, so the delivery state is
  // cleared here before the jump.
  current_fault_class = 0;
  ext_flag = 0;
  delivering_event = 0;
  if (cpu_reset_on_triple_fault()) {
    log.log_error("exception(): 3rd (%d) exception with no resolution, shutdown status is %02xh, resetting",
                  int(vector), unsigned(cmos_shutdown_status()));
    pc_system_reset_hard();
    std::longjmp(exception_jump, 1);
  }
  log.log_panic("exception(): 3rd (%d) exception with no resolution", int(vector));
  log.log_error("WARNING: Any simulation after this point is completely bogus !");
  enter_shutdown();
}

void kv_processor_c::shutdown_cycle(const char* why) {
  log.log_error("%s", why);
  log_cpu_state();
  if (cpu_reset_on_triple_fault()) {
    log.log_info("the shutdown resets the machine");
    pc_system_reset_hard();
    std::longjmp(exception_jump, 1);
  }
  enter_shutdown();
}

// The shutdown state is a halt with interrupts disabled: only NMI, SMI, INIT (or a reset)
// end it.
void kv_processor_c::enter_shutdown() {
#if KV_DEBUGGER
  kv_dbg_note_halt(this);
#endif
  EFLAGS &= ~u32(KV_EFLAGS_IF);
  // event_mask must follow IF: wakes_from_wait() looks at pending events through it.
  update_interrupt_mask();
  activity_state = KV_ACT_HLT;
  async_event = 1;
  current_fault_class = 0;
  std::longjmp(exception_jump, 1);
}

#if KV_SUPPORT_X86_64
static void long_mode_int(kv_processor_c* cpu, unsigned vector, bool soft_int, bool push_error,
                          u16 error_code);
#endif

// Common entry for exceptions, hardware events and software interrupts. It picks the delivery by
// mode and returns on success. A fault on the way leaves through exception(), which skips the
// clean-up at the end; the nested delivery then does it.
void kv_processor_c::interrupt(unsigned vector, unsigned type, bool push_error, u16 error_code) {
  invalidate_fetch_window();
  // Only these two types are held to the gate's DPL; INT1 has the privileged type and passes
  // without that test.
  bool soft_int = type == KV_EVENT_SOFTWARE_INTERRUPT || type == KV_EVENT_SOFTWARE_EXCEPTION;
  if (type != KV_EVENT_EXTERNAL_INTERRUPT && type != KV_EVENT_NMI && type != KV_EVENT_HARDWARE_EXCEPTION &&
      type != KV_EVENT_PRIVILEGED_SOFTWARE_INTERRUPT && !soft_int)
    log.log_panic("interrupt(): unknown exception type %d", int(type));
  KV_LOG_DEBUG(&log, "interrupt(): vector = %02x, TYPE = %u, EXT = %u", vector, type, ext_flag);
#if KV_DEBUGGER
  kv_dbg_note_show_event(cpu_id, KV_SHOW_EVENT_EXTINT | (soft_int ? u32(KV_SHOW_EVENT_SOFTINT) : 0u));
  kv_dbg_note_interrupt(this, vector, error_code);
#endif
  // Data breakpoints that a MOV SS or POP SS held back outlive an INT n, INT3, INTO or
  // INT1 in its shadow: INT1 reports them in its own #DB, the others take their #DB at
  // the handler's first instruction.
  const bool software = soft_int || type == KV_EVENT_PRIVILEGED_SOFTWARE_INTERRUPT;
  // Read before debug_trap and the shadow are cleared below. Bits 0-3 are the breakpoints hit, and
  // bit 12 says an enabled one is among them.
  const u32 held = software && in_interrupt_shadow(2) ? debug_trap & 0x100F : 0;
  debug_trap = 0;
  inhibit_mask = 0;
  delivering_event = 1;
#if KV_SUPPORT_VMX
  vmx_halted_at_event = 0;  // the guest is active from here: it takes the event
#endif
#if KV_SUPPORT_X86_64
  // Also taken in compatibility mode, as the test is on LMA. long_mode_int() writes RSP last, so
  // no stack pointer is saved for a fault there.
  if (EFER & KV_EFER_LMA) {
    long_mode_int(this, vector & 0xFF, soft_int, push_error, error_code);
    in_repeat = 0;
    delivering_event = 0;
    ext_flag = 0;
    if (held) deliver_held_breakpoints(held, type);
    return;
  }
#endif
  fault_restore_rsp = gen_reg[KV_ESP];
  fault_restore_rsp_valid = 1;
  // INT n in virtual-8086 mode may go to the real-mode vector table instead of the IDT.
  const bool redirected = type == KV_EVENT_SOFTWARE_INTERRUPT && cpu_mode == KV_MODE_IA32_V8086 &&
                          v86_redirect_interrupt(vector & 0xFF);
  // A true result means the INT was already taken through the real-mode table, so neither path
  // below may run.
  if (!redirected) {
    if (cpu_mode != KV_MODE_IA32_REAL)
      protected_mode_int(vector & 0xFF, soft_int, push_error, error_code);
    else
      real_mode_int(vector & 0xFF);
  }
  fault_restore_rsp_valid = 0;
  in_repeat = 0;
  delivering_event = 0;
  ext_flag = 0;
  if (held) deliver_held_breakpoints(held, type);
}

// With held=0x1002 after INT n, debug_trap becomes 0x1002; service_async_events() finds a bit of
// 0xF000 set and raises #DB, which puts bit 1 in DR6. This must run after interrupt() has cleared
// debug_trap, or the value is lost.
void kv_processor_c::deliver_held_breakpoints(u32 held, unsigned type) {
  if (!(held & 0x1000)) return;  // no enabled breakpoint among them
  if (type == KV_EVENT_PRIVILEGED_SOFTWARE_INTERRUPT) {
    DR6 = (DR6 & 0xFFFF6FF0u) | (held & 0xF);
    return;
  }
  debug_trap = held;
  async_event = 1;
}

// Entries are 4 bytes, offset then segment. Pushing starts before the entry is read, and a fault
// after that depends on exception() to put ESP back.
void kv_processor_c::real_mode_int(unsigned vector) {
  // The entry's last byte must be inside the table: vector 0x21 needs a limit of at least 0x87.
  if (vector * 4 + 3 > IDTR.limit) {
    log.log_error("interrupt(real mode) vector > idtr.limit");
    exception(13, 0);
  }
  push_16(u16(fold_eflags()));
  push_16(sregs[KV_SEG_REG_CS].selector.value);
  push_16(u16(RIP()));
  u16 ip = system_read_word(IDTR.base + vector * 4);
  u16 cs = system_read_word(IDTR.base + vector * 4 + 2);
  if (ip > sregs[KV_SEG_REG_CS].cache.u.segment.limit_scaled) {
    log.log_error("interrupt(real mode): instruction pointer not within code segment limits");
    exception(13, 0);
  }
  load_seg_reg(KV_SEG_REG_CS, cs);
  // Done after the push, so the saved word still has the old IF and TF.
  EFLAGS &= ~u32(KV_EFLAGS_IF | KV_EFLAGS_TF | KV_EFLAGS_AC | KV_EFLAGS_RF);
  update_interrupt_mask();
  RIP() = ip;
  recompute_alignment_check();
}

// Checks the gate, the target segment and, for an inner level, the new stack, in the order that
// decides which error the guest sees. Then it goes one of three ways: a task switch, a frame on a
// new stack, or a frame on the current one.
void kv_processor_c::protected_mode_int(unsigned vector, bool soft_int, bool push_error, u16 error_code) {
  // Bit 1 marks an IDT index: vector 0x20 gives 0x102.
  const u32 gate_code = vector * 8 + 2;
  if (vector * 8 + 7 > IDTR.limit) {
    log.log_error("interrupt(): vector must be within IDT table limits, IDT.limit = 0x%x",
                  unsigned(IDTR.limit));
    exception(13, gate_code);
  }
  u64 raw = system_read_qword(IDTR.base + vector * 8);
  seg_descriptor_t gate;
  decode_descriptor(u32(raw), u32(raw >> 32), &gate);
  if (!gate.valid || gate.segment) {
    log.log_error("interrupt(): gate descriptor is not valid sys seg (vector=0x%02x)", vector);
    exception(13, gate_code);
  }
  switch (gate.type) {
    case 5:
    case 6:
    case 7:
    case 14:
    case 15: break;
    default:
      log.log_error("interrupt(): gate.type(%u) != {5,6,7,14,15}", unsigned(gate.type));
      exception(13, gate_code);
  }
  // Keeps outer code from passing an INT off as an exception: INT 14 at CPL 3 through a DPL 0 gate
  // raises #GP with code 0x72. Hardware events skip the test.
  if (soft_int && gate.dpl < cpl()) {
    log.log_error("interrupt(): soft_int && (gate.dpl < CPL)");
    exception(13, gate_code);
  }
  if (!gate.p) {
    log.log_error("interrupt(): gate not present");
    exception(11, gate_code);
  }
  if (gate.type == 5) {
    seg_selector_t tss;
    split_selector(gate.u.task_gate.tss_selector, &tss);
    if (tss.ti) {
      log.log_error("interrupt(): tss_selector.ti=1 from gate descriptor - #GP(tss_selector)");
      exception(13, tss.value & 0xFFFC);
    }
    u32 lo, hi;
    seg_descriptor_t td;
    if (!fetch_raw_descriptor2(tss, &lo, &hi)) {
      log.log_error("interrupt(): TSS selector points to invalid or bad TSS - #GP(tss_selector)");
      exception(13, tss.value & 0xFFFC);
    }
    decode_descriptor(lo, hi, &td);
    // Types 1 and 9 are available TSSs; a busy one (3 or 11) is refused, since a task cannot be
    // entered twice.
    if (!td.valid || td.segment || (td.type != 1 && td.type != 9)) {
      log.log_error("interrupt(): TSS selector points to bad TSS - #GP(tss_selector)");
      exception(13, tss.value & 0xFFFC);
    }
    if (!td.p) {
      log.log_error("interrupt(): TSS descriptor.p == 0");
      exception(11, tss.value & 0xFFFC);
    }
    task_switch(nullptr, &tss, &td, KV_TASK_FROM_INT, push_error, error_code);
    return;
  }

  seg_selector_t cs_sel;
  split_selector(gate.u.gate.dest_selector, &cs_sel);
  if ((cs_sel.value & 0xFFFC) == 0) {
    log.log_error("int_trap_gate(): selector null");
    exception(13, 0);
  }
  u32 lo, hi;
  fetch_raw_descriptor(cs_sel, &lo, &hi, 13);
  seg_descriptor_t cs;
  decode_descriptor(lo, hi, &cs);
  if (!cs.valid || !cs.segment || !(cs.type & 8) || cs.dpl > cpl()) {
    log.log_error("interrupt(): not accessible or not code segment cs=0x%04x", unsigned(cs_sel.value));
    exception(13, cs_sel.value & 0xFFFC);
  }
  if (!cs.p) {
    log.log_error("interrupt(): segment not present");
    exception(11, cs_sel.value & 0xFFFC);
  }
  const bool gate32 = gate.type >= 14;
  const u32 offset = gate32 ? gate.u.gate.dest_offset : (gate.u.gate.dest_offset & 0xFFFF);
  const u32 flags = fold_eflags();
  const bool v86 = cpu_mode == KV_MODE_IA32_V8086;

  // A non-conforming, more privileged target switches to the stack the TSS holds for that level; a
  // conforming one keeps CPL and the current stack.
  if (!(cs.type & 4) && cs.dpl < cpl()) {
    KV_LOG_DEBUG(&log, "interrupt(): INTERRUPT TO INNER PRIVILEGE");
    if (v86 && cs.dpl != 0) {
      log.log_error("interrupt(): code segment DPL(%d) != 0 in v8086 mode", int(cs.dpl));
      exception(13, cs_sel.value & 0xFFFC);
    }
    u16 ss_value;
    u32 esp;
    get_SS_ESP_from_TSS(cs.dpl, &ss_value, &esp);
    seg_register_t nss;
    split_selector(ss_value, &nss.selector);
    if ((ss_value & 0xFFFC) == 0) {
      log.log_error("interrupt(): SS selector null");
      exception(10, 0);
    }
    fetch_raw_descriptor(nss.selector, &lo, &hi, 10);
    if (nss.selector.rpl != cs.dpl) {
      log.log_error("interrupt(): SS.rpl != CS.dpl");
      exception(10, ss_value & 0xFFFC);
    }
    decode_descriptor(lo, hi, &nss.cache);
    if (nss.cache.dpl != cs.dpl) {
      log.log_error("interrupt(): SS.dpl != CS.dpl");
      exception(10, ss_value & 0xFFFC);
    }
    // Data (bit 3 clear) and writable (bit 1 set): type 3 passes, read-only type 1 and code type
    // 0xA fail.
    if (!nss.cache.valid || !nss.cache.segment || (nss.cache.type & 0xA) != 2) {
      log.log_error("interrupt(): SS is not writable data segment");
      exception(10, ss_value & 0xFFFC);
    }
    if (!nss.cache.p) {
      log.log_error("interrupt(): SS not present");
      exception(12, ss_value & 0xFFFC);
    }
    if (offset > cs.u.segment.limit_scaled) {
      log.log_error("interrupt(): gate EIP > CS.limit");
      exception(13, 0);
    }
    // Everything goes on the new stack before any register changes.
    const bool ss32 = nss.cache.u.segment.d_b;
    // A local copy: if a write faults, ESP still points to the interrupted stack.
    u32 sp = esp;
    // The gate sets the width of a slot, the stack segment how the pointer wraps: on a 16-bit
    // stack at 2, a 4-byte push goes to 0xFFFE.
    auto push = [&](u32 v) {
      if (gate32) {
        sp = ss32 ? sp - 4 : u16(sp - 4);
        write_new_stack_dword_32(&nss, sp, cs.dpl, v);
      } else {
        sp = ss32 ? sp - 2 : u16(sp - 2);
        write_new_stack_word_32(&nss, sp, cs.dpl, u16(v));
      }
    };
    // Pushed first, so they lie above the usual frame: 9 slots in all, or 10 with an error code.
    if (v86) {
      push(sregs[KV_SEG_REG_GS].selector.value);
      push(sregs[KV_SEG_REG_FS].selector.value);
      push(sregs[KV_SEG_REG_DS].selector.value);
      push(sregs[KV_SEG_REG_ES].selector.value);
    }
    push(sregs[KV_SEG_REG_SS].selector.value);
    push(u32(gen_reg[KV_ESP]));
    push(flags);
    push(sregs[KV_SEG_REG_CS].selector.value);
    push(u32(RIP()));
    if (push_error) push(error_code);
    if (v86) {
      // The V86 values are paragraph numbers, not selectors; the handler finds them in its frame.
      for (unsigned s : {KV_SEG_REG_DS, KV_SEG_REG_ES, KV_SEG_REG_FS, KV_SEG_REG_GS}) load_null_segment(s, 0);
    }
    EFLAGS &= ~u32(KV_EFLAGS_TF | KV_EFLAGS_NT | KV_EFLAGS_VM | KV_EFLAGS_RF);
    // Interrupt gates close IF; trap gates, 7 and 15, leave it as it was.
    if (gate.type == 6 || gate.type == 14) EFLAGS &= ~u32(KV_EFLAGS_IF);
    update_interrupt_mask();
    load_stack_segment(&nss.selector, &nss.cache, cs.dpl);
    if (ss32)
      gen_reg[KV_ESP] = kv_reg_t(sp);
    else
      set_reg16(KV_ESP, u16(sp));
    load_code_segment(&cs_sel, &cs, cs.dpl);
    RIP() = offset;
    return;
  }

  if (v86) {
    log.log_error("interrupt(): code segment conforming or DPL(%d) != 0 in v8086 mode", int(cs.dpl));
    exception(13, cs_sel.value & 0xFFFC);
  }
  KV_LOG_DEBUG(&log, "interrupt(): INTERRUPT TO SAME PRIVILEGE");
  if (offset > cs.u.segment.limit_scaled) {
    log.log_error("interrupt(): IP > CS descriptor limit");
    exception(13, 0);
  }
  // These pushes move ESP as they go, unlike the inner case, so a fault halfway needs the ESP
  // saved by interrupt().
  if (gate32) {
    push_32(flags);
    push_32(sregs[KV_SEG_REG_CS].selector.value);
    push_32(u32(RIP()));
    if (push_error) push_32(error_code);
  } else {
    push_16(u16(flags));
    push_16(sregs[KV_SEG_REG_CS].selector.value);
    push_16(u16(RIP()));
    if (push_error) push_16(error_code);
  }
  EFLAGS &= ~u32(KV_EFLAGS_TF | KV_EFLAGS_NT | KV_EFLAGS_VM | KV_EFLAGS_RF);
  if (gate.type == 6 || gate.type == 14) EFLAGS &= ~u32(KV_EFLAGS_IF);
  update_interrupt_mask();
  load_code_segment(&cs_sel, &cs, cpl());
  RIP() = offset;
}

#if KV_SUPPORT_X86_64
// Delivery through a 16-byte gate of the long-mode IDT: the stack is 64-bit, aligned to
// 16 bytes, and always gets SS:RSP; an IST entry switches stacks even at the same level.
static void long_mode_int(kv_processor_c* cpu, unsigned vector, bool soft_int, bool push_error,
                          u16 error_code) {
  // Still scaled by 8: the error code holds an index, although the gates take 16 bytes.
  const u32 gate_code = vector * 8 + 2;
  if (vector * 16 + 15 > cpu->IDTR.limit) {
    cpu->log.log_error("interrupt(long mode): vector must be within IDT table limits, IDT.limit = 0x%x",
                       unsigned(cpu->IDTR.limit));
    cpu->exception(13, gate_code);
  }
  const u64 q1 = cpu->system_read_qword(cpu->IDTR.base + vector * 16);
  const u64 q2 = cpu->system_read_qword(cpu->IDTR.base + vector * 16 + 8);
  if ((q2 >> 32) & 0x1F00) {
    cpu->log.log_error("interrupt(long mode): IDT entry extended attributes DWORD4 TYPE != 0");
    cpu->exception(13, gate_code);
  }
  seg_descriptor_t gate;
  kv_processor_c::decode_descriptor(u32(q1), u32(q1 >> 32), &gate);
  if (!gate.valid || gate.segment) {
    cpu->log.log_error("interrupt(long mode): gate descriptor is not valid sys seg");
    cpu->exception(13, gate_code);
  }
  if (gate.type != 14 && gate.type != 15) {
    cpu->log.log_error("interrupt(long mode): unsupported gate type %u", unsigned(gate.type));
    cpu->exception(13, gate_code);
  }
  if (soft_int && gate.dpl < cpu->cpl()) {
    cpu->log.log_error("interrupt(long mode): soft_int && gate.dpl < CPL");
    cpu->exception(13, gate_code);
  }
  if (!gate.p) {
    cpu->log.log_error("interrupt(long mode): gate.p == 0");
    cpu->exception(11, gate_code);
  }
  seg_selector_t cs_sel;
  kv_processor_c::split_selector(gate.u.gate.dest_selector, &cs_sel);
  if ((cs_sel.value & 0xFFFC) == 0) {
    cpu->log.log_error("int_trap_gate(long mode): selector null");
    cpu->exception(13, 0);
  }
  u32 lo, hi;
  cpu->fetch_raw_descriptor(cs_sel, &lo, &hi, 13);
  seg_descriptor_t cs;
  kv_processor_c::decode_descriptor(lo, hi, &cs);
  if (!cs.valid || !cs.segment || !(cs.type & 8) || cs.dpl > cpu->cpl()) {
    cpu->log.log_error("interrupt(long mode): not accessible or not code segment");
    cpu->exception(13, cs_sel.value & 0xFFFC);
  }
  if (!cs.u.segment.l || cs.u.segment.d_b) {
    cpu->log.log_error("interrupt(long mode): must be 64 bit segment");
    cpu->exception(13, cs_sel.value & 0xFFFC);
  }
  if (!cs.p) {
    cpu->log.log_error("interrupt(long mode): segment not present");
    cpu->exception(11, cs_sel.value & 0xFFFC);
  }
  const unsigned ist = unsigned(q1 >> 32) & 7;
  // The shift drops the upper dword of q2: low dword 0xFFFFFFFF with offset 0x81000000 gives
  // 0xFFFFFFFF81000000.
  const u64 target = (q2 << 32) | gate.u.gate.dest_offset;
  unsigned new_cpl;
  u64 rsp;
  if (!(cs.type & 4) && cs.dpl < cpu->cpl()) {
    KV_LOG_DEBUG(&cpu->log, "interrupt(long mode): INTERRUPT TO INNER PRIVILEGE");
    if (ist) KV_LOG_DEBUG(&cpu->log, "interrupt(long mode): trap to IST, vector = %d", int(vector));
    new_cpl = cs.dpl;
    // Slots 0-2 are the stacks of the levels and 3 is reserved, so IST 1-7 are slots 4-10. An IST
    // number wins over the level's own stack.
    rsp = cpu->get_RSP_from_TSS(ist ? ist + 3 : new_cpl);
  } else if ((cs.type & 4) || cs.dpl == cpu->cpl()) {
    KV_LOG_DEBUG(&cpu->log, "interrupt(long mode): INTERRUPT TO SAME PRIVILEGE");
    new_cpl = cpu->cpl();
    if (ist) {
      KV_LOG_DEBUG(&cpu->log, "interrupt(long mode): trap to IST, vector = %d", int(vector));
      rsp = cpu->get_RSP_from_TSS(ist + 3);
    } else {
      rsp = cpu->gen_reg[KV_RSP];
    }
  } else {
    cpu->log.log_error("interrupt(long mode): bad descriptor type %u (CS.DPL=%u CPL=%u)", unsigned(cs.type),
                       unsigned(cs.dpl), cpu->cpl());
    cpu->exception(13, cs_sel.value & 0xFFFC);
  }
  // 0x7FF8 becomes 0x7FF0, and five slots end at 0x7FC8, or six at 0x7FC0 with an error code. The
  // frame keeps the unaligned RSP, which comes from gen_reg.
  rsp &= ~u64(0xF);
  const u64 frame[6] = {
      cpu->sregs[KV_SEG_REG_SS].selector.value, u64(cpu->gen_reg[KV_RSP]), cpu->fold_eflags(),
      cpu->sregs[KV_SEG_REG_CS].selector.value, u64(cpu->RIP()),           error_code};
  for (unsigned k = 0; k < (push_error ? 6u : 5u); k++) {
    rsp -= 8;
    cpu->write_new_stack_qword_64(rsp, new_cpl, frame[k]);
  }
  // Has to be worked out before load_code_segment() changes CPL.
  const bool inner = new_cpl != cpu->cpl();
  cpu->EFLAGS &= ~u32(KV_EFLAGS_TF | KV_EFLAGS_NT | KV_EFLAGS_RF);
  if (gate.type == 14) cpu->EFLAGS &= ~u32(KV_EFLAGS_IF);
  cpu->update_interrupt_mask();
  cpu->load_code_segment(&cs_sel, &cs, new_cpl);
  cpu->RIP() = target;
  // 64-bit mode accepts a null SS below CPL 3; its RPL carries the new level.
  if (inner) cpu->load_null_segment(KV_SEG_REG_SS, u16(new_cpl));
  // Comes last, so a fault while the frame is being written leaves the old RSP in place.
  cpu->gen_reg[KV_RSP] = rsp;
}
#endif

// ---- the software-interrupt instructions; the decoder ends the trace after each.

namespace {
// In a VMX guest INT3, INT1 and INTO meet the exception bitmap first; INT n is only
// recorded as the event in delivery.
void software_event(kv_processor_c* cpu, unsigned vector, unsigned type) {
#if KV_SUPPORT_VMX
  if (cpu->in_vmx_guest) cpu->vmexit_event(type, vector, 0, false, 0);
#endif
  cpu->interrupt(vector, type, false, 0);
}
}  // namespace

KV_HANDLER(INT_Ib) {
  software_event(cpu, i->imm & 0xFF, KV_EVENT_SOFTWARE_INTERRUPT);
  return kv_end_trace(cpu);
}

KV_HANDLER(INT3) {
  (void)i;
  software_event(cpu, 3, KV_EVENT_SOFTWARE_EXCEPTION);
  return kv_end_trace(cpu);
}

KV_HANDLER(INT1) {
  (void)i;
  // A fault while INT1 is delivered then reports EXT=1; interrupt() clears the flag at its end.
  cpu->ext_flag = 1;
  software_event(cpu, 1, KV_EVENT_PRIVILEGED_SOFTWARE_INTERRUPT);
  return kv_end_trace(cpu);
}

KV_HANDLER(INTO) {
  if (cpu->get_OF()) {
    software_event(cpu, 4, KV_EVENT_SOFTWARE_EXCEPTION);
    return kv_end_trace(cpu);
  }
  return kv_end_trace(cpu);
}

KV_HANDLER(BOUND_GwMa) {
  u32 ea = u32(kv_effective_address(cpu, i));
  u32 mask = u32(address_size_masks[i->address_size()]);
  s16 lower = s16(cpu->read_virtual_word_32(i->seg, ea & mask));
  // The second address wraps by itself: 0xFFFE with 16-bit addressing has its upper bound at 0.
  s16 upper = s16(cpu->read_virtual_word_32(i->seg, (ea + 2) & mask));
  s16 v = s16(cpu->get_reg16(i->dst));
  // Signed and inclusive: with bounds 0xFFFF and 0x000A, -1 and 10 pass and 11 raises #BR.
  if (v < lower || v > upper) {
    KV_LOG_INFO(&cpu->log, "BOUND_GdMa: fails bounds test");
    cpu->exception(5, 0);
  }
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(BOUND_GdMa) {
  u32 ea = u32(kv_effective_address(cpu, i));
  u32 mask = u32(address_size_masks[i->address_size()]);
  s32 lower = s32(cpu->read_virtual_dword_32(i->seg, ea & mask));
  s32 upper = s32(cpu->read_virtual_dword_32(i->seg, (ea + 4) & mask));
  s32 v = s32(cpu->get_reg32(i->dst));
  if (v < lower || v > upper) {
    KV_LOG_INFO(&cpu->log, "BOUND_GdMa: fails bounds test");
    // #BR is a fault, so the saved RIP is that of BOUND itself and a plain return from the handler
    // runs the test again.
    cpu->exception(5, 0);
  }
  return KV_NEXT_INSTR(i);
}
