// Segment registers: selectors, descriptor fetch and decoding, and the loads with every
// protected-mode check. Nothing changes before a fault; the accessed-bit write comes
// after all checks and before the register is loaded.
#include <cstring>

#include "cpu/cpu.h"

// For example 0x002B gives index 5, ti 0 (the GDT) and rpl 3.
void kv_processor_c::split_selector(u16 value, seg_selector_t* sel) {
  sel->value = value;
  sel->index = value >> 3;
  sel->ti = (value >> 2) & 1;
  sel->rpl = value & 3;
}

// Turns the two raw dwords into the cached form without raising faults. lo 0x0000FFFF with hi
// 0x00CF9300 gives a present, writable data segment of DPL 0 with base 0 and limit 0xFFFFFFFF.
// valid says only that the type is known; a descriptor with p = 0 is still valid, so callers test
// p separately to raise the right vector.
void kv_processor_c::decode_descriptor(u32 lo, u32 hi, seg_descriptor_t* d) {
  std::memset(d, 0, sizeof *d);
  d->p = (hi >> 15) & 1;
  d->dpl = (hi >> 13) & 3;
  d->segment = (hi >> 12) & 1;
  d->type = (hi >> 8) & 0xF;
  d->valid = 0;
  auto base_limit = [&]() {
    d->u.segment.base = (hi & 0xFF000000u) | ((hi & 0xFF) << 16) | (lo >> 16);
    u32 raw = (lo & 0xFFFF) | (hi & 0xF0000);
    d->u.segment.granularity = (hi >> 23) & 1;
    d->u.segment.d_b = (hi >> 22) & 1;
    d->u.segment.avl = (hi >> 20) & 1;
    // limit_scaled is the last valid byte offset, whatever the granularity: a raw limit of 0 in 4
    // KB units becomes 0xFFF. get_descriptor_l and get_descriptor_h shift it back.
    d->u.segment.limit_scaled = d->u.segment.granularity ? (raw << 12) | 0xFFF : raw;
  };
  if (d->segment) {
    base_limit();
    d->u.segment.l = (hi >> 21) & 1;
    d->valid = KV_SEG_VALID_CACHE;
    return;
  }
  switch (d->type) {
    // The system types laid out like a segment: the LDT (2) and the task state segments, available
    // or busy.
    case 1:
    case 2:
    case 3:
    case 9:
    case 11:
      base_limit();
      d->valid = KV_SEG_VALID_CACHE;
      break;
    // The 16-bit gates, whose offset is just the low word of lo.
    case 4:
    case 6:
    case 7:
      d->u.gate.param_count = hi & 0x1F;
      d->u.gate.dest_selector = u16(lo >> 16);
      d->u.gate.dest_offset = lo & 0xFFFF;
      d->valid = KV_SEG_VALID_CACHE;
      break;
    case 5:
      d->u.task_gate.tss_selector = u16(lo >> 16);
      d->valid = KV_SEG_VALID_CACHE;
      break;
    // The 32-bit gates take the upper half of the offset from hi: lo 0x00081234 with hi 0x00408E00
    // gives selector 8 and offset 0x00401234.
    case 12:
    case 14:
    case 15:
      d->u.gate.param_count = hi & 0x1F;
      d->u.gate.dest_selector = u16(lo >> 16);
      d->u.gate.dest_offset = (hi & 0xFFFF0000u) | (lo & 0xFFFF);
      d->valid = KV_SEG_VALID_CACHE;
      break;
    // The reserved types 0, 8, 10 and 13 keep valid at 0, which load_seg_reg turns into a fault.
    default: break;
  }
}

namespace {

// How a descriptor fetch reports a selector outside its table: the faulting forms raise
// the caller's vector, fetch_raw_descriptor2 answers false quietly (LDTR.valid=0 aside)
// and fetch_raw_descriptor2_64 answers false with its messages.
enum : int { KV_FETCH_QUIET = -1, KV_FETCH_LOGGED = -2 };

// The linear address of the descriptor a selector names, `size` bytes of it within its
// table; false (or the fault) when the table does not hold it.
bool descriptor_address(kv_processor_c* cpu, const seg_selector_t& sel, unsigned size, const char* who,
                        int vector, u64* at) {
  // Table limits are inclusive, so the descriptor's last byte is compared. A GDT limit of 0x17
  // holds indexes 0 to 2: index 2 ends at 0x17, while index 3 ends at 0x1F and is refused. A
  // 16-byte fetch at index 2 also ends at 0x1F and is refused.
  const u32 last = u32(sel.index) * 8 + size - 1;
  const bool quiet = vector == KV_FETCH_QUIET;
  auto refuse = [&]() {
    // The error code keeps the index and the table bit and drops the RPL.
    if (vector >= 0) cpu->exception(unsigned(vector), sel.value & 0xFFFC);
    return false;
  };
  // A null selector is not refused here; it would simply name GDT entry 0. Callers have to deal
  // with null before they fetch.
  if (sel.ti == 0) {
    if (last > cpu->GDTR.limit) {
      if (!quiet)
        cpu->log.log_error("%s: GDT: index (%x) %x > limit (%x)", who, last, unsigned(sel.index),
                           unsigned(cpu->GDTR.limit));
      return refuse();
    }
    *at = cpu->GDTR.base + u32(sel.index) * 8;
    return true;
  }
  if (!cpu->LDTR.cache.valid) {
    cpu->log.log_error("%s: LDTR.valid=0", who);
    return refuse();
  }
  if (last > cpu->LDTR.cache.u.segment.limit_scaled) {
    if (!quiet)
      cpu->log.log_error("%s: LDT: index (%x) %x > limit (%x)", who, last, unsigned(sel.index),
                         cpu->LDTR.cache.u.segment.limit_scaled);
    return refuse();
  }
  *at = cpu->LDTR.cache.u.segment.base + u32(sel.index) * 8;
  return true;
}

}  // namespace

// False means only that the table does not hold the selector, and lo and hi are then untouched.
// The table read itself can still raise a fault.
bool kv_processor_c::fetch_raw_descriptor2(const seg_selector_t& sel, u32* lo, u32* hi) {
  u64 at = 0;
  if (!descriptor_address(this, sel, 8, "fetch_raw_descriptor2", KV_FETCH_QUIET, &at)) return false;
  const u64 raw = system_read_qword(at);
  *lo = u32(raw);
  *hi = u32(raw >> 32);
  return true;
}

void kv_processor_c::fetch_raw_descriptor(const seg_selector_t& sel, u32* lo, u32* hi, unsigned vector) {
  u64 at = 0;
  // The result can be ignored because a refusal with a real vector goes to exception(), which must
  // not return here; otherwise the read below would use address 0.
  descriptor_address(this, sel, 8, "fetch_raw_descriptor", int(vector), &at);
  const u64 raw = system_read_qword(at);
  *lo = u32(raw);
  *hi = u32(raw >> 32);
}

#if KV_SUPPORT_X86_64
// The 16-byte system descriptors of long mode: the upper half's type field must be zero.
static bool fetch_16_bytes(kv_processor_c* cpu, const seg_selector_t& sel, u32* lo, u32* hi, u32* third,
                           const char* who, int vector) {
  u64 at = 0;
  if (!descriptor_address(cpu, sel, 16, who, vector, &at)) return false;
  const u64 raw = cpu->system_read_qword(at);
  const u64 upper = cpu->system_read_qword(at + 8);
  if ((upper >> 40) & 0x1F) {
    cpu->log.log_error("%s: extended attributes DWORD4 TYPE != 0", who);
    // A bad upper half raises vector 13 whatever vector the caller passed; that one applies only
    // to a selector outside its table.
    if (vector >= 0) cpu->exception(13, sel.value & 0xFFFC);
    return false;
  }
  *lo = u32(raw);
  *hi = u32(raw >> 32);
  *third = u32(upper);
  return true;
}

void kv_processor_c::fetch_raw_descriptor64(const seg_selector_t& sel, u32* lo, u32* hi, u32* third,
                                            unsigned vector) {
  fetch_16_bytes(this, sel, lo, hi, third, "fetch_raw_descriptor64", int(vector));
}

bool kv_processor_c::fetch_raw_descriptor2_64(const seg_selector_t& sel, u32* lo, u32* hi, u32* third) {
  return fetch_16_bytes(this, sel, lo, hi, third, "fetch_raw_descriptor2_64", KV_FETCH_LOGGED);
}
#endif

// Sets the accessed bit in the decoded copy and in guest memory; sel must name the entry d was
// decoded from. If the bit is already set, memory is not written. The write can itself fault, so
// callers run this before they touch the segment register.
void kv_processor_c::set_descriptor_accessed(seg_selector_t* sel, seg_descriptor_t* d) {
  if (d->type & 1) return;
  d->type |= 1;
  // Rebuilds the access byte, byte 5 of the descriptor. A present, writable data segment of DPL 3
  // goes from 0xF2 to 0xF3.
  u8 ar = u8(d->type | (d->segment << 4) | (d->dpl << 5) | (d->p << 7));
  u64 base = sel->ti ? LDTR.cache.u.segment.base : GDTR.base;
  linear_write(base + u64(sel->index) * 8 + 5, 1, 0, &ar);
}

// Selectors 0 to 3 all count as null and keep their RPL. The cleared valid makes later accesses
// through the segment fail their checks.
static void load_null_data(seg_register_t& r, u16 value) {
  std::memset(&r, 0, sizeof r);
  r.selector.value = value;
  r.selector.rpl = value & 3;
  r.cache.segment = true;
}

void kv_processor_c::load_null_segment(unsigned seg, u16 value) {
  KV_ASSERT((value & 0xfffc) == 0);
  load_null_data(sregs[seg], value);
  // The stack window was derived from the old SS; a size of 0 keeps it from being used with the
  // new one.
  if (seg == KV_SEG_REG_SS) stack_window_size = 0;
}

void kv_processor_c::load_seg_reg(unsigned seg, u16 selector) {
  // Real and virtual-8086 modes read no descriptor and check nothing: the base is the selector
  // times 16, so 0x1234 gives 0x12340.
  if (cpu_mode < KV_MODE_IA32_PROTECTED) {
    seg_register_t& r = sregs[seg];
    r.selector.value = selector;
    r.selector.index = selector >> 3;
    r.selector.ti = (selector >> 2) & 1;
    r.selector.rpl = cpu_mode == KV_MODE_IA32_REAL ? 0 : 3;
    // The plain assignment also drops the fast and flat bits earned with the old base, so the next
    // access is checked afresh.
    r.cache.valid = KV_SEG_VALID_CACHE;
    r.cache.p = true;
    r.cache.segment = true;
    r.cache.u.segment.base = u64(selector) << 4;
    // Only virtual-8086 mode forces the attributes and a 64 KB limit. Real mode leaves limit and
    // type as they were, so a large limit loaded in protected mode survives a real-mode load.
    if (cpu_mode == KV_MODE_IA32_V8086) {
      r.cache.type = 3;
      r.cache.dpl = 3;
      r.cache.u.segment.limit_scaled = 0xFFFF;
      r.cache.u.segment.granularity = r.cache.u.segment.d_b = r.cache.u.segment.l = r.cache.u.segment.avl =
          false;
    }
    // Runs after the selector is stored, since the fetch window, privilege and alignment checking
    // must reflect the new CS.
    if (seg == KV_SEG_REG_CS) {
      invalidate_fetch_window();
      user_privilege = cpl() == 3;
      recompute_alignment_check();
      update_fetch_mode_mask();
    }
    if (seg == KV_SEG_REG_SS) stack_window_size = 0;
    return;
  }

  seg_selector_t sel;
  split_selector(selector, &sel);
  seg_descriptor_t d;
  u32 lo, hi;
  if (seg == KV_SEG_REG_SS) {
    if ((selector & 0xFFFC) == 0) {
#if KV_SUPPORT_X86_64
      // 64-bit mode accepts a null SS outside ring 3, provided its RPL equals the CPL. Elsewhere a
      // null SS faults at once, unlike a null data segment.
      if (cpu_mode == KV_MODE_LONG_64 && cpl() != 3 && sel.rpl == cpl()) {
        load_null_segment(KV_SEG_REG_SS, selector);
        sregs[KV_SEG_REG_SS].selector.rpl = u8(cpl());
        return;
      }
#endif
      log.log_error("load_seg_reg(SS): loading null selector");
      exception(13, 0);
    }
    fetch_raw_descriptor(sel, &lo, &hi, 13);
    if (sel.rpl != cpl()) {
      log.log_error("load_seg_reg(SS): rpl != CPL");
      exception(13, selector & 0xFFFC);
    }
    decode_descriptor(lo, hi, &d);
    if (!d.valid) {
      log.log_error("load_seg_reg(SS): valid bit cleared");
      exception(13, selector & 0xFFFC);
    }
    // Bit 3 marks code and bit 1 writable data, so only types 2, 3, 6 and 7 pass.
    if (!d.segment || (d.type & 0xA) != 2) {
      log.log_error("load_seg_reg(SS): not writable data segment");
      exception(13, selector & 0xFFFC);
    }
    if (d.dpl != cpl()) {
      log.log_error("load_seg_reg(SS): dpl != CPL");
      exception(13, selector & 0xFFFC);
    }
    // Presence is tested after type and privilege, so a descriptor failing several checks raises
    // 13 first. A missing stack segment raises 12, where a data segment raises 11.
    if (!d.p) {
      log.log_error("load_seg_reg(SS): not present");
      exception(12, selector & 0xFFFC);
    }
    set_descriptor_accessed(&sel, &d);
    d.valid = KV_SEG_VALID_CACHE;
    sregs[KV_SEG_REG_SS].selector = sel;
    sregs[KV_SEG_REG_SS].cache = d;
    stack_window_size = 0;
    return;
  }
  if (seg == KV_SEG_REG_DS || seg == KV_SEG_REG_ES || seg == KV_SEG_REG_FS || seg == KV_SEG_REG_GS) {
    // Loading null into a data segment register is legal; the failure comes when the segment is
    // used.
    if ((selector & 0xFFFC) == 0) {
      load_null_data(sregs[seg], selector);
      return;
    }
    const char* name = strseg(seg);
    fetch_raw_descriptor(sel, &lo, &hi, 13);
    decode_descriptor(lo, hi, &d);
    if (!d.valid) {
      log.log_error("load_seg_reg(%s, 0x%04x): invalid segment", name, unsigned(selector));
      exception(13, selector & 0xFFFC);
    }
    // Refuses system descriptors and execute-only code, types 8, 9, 12 and 13; readable code may
    // be loaded as data.
    if (!d.segment || (d.type & 0xA) == 8) {
      log.log_error("load_seg_reg(%s, 0x%04x): not data or readable code", name, unsigned(selector));
      exception(13, selector & 0xFFFC);
    }
    // Conforming code is exempt from the privilege test. For the rest both RPL and CPL count:
    // selector RPL 3 on a DPL 0 segment fails even at CPL 0.
    if ((d.type & 0xC) != 0xC && (sel.rpl > d.dpl || cpl() > d.dpl)) {
      log.log_error("load_seg_reg(%s, 0x%04x): RPL & CPL must be <= DPL", name, unsigned(selector));
      exception(13, selector & 0xFFFC);
    }
    if (!d.p) {
      log.log_error("load_seg_reg(%s, 0x%04x): segment not present", name, unsigned(selector));
      exception(11, selector & 0xFFFC);
    }
    set_descriptor_accessed(&sel, &d);
    d.valid = KV_SEG_VALID_CACHE;
    sregs[seg].selector = sel;
    sregs[seg].cache = d;
    return;
  }
  // CS ends up here in protected mode, because its loads go through load_code_segment after the
  // caller's own checks.
  log.log_panic("load_seg_reg(): invalid segment register passed!");
}

// Loads SS for a privilege level that may differ from the current CPL. It does no checking:
// selector and descriptor must already have passed. A null selector has no table entry to mark, so
// the accessed-bit write is skipped.
void kv_processor_c::load_stack_segment(seg_selector_t* sel, seg_descriptor_t* d, unsigned new_cpl) {
  sel->value = u16((sel->value & ~3u) | new_cpl);
  if ((sel->value & 0xFFFC) && !(d->type & 1)) set_descriptor_accessed(sel, d);
  sregs[KV_SEG_REG_SS].selector = *sel;
  // Only sel->value was given the new RPL above, so the separate rpl field is set here.
  sregs[KV_SEG_REG_SS].selector.rpl = u8(new_cpl);
  sregs[KV_SEG_REG_SS].cache = *d;
  sregs[KV_SEG_REG_SS].cache.valid = KV_SEG_VALID_CACHE;
  stack_window_size = 0;
}

// CS from a checked code descriptor: the selector's RPL becomes the new CPL, and the mode,
// the fetch window and the privilege-derived state follow.
void kv_processor_c::load_code_segment(seg_selector_t* sel, seg_descriptor_t* d, unsigned new_cpl) {
  sel->value = u16((sel->value & ~3u) | new_cpl);
  sel->rpl = u8(new_cpl);
  // The one step here that writes guest memory and can fault, so it precedes the changes to CS.
  set_descriptor_accessed(sel, d);
  sregs[KV_SEG_REG_CS].selector = *sel;
  sregs[KV_SEG_REG_CS].cache = *d;
  sregs[KV_SEG_REG_CS].cache.valid = KV_SEG_VALID_CACHE;
  stack_window_size = 0;
  // Comes last because the mode is worked out from the CS just stored.
  change_cpu_mode();
}

// Drops data segments the current privilege level may not keep. Call it once the new CS is in
// place, since cpl() must already give the outer level: at CPL 3 a DS of DPL 0 is cleared, while
// conforming code stays. A null segment has DPL 0 too, so its selector value also becomes 0.
void kv_processor_c::invalidate_outer_data_segments() {
  static const unsigned order[4] = {KV_SEG_REG_ES, KV_SEG_REG_DS, KV_SEG_REG_FS, KV_SEG_REG_GS};
  for (unsigned s : order) {
    seg_register_t& r = sregs[s];
    bool conforming_code = r.cache.valid && r.cache.segment && (r.cache.type & 0xC) == 0xC;
    if (r.cache.dpl < cpl() && !conforming_code) {
      r.selector.value = 0;
      r.cache.valid = 0;
    }
  }
}

// Tells whether u.segment may be read for the descriptor. Gates use other members of u, so
// encoding them as base and limit would give nonsense. A descriptor that is not valid counts as
// plain.
static bool plain_layout(const seg_descriptor_t& d) {
  if (d.segment || !d.valid) return true;
  switch (d.type) {
    case 1:
    case 2:
    case 3:
    case 9:
    case 11: return true;
    default: return false;
  }
}

// Inverse of decode_descriptor for the low dword. Gates give 0, with a message only if cpu is not
// null. With 4 KB granularity a limit of 0xFFFFFFFF shrinks back to 0xFFFFF, whose low 16 bits are
// stored here; the top four go into the high dword.
u32 kv_processor_c::get_descriptor_l(const seg_descriptor_t& d, kv_processor_c* cpu) {
  if (!plain_layout(d)) {
    if (cpu) cpu->log.log_error("#get_descriptor_l(): type %d not finished", int(d.type));
    return 0;
  }
  u32 limit = d.u.segment.granularity ? d.u.segment.limit_scaled >> 12 : d.u.segment.limit_scaled;
  return (limit & 0xFFFF) | (u32(d.u.segment.base & 0xFFFF) << 16);
}

u32 kv_processor_c::get_descriptor_h(const seg_descriptor_t& d, kv_processor_c* cpu) {
  if (!plain_layout(d)) {
    if (cpu) cpu->log.log_error("#get_descriptor_h(): type %d not finished", int(d.type));
    return 0;
  }
  u32 limit = d.u.segment.granularity ? d.u.segment.limit_scaled >> 12 : d.u.segment.limit_scaled;
  // Only the low 32 bits of the base fit in the two dwords; the upper half of a 64-bit base is not
  // represented.
  u32 base = u32(d.u.segment.base);
  u32 h = ((base >> 16) & 0xFF) | (u32(d.type) << 8) | (u32(d.segment) << 12) | (u32(d.dpl) << 13) |
          (u32(d.p) << 15) | (limit & 0xF0000) | (u32(d.u.segment.avl) << 20) | (u32(d.u.segment.d_b) << 22) |
          (u32(d.u.segment.granularity) << 23) | (base & 0xFF000000u);
  // Bit 21 is restored only for code and data, matching decode_descriptor, which reads it only for
  // those.
  if (d.segment) h |= u32(d.u.segment.l) << 21;
  return h;
}
