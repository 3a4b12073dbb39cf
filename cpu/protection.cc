// The protection tests ARPL, LAR, LSL, VERR and VERW. They answer in ZF and never fault
// on a bad selector: a selector that fails a test clears ZF (with a debug line naming
// the test) and leaves the destination alone.
#include "cpu/cpu.h"

namespace {

// Each handler calls this first, before it reads its operand, so in real or virtual-8086 mode #UD
// comes ahead of any memory fault. The callers test no result: they count on exception() not
// returning.
void require_protected_mode(kv_processor_c* cpu, const char* who, bool debug_level) {
  if (cpu->cpu_mode == KV_MODE_IA32_REAL || cpu->cpu_mode == KV_MODE_IA32_V8086) {
    if (debug_level)
      KV_LOG_DEBUG(&cpu->log, "%s: not recognized in real or virtual-8086 mode", who);
    else
      cpu->log.log_error("%s: not recognized in real or virtual-8086 mode", who);
    cpu->exception(6, 0);
  }
}

// The memory form is an ordinary 16-bit data read, so it can still fault on its address. Only a
// bad selector value is answered through ZF.
u16 selector_operand(kv_processor_c* cpu, const kv_decoded_insn_t* i, unsigned reg) {
  if (i->is_register_form()) return cpu->get_reg16(reg);
  return kv_mem_read<u16>(cpu, i->seg, kv_effective_address(cpu, i));
}

// A result of LAR or LSL: zero-extended at 32 and 64 bits, the low word at 16.
void write_result(kv_processor_c* cpu, const kv_decoded_insn_t* i, u32 value) {
  if (i->os64L())
    cpu->gen_reg[i->dst] = value;
  else if (i->os32L())
    cpu->set_reg32(i->dst, value);
  else
    cpu->set_reg16(i->dst, u16(value));
}

// The test failed: ZF := 0 after a debug line.
void refuse(kv_processor_c* cpu, const char* why) {
  KV_LOG_DEBUG(&cpu->log, "%s", why);
  cpu->set_ZF(false);
}

// Privilege falls as the number rises, so this is true when DPL is less than the larger of CPL and
// RPL. With CPL 0, RPL 3 and DPL 2 it is true: the selector's RPL weakens even ring 0.
inline bool dpl_below(const kv_processor_c* cpu, unsigned dpl, const seg_selector_t& sel) {
  return dpl < cpu->cpl() || dpl < sel.rpl;
}

// Meaningful only for code and data descriptors; callers must rule out system descriptors first,
// whose type bits are encoded differently.
inline bool conforming_code(u32 hi) { return ((hi >> 10) & 3) == 3; }  // type bits 3 (code) and 2

// Bit 23 of the high word is the granularity flag. A raw limit of 0xFFFFF then becomes 0xFFFFFFFF
// and a raw 0 becomes 0xFFF; the raw value has 20 bits, so the shift cannot overflow.
inline u32 scaled_limit(u32 lo, u32 hi) {
  const u32 raw = (lo & 0xFFFF) | (hi & 0xF0000);
  return (hi & 0x800000) ? (raw << 12) | 0xFFF : raw;
}

// The selector of a test, fetched without a fault; false when it is null or outside its
// table (the table's message already given).
bool fetch_for_test(kv_processor_c* cpu, u16 value, const char* fetch_failed, seg_selector_t* sel, u32* lo,
                    u32* hi) {
  // The mask drops the RPL, so values 0 to 3 are all null. The table bit stays in the test: 4
  // names entry 0 of the LDT and is looked up. On null, none of the outputs is written.
  if ((value & 0xFFFC) == 0) return false;
  kv_processor_c::split_selector(value, sel);
  if (!cpu->fetch_raw_descriptor2(*sel, lo, hi)) {
    KV_LOG_DEBUG(&cpu->log, "%s", fetch_failed);
    return false;
  }
  return true;
}

#if KV_SUPPORT_X86_64
// In long mode gates and TSS and LDT descriptors are 16 bytes: the whole of it must lie
// within the table.
bool upper_half_in_table(kv_processor_c* cpu, const seg_selector_t& sel) {
  // Offset of the last byte of the 16-byte descriptor, compared with an inclusive limit. Index 2
  // covers bytes 16 to 31, so the limit must be at least 31. The sum is made in 32 bits because
  // index 8191 gives 65543.
  const u32 end = u32(sel.index) * 8 + 15;
  if (sel.ti == 0) return end <= cpu->GDTR.limit;
  return cpu->LDTR.cache.valid && end <= cpu->LDTR.cache.u.segment.limit_scaled;
}
#endif

}  // namespace

// Raises the destination's RPL to the source's when it is lower, and reports in ZF whether it did.
// Destination 0x0008 with source RPL 3 becomes 0x000B and ZF is set; destination 0x000B stays as
// it is and ZF is cleared.
KV_HANDLER(ARPL_EwGw) {
  require_protected_mode(cpu, "ARPL", true);
  const unsigned src_rpl = cpu->get_reg16(i->src1) & 3;
  if (i->is_register_form()) {
    const u16 dst = cpu->get_reg16(i->dst);
    if ((dst & 3) < src_rpl) {
      cpu->set_reg16(i->dst, u16((dst & ~3u) | src_rpl));
      cpu->set_ZF(true);
    } else {
      cpu->set_ZF(false);
    }
    return KV_NEXT_INSTR(i);
  }
  // rmw_writeback takes no address: it finishes the access begun by this read, so no other memory
  // access may come between them. When the RPL is high enough already, nothing is written back.
  const u16 dst = kv_mem_read_rmw<u16>(cpu, i->seg, kv_effective_address(cpu, i));
  if ((dst & 3) < src_rpl) {
    cpu->rmw_writeback<u16>(u16((dst & ~3u) | src_rpl));
    cpu->set_ZF(true);
  } else {
    cpu->set_ZF(false);
  }
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(LAR_GvEw) {
  require_protected_mode(cpu, "LAR", false);
  seg_selector_t sel;
  u32 lo, hi;
  // sel, lo and hi are uninitialised until this succeeds, so the failure path must leave without
  // using them.
  if (!fetch_for_test(cpu, selector_operand(cpu, i, i->src1), "LAR: failed to fetch descriptor", &sel, &lo,
                      &hi)) {
    cpu->set_ZF(false);
    return KV_NEXT_INSTR(i);
  }
  seg_descriptor_t d;
  kv_processor_c::decode_descriptor(lo, hi, &d);
  if (!d.valid) {
    refuse(cpu, "LAR: descriptor not valid");
    return KV_NEXT_INSTR(i);
  }
  const bool long_mode = cpu->EFER & KV_EFER_LMA;
  if (!d.segment) {
    const u32 t = d.type;
    // These are the 16-bit TSS (1 available, 3 busy), the 16-bit call gate (4) and the task gate
    // (5), which long mode does not define.
    const bool legacy_only = t == 1 || t == 3 || t == 4 || t == 5;
    if (t > 12 || !(t == 2 || t == 9 || t == 11 || t == 12 || legacy_only)) {
      refuse(cpu, "LAR: not accepted descriptor type");
      return KV_NEXT_INSTR(i);
    }
    if (legacy_only && long_mode) {
      refuse(cpu, "LAR: descriptor type in not accepted in long mode");
      return KV_NEXT_INSTR(i);
    }
#if KV_SUPPORT_X86_64
    // A 32-bit call gate type (12) denotes a 16-byte gate throughout long mode, so it is checked
    // in compatibility mode too; the other system types are checked only in 64-bit mode.
    if ((cpu->cpu_mode == KV_MODE_LONG_64 || (t == 12 && long_mode)) && !upper_half_in_table(cpu, sel)) {
      cpu->log.log_error("LAR: failed to fetch 64-bit descriptor");
      cpu->set_ZF(false);
      return KV_NEXT_INSTR(i);
    }
#endif
    if (dpl_below(cpu, d.dpl, sel)) {
      cpu->set_ZF(false);
      return KV_NEXT_INSTR(i);
    }
  } else if (!conforming_code(hi) && dpl_below(cpu, d.dpl, sel)) {
    cpu->set_ZF(false);
    return KV_NEXT_INSTR(i);
  }
  // The wide forms keep bits 8 to 23: the access byte, limit bits 16 to 19 and the flags. The
  // 16-bit form keeps only the access byte. A high word of 0x12CF9A34 gives 0x00CF9A00 or 0x9A00.
  write_result(cpu, i, i->os32L() || i->os64L() ? hi & 0x00FFFF00u : hi & 0xFF00u);
  cpu->set_ZF(true);
  return KV_NEXT_INSTR(i);
}

// Follows the same path as LAR but tests the raw high word without decoding it, and refuses gate
// types, since a gate holds no limit.
KV_HANDLER(LSL_GvEw) {
  require_protected_mode(cpu, "LSL", false);
  seg_selector_t sel;
  u32 lo, hi;
  if (!fetch_for_test(cpu, selector_operand(cpu, i, i->src1), "LSL: failed to fetch descriptor", &sel, &lo,
                      &hi)) {
    cpu->set_ZF(false);
    return KV_NEXT_INSTR(i);
  }
  const unsigned dpl = (hi >> 13) & 3;
  // Bit 12 tells code and data segments from system descriptors. Conforming code skips the
  // privilege test because it may be reached from less privileged levels.
  if (hi & 0x1000) {
    if (!conforming_code(hi) && dpl_below(cpu, dpl, sel)) {
      cpu->set_ZF(false);
      return KV_NEXT_INSTR(i);
    }
  } else {
    const u32 t = (hi >> 8) & 0xF;
    const bool legacy_only = t == 1 || t == 3;
    if (t > 11 || !(t == 2 || t == 9 || t == 11 || legacy_only) ||
        (legacy_only && (cpu->EFER & KV_EFER_LMA))) {
      cpu->set_ZF(false);
      return KV_NEXT_INSTR(i);
    }
#if KV_SUPPORT_X86_64
    if (cpu->cpu_mode == KV_MODE_LONG_64 && !upper_half_in_table(cpu, sel)) {
      cpu->log.log_error("LSL: failed to fetch 64-bit descriptor");
      cpu->set_ZF(false);
      return KV_NEXT_INSTR(i);
    }
#endif
    if (dpl_below(cpu, dpl, sel)) {
      cpu->set_ZF(false);
      return KV_NEXT_INSTR(i);
    }
  }
  // The limit is scaled to bytes before the operand size cuts it: a 4 GB segment yields
  // 0xFFFFFFFF, but 0xFFFF with a 16-bit destination.
  write_result(cpu, i, scaled_limit(lo, hi));
  cpu->set_ZF(true);
  return KV_NEXT_INSTR(i);
}

// VERR and VERW: the tests run in a fixed order and the first that fails names itself.
static const char* verr_failure(kv_processor_c* cpu, u16 value) {
  if ((value & 0xFFFC) == 0) return "VERR: null selector";
  seg_selector_t sel;
  u32 lo, hi;
  kv_processor_c::split_selector(value, &sel);
  if (!cpu->fetch_raw_descriptor2(sel, &lo, &hi)) return "VERR: not within descriptor table";
  seg_descriptor_t d;
  kv_processor_c::decode_descriptor(lo, hi, &d);
  if (!d.segment) return "VERR: system descriptor";
  if (!d.valid) return "VERR: valid bit cleared";
  // Type bit 3 clear means data, which is always readable, so privilege alone decides. Past this
  // line the descriptor is code and bit 1 means readable.
  if (!(d.type & 8)) return dpl_below(cpu, d.dpl, sel) ? "VERR: data seg not withing priv level" : nullptr;
  if (!(d.type & 2)) return "VERR: code not readable";
  // Readable conforming code passes at any CPL and RPL, so this must come before the privilege
  // test below.
  if (d.type & 4) {
    KV_LOG_DEBUG(&cpu->log, "VERR: conforming code, OK");
    return nullptr;
  }
  return dpl_below(cpu, d.dpl, sel) ? "VERR: non-conforming code not withing priv level" : nullptr;
}

// Returns null when the segment is writable at this privilege, otherwise the text that refuse()
// logs.
static const char* verw_failure(kv_processor_c* cpu, u16 value) {
  if ((value & 0xFFFC) == 0) return "VERW: null selector";
  seg_selector_t sel;
  u32 lo, hi;
  kv_processor_c::split_selector(value, &sel);
  if (!cpu->fetch_raw_descriptor2(sel, &lo, &hi)) return "VERW: not within descriptor table";
  seg_descriptor_t d;
  kv_processor_c::decode_descriptor(lo, hi, &d);
  // Code is never writable in protected mode. Excluding it here also lets bit 1 below be read as
  // "writable": type 3 data passes that test, while type 10 code, which has the same bit set,
  // stops here.
  if (!d.segment || (d.type & 8)) return "VERW: system seg or code";
  if (!d.valid) return "VERW: valid bit cleared";
  if (!(d.type & 2)) return "VERW: data seg not writable";
  if (dpl_below(cpu, d.dpl, sel)) return "VERW: writable data seg not within priv level";
  return nullptr;
}

KV_HANDLER(VERR_Ew) {
  require_protected_mode(cpu, "VERR", false);
  // The single operand is held in dst, although it is only read; LAR and LSL take their selector
  // from src1.
  const char* failure = verr_failure(cpu, selector_operand(cpu, i, i->dst));
  if (failure)
    refuse(cpu, failure);
  else
    cpu->set_ZF(true);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(VERW_Ew) {
  require_protected_mode(cpu, "VERW", false);
  const char* failure = verw_failure(cpu, selector_operand(cpu, i, i->dst));
  if (failure)
    refuse(cpu, failure);
  else
    cpu->set_ZF(true);
  return KV_NEXT_INSTR(i);
}
