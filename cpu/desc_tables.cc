// The descriptor-table registers: LGDT, LIDT, SGDT and SIDT (and their 64-bit-mode
// forms), LLDT and SLDT, LTR and STR. A load reads and checks everything before it
// changes anything, so a fault leaves the old table in place.
#include "cpu/cpu.h"

namespace {

// In a VMX guest with descriptor-table exiting these instructions leave the guest.
inline void vmx_descriptor_exit(kv_processor_c* cpu, const kv_decoded_insn_t* i, u32 reason,
                                unsigned identity) {
#if KV_SUPPORT_VMX
  if (cpu->in_vmx_guest) cpu->vmexit_for_descriptor_table(i, reason, identity);
#else
  (void)cpu, (void)i, (void)reason, (void)identity;
#endif
}

inline bool is_canonical(u64 a) { return u64(s64(a << 16) >> 16) == a; }

inline void require_protected_mode(kv_processor_c* cpu, const char* who) {
  if (cpu->cpu_mode == KV_MODE_IA32_REAL || cpu->cpu_mode == KV_MODE_IA32_V8086) {
    cpu->log.log_error("%s: not recognized in real or virtual-8086 mode", who);
    cpu->exception(6, 0);
  }
}

// The 16-bit selector operand: the register's low word or the word in memory.
u16 selector_operand(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  if (i->is_register_form()) return cpu->get_reg16(i->dst);
  return kv_mem_read<u16>(cpu, i->seg, kv_effective_address(cpu, i));
}

// SLDT and STR: a register takes the selector zero-extended when the operand size is 32
// or 64 bits, only its low word at 16; memory always takes a word.
void store_selector(kv_processor_c* cpu, const kv_decoded_insn_t* i, u16 value) {
  if (!i->is_register_form())
    kv_mem_write<u16>(cpu, i->seg, kv_effective_address(cpu, i), value);
  else if (i->os32L() || i->os64L())
    cpu->gen_reg[i->dst] = value;
  else
    cpu->set_reg16(i->dst, value);
}

// The address of the base field, 2 bytes past the limit, wrapping in the address size.
inline kv_address_t base_field(const kv_decoded_insn_t* i, kv_address_t ea) {
  return kv_address_t((u64(ea) + 2) & address_size_masks[i->address_size()]);
}

// A selector of the GDT for LLDT and LTR: null selectors are the caller's, TI must be 0,
// and the descriptor must lie within the GDT (#GP otherwise).
void fetch_gdt_descriptor(kv_processor_c* cpu, u16 value, const char* who, seg_selector_t* sel, u32* lo,
                          u32* hi, seg_descriptor_t* d) {
  kv_processor_c::split_selector(value, sel);
  if (sel->ti) {
    cpu->log.log_error("%s: selector.ti != 0", who);
    cpu->exception(13, value & 0xFFFC);
  }
  cpu->fetch_raw_descriptor(*sel, lo, hi, 13);
  kv_processor_c::decode_descriptor(*lo, *hi, d);
}

#if KV_SUPPORT_X86_64
// In 64-bit mode LDT and TSS descriptors are 16 bytes: the third dword is bits 32-63 of
// the base, which must be canonical.
void extend_system_base(kv_processor_c* cpu, const seg_selector_t& sel, seg_descriptor_t* d, const char* who,
                        const char* kind) {
  const u32 offset = u32(sel.index) * 8;
  if (offset + 15 > cpu->GDTR.limit) {
    cpu->log.log_error("%s: descriptor beyond GDT limit", who);
    cpu->exception(13, sel.value & 0xFFFC);
  }
  const u64 upper = cpu->system_read_qword(cpu->GDTR.base + offset + 8);
  KV_LOG_DEBUG(&cpu->log, "64 bit %s base = 0x%08x%08x", kind, u32(upper), u32(d->u.segment.base));
  d->u.segment.base |= u64(u32(upper)) << 32;
  if (!is_canonical(d->u.segment.base)) {
    cpu->log.log_error("%s: non-canonical %s descriptor base!", who, kind);
    cpu->exception(13, sel.value & 0xFFFC);
  }
}
#endif

}  // namespace

// ---- GDTR and IDTR outside 64-bit mode

static void load_table_register(kv_processor_c* cpu, const kv_decoded_insn_t* i, kv_table_register_t* t,
                                const char* cpl_message, unsigned identity) {
#if KV_DEBUGGER
  if (cpu->cpu_mode == KV_MODE_LONG_64)
    cpu->log.log_panic("failed assertion \"%s\" at %s:%d\n", "KV_CPU_THIS_PTR cpu_mode != KV_MODE_LONG_64",
                       __FILE__, __LINE__);
#endif
  if (cpu->cpl() != 0) {
    cpu->log.log_error("%s", cpl_message);
    cpu->exception(13, 0);
  }
  vmx_descriptor_exit(cpu, i, 46, identity);
  const u32 ea = u32(kv_effective_address(cpu, i));
  const u16 limit = cpu->read_virtual_word_32(i->seg, ea);
  u32 base = cpu->read_virtual_dword_32(i->seg, u32(base_field(i, ea)));
  if (!i->os32L()) base &= 0x00FFFFFF;  // a 16-bit operand size loads a 24-bit base
  t->limit = limit;
  t->base = base;
}

static void store_table_register(kv_processor_c* cpu, const kv_decoded_insn_t* i,
                                 const kv_table_register_t& t, unsigned identity) {
  vmx_descriptor_exit(cpu, i, 46, identity);
  const u32 ea = u32(kv_effective_address(cpu, i));
  cpu->write_virtual_word_32(i->seg, ea, t.limit);
  cpu->write_virtual_dword_32(i->seg, u32(base_field(i, ea)), u32(t.base));  // all 32 bits at either size
}

KV_HANDLER(LGDT_Ms) {
  load_table_register(cpu, i, &cpu->GDTR, "LGDT: CPL != 0 causes #GP", 2);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(LIDT_Ms) {
  load_table_register(cpu, i, &cpu->IDTR, "LIDT: CPL != 0 causes #GP", 3);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(SGDT_Ms) {
  store_table_register(cpu, i, cpu->GDTR, 0);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(SIDT_Ms) {
  store_table_register(cpu, i, cpu->IDTR, 1);
  return KV_NEXT_INSTR(i);
}

// ---- GDTR and IDTR in 64-bit mode: 8-byte bases

#if KV_SUPPORT_X86_64
static void load_table_register64(kv_processor_c* cpu, const kv_decoded_insn_t* i, kv_table_register_t* t,
                                  const char* who, unsigned identity) {
  if (cpu->cpu_mode != KV_MODE_LONG_64)
    cpu->log.log_panic("failed assertion \"%s\" at %s:%d\n", "KV_CPU_THIS_PTR cpu_mode == KV_MODE_LONG_64",
                       __FILE__, __LINE__);
  if (cpu->cpl() != 0) {
    cpu->log.log_error("%s: CPL != 0 in long mode", who);
    cpu->exception(13, 0);
  }
  vmx_descriptor_exit(cpu, i, 46, identity);
  const kv_address_t ea = kv_effective_address(cpu, i);
  const u64 base = cpu->read_virtual_qword_64(i->seg, base_field(i, ea));
  if (!is_canonical(base)) {
    cpu->log.log_error("%s: loaded base64 address is not in canonical form!", who);
    cpu->exception(13, 0);
  }
  const u16 limit = cpu->read_virtual_word_64(i->seg, ea);
  t->limit = limit;
  t->base = base;
}

static void store_table_register64(kv_processor_c* cpu, const kv_decoded_insn_t* i,
                                   const kv_table_register_t& t, unsigned identity) {
  vmx_descriptor_exit(cpu, i, 46, identity);
  const kv_address_t ea = kv_effective_address(cpu, i);
  cpu->write_virtual_word_64(i->seg, ea, t.limit);
  cpu->write_virtual_qword_64(i->seg, base_field(i, ea), t.base);
}

KV_HANDLER(LGDT64_Ms) {
  load_table_register64(cpu, i, &cpu->GDTR, "LGDT64_Ms", 2);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(LIDT64_Ms) {
  load_table_register64(cpu, i, &cpu->IDTR, "LIDT64_Ms", 3);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(SGDT64_Ms) {
  store_table_register64(cpu, i, cpu->GDTR, 0);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(SIDT64_Ms) {
  store_table_register64(cpu, i, cpu->IDTR, 1);
  return KV_NEXT_INSTR(i);
}
#endif

// ---- LDTR and TR

KV_HANDLER(SLDT_Ew) {
  require_protected_mode(cpu, "SLDT");
  vmx_descriptor_exit(cpu, i, 47, 0);
  store_selector(cpu, i, cpu->LDTR.selector.value);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(STR_Ew) {
  require_protected_mode(cpu, "STR");
  vmx_descriptor_exit(cpu, i, 47, 1);
  store_selector(cpu, i, cpu->TR.selector.value);
  return KV_NEXT_INSTR(i);
}

// LLDT with a null selector (any RPL) leaves LDTR holding that selector and unusable.
KV_HANDLER(LLDT_Ew) {
  require_protected_mode(cpu, "LLDT");
  if (cpu->cpl() != 0) {
    cpu->log.log_error("LLDT: The current priveledge level is not 0");
    cpu->exception(13, 0);
  }
  vmx_descriptor_exit(cpu, i, 47, 2);
  const u16 value = selector_operand(cpu, i);
  if ((value & 0xFFFC) == 0) {
    kv_processor_c::split_selector(value, &cpu->LDTR.selector);
    cpu->LDTR.cache.valid = 0;
    return KV_NEXT_INSTR(i);
  }
  seg_selector_t sel;
  seg_descriptor_t d;
  u32 lo, hi;
  fetch_gdt_descriptor(cpu, value, "LLDT", &sel, &lo, &hi, &d);
  if (!d.valid || d.segment || d.type != 2) {
    cpu->log.log_error("LLDT: doesn't point to an LDT descriptor!");
    cpu->exception(13, value & 0xFFFC);
  }
  if (!d.p) {
    cpu->log.log_error("LLDT: LDT descriptor not present!");
    cpu->exception(11, value & 0xFFFC);
  }
#if KV_SUPPORT_X86_64
  if (cpu->cpu_mode == KV_MODE_LONG_64) extend_system_base(cpu, sel, &d, "LLDT", "LDT");
#endif
  cpu->LDTR.selector = sel;
  cpu->LDTR.cache = d;
  cpu->LDTR.cache.valid = KV_SEG_VALID_CACHE;
  return KV_NEXT_INSTR(i);
}

// LTR: an available TSS from the GDT becomes the task register and is marked busy, in
// the cache and in the GDT.
KV_HANDLER(LTR_Ew) {
  require_protected_mode(cpu, "LTR");
  if (cpu->cpl() != 0) {
    cpu->log.log_error("LTR: The current priveledge level is not 0");
    cpu->exception(13, 0);
  }
  vmx_descriptor_exit(cpu, i, 47, 3);
  const u16 value = selector_operand(cpu, i);
  if ((value & 0xFFFC) == 0) {
    cpu->log.log_error("LTR: loading with NULL selector!");
    cpu->exception(13, 0);
  }
  seg_selector_t sel;
  seg_descriptor_t d;
  u32 lo, hi;
  fetch_gdt_descriptor(cpu, value, "LTR", &sel, &lo, &hi, &d);
  const bool long_mode = cpu->EFER & KV_EFER_LMA;
  if (!d.valid || d.segment || !(d.type == 9 || (d.type == 1 && !long_mode))) {
    if (long_mode && !d.segment && d.type == 1)
      cpu->log.log_error("LTR: doesn't point to an available TSS386 descriptor in long mode!");
    else
      cpu->log.log_error("LTR: doesn't point to an available TSS descriptor!");
    cpu->exception(13, value & 0xFFFC);
  }
  if (!d.p) {
    cpu->log.log_error("LTR: TSS descriptor not present!");
    cpu->exception(11, value & 0xFFFC);
  }
#if KV_SUPPORT_X86_64
  if (cpu->cpu_mode == KV_MODE_LONG_64) extend_system_base(cpu, sel, &d, "LTR", "TSS");
#endif
  cpu->TR.selector = sel;
  cpu->TR.cache = d;
  cpu->TR.cache.valid = KV_SEG_VALID_CACHE;
#if KV_DEBUGGER
  if (cpu->TR.cache.type & 2)
    cpu->log.log_panic("failed assertion \"%s\" at %s:%d\n", "(KV_CPU_THIS_PTR tr.cache.type & 2) == 0",
                       __FILE__, __LINE__);
#endif
  cpu->TR.cache.type |= 2;
  const u32 busy = hi | 0x200;
  cpu->linear_write(cpu->GDTR.base + u64(sel.index) * 8 + 4, 4, 0, &busy);
  return KV_NEXT_INSTR(i);
}
