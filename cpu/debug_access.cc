// The debugger's access to the CPU state (kelvodbg): setting RIP and the flags a user
// may change, the segment and table registers in the debugger's records and back, and
// the pending events it shows.
#include "cpu/debug_access.h"

#include "cpu/cpu.h"
#include "cpu/cpu_services.h"

#if KV_DEBUGGER

void kv_processor_c::exit_state_dump() { log_cpu_state(); }

void kv_processor_c::debugger_set_rip(u64 value) {
  invalidate_fetch_window();
  RIP() = kv_reg_t(value);
  prev_rip = kv_reg_t(value);
}

// The debugger changes the six arithmetic flags and DF; TF, NT and IOPL carry meaning the
// emulation would have to follow at once, so a value that changes them is refused.
bool kv_processor_c::dbg_set_eflags(u32 value) {
  if (value > 0xFFFF) {
    KV_LOG_INFO(&log, "dbg_set_eflags: can't set upper 16 bits of EFLAGS !");
    return false;
  }
  const u32 fixed = 0x8000u | KV_EFLAGS_NT | KV_EFLAGS_IOPL | KV_EFLAGS_TF;
  if ((value ^ EFLAGS) & fixed) {
    KV_LOG_INFO(&log, "dbg_set_eflags: can't modify NT, IOPL, or TF !");
    return false;
  }
  set_arith_flags(value);
  EFLAGS = (EFLAGS & ~u32(KV_EFLAGS_DF)) | (value & KV_EFLAGS_DF);
  return true;
}

u32 kv_processor_c::pending_event_summary() const {
  u32 s = dma_hold_requested() ? 1 : 0;
  if (pending_event & ~event_mask & KV_PEND_INTR) s |= 2;
  return s;
}

namespace {
void fill_record(const seg_register_t& r, kv_dbg_segment_t* out) {
  out->sel = r.selector.value;
  out->des_l = kv_processor_c::get_descriptor_l(r.cache);
  out->des_h = kv_processor_c::get_descriptor_h(r.cache);
  out->valid = r.cache.valid;
  out->dword3 = u32(r.cache.u.segment.base >> 32);
}
}  // namespace

bool kv_processor_c::debugger_read_segment(unsigned seg, kv_dbg_segment_t* out) const {
  if (seg > 5) return false;
  fill_record(sregs[seg], out);
  return true;
}

// True only for CS, whose write also recomputes the mode: the debugger then redraws
// everything that depends on it. The other registers are written all the same.
bool kv_processor_c::debugger_write_segment(unsigned seg, const seg_register_t& image) {
  if (seg > 5) return false;
  sregs[seg] = image;
  // The stack window caches SS's translation.
  if (seg == KV_SEG_REG_SS) stack_window_size = 0;
  if (seg != KV_SEG_REG_CS) return false;
  change_cpu_mode();
  recompute_alignment_check();
  invalidate_fetch_window();
  return true;
}

void kv_processor_c::debugger_read_tr(kv_dbg_segment_t* out) const { fill_record(TR, out); }
void kv_processor_c::debugger_read_ldtr(kv_dbg_segment_t* out) const { fill_record(LDTR, out); }
void kv_processor_c::debugger_read_gdtr(kv_dbg_table_reg_t* out) const { *out = {GDTR.base, GDTR.limit}; }
void kv_processor_c::debugger_read_idtr(kv_dbg_table_reg_t* out) const { *out = {IDTR.base, IDTR.limit}; }

#endif
